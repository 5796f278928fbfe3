// The element names that the request and response parsers react to.
//
// A name is recognised after trimming blanks and control characters and
// ignoring ASCII letter case, so <Int>, <INT > and <int> are one element.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/Export.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx {

enum class TRpcTag : uint8_t {
    tgNone,   // no element: the state after an end tag or a used content part
    tgOther,  // any element the parsers do not react to (int4, nil, member, data, ...)
    tgMethodName,
    tgParams,
    tgParam,
    tgValue,
    tgName,
    tgArray,
    tgStruct,
    tgString,
    tgInt,
    tgI4,
    tgDouble,
    tgDateTime,  // dateTime.iso8601
    tgBase64,
    tgBoolean,
};

// The tag of an element name; tgOther for a name the parsers do not know.
VLX_API TRpcTag RpcTagOf(std::string_view name) noexcept;

// Whether the tag carries a value, and the data type it gives.
inline bool IsValueTag(TRpcTag tag) noexcept {
    return tag >= TRpcTag::tgString;
}
inline TDataType ValueTagType(TRpcTag tag) noexcept {
    switch (tag) {
        case TRpcTag::tgInt:
        case TRpcTag::tgI4:
            return dtInteger;
        case TRpcTag::tgDouble:
            return dtFloat;
        case TRpcTag::tgDateTime:
            return dtDateTime;
        case TRpcTag::tgBase64:
            return dtBase64;
        case TRpcTag::tgBoolean:
            return dtBoolean;
        default:
            return dtString;
    }
}

// Sets a parameter or result item from the content of a value element with
// the tag: the number, date and boolean conversions raise their conversion
// errors; a string is stored escaped, base64 text unchanged.
VLX_API void SetItemFromText(TRpcResult& item, TRpcTag tag, std::string_view text);

// Whether the text is empty or holds only blanks and control characters
// (bytes up to 20 hexadecimal).
VLX_API bool IsBlankText(std::string_view text) noexcept;

}  // namespace vlx
