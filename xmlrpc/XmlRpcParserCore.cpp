#include "xmlrpc/XmlRpcParserCore.h"

#include "platform/Base64.h"
#include "platform/SysUtils.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {

void TRpcParserCore::Reset() noexcept {
    FStack.clear();
    FDepth = 0;
    FText = {};
    FPending = false;
    FBlank.clear();
    FUsed = false;
}

void TRpcParserCore::Open(TRpcTag tag, int32_t maxDepth, size_t offset) {
    if (FDepth >= maxDepth)
        throw EXmlRpcError(Format("Arrays and structs nested deeper than %d levels at byte %zu",
                                  maxDepth, offset));
    if (tag == TRpcTag::tgArray)
        FStack.push_back({{}, TRef<TRpcArray>(new TRpcArray), {}});
    else
        FStack.push_back({{}, {}, TRef<TRpcStruct>(new TRpcStruct)});
    ++FDepth;
}

TRpcParserCore::TOpenValue TRpcParserCore::Close() {
    TOpenValue closed = std::move(FStack.back());
    FStack.pop_back();
    if (!closed.Result) --FDepth;
    return closed;
}

void TRpcParserCore::Attach(TOpenValue& parent, const TOpenValue& closed, std::string_view key) {
    if (parent.Result) {
        Attach(*parent.Result, closed);
    } else if (parent.Array) {
        if (closed.Array)
            parent.Array->AddItem(IRpcArrayRef(closed.Array.get()));
        else
            parent.Array->AddItem(IRpcStructRef(closed.Struct.get()));
    } else if (closed.Array) {
        parent.Struct->AddItem(key, IRpcArrayRef(closed.Array.get()));
    } else {
        parent.Struct->AddItem(key, IRpcStructRef(closed.Struct.get()));
    }
}

void TRpcParserCore::Attach(TRpcResult& item, const TOpenValue& closed) {
    if (closed.Array)
        item.SetAsArray(IRpcArrayRef(closed.Array.get()));
    else
        item.SetAsStruct(IRpcStructRef(closed.Struct.get()));
}

// Base64 text keeps only what a decoder reads, so a value received with
// markup in it (entities decoded) cannot close elements when it is written
// again; the decoded bytes are the same, since decoding skips the rest.
std::string_view TRpcParserCore::Base64Text(std::string_view text) {
    return Base64KeepAlphabet(text, FBase64);
}

void TRpcParserCore::SetValue(TRpcResult& item, TRpcTag tag, std::string_view text) {
    if (tag == TRpcTag::tgBase64) text = Base64Text(text);
    SetItemFromText(item, tag, text);
}

// A part that another content or CDATA part follows, or that follows one.
bool TRpcParserCore::FeedPart(const TXmlScanner& scanner) {
    const std::string_view part = scanner.CurContent();
    const bool more = scanner.NextIsText();
    if (!FPending) {
        // The next part would overwrite the scanner's decoded text.
        FJoined.assign(part);
        FPending = true;
        return false;
    }
    FJoined.append(part);
    if (more) return false;
    FPending = false;
    FText = FJoined;
    return true;
}

}  // namespace vlx
