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

inline BenchRecord MakeBenchRecord(size_t i) {
    BenchRecord r;
    r.name = "Badge holder " + std::to_string(i) + " & guest of the Grand Hall";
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
inline IRpcFunctionRef MakeBenchResponse(size_t structs) {
    IRpcArrayRef list = new TRpcArray;
    for (size_t i = 0; i < structs; ++i) {
        const BenchRecord r = MakeBenchRecord(i);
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

// The response document of MakeBenchResponse(structs).
inline std::string MakeBenchResponseXML(size_t structs) {
    return MakeBenchResponse(structs)->GetResponseXML();
}

}  // namespace vlx::bench
