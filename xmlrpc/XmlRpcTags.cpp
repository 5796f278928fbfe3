#include "xmlrpc/XmlRpcTags.h"

#include "platform/SysUtils.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {

namespace {

constexpr char Lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Compares a name with a lower-case keyword of the same length, ignoring
// ASCII letter case.
bool Is(const char* name, std::string_view lower) noexcept {
    for (size_t i = 0; i < lower.size(); ++i)
        if (Lower(name[i]) != lower[i]) return false;
    return true;
}

}  // namespace

bool IsBlankText(std::string_view text) noexcept {
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 0x20) return false;
    return true;
}

namespace {

// The keywords in a table of 64 slots, placed by a hash of their length and
// their first and last letters that no two of them share; a name is looked
// up with one hash and one comparison.
struct TKeyword {
    std::string_view Lower;
    TRpcTag Tag;
};
constexpr size_t HashOf(size_t length, char first, char last) noexcept {
    return (length + static_cast<unsigned char>(Lower(first)) +
            static_cast<unsigned char>(Lower(last)) * 15u) &
           63u;
}
struct TKeywordTable {
    TKeyword Slots[64] = {};
    constexpr TKeywordTable() {
        const TKeyword keywords[] = {
            {"i4", TRpcTag::tgI4},
            {"int", TRpcTag::tgInt},
            {"name", TRpcTag::tgName},
            {"value", TRpcTag::tgValue},
            {"param", TRpcTag::tgParam},
            {"array", TRpcTag::tgArray},
            {"string", TRpcTag::tgString},
            {"struct", TRpcTag::tgStruct},
            {"double", TRpcTag::tgDouble},
            {"params", TRpcTag::tgParams},
            {"base64", TRpcTag::tgBase64},
            {"boolean", TRpcTag::tgBoolean},
            {"methodname", TRpcTag::tgMethodName},
            {"datetime.iso8601", TRpcTag::tgDateTime},
        };
        for (const TKeyword& k : keywords) {
            TKeyword& slot = Slots[HashOf(k.Lower.size(), k.Lower.front(), k.Lower.back())];
            // Two keywords in one slot would make this constant expression fail.
            if (!slot.Lower.empty()) throw "keyword hash collision";
            slot = k;
        }
    }
};
constexpr TKeywordTable kKeywords;

}  // namespace

TRpcTag RpcTagOf(std::string_view name) noexcept {
    size_t b = 0, e = name.size();
    while (b < e && static_cast<unsigned char>(name[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(name[e - 1]) <= 0x20) --e;
    if (b == e) return TRpcTag::tgOther;
    const char* p = name.data() + b;
    const size_t length = e - b;
    const TKeyword& k = kKeywords.Slots[HashOf(length, p[0], p[length - 1])];
    return k.Lower.size() == length && Is(p, k.Lower) ? k.Tag : TRpcTag::tgOther;
}

void SetItemFromText(TRpcResult& item, TRpcTag tag, std::string_view text) {
    switch (tag) {
        case TRpcTag::tgInt:
        case TRpcTag::tgI4:
            item.SetAsInteger(StrToInt(text));
            break;
        case TRpcTag::tgDouble:
            item.SetAsFloat(StrToFloatInvariant(text));
            break;
        case TRpcTag::tgDateTime:
            item.SetAsDateTime(IsoToDateTime(text));
            break;
        case TRpcTag::tgBase64:
            item.SetAsBase64Raw(text);
            break;
        case TRpcTag::tgBoolean:
            item.SetAsBoolean(StrToBool(text));
            break;
        default:
            item.SetAsString(text);
            break;
    }
}

}  // namespace vlx
