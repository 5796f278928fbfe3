// What the station's files share: the shape of a command and of its answer,
// and the reading of a call's members. Only the station's own files include
// this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Canvas.h"
#include "Station.h"

namespace vlx::sim {

// What the library expects in the data slot when the host succeeds.
enum class Result {
    kStruct,        // the address of a TNameValueList
    kInteger,       // the address of an int32_t
    kSmallInteger,  // the address of an int8_t
    kFlag,          // the address of an 8-bit boolean
    kImage,         // the address of a uint32_t bitmap handle (the library deletes it)
    kCommand,       // nothing: the return value alone is the answer
};

struct Station::Reply {
    int32_t status = 0;  // 0 or negative: success (negative: the boolean false); 1..43: error
    Fields list;         // kStruct
    int32_t number = 0;  // kInteger, kSmallInteger, kFlag
    std::optional<Canvas> picture;  // kImage
    int bitsPerPixel = 24;
    std::string detail;  // shown on the log line: why it failed, or what it did

    static Reply Done(std::string detail = {}, int32_t status = 0) {
        Reply r;
        r.status = status;
        r.detail = std::move(detail);
        return r;
    }
    static Reply List(Fields list) {
        Reply r;
        r.list = std::move(list);
        return r;
    }
    static Reply Value(int32_t number) {
        Reply r;
        r.number = number;
        return r;
    }
    static Reply Picture(Canvas canvas, int bitsPerPixel) {
        Reply r;
        r.picture.emplace(std::move(canvas));
        r.bitsPerPixel = bitsPerPixel;
        return r;
    }
};

struct Station::Command {
    const char* name;
    Result result;
    Reply (Station::*body)(const Members&);
};

// The value of the member called name (any letter case), if there is one.
std::optional<std::string> Member(const Fields& members, std::string_view name);
// The value of a record's field, or empty.
std::string FieldOf(const Fields& record, std::string_view name);
// Every member but the access key: the record fields, user data or settings
// a command takes from its request, and what vlsim prints.
Fields WithoutKey(const Fields& members);
// A whole decimal number, surrounding blanks allowed; nothing else.
std::optional<long> Number(const std::string& text);
// "yes", "1", "true" and "on" in any letter case are true; anything else false.
bool Truthy(const std::optional<std::string>& value);
// Local time, "YYYY-MM-DD hh:mm:ss".
std::string Timestamp(std::chrono::system_clock::time_point when);

}  // namespace vlx::sim
