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

namespace {

constexpr const char* kInvalidPayload = "Invalid payload received from xml-rpc server";

}  // namespace

void TRpcClientParser::Refuse(std::string_view why) {
    // What was read of the document so far goes with the old result.
    FResultItem = new TRpcResult;
    FResult = IRpcResultRef(FResultItem);
    FResult->SetError(601, std::string(kInvalidPayload) + ": " + std::string(why));
}

void TRpcClientParser::Parse(std::string_view text) {
    FWhole = false;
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
    // The scanner would read up to the zero byte only: a text that holds
    // one is cut there, and what follows it is lost.
    if (const size_t zero = text.find('\0'); zero != std::string_view::npos) {
        Refuse(Format("the document holds a NUL byte at byte %zu", zero));
        return;
    }
    if (text.find("xml") == std::string_view::npos) {
        FResult->SetError(601, kInvalidPayload);
        return;
    }
    if (!FScanner) FScanner = std::make_unique<TXmlScanner>();
    // A parse that raised may have left values open: they are dropped here.
    FCore.Reset();
    FNameCount = 0;
    FLastTag = TRpcTag::tgNone;
    FResult->Clear();
    FScanner->LoadFromBuffer(text);
    FScanner->Normalize = false;
    FScanner->StartScan();
    try {
        ScanParts();
    } catch (const Exception&) {
        // A value cut short by the end of the text fails to convert: the
        // document is then refused as cut short, not for its last value.
        if (FScanner->RootClosesInTheRest()) throw;
    }
    // A document cut short (an answer whose connection broke, a body shorter
    // than the answer, a truncated cache file) may hold values that look
    // whole: none of it is an answer.
    if (!FScanner->RootClosed()) {
        Refuse(FScanner->RootSeen() ? "the document ends early, before its root element is closed"
                                    : "the document holds no element");
        return;
    }
    if (FCore.Pending()) {
        FCore.Finish();
        DataTag();
    }
    FWhole = true;
}

void TRpcClientParser::ScanParts() {
    while (FScanner->Scan()) {
        switch (FScanner->CurPartType()) {
            case TXmlPartType::ptStartTag:
                StartTag();
                break;
            case TXmlPartType::ptEndTag:
                EndTag();
                break;
            case TXmlPartType::ptEmptyTag:
                EmptyTag();
                break;
            case TXmlPartType::ptContent:
            case TXmlPartType::ptCData:
                // Text of one part after an end tag or used content is
                // read by nobody (most of it is the blanks between tags).
                if (FLastTag == TRpcTag::tgNone && !FCore.Pending() && !FScanner->NextIsText())
                    break;
                if (FCore.Feed(*FScanner)) DataTag();
                break;
            default:
                break;
        }
    }
}

// An empty-element tag is its start tag and its end tag (both read the
// current part), except <params/>
// and <param/>, which hold nothing.
void TRpcClientParser::EmptyTag() {
    const TRpcTag tag = RpcTagOf(FScanner->CurName());
    if (tag == TRpcTag::tgParams || tag == TRpcTag::tgParam) return;
    StartTag();
    EndTag();
}

void TRpcClientParser::StartTag() {
    const TRpcTag tag = RpcTagOf(FScanner->CurName());
    if (tag == TRpcTag::tgStruct || tag == TRpcTag::tgArray)
        FCore.Open(tag, MaxDepth < 0 ? 0 : MaxDepth, FScanner->CurStart());
    FLastTag = tag;
    FCore.StartElement();
}

void TRpcClientParser::AddValue(TRpcTag tag, std::string_view text) {
    if (FCore.Empty()) {
        FCore.SetValue(*FResultItem, tag, text);
    } else if (FCore.Top().Struct) {
        const std::string_view name = TakeName();
        FCore.AddValue(FCore.Top(), tag, name, text);
    } else {
        FCore.AddValue(FCore.Top(), tag, {}, text);
    }
}

void TRpcClientParser::DataTag() {
    // Both rules ignore the text; the cheaper test first.
    if (FLastTag == TRpcTag::tgNone) return;
    std::string_view text = FCore.Text();
    if (IsBlankText(text)) {
        if (FLastTag >= TRpcTag::tgValue && FLastTag != TRpcTag::tgArray &&
            FLastTag != TRpcTag::tgStruct)
            FCore.NoteBlank(text);
        return;
    }
    if (FLastTag == TRpcTag::tgValue) FLastTag = TRpcTag::tgString;
    if (FLastTag == TRpcTag::tgString && text == "[NULL]") text = {};
    if (FLastTag == TRpcTag::tgName) {
        // The last tag stays: a name split by a comment adds two names.
        PushStructName(text);
        FCore.NoteUsed();
        return;
    }
    if (IsValueTag(FLastTag)) {
        FCore.NoteUsed();
        AddValue(FLastTag, text);
    }
    // Unlike the request parser, only the first text after a start tag is
    // used.
    FLastTag = TRpcTag::tgNone;
}

void TRpcClientParser::CloseArray() {
    const TRpcParserCore::TOpenValue closed = FCore.Close();
    if (FCore.Empty()) {
        TRpcParserCore::Attach(*FResultItem, closed);
    } else if (FCore.Top().Struct) {
        const std::string_view name = TakeName();
        TRpcParserCore::Attach(FCore.Top(), closed, name);
    } else {
        TRpcParserCore::Attach(FCore.Top(), closed, {});
    }
}

void TRpcClientParser::EndTag() {
    const TRpcTag tag = RpcTagOf(FScanner->CurName());
    if (FLastTag == tag && !FCore.Used() &&
        (tag == TRpcTag::tgValue || tag == TRpcTag::tgName || IsValueTag(tag))) {
        // The element held no text, or blanks only: that is its content.
        FLastTag = TRpcTag::tgNone;
        if (tag == TRpcTag::tgName)
            PushStructName(FCore.Blank());
        else
            AddValue(tag == TRpcTag::tgValue ? TRpcTag::tgString : tag, FCore.Blank());
        return;
    }
    // Unlike the request parser, an end tag leaves the last tag as it is.
    if (FCore.Empty()) return;
    TRpcParserCore::TOpenValue& innermost = FCore.Top();
    if (tag == TRpcTag::tgStruct) {
        if (innermost.Array) {
            CloseArray();
            return;
        }
        const TRpcParserCore::TOpenValue closed = FCore.Close();
        if (FCore.Empty()) {
            TRpcParserCore::Attach(*FResultItem, closed);
        } else if (FCore.Top().Array) {
            TRpcParserCore::Attach(FCore.Top(), closed, {});
        } else {
            const std::string_view name = TakeName();
            TRpcParserCore::Attach(FCore.Top(), closed, name);
        }
    } else if (tag == TRpcTag::tgArray) {
        if (innermost.Array) CloseArray();
    } else if (tag == TRpcTag::tgParams) {
        // Only an unbalanced document gets here with values still open.
        if (FCore.Top().Struct) TRpcParserCore::Attach(*FResultItem, FCore.Close());
        if (!FCore.Empty() && FCore.Top().Array)
            TRpcParserCore::Attach(*FResultItem, FCore.Close());
        FCore.Reset();
        FNameCount = 0;
    }
}

}  // namespace vlx
