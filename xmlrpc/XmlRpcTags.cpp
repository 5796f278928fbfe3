#include "xmlrpc/XmlRpcTags.h"

namespace vlx {

namespace {

// Compares a name with an upper-case keyword, ignoring ASCII letter case.
bool Is(std::string_view name, std::string_view upper) noexcept {
    if (name.size() != upper.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != upper[i]) return false;
    }
    return true;
}

}  // namespace

bool IsBlankText(std::string_view text) noexcept {
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 0x20) return false;
    return true;
}

TRpcTag RpcTagOf(std::string_view name) noexcept {
    size_t b = 0, e = name.size();
    while (b < e && static_cast<unsigned char>(name[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(name[e - 1]) <= 0x20) --e;
    name = name.substr(b, e - b);
    // Dispatch on the length first: most names are decided by one compare.
    switch (name.size()) {
        case 2:
            if (Is(name, "I4")) return TRpcTag::tgI4;
            break;
        case 3:
            if (Is(name, "INT")) return TRpcTag::tgInt;
            break;
        case 4:
            if (Is(name, "NAME")) return TRpcTag::tgName;
            break;
        case 5:
            if (Is(name, "VALUE")) return TRpcTag::tgValue;
            if (Is(name, "PARAM")) return TRpcTag::tgParam;
            if (Is(name, "ARRAY")) return TRpcTag::tgArray;
            break;
        case 6:
            if (Is(name, "STRING")) return TRpcTag::tgString;
            if (Is(name, "STRUCT")) return TRpcTag::tgStruct;
            if (Is(name, "DOUBLE")) return TRpcTag::tgDouble;
            if (Is(name, "PARAMS")) return TRpcTag::tgParams;
            if (Is(name, "BASE64")) return TRpcTag::tgBase64;
            break;
        case 7:
            if (Is(name, "BOOLEAN")) return TRpcTag::tgBoolean;
            break;
        case 10:
            if (Is(name, "METHODNAME")) return TRpcTag::tgMethodName;
            break;
        case 16:
            if (Is(name, "DATETIME.ISO8601")) return TRpcTag::tgDateTime;
            break;
        default:
            break;
    }
    return TRpcTag::tgOther;
}

}  // namespace vlx
