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
    FCore.Reset();
    FMemberCount = 0;
    FLastTag = TRpcTag::tgNone;
    FMethodName.clear();
}

void TRpcServerParser::Parse(std::string_view text) {
    Reset();
    // The scanner would read up to the zero byte only, and a call cut short
    // may look whole up to where it ends: neither is carried out.
    if (const size_t zero = text.find('\0'); zero != std::string_view::npos)
        throw EXmlRpcError(Format("The request holds a NUL byte at byte %zu", zero));
    FScanner.LoadFromBuffer(text);
    FScanner.Normalize = false;
    FScanner.StartScan();
    try {
        ScanParts();
    } catch (const Exception&) {
        // A value cut short by the end of the text fails to convert: the
        // call is then refused as cut short, not for its last value.
        if (FScanner.RootClosesInTheRest()) throw;
    }
    if (!FScanner.RootClosed()) {
        const bool started = FScanner.RootSeen();
        Reset();
        throw EXmlRpcError(started ? "The request ends early, before its root element is closed"
                                   : "The request holds no XML element");
    }
    if (FCore.Pending()) {
        FCore.Finish();
        DataTag();
    }
}

void TRpcServerParser::ScanParts() {
    while (FScanner.Scan()) {
        switch (FScanner.CurPartType()) {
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
                // Text of one part after an end tag is read by nobody (most
                // of it is the blanks between tags).
                if (FLastTag == TRpcTag::tgNone && !FCore.Pending() && !FScanner.NextIsText())
                    break;
                if (FCore.Feed(FScanner)) DataTag();
                break;
            default:
                break;
        }
    }
}

std::unique_ptr<TRpcResultList> TRpcServerParser::GetParameters() {
    auto list = std::make_unique<TRpcResultList>();
    for (TRpcParserCore::TOpenValue& open : FCore.Stack())
        if (open.Result) list->Add(open.Result.get());
    FCore.Reset();
    return list;
}

std::string_view TRpcServerParser::CurrentMemberName() const noexcept {
    if (FMemberCount == 0) return {};
    return FMemberNames[FMemberCount - 1];
}

// An empty-element tag is its start tag and its end tag (both read the
// current part), except <param/>,
// which gives no parameter.
void TRpcServerParser::EmptyTag() {
    const TRpcTag tag = RpcTagOf(FScanner.CurName());
    if (tag == TRpcTag::tgParam) return;
    StartTag();
    EndTag();
}

void TRpcServerParser::StartTag() {
    const TRpcTag tag = RpcTagOf(FScanner.CurName());
    if (tag == TRpcTag::tgParam) {
        FCore.Stack().push_back({TRef<TRpcResult>(new TRpcResult), {}, {}});
    } else if (tag == TRpcTag::tgArray || tag == TRpcTag::tgStruct) {
        FCore.Open(tag, MaxDepth, FScanner.CurStart());
        if (tag == TRpcTag::tgStruct) {
            if (FMemberCount == FMemberNames.size()) FMemberNames.emplace_back();
            FMemberNames[FMemberCount++].clear();
        }
    }
    FLastTag = tag;
    FCore.StartElement();
}

void TRpcServerParser::DataTag() {
    std::string_view text = FCore.Text();
    if (IsBlankText(text)) {
        if (FLastTag >= TRpcTag::tgValue && FLastTag != TRpcTag::tgArray &&
            FLastTag != TRpcTag::tgStruct)
            FCore.NoteBlank(text);
        return;
    }
    if (FLastTag == TRpcTag::tgMethodName) FMethodName.assign(text);
    if (FLastTag == TRpcTag::tgValue) FLastTag = TRpcTag::tgString;
    if (FLastTag == TRpcTag::tgString && text == "[NULL]") text = {};
    if (FLastTag == TRpcTag::tgName) {
        if (FMemberCount > 0) FMemberNames[FMemberCount - 1].assign(text);
        FCore.NoteUsed();
        return;
    }
    if (FCore.Empty() || !IsValueTag(FLastTag)) return;
    // Unlike the response parser, every text before the end tag is used,
    // and a struct's key stays on the member-name stack until another name
    // replaces it.
    FCore.NoteUsed();
    FCore.AddValue(FCore.Top(), FLastTag, CurrentMemberName(), text);
}

void TRpcServerParser::RaiseUnbalanced(const char* element) const {
    throw EXmlRpcError(Format("End tag </%s> at byte %zu closes no value inside a parameter",
                              element, FScanner.CurStart()));
}

void TRpcServerParser::EndTag() {
    const TRpcTag tag = RpcTagOf(FScanner.CurName());
    const TRpcTag open = FLastTag;
    FLastTag = TRpcTag::tgNone;
    if (open == tag && !FCore.Used()) {
        // The element held no text, or blanks only: that is its content.
        if (tag == TRpcTag::tgName) {
            if (FMemberCount > 0) FMemberNames[FMemberCount - 1].assign(FCore.Blank());
        } else if ((tag == TRpcTag::tgValue || IsValueTag(tag)) && !FCore.Empty()) {
            FCore.AddValue(FCore.Top(), tag == TRpcTag::tgValue ? TRpcTag::tgString : tag,
                           CurrentMemberName(), FCore.Blank());
        }
    }
    if (tag != TRpcTag::tgArray && tag != TRpcTag::tgStruct) return;
    const char* element = tag == TRpcTag::tgArray ? "array" : "struct";
    if (FCore.Empty()) RaiseUnbalanced(element);
    TRpcParserCore::TOpenValue& top = FCore.Top();
    if (tag == TRpcTag::tgArray ? !top.Array : !top.Struct) return;
    if (FCore.Stack().size() < 2) RaiseUnbalanced(element);
    const TRpcParserCore::TOpenValue closed = FCore.Close();
    if (closed.Struct) --FMemberCount;
    // In a struct, the member that holds the closed value is the enclosing
    // struct's current member.
    TRpcParserCore::Attach(FCore.Top(), closed, CurrentMemberName());
}

}  // namespace vlx
