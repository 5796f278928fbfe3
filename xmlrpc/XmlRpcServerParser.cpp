#include "xmlrpc/XmlRpcServerParser.h"

#include "platform/Classes.h"
#include "platform/SysUtils.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {

TRpcResult* TRpcResultList::Items(int32_t index) const {
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
    return FItems[static_cast<size_t>(index)].get();
}

void TRpcResultList::Add(TRpcResult* item) {
    FItems.emplace_back(item);
}

TRpcServerParser::TRpcServerParser() {
    FScanner.Normalize = false;
}

TRpcServerParser::~TRpcServerParser() = default;

void TRpcServerParser::Reset() noexcept {
    FValueStack.clear();
    FMemberCount = 0;
    FLastTag = TRpcTag::tgNone;
    FMethodName.clear();
    FDepth = 0;
}

void TRpcServerParser::Parse(std::string_view text) {
    Reset();
    FScanner.LoadFromBuffer(text);
    FScanner.Normalize = false;
    FScanner.StartScan();
    while (FScanner.Scan()) {
        switch (FScanner.CurPartType()) {
            case TXmlPartType::ptStartTag:
                StartTag();
                break;
            case TXmlPartType::ptEndTag:
                EndTag();
                break;
            case TXmlPartType::ptContent:
                DataTag();
                break;
            default:
                break;
        }
    }
}

std::unique_ptr<TRpcResultList> TRpcServerParser::GetParameters() {
    auto list = std::make_unique<TRpcResultList>();
    for (TOpenValue& open : FValueStack)
        if (open.Result) list->Add(open.Result.get());
    FValueStack.clear();
    FDepth = 0;
    return list;
}

std::string_view TRpcServerParser::CurrentMemberName() const noexcept {
    if (FMemberCount == 0) return {};
    return FMemberNames[FMemberCount - 1];
}

void TRpcServerParser::StartTag() {
    const TRpcTag tag = RpcTagOf(FScanner.CurName());
    if (tag == TRpcTag::tgParam) {
        FValueStack.push_back({TRef<TRpcResult>(new TRpcResult), {}, {}});
    } else if (tag == TRpcTag::tgArray || tag == TRpcTag::tgStruct) {
        if (FDepth >= MaxDepth)
            throw EXmlRpcError(Format("Arrays and structs nested deeper than %d levels at byte %zu",
                                      MaxDepth, FScanner.CurStart()));
        if (tag == TRpcTag::tgArray) {
            FValueStack.push_back({{}, TRef<TRpcArray>(new TRpcArray), {}});
        } else {
            FValueStack.push_back({{}, {}, TRef<TRpcStruct>(new TRpcStruct)});
            if (FMemberCount == FMemberNames.size()) FMemberNames.emplace_back();
            FMemberNames[FMemberCount++].clear();
        }
        ++FDepth;
    }
    FLastTag = tag;
}

void TRpcServerParser::DataTag() {
    std::string_view text = FScanner.CurContent();
    if (IsBlankText(text)) return;
    if (FLastTag == TRpcTag::tgMethodName) FMethodName.assign(text);
    if (FLastTag == TRpcTag::tgValue) FLastTag = TRpcTag::tgString;
    if (FLastTag == TRpcTag::tgString && text == "[NULL]") text = {};
    if (FLastTag == TRpcTag::tgName) {
        if (FMemberCount > 0) FMemberNames[FMemberCount - 1].assign(text);
        return;
    }
    if (FValueStack.empty() || !IsValueTag(FLastTag)) return;
    TOpenValue& top = FValueStack.back();
    if (top.Struct) {
        // The key stays on the member-name stack until another name replaces it.
        top.Struct->LoadRawData(ValueTagType(FLastTag), CurrentMemberName(), text);
    } else if (top.Array) {
        top.Array->LoadRawData(ValueTagType(FLastTag), text);
    } else {
        SetItemFromText(*top.Result, FLastTag, text);
    }
}

void TRpcServerParser::RaiseUnbalanced(const char* element) const {
    throw EXmlRpcError(Format("End tag </%s> at byte %zu closes no value inside a parameter",
                              element, FScanner.CurStart()));
}

void TRpcServerParser::EndTag() {
    FLastTag = TRpcTag::tgNone;
    const TRpcTag tag = RpcTagOf(FScanner.CurName());
    if (tag != TRpcTag::tgArray && tag != TRpcTag::tgStruct) return;
    const char* element = tag == TRpcTag::tgArray ? "array" : "struct";
    if (FValueStack.empty()) RaiseUnbalanced(element);
    TOpenValue& top = FValueStack.back();
    if (tag == TRpcTag::tgArray ? !top.Array : !top.Struct) return;
    if (FValueStack.size() < 2) RaiseUnbalanced(element);
    TOpenValue closed = std::move(top);
    FValueStack.pop_back();
    --FDepth;
    if (closed.Struct) --FMemberCount;
    TOpenValue& parent = FValueStack.back();
    if (parent.Result) {
        if (closed.Array)
            parent.Result->SetAsArray(IRpcArrayRef(closed.Array.get()));
        else
            parent.Result->SetAsStruct(IRpcStructRef(closed.Struct.get()));
    } else if (parent.Array) {
        if (closed.Array)
            parent.Array->AddItem(IRpcArrayRef(closed.Array.get()));
        else
            parent.Array->AddItem(IRpcStructRef(closed.Struct.get()));
    } else {
        // The member that holds the closed value is the enclosing struct's
        // current member.
        const std::string_view key = CurrentMemberName();
        if (closed.Array)
            parent.Struct->AddItem(key, IRpcArrayRef(closed.Array.get()));
        else
            parent.Struct->AddItem(key, IRpcStructRef(closed.Struct.get()));
    }
}

}  // namespace vlx
