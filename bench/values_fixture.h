// The benchmark value shared by the writer and parser benchmarks: a response
// whose one return value is an array of structs, each struct holding a string
// with an ampersand, an integer, a double, a boolean, a date-time and 50 bytes
// of base64. About 600 bytes of document per struct: 1,700 structs make about
// 1 MB, 17,000 about 10 MB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/DateUtils.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace vlx::bench {

constexpr size_t kStructsFor1MB = 1700;
constexpr size_t kStructsFor10MB = 17000;

// The member values of struct i, so that a peer library can build the very
// same value.
struct BenchRecord {
    std::string name;  // holds an ampersand
    int32_t id;
    double ratio;
    bool active;
    TDateTime issued;   // whole seconds
    std::string photo;  // 50 bytes
};

// With accented set, one byte in 20 of the name is a Windows-1252 letter
// above 7F.
inline BenchRecord MakeBenchRecord(size_t i, bool accented = false) {
    BenchRecord r;
    r.name = "Badge holder " + std::to_string(i) + " & guest of the Grand Hall";
    if (accented)
        for (size_t k = 7; k < r.name.size(); k += 20)
            r.name[k] = static_cast<char>(k % 40 == 7 ? 0xE9 : 0xFC);
    r.id = static_cast<int32_t>(i * 7919 % 1000003);
    r.ratio = static_cast<double>(i) * 0.37 + 0.5;
    r.active = i % 3 != 0;
    r.issued =
        EncodeDate(2020, 1 + static_cast<int32_t>(i % 12), 1 + static_cast<int32_t>(i % 28)) +
        EncodeTime(static_cast<int32_t>(i % 24), static_cast<int32_t>(i % 60),
                   static_cast<int32_t>((i * 7) % 60), 0);
    r.photo.resize(50);
    for (size_t k = 0; k < 50; ++k) r.photo[k] = static_cast<char>((i * 31 + k * 17) & 0xFF);
    return r;
}

// The member keys, in order.
inline constexpr const char* kBenchKeys[6] = {"name", "id", "ratio", "active", "issued", "photo"};

// A response function holding one array of `structs` structs.
inline IRpcFunctionRef MakeBenchResponse(size_t structs, bool accented = false) {
    IRpcArrayRef list = new TRpcArray;
    for (size_t i = 0; i < structs; ++i) {
        const BenchRecord r = MakeBenchRecord(i, accented);
        IRpcStructRef s = new TRpcStruct;
        s->AddItem(kBenchKeys[0], r.name);
        s->AddItem(kBenchKeys[1], r.id);
        s->AddItem(kBenchKeys[2], r.ratio);
        s->AddItem(kBenchKeys[3], r.active);
        s->AddItemDateTime(kBenchKeys[4], r.issued);
        s->AddItemBase64Str(kBenchKeys[5], r.photo);
        list->AddItem(s);
    }
    IRpcFunctionRef f = new TRpcFunction;
    f->AddItem(list);
    return f;
}

// Text-heavy values: a response holding an array of `count` strings of 100
// bytes, plain ASCII or with one byte in 20 above 7F (Windows-1252 letters
// and the euro sign), so that writing and parsing can be compared for text
// that needs converting and text that does not.
constexpr size_t kBenchTexts = 10000;
inline std::string MakeBenchText(size_t i, bool accented) {
    static constexpr char kWords[] = "Badge holder of the Grand Hall, row and seat, visitor pass ";
    static constexpr unsigned char kAccents[] = {0xE9, 0xFC, 0xDF, 0x80};
    std::string s(100, ' ');
    for (size_t k = 0; k < s.size(); ++k) {
        s[k] = kWords[(i * 7 + k) % (sizeof kWords - 1)];
        if (accented && k % 20 == 7) s[k] = static_cast<char>(kAccents[(i + k) % 4]);
    }
    return s;
}
inline IRpcFunctionRef MakeBenchTextResponse(size_t count, bool accented) {
    IRpcArrayRef list = new TRpcArray;
    for (size_t i = 0; i < count; ++i) list->AddItem(MakeBenchText(i, accented));
    IRpcFunctionRef f = new TRpcFunction;
    f->AddItem(list);
    return f;
}

// The response document of MakeBenchResponse(structs).
inline std::string MakeBenchResponseXML(size_t structs, bool accented = false) {
    return MakeBenchResponse(structs, accented)->GetResponseXML();
}

}  // namespace vlx::bench
