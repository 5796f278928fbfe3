#include "xmlrpc/XmlRpcClientParser.h"

#include "platform/SysUtils.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {

TRpcClientParser::TRpcClientParser() = default;

// The members go in the order name list, stack, scanner, the reverse of
// their declaration.
TRpcClientParser::~TRpcClientParser() = default;

void TRpcClientParser::PushStructName(std::string_view name) {
    if (FNameCount == FNames.size()) FNames.emplace_back();
    FNames[FNameCount++].assign(name);
}

std::string TRpcClientParser::PopStructName() {
    if (FNameCount == 0) throw EXmlRpcError("Struct value without a member name");
    return std::move(FNames[--FNameCount]);
}

// The name added last, as a view that stays valid until the next push.
std::string_view TRpcClientParser::TakeName() {
    if (FNameCount == 0)
        throw EXmlRpcError(
            Format("Struct value without a member name at byte %zu", FScanner->CurStart()));
    return FNames[--FNameCount];
}

void TRpcClientParser::Parse(std::string_view text) {
    FResultItem = new TRpcResult;
    FResult = IRpcResultRef(FResultItem);
    std::string fixed;
    if (FixEmptyStrings) {
        fixed = FixEmptyString(text);
        text = fixed;
    }
    if (IsBlankText(text)) {
        FResult->SetError(600, "The xml-rpc server returned a empty response");
        return;
    }
    if (text.find("xml") == std::string_view::npos) {
        FResult->SetError(601, "Invalid payload received from xml-rpc server");
        return;
    }
    if (!FScanner) FScanner = std::make_unique<TXmlScanner>();
    // A parse that raised may have left values open: they are dropped here.
    FValueStack.clear();
    FNameCount = 0;
    FLastTag = TRpcTag::tgNone;
    FResult->Clear();
    FScanner->LoadFromBuffer(text);
    FScanner->Normalize = false;
    FScanner->StartScan();
    while (FScanner->Scan()) {
        switch (FScanner->CurPartType()) {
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

void TRpcClientParser::StartTag() {
    const TRpcTag tag = RpcTagOf(FScanner->CurName());
    if (tag == TRpcTag::tgStruct || tag == TRpcTag::tgArray) {
        if (FValueStack.size() >= static_cast<size_t>(MaxDepth < 0 ? 0 : MaxDepth))
            throw EXmlRpcError(Format("Arrays and structs nested deeper than %d levels at byte %zu",
                                      MaxDepth, FScanner->CurStart()));
        if (tag == TRpcTag::tgStruct)
            FValueStack.push_back({{}, TRef<TRpcStruct>(new TRpcStruct)});
        else
            FValueStack.push_back({TRef<TRpcArray>(new TRpcArray), {}});
    }
    FLastTag = tag;
}

void TRpcClientParser::DataTag() {
    // Both rules ignore the text; the cheaper test first.
    if (FLastTag == TRpcTag::tgNone) return;
    std::string_view text = FScanner->CurContent();
    if (IsBlankText(text)) return;
    if (FLastTag == TRpcTag::tgValue) FLastTag = TRpcTag::tgString;
    if (FLastTag == TRpcTag::tgString && text == "[NULL]") text = {};
    if (FLastTag == TRpcTag::tgName) {
        PushStructName(text);
        return;
    }
    if (IsValueTag(FLastTag)) {
        if (FValueStack.empty()) {
            SetItemFromText(*FResultItem, FLastTag, text);
        } else if (TOpenValue& top = FValueStack.back(); top.Struct) {
            const std::string_view name = TakeName();
            top.Struct->LoadRawData(ValueTagType(FLastTag), name, text);
        } else {
            top.Array->LoadRawData(ValueTagType(FLastTag), text);
        }
    }
    // Only the first content part after a start tag is used.
    FLastTag = TRpcTag::tgNone;
}

void TRpcClientParser::CloseArray() {
    TRef<TRpcArray> closed = std::move(FValueStack.back().Array);
    FValueStack.pop_back();
    if (FValueStack.empty()) {
        FResultItem->SetAsArray(IRpcArrayRef(closed.get()));
    } else if (TOpenValue& top = FValueStack.back(); top.Struct) {
        const std::string_view name = TakeName();
        top.Struct->AddItem(name, IRpcArrayRef(closed.get()));
    } else {
        top.Array->AddItem(IRpcArrayRef(closed.get()));
    }
}

void TRpcClientParser::EndTag() {
    if (FValueStack.empty()) return;
    const TRpcTag tag = RpcTagOf(FScanner->CurName());
    TOpenValue& innermost = FValueStack.back();
    if (tag == TRpcTag::tgStruct) {
        if (innermost.Array) {
            CloseArray();
            return;
        }
        TRef<TRpcStruct> closed = std::move(innermost.Struct);
        FValueStack.pop_back();
        if (FValueStack.empty()) {
            FResultItem->SetAsStruct(IRpcStructRef(closed.get()));
        } else if (TOpenValue& top = FValueStack.back(); top.Array) {
            top.Array->AddItem(IRpcStructRef(closed.get()));
        } else {
            const std::string_view name = TakeName();
            top.Struct->AddItem(name, IRpcStructRef(closed.get()));
        }
    } else if (tag == TRpcTag::tgArray) {
        if (innermost.Array) CloseArray();
    } else if (tag == TRpcTag::tgParams) {
        // Only an unbalanced document gets here with values still open.
        if (FValueStack.back().Struct) {
            TRef<TRpcStruct> closed = std::move(FValueStack.back().Struct);
            FValueStack.pop_back();
            FResultItem->SetAsStruct(IRpcStructRef(closed.get()));
        }
        if (!FValueStack.empty() && FValueStack.back().Array) {
            TRef<TRpcArray> closed = std::move(FValueStack.back().Array);
            FValueStack.pop_back();
            FResultItem->SetAsArray(IRpcArrayRef(closed.get()));
        }
        FValueStack.clear();
        FNameCount = 0;
    }
}

}  // namespace vlx
