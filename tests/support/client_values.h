// A type-tagged text of an XML-RPC value, written the same way by the C++
// tests and by tests/support/client_peer.py (canonical()), so a value can be
// compared across the wire: "int:5", "bool:1", "double:1.5", "string:abc",
// "date:20261222T17:04:05", "base64:<hex of the bytes>", "array[a,b]",
// "struct{k=v,...}"; "none" for no value.
#pragma once

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/DateUtils.h"
#include "xmlrpc/XmlRpcServer.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx::test {

inline std::string HexOf(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

inline std::string DateText(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02dT%02d:%02d:%02d", p.Year, p.Month, p.Day,
                  p.Hour, p.Minute, p.Second);
    return buffer;
}

inline std::string DoubleText(double value) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

std::string CanonicalOf(const IRpcArrayRef& array);
std::string CanonicalOf(const IRpcStructRef& s);

// Works on any item class and on IRpcResult alike.
template <class Item>
std::string Canonical(const Item& item) {
    switch (item.GetDataType()) {
        case dtInteger:
            return "int:" + std::to_string(item.GetAsInteger());
        case dtBoolean:
            return std::string("bool:") + (item.GetAsBoolean() ? "1" : "0");
        case dtFloat:
            return "double:" + DoubleText(item.GetAsFloat());
        case dtString:
            return "string:" + item.GetAsString();
        case dtDateTime:
            return "date:" + DateText(item.GetAsDateTime());
        case dtBase64:
            return "base64:" + HexOf(item.GetAsBase64Str());
        case dtArray:
            return CanonicalOf(item.GetAsArray());
        case dtStruct:
            return CanonicalOf(item.GetAsStruct());
        default:
            return "none";
    }
}

inline std::string CanonicalOf(const IRpcArrayRef& array) {
    std::string out = "array[";
    for (int32_t i = 0; i < array->Count(); ++i) {
        if (i > 0) out += ",";
        out += Canonical(*array->GetItems(i));
    }
    return out + "]";
}

inline std::string CanonicalOf(const IRpcStructRef& s) {
    std::string out = "struct{";
    for (int32_t i = 0; i < s->Count(); ++i) {
        if (i > 0) out += ",";
        out += s->GetKeyList().Strings(i) + "=" + Canonical(*s->GetItems(i));
    }
    return out + "}";
}

// Appends a copy of the item's value to an array or a result list (structs
// and arrays shared, base64 text as received).
template <class Item, class Out>
void CopyValue(const Item& item, Out& out) {
    switch (item.GetDataType()) {
        case dtInteger:
            out.AddItem(item.GetAsInteger());
            break;
        case dtBoolean:
            out.AddItem(item.GetAsBoolean());
            break;
        case dtFloat:
            out.AddItem(item.GetAsFloat());
            break;
        case dtString:
            out.AddItem(std::string_view(item.GetAsString()));
            break;
        case dtDateTime:
            out.AddItemDateTime(item.GetAsDateTime());
            break;
        case dtBase64:
            out.AddItemBase64Raw(item.GetAsBase64Raw());
            break;
        case dtArray:
            out.AddItem(item.GetAsArray());
            break;
        case dtStruct:
            out.AddItem(item.GetAsStruct());
            break;
        default:
            break;
    }
}

// Handlers that mirror the Python peer's: echo (the first parameter back),
// describe ("<count>:" then the parameters' canonical texts joined by "|"),
// fault (sets the fault of its two parameters, code and message).
inline void EchoMethod(TConnectionThread*, const std::string&, TRpcResultList& list,
                       TRpcFunction& out) {
    if (list.Count() > 0) CopyValue(*list[0], out);
}

inline void DescribeMethod(TConnectionThread*, const std::string&, TRpcResultList& list,
                           TRpcFunction& out) {
    std::string text = std::to_string(list.Count()) + ":";
    for (int32_t i = 0; i < list.Count(); ++i) {
        if (i > 0) text += "|";
        text += Canonical(*list[i]);
    }
    out.AddItem(std::string_view(text));
}

inline void FaultMethod(TConnectionThread*, const std::string&, TRpcResultList& list,
                        TRpcFunction& out) {
    out.SetError(list[0]->GetAsInteger(), list[1]->GetAsString());
}

}  // namespace vlx::test
