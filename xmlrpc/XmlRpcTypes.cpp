/*
 * Holds the typed values of XML-RPC calls and renders them as XML documents. An item keeps one
 * value at a time: its setters clear the old content and then set a type tag with the matching
 * field, and its getters raise EXmlRpcError when the tag differs. Arrays own a list of items,
 * structs pair keys with items, and a function is an array of parameters with a method name and an
 * error state. The writer reads these fields directly, walking the tree once to estimate the
 * length and once more to append the text. Nested arrays and structs are released through a queue
 * kept per thread.
 */
#include "xmlrpc/XmlRpcTypes.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Base64.h"
#include "platform/SysUtils.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {

namespace {

// Releasing the last reference to a nested array or struct destroys its items,
// which release their own nested values, and so on: done recursively, a deeply
// nested tree (as a hostile document can produce) would exhaust the stack.
// Releases made while another one is running on this thread are queued and
// performed by the outermost one, one level at a time.
//
// The queue is trivially destructible on purpose: values held by static
// objects are released while the program exits, after thread-local objects
// with destructors are gone. Its heap part is freed by every outermost
// release, so a thread never leaves memory behind.
struct TReleaseQueue {
    // Up to 32 pending releases need no heap memory, so small values are destroyed without calling
    // malloc.
    static constexpr size_t kInline = 32;
    IInterface* Inline[kInline];
    // Null until the first object is queued, and null again after each outermost release.
    IInterface** Items;  // Inline or a heap block
    size_t Size;
    size_t Capacity;
    // 1 while a release is running on this thread, otherwise 0. It never goes higher, because a
    // nested ReleaseDeferred queues its object and returns before the increment.
    int Depth;
};
// Zero-initialised, which is the idle state that ReleaseDeferred restores at its end: no storage
// chosen, nothing queued, depth 0.
thread_local TReleaseQueue tQueue{};

// Queues object; returns false when no memory is left for the queue.
bool Enqueue(TReleaseQueue& q, IInterface* object) noexcept {
    // The first object queued during an outermost release selects the inline storage. This happens
    // again for every outermost release, since each one resets Items to null.
    if (q.Items == nullptr) {
        q.Items = q.Inline;
        q.Capacity = TReleaseQueue::kInline;
    }
    if (q.Size == q.Capacity) {
        // Capacity doubles from 32 to 64 to 128 and so on. When malloc fails, nothing has been
        // changed yet, so the objects already queued are still released by the outermost call.
        const size_t capacity = q.Capacity * 2;
        auto* grown = static_cast<IInterface**>(std::malloc(capacity * sizeof(IInterface*)));
        if (!grown) return false;
        std::memcpy(grown, q.Items, q.Size * sizeof(IInterface*));
        // The first growth moves away from Inline, which is part of the queue itself and must not
        // be passed to free; later growths free the previous heap block.
        if (q.Items != q.Inline) std::free(q.Items);
        q.Items = grown;
        q.Capacity = capacity;
    }
    q.Items[q.Size++] = object;
    return true;
}

// Gives up one reference without recursing into nested values. For an array A that holds B, which
// holds C, releasing A destroys its items and queues B; the loop then releases B, which queues C,
// and finally C. The stack depth stays the same however long the chain is. The object passed in
// must already be detached from its owner, or it would be released twice.
void ReleaseDeferred(IInterface* object) noexcept {
    if (!object) return;
    TReleaseQueue& q = tQueue;
    if (q.Depth > 0) {
        if (!Enqueue(q, object)) object->Release();  // out of memory: release in place
        return;
    }
    ++q.Depth;
    // Destroying this object may fill the queue, and each release in the loop may add to it again.
    // The loop therefore lowers Size before it calls Release, so that the slot just read can be
    // reused, and it reads Items afresh each time because a growth may have moved the block.
    object->Release();
    while (q.Size > 0) q.Items[--q.Size]->Release();
    // When nothing was queued, Items is still null and free does nothing. Setting Items to null
    // and Capacity to 0 makes the next Enqueue start with the inline storage instead of a freed
    // block.
    if (q.Items != q.Inline) std::free(q.Items);
    q.Items = nullptr;
    q.Capacity = 0;
    // Lowered last, once the queue is empty and its storage is given back, so the next call on
    // this thread starts as an outermost one.
    --q.Depth;
}

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kIndent = "      ";  // six blanks
// Must begin with exactly the blanks of kIndent: for a parameter, Value cuts kIndent.size()
// characters off the front to get the tags without indentation.
constexpr std::string_view kStringOpen = "      <value><string>";
// The text appenders make room for the widest forms of the next piece of a
// text that needs converting before they cut it back, so a document reserves
// that much more than it holds.
constexpr size_t kTextSlack = 1024;

// Upper bound of the length of a text once escaped, used only to reserve memory. Each case adds
// what the replacement takes beyond the one byte already counted: "a<b&" has 4 bytes, plus 3 for
// &lt; and 4 for &amp;, which gives 11.
size_t EscapedSize(std::string_view text) noexcept {
    size_t n = text.size();
    for (char c : text) {
        switch (c) {
            case '&':
                n += 4;
                break;
            case '<':
            case '>':
                n += 3;
                break;
            case '"':
            case '\'':
                n += 5;
                break;
            case '\0':
                n += 3;
                break;
            default:
                // Written as UTF-8: two or three bytes.
                if (static_cast<unsigned char>(c) >= 0x80) n += 2;
                break;
        }
    }
    return n;
}

[[noreturn]] void RaiseKeyNotFound(std::string_view key) {
    std::string m = "Key [";
    m.append(key);
    m += "] not found";
    throw EXmlRpcError(std::move(m));
}

}  // namespace

// The writers. Each document is rendered in one pass into one string whose
// capacity is first reserved from an upper bound of its length (for string
// values, of the length their text has when at most one byte in 16 takes
// three bytes in UTF-8; text with more grows the string); nested values are
// rendered in place, depth first.
struct TRpcXmlWriter {
    // Only Param changes the output, by leaving out the indentation; Array and Struct are written
    // alike.
    enum class Place { Array, Struct, Param };

    // Shared by the base64 setters. Clear also drops a source, so an item holds either text or a
    // source; SetAsBase64Source relies on this and adds its source afterwards. The argument is
    // moved from only after Clear, so it must not be the item's own FBase64.
    static void StoreBase64(TRpcCustomItem& item, std::string&& base64) {
        item.Clear();
        item.FDataType = dtBase64;
        item.FBase64 = std::move(base64);
    }

    // Gives null both for a null pointer and for an array of another class. ArrayRef tells the two
    // apart by testing the original pointer.
    static const TRpcCustomArray* AsCustomArray(const IRpcArray* a) noexcept {
        return dynamic_cast<const TRpcCustomArray*>(a);
    }
    static const TRpcStruct* AsStruct(const IRpcStruct* s) noexcept {
        return dynamic_cast<const TRpcStruct*>(s);
    }

    // Upper bound of the length of a value line, CR LF included: six blanks,
    // the tags and the longest value text.
    static size_t ValueSize(const TRpcCustomItem& item) {
        // The first number of each sum covers the fixed text. For a float it is 6 blanks, 15 for
        // the opening tags, 17 for the closing tags and 2 for CR LF, which makes 40, with 24 more
        // for the number. For an integer it is 6 + 12 + 14 + 2 = 34, and 11 is the length of
        // "-2147483648". A change to the tags in Value has to be followed here.
        switch (item.FDataType) {
            case dtFloat:
                return 40 + 24;
            case dtInteger:
                return 34 + 11;
            // The stored text is counted as it stands, since SetAsString has already escaped it. A
            // byte written as three adds two, so one such byte in 16 adds an eighth: 160 bytes
            // with 10 of them need 20 more.
            case dtString:
                // Text with up to one byte in 16 written in three bytes.
                return 40 + item.FString.size() + item.FString.size() / 8;
            case dtBoolean:
                return 43;
            case dtDateTime:
                return 60 + 17;
            case dtBase64:
                // The source's Size stands for the length of the text it will write, so the text
                // need not be produced just to measure it.
                return 46 + (item.FBase64Source ? item.FBase64Source->Size : item.FBase64.size());
            case dtStruct:
                // A nested fragment already counts its own line ends; the 2 is for the CR LF that
                // the caller adds after it.
                return StructRefSize(item.FStruct.get()) + 2;
            case dtArray:
                return ArrayRefSize(item.FArray.get()) + 2;
            default:
                return 0;
        }
    }

    // The frame that Array writes around the items takes 63 bytes, so 64 covers it. The walk goes
    // down into nested values, so its recursion is as deep as the nesting.
    static size_t ArraySize(const TRpcCustomArray& a) {
        size_t n = 64;
        for (const auto& item : a.FItems) n += ValueSize(*item);
        return n;
    }

    // The frame takes 44 of the 48 bytes. Each member adds exactly 50 for its member and name tags
    // with their line ends, plus the escaped key and the value line.
    static size_t StructSize(const TRpcStruct& s) {
        size_t n = 48;
        const TStringList& keys = s.FKeyList;
        for (int32_t i = 0, count = keys.Count(); i < count; ++i)
            n += 50 + EscapedSize(keys.Strings(i)) +
                 ValueSize(*static_cast<const TRpcStructItem*>(keys.Objects(i)));
        return n;
    }

    // An array of another class is counted as an empty frame only, because its length is not known
    // before it renders itself; the output string then grows as needed.
    static size_t ArrayRefSize(const IRpcArray* a) {
        const TRpcCustomArray* ca = AsCustomArray(a);
        return ca ? ArraySize(*ca) : 64;
    }
    static size_t StructRefSize(const IRpcStruct* s) {
        const TRpcStruct* ts = AsStruct(s);
        return ts ? StructSize(*ts) : 48;
    }

    // Appends the value's line (without its own CR LF) or, for an array or a
    // struct, its whole fragment. Returns false for tags that write nothing.
    static bool Value(std::string& out, const TRpcCustomItem& item, Place place) {
        // Indentation applies to the simple types only: a nested array or struct starts its
        // fragment at the beginning of the line whatever the place. Such a fragment ends with CR
        // LF, so the line end that the caller adds leaves an empty line after it.
        const bool indent = place != Place::Param;
        switch (item.FDataType) {
            case dtFloat:
                if (indent) out += kIndent;
                out += "<value><double>";
                AppendFloatInvariant(out, item.FFloat);
                out += "</double></value>";
                return true;
            case dtInteger:
                if (indent) out += kIndent;
                out += "<value><int>";
                AppendInt(out, item.FInteger);
                out += "</int></value>";
                return true;
            case dtString:
                // FString goes out in its stored form, without a call to the escaping routine that
                // keys and method names pass through; SetAsString has escaped it on the way in.
                AppendXmlText(out, indent ? kStringOpen : kStringOpen.substr(kIndent.size()),
                              item.FString, "</string></value>");
                return true;
            case dtBoolean:
                if (indent) out += kIndent;
                out += item.FBoolean ? "<value><boolean>1</boolean></value>"
                                     : "<value><boolean>0</boolean></value>";
                return true;
            case dtDateTime:
                if (indent) out += kIndent;
                out += "<value><dateTime.iso8601>";
                DateTimeToISOAppend(out, item.FDateTime);
                out += "</dateTime.iso8601></value>";
                return true;
            case dtBase64:
                if (indent) out += kIndent;
                out += "<value><base64>";
                // A source writes straight into the document, so its text is never held in a
                // second string. FBase64 is empty in that case.
                if (item.FBase64Source)
                    item.FBase64Source->Write(out);
                else
                    out += item.FBase64;
                out += "</base64></value>";
                return true;
            case dtStruct:
                StructRef(out, item.FStruct.get());
                return true;
            case dtArray:
                ArrayRef(out, item.FArray.get());
                return true;
            // An item without a value, such as one that was just cleared, writes nothing; the
            // result tells the caller to leave out the line end too.
            default:
                return false;
        }
    }

    static void Array(std::string& out, const TRpcCustomArray& a) {
        out += "<value>\r\n  <array>\r\n    <data>\r\n";
        for (const auto& item : a.FItems)
            if (Value(out, *item, Place::Array)) out += kCRLF;
        out += "  </data>\r\n</array>\r\n</value>\r\n";
    }

    static void Struct(std::string& out, const TRpcStruct& s) {
        out += "<value>\r\n  <struct>\r\n";
        const TStringList& keys = s.FKeyList;
        for (int32_t i = 0, count = keys.Count(); i < count; ++i) {
            const auto& item = *static_cast<const TRpcStructItem*>(keys.Objects(i));
            // Depends on the order in which TDataType is declared: a tag up to dtArray gets its
            // name and value, while a tag after it gives a member element with neither. Adding a
            // data type means checking its position in the enumeration.
            if (item.FDataType <= dtArray) {
                // Keys are stored as given and escaped here, while string values are escaped when
                // they are set.
                AppendXmlEscaped(out, "    <member>\r\n      <name>", keys.Strings(i),
                                 "</name>\r\n");
                Value(out, item, Place::Struct);
                out += kCRLF;
            } else {
                out += "    <member>\r\n";
            }
            out += "    </member>\r\n";
        }
        out += "  </struct>\r\n</value>\r\n";
    }

    // Items always hold a real array or struct (the setters replace an empty
    // reference); values of foreign classes write their own text.
    static void ArrayRef(std::string& out, const IRpcArray* a) {
        if (const TRpcCustomArray* ca = AsCustomArray(a)) {
            Array(out, *ca);
        } else if (a) {
            out += a->GetAsXML();
        } else {
            out += "<value>\r\n  <array>\r\n    <data>\r\n  </data>\r\n</array>\r\n</value>\r\n";
        }
    }
    static void StructRef(std::string& out, const IRpcStruct* s) {
        if (const TRpcStruct* ts = AsStruct(s)) {
            Struct(out, *ts);
        } else if (s) {
            out += s->GetAsXML();
        } else {
            out += "<value>\r\n  <struct>\r\n  </struct>\r\n</value>\r\n";
        }
    }

    // Each parameter adds 33 bytes of its own tags and line ends, for which 48 are counted; the
    // frame takes 31 of the first 64.
    static size_t BodySize(const TRpcFunction& f) {
        size_t n = 64;
        for (const auto& item : f.FItems) n += 48 + ValueSize(*item);
        return n;
    }

    static void Body(std::string& out, const TRpcFunction& f) {
        out += "   <params>\r\n\r\n";
        for (const auto& item : f.FItems) {
            out += "   <param>\r\n\r\n";
            if (Value(out, *item, Place::Param)) out += "\r\n\r\n";
            out += "   </param>\r\n\r\n";
        }
        out += "   </params>\r\n\r\n";
    }

    static std::string Request(const TRpcFunction& f) {
        std::string out;
        out.reserve(96 + kTextSlack + EscapedSize(f.FObjectMethod) + BodySize(f));
        AppendXmlEscaped(out, "<?xml version=\"1.0\"?>\r\n\r\n<methodCall>\r\n\r\n   <methodName>",
                         f.FObjectMethod, "</methodName>\r\n\r\n");
        Body(out, f);
        out += "</methodCall>\r\n\r\n";
        return out;
    }

    static std::string Response(const TRpcFunction& f) {
        std::string out;
        Response(out, f);
        return out;
    }
    // Replaces the content of out. The string is cleared rather than exchanged for a new one, so a
    // caller that passes the same string for several responses can reuse its buffer.
    static void Response(std::string& out, const TRpcFunction& f) {
        out.clear();
        out.reserve(96 + kTextSlack + BodySize(f));
        out += "<?xml version=\"1.0\"?>\r\n\r\n<methodResponse>\r\n\r\n";
        Body(out, f);
        out += "</methodResponse>\r\n\r\n";
    }

    // Uses only the error code and message; the parameters and the method name do not appear. The
    // fixed text is 468 bytes and the code at most 11, so 512 covers both and only the message has
    // to be measured.
    static std::string Fault(const TRpcFunction& f) {
        std::string out;
        out.reserve(512 + kTextSlack + EscapedSize(f.FErrorMsg));
        out +=
            "<?xml version=\"1.0\"?>\r\n\r\n"
            "<methodResponse>\r\n\r\n"
            "   <fault>\r\n\r\n"
            "      <value>\r\n\r\n"
            "        <struct>\r\n\r\n"
            "            <member>\r\n\r\n"
            "               <name>faultCode</name>\r\n\r\n"
            "               <value><int>";
        AppendInt(out, f.FErrorCode);
        // SetError stores the message unescaped, so it is escaped here, in the same call that
        // writes the text before and after it.
        AppendXmlEscaped(out,
                         "</int></value>\r\n\r\n"
                         "               </member>\r\n\r\n"
                         "            <member>\r\n\r\n"
                         "               <name>faultString</name>\r\n\r\n"
                         "               <value><string>",
                         f.FErrorMsg,
                         "</string></value>\r\n\r\n"
                         "               </member>\r\n\r\n"
                         "            </struct>\r\n\r\n"
                         "         </value>\r\n\r\n"
                         "      </fault>\r\n\r\n"
                         "   </methodResponse>\r\n\r\n");
        return out;
    }
};

// ---- TRpcCustomItem

TRpcCustomItem::~TRpcCustomItem() {
    // The references are detached so that the members' own destructors find nothing to release.
    // Left to them, a deep tree would be destroyed recursively, past the queue.
    ReleaseDeferred(FStruct.detach());
    ReleaseDeferred(FArray.detach());
}

void TRpcCustomItem::RaiseTypeError(const char* message) {
    throw EXmlRpcError(message);
}

// Numbers, dates and booleans keep their old bits, which no getter returns because each checks the
// tag first. Owned content is dropped at once, so a cleared item holds no large text or tree
// alive.
void TRpcCustomItem::Clear() noexcept {
    FDataType = dtNone;
    FString.clear();
    FBase64.clear();
    FBase64Source.reset();
    ReleaseDeferred(FStruct.detach());
    ReleaseDeferred(FArray.detach());
}

// The setters build the new content before Clear, so an argument that views
// the item's own text stays valid.

std::string TRpcCustomItem::GetAsRawString() const {
    // The tag must match exactly, here and in the other getters: no conversion is tried, so
    // reading an integer item as a string raises.
    if (FDataType != dtString) RaiseTypeError("Item is not a string type");
    return FString;
}

// Stores the text without escaping it, so the caller supplies it in escaped form: a raw "a&lt;b"
// is returned by GetAsString as "a<b".
void TRpcCustomItem::SetAsRawString(std::string_view value) {
    std::string s(value);
    Clear();
    FDataType = dtString;
    FString = std::move(s);
}

std::string TRpcCustomItem::GetAsString() const {
    if (FDataType != dtString) RaiseTypeError("Item is not a string type");
    // Undoes the escaping of SetAsString: "a<b" is kept as "a&lt;b" and comes back as "a<b".
    // GetAsRawString returns the stored form instead.
    return DecodeEntities(FString);
}

void TRpcCustomItem::SetAsString(std::string_view value) {
    std::string s = EncodeEntities(value);
    Clear();
    FDataType = dtString;
    FString = std::move(s);
}

int32_t TRpcCustomItem::GetAsInteger() const {
    if (FDataType != dtInteger) RaiseTypeError("Item is not a integer type");
    return FInteger;
}

void TRpcCustomItem::SetAsInteger(int32_t value) {
    Clear();
    FDataType = dtInteger;
    FInteger = value;
}

double TRpcCustomItem::GetAsFloat() const {
    if (FDataType != dtFloat) RaiseTypeError("Item is not a double type");
    return FFloat;
}

void TRpcCustomItem::SetAsFloat(double value) {
    Clear();
    FDataType = dtFloat;
    FFloat = value;
}

bool TRpcCustomItem::GetAsBoolean() const {
    if (FDataType != dtBoolean) RaiseTypeError("Item is not a boolean type");
    return FBoolean;
}

void TRpcCustomItem::SetAsBoolean(bool value) {
    Clear();
    FDataType = dtBoolean;
    FBoolean = value;
}

TDateTime TRpcCustomItem::GetAsDateTime() const {
    if (FDataType != dtDateTime) RaiseTypeError("Item is not a date type");
    return FDateTime;
}

void TRpcCustomItem::SetAsDateTime(TDateTime value) {
    Clear();
    FDataType = dtDateTime;
    FDateTime = value;
}

std::string TRpcCustomItem::GetAsBase64Str() const {
    if (FDataType != dtBase64) RaiseTypeError("Item is not a base64 type");
    // A source has no stored text to decode, so its whole text is first written into a temporary
    // string; stored text is decoded without that copy.
    return FBase64Source ? Base64Decode(GetAsBase64Raw()) : Base64Decode(FBase64);
}

void TRpcCustomItem::SetAsBase64Str(std::string_view bytes) {
    TRpcXmlWriter::StoreBase64(*this, Base64Encode(bytes, true));
}

IRpcArrayRef TRpcCustomItem::GetAsArray() const {
    if (FDataType != dtArray) RaiseTypeError("Item is not a array type");
    // Hands out a counted reference to the same array, not a copy, so changes made through it show
    // in this item.
    return FArray;
}

void TRpcCustomItem::SetAsArray(const IRpcArrayRef& value) {
    // A null reference becomes a new empty array, so an item tagged dtArray always holds one. The
    // reference is taken before Clear because value may be this item's own FArray, which Clear
    // empties.
    IRpcArrayRef keep = value ? value : IRpcArrayRef(new TRpcArray);
    Clear();
    FDataType = dtArray;
    FArray = std::move(keep);
}

IRpcStructRef TRpcCustomItem::GetAsStruct() const {
    if (FDataType != dtStruct) RaiseTypeError("Item is not a struct type");
    return FStruct;
}

void TRpcCustomItem::SetAsStruct(const IRpcStructRef& value) {
    // The same two rules as for arrays: null becomes an empty struct, and the reference is held
    // across Clear.
    IRpcStructRef keep = value ? value : IRpcStructRef(new TRpcStruct);
    Clear();
    FDataType = dtStruct;
    FStruct = std::move(keep);
}

std::string TRpcCustomItem::GetAsBase64Raw() const {
    if (FDataType != dtBase64) RaiseTypeError("Item is not a base64 type");
    // Without a source the stored text is returned as a copy. With one, the text is generated anew
    // on each call and the item does not keep it.
    if (!FBase64Source) return FBase64;
    std::string text;
    text.reserve(FBase64Source->Size);
    FBase64Source->Write(text);
    return text;
}

void TRpcCustomItem::SetAsBase64Raw(std::string_view value) {
    TRpcXmlWriter::StoreBase64(*this, std::string(value));
}

void TRpcCustomItem::SetAsBase64Raw(std::string&& value) {
    TRpcXmlWriter::StoreBase64(*this, std::move(value));
}

void TRpcCustomItem::SetAsBase64Source(TBase64Source source) {
    // Allocated first, so that a failure leaves the old content in place. It can be assigned only
    // after StoreBase64, whose Clear would reset it.
    auto kept = std::make_unique<TBase64Source>(std::move(source));
    TRpcXmlWriter::StoreBase64(*this, std::string());
    FBase64Source = std::move(kept);
}

void TRpcCustomItem::Base64StrLoadFromStream(TStream& stream) {
    const std::string bytes = StreamToString(stream);
    SetAsBase64Str(bytes);
}

void TRpcCustomItem::Base64StrSaveToStream(TStream& stream) {
    const std::string bytes = GetAsBase64Str();
    StringToStream(bytes, stream);
}

void TRpcCustomItem::Base64StrLoadFromFile(const std::string& fileName) {
    // While the file is being read, other programs may open it for reading but not for writing.
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    Base64StrLoadFromStream(file);
}

void TRpcCustomItem::Base64StrSaveToFile(const std::string& fileName) {
    TFileStream file(fileName, fmCreate);
    Base64StrSaveToStream(file);
}

// ---- TRpcResult

TRpcResult::~TRpcResult() = default;

// The interface slots reach the item operations.
std::string TRpcResult::GetAsRawString() const {
    // The class name in the call is needed, here and in the methods below: without it, the call
    // would find this method again and recurse without end.
    return TRpcCustomItem::GetAsRawString();
}
void TRpcResult::SetAsRawString(std::string_view v) {
    TRpcCustomItem::SetAsRawString(v);
}
std::string TRpcResult::GetAsString() const {
    return TRpcCustomItem::GetAsString();
}
void TRpcResult::SetAsString(std::string_view v) {
    TRpcCustomItem::SetAsString(v);
}
int32_t TRpcResult::GetAsInteger() const {
    return TRpcCustomItem::GetAsInteger();
}
void TRpcResult::SetAsInteger(int32_t v) {
    TRpcCustomItem::SetAsInteger(v);
}
double TRpcResult::GetAsFloat() const {
    return TRpcCustomItem::GetAsFloat();
}
void TRpcResult::SetAsFloat(double v) {
    TRpcCustomItem::SetAsFloat(v);
}
bool TRpcResult::GetAsBoolean() const {
    return TRpcCustomItem::GetAsBoolean();
}
void TRpcResult::SetAsBoolean(bool v) {
    TRpcCustomItem::SetAsBoolean(v);
}
TDateTime TRpcResult::GetAsDateTime() const {
    return TRpcCustomItem::GetAsDateTime();
}
void TRpcResult::SetAsDateTime(TDateTime v) {
    TRpcCustomItem::SetAsDateTime(v);
}
std::string TRpcResult::GetAsBase64Str() const {
    return TRpcCustomItem::GetAsBase64Str();
}
void TRpcResult::SetAsBase64Str(std::string_view v) {
    TRpcCustomItem::SetAsBase64Str(v);
}
IRpcArrayRef TRpcResult::GetAsArray() const {
    return TRpcCustomItem::GetAsArray();
}
void TRpcResult::SetAsArray(const IRpcArrayRef& v) {
    TRpcCustomItem::SetAsArray(v);
}
IRpcStructRef TRpcResult::GetAsStruct() const {
    return TRpcCustomItem::GetAsStruct();
}
std::string TRpcResult::GetAsBase64Raw() const {
    return TRpcCustomItem::GetAsBase64Raw();
}
void TRpcResult::SetAsBase64Raw(std::string_view v) {
    TRpcCustomItem::SetAsBase64Raw(v);
}
TDataType TRpcResult::GetDataType() const noexcept {
    return FDataType;
}
void TRpcResult::Clear() noexcept {
    // The error code and message stay in their fields, but their getters raise once the tag is no
    // longer dtError.
    TRpcCustomItem::Clear();
}
bool TRpcResult::IsArray() const noexcept {
    return FDataType == dtArray;
}
bool TRpcResult::IsBase64() const noexcept {
    return FDataType == dtBase64;
}
bool TRpcResult::IsBoolean() const noexcept {
    return FDataType == dtBoolean;
}
bool TRpcResult::IsDate() const noexcept {
    return FDataType == dtDateTime;
}
bool TRpcResult::IsFloat() const noexcept {
    return FDataType == dtFloat;
}
bool TRpcResult::IsInteger() const noexcept {
    return FDataType == dtInteger;
}
bool TRpcResult::IsString() const noexcept {
    return FDataType == dtString;
}
bool TRpcResult::IsStruct() const noexcept {
    return FDataType == dtStruct;
}
void TRpcResult::Base64StrLoadFromStream(TStream& s) {
    TRpcCustomItem::Base64StrLoadFromStream(s);
}
void TRpcResult::Base64StrSaveToStream(TStream& s) {
    TRpcCustomItem::Base64StrSaveToStream(s);
}
void TRpcResult::Base64StrLoadFromFile(const std::string& f) {
    TRpcCustomItem::Base64StrLoadFromFile(f);
}
void TRpcResult::Base64StrSaveToFile(const std::string& f) {
    TRpcCustomItem::Base64StrSaveToFile(f);
}
bool TRpcResult::IsError() const noexcept {
    return FDataType == dtError;
}

int32_t TRpcResult::GetErrorCode() const {
    if (FDataType != dtError) RaiseTypeError("Item is not an error type");
    return FErrorCode;
}

std::string TRpcResult::GetErrorMsg() const {
    if (FDataType != dtError) RaiseTypeError("Item is not an error type");
    return FErrorMsg;
}

void TRpcResult::SetError(int32_t code, std::string_view message) {
    std::string m(message);
    TRpcCustomItem::Clear();
    // The tag has to follow Clear, which sets it to dtNone. From here on the value getters raise,
    // and only GetErrorCode and GetErrorMsg give a result.
    FDataType = dtError;
    FErrorCode = code;
    FErrorMsg = std::move(m);
}

void TRpcResult::SetAsStruct(const IRpcStructRef& value) {
    // The reference keeps the struct alive even when this item held the last
    // other one.
    IRpcStructRef s = value ? value : IRpcStructRef(new TRpcStruct);
    // The presence of a "faultCode" key alone decides. A struct with faultCode 4 and faultString
    // "no such method" turns the item into an error with that code and message, and the struct
    // itself is not kept. The setter of the base class has no such check, so a struct stored
    // through it stays a struct.
    if (!s->KeyExists("faultCode")) {
        TRpcCustomItem::SetAsStruct(s);
        return;
    }
    // Both members are read before the item changes. A missing faultString, or a member of the
    // wrong type, raises EXmlRpcError and leaves the item as it was.
    const std::string message = s->GetKeys("faultString")->GetAsString();
    const int32_t code = s->GetKeys("faultCode")->GetAsInteger();
    SetError(code, message);
}

// ---- TRpcCustomArray

TRpcCustomArray::~TRpcCustomArray() = default;

// Returns the new item for the caller to fill; the array owns it, so the caller must not delete
// it. It is already part of the list before its value is set.
TRpcArrayItem* TRpcCustomArray::InternalAddItem() {
    auto* item = new TRpcArrayItem;
    FItems.Add(item);  // takes ownership, and destroys the item if the append fails
    return item;
}

TRpcArrayItem* TRpcCustomArray::GetItems(int32_t index) const {
    return FItems.Items(index);
}

void TRpcCustomArray::SetItems(int32_t index, TRpcArrayItem* item) {
    FItems.SetItems(index, item);
}

void TRpcCustomArray::AddItem(std::string_view value) {
    InternalAddItem()->SetAsString(value);
}
void TRpcCustomArray::AddItem(int32_t value) {
    InternalAddItem()->SetAsInteger(value);
}
void TRpcCustomArray::AddItem(bool value) {
    InternalAddItem()->SetAsBoolean(value);
}
void TRpcCustomArray::AddItem(double value) {
    InternalAddItem()->SetAsFloat(value);
}
void TRpcCustomArray::AddItem(const IRpcStructRef& value) {
    InternalAddItem()->SetAsStruct(value);
}
void TRpcCustomArray::AddItem(const IRpcArrayRef& value) {
    InternalAddItem()->SetAsArray(value);
}

void TRpcCustomArray::AddItemBase64Raw(std::string_view base64) {
    InternalAddItem()->SetAsBase64Raw(base64);
}

void TRpcCustomArray::AddItemBase64Raw(std::string&& base64) {
    InternalAddItem()->SetAsBase64Raw(std::move(base64));
}

void TRpcCustomArray::AddItemBase64Source(TBase64Source source) {
    InternalAddItem()->SetAsBase64Source(std::move(source));
}

void TRpcCustomArray::AddItemBase64Str(std::string_view bytes) {
    // Stores the text directly instead of calling SetAsBase64Str, because the second argument of
    // Base64Encode is false here and true there.
    TRpcXmlWriter::StoreBase64(*InternalAddItem(), Base64Encode(bytes, false));
}

void TRpcCustomArray::AddItemBase64StrFromFile(const std::string& fileName) {
    InternalAddItem()->Base64StrLoadFromFile(fileName);
}

void TRpcCustomArray::AddItemBase64StrFromStream(TStream& stream) {
    InternalAddItem()->Base64StrLoadFromStream(stream);
}

void TRpcCustomArray::AddItemDateTime(TDateTime value) {
    InternalAddItem()->SetAsDateTime(value);
}

void TRpcCustomArray::Clear() {
    FItems.Clear();
}

int32_t TRpcCustomArray::Count() const noexcept {
    return FItems.Count();
}

void TRpcCustomArray::Delete(int32_t index) {
    FItems.Delete(index);
}

// ---- TRpcArray

TRpcArray::~TRpcArray() = default;

std::string TRpcArray::GetAsXML() const {
    std::string out;
    out.reserve(TRpcXmlWriter::ArraySize(*this));
    TRpcXmlWriter::Array(out, *this);
    return out;
}

// The text is converted before an item is added, so a number, boolean or date that does not
// convert raises with the array unchanged. Base64 text is stored undecoded, and types without a
// text form, such as dtStruct and dtArray, add nothing.
void TRpcArray::LoadRawData(TDataType dataType, std::string_view text) {
    switch (dataType) {
        case dtFloat:
            AddItem(StrToFloatInvariant(text));
            break;
        case dtInteger:
            AddItem(StrToInt(text));
            break;
        case dtString:
            AddItem(text);
            break;
        case dtBoolean:
            AddItem(StrToBool(text));
            break;
        case dtDateTime:
            AddItemDateTime(IsoToDateTime(text));
            break;
        case dtBase64:
            AddItemBase64Raw(text);
            break;
        default:
            break;
    }
}

// ---- TRpcStruct

TRpcStruct::~TRpcStruct() {
    // The key list holds plain pointers and does not delete the items, so they have to be deleted
    // here before the list goes.
    Clear();
}

// The unique_ptr owns the item until the list has taken the pointer, so a failing append does not
// leak it. No search for an existing entry with the same key is made.
TRpcStructItem* TRpcStruct::InternalAddItem(std::string_view key) {
    auto item = std::make_unique<TRpcStructItem>();
    FKeyList.AddObject(std::string(key), item.get());
    return item.release();
}

TRpcStructItem* TRpcStruct::GetItems(int32_t index) const {
    return static_cast<TRpcStructItem*>(FKeyList.Objects(index));
}

// The struct takes over the new item and gives the earlier one back to the caller, who then owns
// it. Setting the item that is already there returns null, so a caller that deletes the result
// cannot destroy an item still in use.
TRpcStructItem* TRpcStruct::SetItems(int32_t index, TRpcStructItem* item) {
    TRpcStructItem* earlier = GetItems(index);
    FKeyList.SetObjects(index, item);
    return earlier == item ? nullptr : earlier;
}

// Raises EXmlRpcError for an unknown key instead of returning null; KeyExists is the way to ask
// first.
TRpcStructItem* TRpcStruct::GetKeys(std::string_view key) const {
    return GetItems(IndexOf(key));
}

TRpcStructItem* TRpcStruct::SetKeys(std::string_view key, TRpcStructItem* item) {
    // Replaces the item of an existing key only; an unknown key raises in IndexOf and is not
    // added.
    return SetItems(IndexOf(key), item);
}

void TRpcStruct::AddItem(std::string_view key, int32_t value) {
    InternalAddItem(key)->SetAsInteger(value);
}
void TRpcStruct::AddItem(std::string_view key, std::string_view value) {
    InternalAddItem(key)->SetAsString(value);
}
void TRpcStruct::AddItem(std::string_view key, double value) {
    InternalAddItem(key)->SetAsFloat(value);
}
void TRpcStruct::AddItem(std::string_view key, bool value) {
    InternalAddItem(key)->SetAsBoolean(value);
}
void TRpcStruct::AddItem(std::string_view key, const IRpcArrayRef& value) {
    InternalAddItem(key)->SetAsArray(value);
}
void TRpcStruct::AddItem(std::string_view key, const IRpcStructRef& value) {
    InternalAddItem(key)->SetAsStruct(value);
}
void TRpcStruct::AddItemDateTime(std::string_view key, TDateTime value) {
    InternalAddItem(key)->SetAsDateTime(value);
}
void TRpcStruct::AddItemBase64Str(std::string_view key, std::string_view bytes) {
    InternalAddItem(key)->SetAsBase64Str(bytes);
}
void TRpcStruct::AddItemBase64Raw(std::string_view key, std::string_view base64) {
    InternalAddItem(key)->SetAsBase64Raw(base64);
}
void TRpcStruct::AddItemBase64StrFromFile(std::string_view key, const std::string& fileName) {
    InternalAddItem(key)->Base64StrLoadFromFile(fileName);
}
void TRpcStruct::AddItemBase64StrFromStream(std::string_view key, TStream& stream) {
    InternalAddItem(key)->Base64StrLoadFromStream(stream);
}

// Gives direct access to the struct's own list. Every object in it must be a heap-allocated
// TRpcStructItem: the writer casts the pointers without a check, and Clear deletes them. Removing
// an entry through the list alone does not delete its item.
TStringList& TRpcStruct::GetKeyList() noexcept {
    return FKeyList;
}

int32_t TRpcStruct::Count() const noexcept {
    return FKeyList.Count();
}

bool TRpcStruct::KeyExists(std::string_view key) const noexcept {
    return FKeyList.IndexOf(key) >= 0;
}

void TRpcStruct::Delete(int32_t index) {
    // The pointer has to be fetched while the entry still exists, since deleting the entry loses
    // the only reference to the item.
    TRpcStructItem* item = GetItems(index);
    delete item;
    FKeyList.Delete(index);
}

void TRpcStruct::Delete(std::string_view key) {
    Delete(IndexOf(key));
}

void TRpcStruct::Clear() {
    for (int32_t i = 0, n = FKeyList.Count(); i < n; ++i) delete GetItems(i);
    FKeyList.Clear();
}

int32_t TRpcStruct::IndexOf(std::string_view key) const {
    const int32_t i = FKeyList.IndexOf(key);
    // Turns the list's negative result into an exception, so GetKeys, SetKeys and Delete by key go
    // on only with the index of an existing entry.
    if (i < 0) RaiseKeyNotFound(key);
    return i;
}

std::string TRpcStruct::GetAsXML() const {
    std::string out;
    out.reserve(TRpcXmlWriter::StructSize(*this));
    TRpcXmlWriter::Struct(out, *this);
    return out;
}

// Works like the array's version: conversion comes first, so text that fails to convert adds no
// member, and a type without a text form is ignored.
void TRpcStruct::LoadRawData(TDataType dataType, std::string_view key, std::string_view text) {
    switch (dataType) {
        case dtFloat:
            AddItem(key, StrToFloatInvariant(text));
            break;
        case dtInteger:
            AddItem(key, StrToInt(text));
            break;
        case dtString:
            AddItem(key, text);
            break;
        case dtBoolean:
            AddItem(key, StrToBool(text));
            break;
        case dtDateTime:
            AddItemDateTime(key, IsoToDateTime(text));
            break;
        case dtBase64:
            AddItemBase64Raw(key, text);
            break;
        default:
            break;
    }
}

// ---- TRpcFunction

TRpcFunction::~TRpcFunction() = default;

std::string TRpcFunction::GetRequestXML() const {
    return TRpcXmlWriter::Request(*this);
}

std::string TRpcFunction::GetResponseXML() const {
    // Only a code above zero selects the fault document. With a code of 0 the normal response is
    // written; GetErrorXML writes the fault whatever the code is.
    return FErrorCode > 0 ? TRpcXmlWriter::Fault(*this) : TRpcXmlWriter::Response(*this);
}

void TRpcFunction::GetResponseXML(std::string& out) const {
    // The fault is built as a new string that replaces out, while a normal response is written
    // into the buffer out already has.
    if (FErrorCode > 0)
        out = TRpcXmlWriter::Fault(*this);
    else
        TRpcXmlWriter::Response(out, *this);
}

std::string TRpcFunction::GetErrorXML() const {
    return TRpcXmlWriter::Fault(*this);
}

std::string TRpcFunction::GetObjectMethod() const {
    return FObjectMethod;
}

void TRpcFunction::SetObjectMethod(std::string_view name) {
    FObjectMethod = name;
}

// The old error message stays in its field, but with the code back at 0 GetResponseXML does not
// use it. The base class is named in the last call because a plain Clear would call this method
// again.
void TRpcFunction::Clear() {
    FErrorCode = 0;
    FObjectMethod.clear();
    TRpcCustomArray::Clear();
}

void TRpcFunction::SetError(int32_t code, std::string_view message) {
    // Copied before Clear, so a message that views this object's method name stays valid. The code
    // is set afterwards because Clear resets it to 0.
    std::string m(message);
    Clear();
    FErrorCode = code;
    FErrorMsg = std::move(m);
}

// Appends only the params block, without the XML declaration or the enclosing element, and keeps
// what out already holds; the reservation therefore adds to its current size.
void TRpcFunction::GetBodyXML(std::string& out) const {
    out.reserve(out.size() + TRpcXmlWriter::BodySize(*this));
    TRpcXmlWriter::Body(out, *this);
}

}  // namespace vlx
