// Writer and base64 benchmarks of the value model, each measured beside a
// peer in the same run:
//  - writing the response of an array of 1,700 / 17,000 structs, against
//    xmlrpc-c's C serialiser (xmlrpc_serialize_response) on the same value,
//    and the same with one byte in 20 of each name above 7F;
//  - writing 10,000 strings of 100 bytes, ASCII and with one byte in 20
//    above 7F (converted to UTF-8);
//  - base64 of 2 MB with CR LF lines and without, against a plain
//    table-driven C encoder and decoder;
//  - the peak of heap bytes allocated while writing the 10 MB document, as a
//    multiple of the document's size (counter "peak_per_doc").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/Base64.h"
#include "values_fixture.h"
#include "xmlrpc/XmlRpcCommon.h"

#ifdef VLX_HAVE_XMLRPC_C
#include <xmlrpc-c/base.h>
#endif

// ---- heap accounting: every operator new of this program is counted.
namespace {
std::atomic<int64_t> gHeapNow{0}, gHeapPeak{0};

void* CountedAlloc(size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    std::memcpy(p, &n, sizeof n);
    const int64_t now = gHeapNow.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
    int64_t peak = gHeapPeak.load();
    while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + 16;
}

void CountedFree(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - 16;
    size_t n;
    std::memcpy(&n, base, sizeof n);
    gHeapNow.fetch_sub(static_cast<int64_t>(n));
    std::free(base);
}
}  // namespace

void* operator new(size_t n) {
    return CountedAlloc(n);
}
void* operator new[](size_t n) {
    return CountedAlloc(n);
}
void operator delete(void* p) noexcept {
    CountedFree(p);
}
void operator delete[](void* p) noexcept {
    CountedFree(p);
}
void operator delete(void* p, size_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, size_t) noexcept {
    CountedFree(p);
}

namespace {

using namespace vlx;
using namespace vlx::bench;

// ---- writer

// Writing text: 10,000 strings of 100 bytes, ASCII (0) or with one byte in
// 20 above 7F (1), which the writer converts to UTF-8.
void BM_WriteText_vlx(benchmark::State& state) {
    const IRpcFunctionRef f = MakeBenchTextResponse(kBenchTexts, state.range(0) != 0);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string xml = f->GetResponseXML();
        bytes = xml.size();
        benchmark::DoNotOptimize(xml.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteText_vlx)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WriteResponse_vlx(benchmark::State& state) {
    const IRpcFunctionRef f = MakeBenchResponse(static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string xml = f->GetResponseXML();
        bytes = xml.size();
        benchmark::DoNotOptimize(xml.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteResponse_vlx)
    ->Arg(kStructsFor1MB)
    ->Arg(kStructsFor10MB)
    ->Unit(benchmark::kMillisecond);

// The same response written into one kept string, as the listener writes
// every response of a connection into its kept body buffer: the document's
// block is reused instead of fresh from the heap each time.
void BM_WriteResponseKept_vlx(benchmark::State& state) {
    const IRpcFunctionRef f = MakeBenchResponse(static_cast<size_t>(state.range(0)));
    auto* function = dynamic_cast<vlx::TRpcFunction*>(f.get());
    if (function == nullptr) {
        state.SkipWithError("not a TRpcFunction");
        return;
    }
    std::string xml;
    for (auto _ : state) {
        function->GetResponseXML(xml);
        benchmark::DoNotOptimize(xml.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(xml.size()) * state.iterations());
    state.counters["doc_bytes"] = static_cast<double>(xml.size());
}
BENCHMARK(BM_WriteResponseKept_vlx)
    ->Arg(kStructsFor1MB)
    ->Arg(kStructsFor10MB)
    ->Unit(benchmark::kMillisecond);

// The same response with one byte in 20 of each name above 7F.
void BM_WriteResponseAccented_vlx(benchmark::State& state) {
    const IRpcFunctionRef f = MakeBenchResponse(static_cast<size_t>(state.range(0)), true);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string xml = f->GetResponseXML();
        bytes = xml.size();
        benchmark::DoNotOptimize(xml.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_WriteResponseAccented_vlx)->Arg(kStructsFor1MB)->Unit(benchmark::kMillisecond);

void BM_BuildAndWriteResponse_vlx(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string xml = MakeBenchResponse(static_cast<size_t>(state.range(0)))->GetResponseXML();
        bytes = xml.size();
        benchmark::DoNotOptimize(xml.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_BuildAndWriteResponse_vlx)
    ->Arg(kStructsFor1MB)
    ->Arg(kStructsFor10MB)
    ->Unit(benchmark::kMillisecond);

// Peak heap while writing: the bytes allocated at the peak of GetResponseXML
// above what was allocated before it, divided by the document's size.
void BM_WritePeakMemory_vlx(benchmark::State& state) {
    const IRpcFunctionRef f = MakeBenchResponse(static_cast<size_t>(state.range(0)));
    double ratio = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const int64_t before = gHeapNow.load();
        gHeapPeak.store(before);
        std::string xml = f->GetResponseXML();
        bytes = xml.size();
        ratio = static_cast<double>(gHeapPeak.load() - before) / static_cast<double>(bytes);
        benchmark::DoNotOptimize(xml.data());
    }
    state.counters["peak_per_doc"] = ratio;
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WritePeakMemory_vlx)
    ->Arg(kStructsFor10MB)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

#ifdef VLX_HAVE_XMLRPC_C
// The same value built with xmlrpc-c's C API.
xmlrpc_value* MakePeerValue(xmlrpc_env* env, size_t structs) {
    xmlrpc_value* list = xmlrpc_array_new(env);
    for (size_t i = 0; i < structs; ++i) {
        const BenchRecord r = MakeBenchRecord(i);
        xmlrpc_value* s = xmlrpc_struct_new(env);
        const std::string iso = DateTimeToISO(r.issued);
        xmlrpc_value* members[6] = {
            xmlrpc_string_new(env, r.name.c_str()),
            xmlrpc_int_new(env, r.id),
            xmlrpc_double_new(env, r.ratio),
            xmlrpc_bool_new(env, r.active),
            xmlrpc_datetime_new_str(env, iso.c_str()),
            xmlrpc_base64_new(env, r.photo.size(),
                              reinterpret_cast<const unsigned char*>(r.photo.data())),
        };
        for (int k = 0; k < 6; ++k) {
            xmlrpc_struct_set_value(env, s, kBenchKeys[k], members[k]);
            xmlrpc_DECREF(members[k]);
        }
        xmlrpc_array_append_item(env, list, s);
        xmlrpc_DECREF(s);
    }
    return list;
}

void BM_WriteResponse_xmlrpc_c(benchmark::State& state) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value* v = MakePeerValue(&env, static_cast<size_t>(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        xmlrpc_mem_block* out = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
        xmlrpc_serialize_response(&env, out, v);
        bytes = XMLRPC_MEMBLOCK_SIZE(char, out);
        benchmark::DoNotOptimize(XMLRPC_MEMBLOCK_CONTENTS(char, out));
        XMLRPC_MEMBLOCK_FREE(char, out);
    }
    if (env.fault_occurred) state.SkipWithError(env.fault_string);
    xmlrpc_DECREF(v);
    xmlrpc_env_clean(&env);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteResponse_xmlrpc_c)
    ->Arg(kStructsFor1MB)
    ->Arg(kStructsFor10MB)
    ->Unit(benchmark::kMillisecond);

void BM_BuildAndWriteResponse_xmlrpc_c(benchmark::State& state) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    size_t bytes = 0;
    for (auto _ : state) {
        xmlrpc_value* v = MakePeerValue(&env, static_cast<size_t>(state.range(0)));
        xmlrpc_mem_block* out = XMLRPC_MEMBLOCK_NEW(char, &env, 0);
        xmlrpc_serialize_response(&env, out, v);
        bytes = XMLRPC_MEMBLOCK_SIZE(char, out);
        XMLRPC_MEMBLOCK_FREE(char, out);
        xmlrpc_DECREF(v);
    }
    xmlrpc_env_clean(&env);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_BuildAndWriteResponse_xmlrpc_c)
    ->Arg(kStructsFor1MB)
    ->Arg(kStructsFor10MB)
    ->Unit(benchmark::kMillisecond);
#endif

// ---- base64

constexpr size_t kBase64Input = 2 * 1024 * 1024;

const std::string& Base64Input() {
    static const std::string s = [] {
        std::string b(kBase64Input, '\0');
        uint32_t x = 12345;
        for (char& c : b) {
            x = x * 1103515245 + 12345;
            c = static_cast<char>(x >> 24);
        }
        return b;
    }();
    return s;
}

// A plain table-driven C encoder: four lookups per three bytes, no line breaks.
size_t PlainEncode(const unsigned char* in, size_t n, char* out) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* o = out;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        *o++ = t[v >> 18];
        *o++ = t[(v >> 12) & 63];
        *o++ = t[(v >> 6) & 63];
        *o++ = t[v & 63];
    }
    if (i < n) {
        const unsigned v = (unsigned{in[i]} << 16) | (i + 1 < n ? unsigned{in[i + 1]} << 8 : 0u);
        *o++ = t[v >> 18];
        *o++ = t[(v >> 12) & 63];
        *o++ = i + 1 < n ? t[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return static_cast<size_t>(o - out);
}

// Its decoder: a 256-entry table, skipping characters outside the alphabet.
size_t PlainDecode(const char* in, size_t n, unsigned char* out) {
    static signed char t[256];
    static bool ready = false;
    if (!ready) {
        std::memset(t, -1, sizeof t);
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int k = 0; k < 64; ++k)
            t[static_cast<unsigned char>(a[k])] = static_cast<signed char>(k);
        ready = true;
    }
    unsigned acc = 0;
    int bits = 0;
    unsigned char* o = out;
    for (size_t i = 0; i < n; ++i) {
        const int v = t[static_cast<unsigned char>(in[i])];
        if (v < 0) {
            if (in[i] == '=') break;
            continue;
        }
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<unsigned char>(acc >> bits);
        }
    }
    return static_cast<size_t>(o - out);
}

void BM_Base64Encode_vlx_crlf(benchmark::State& state) {
    const std::string& in = Base64Input();
    for (auto _ : state) {
        std::string out = Base64Encode(in, true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(in.size()) * state.iterations());
}
BENCHMARK(BM_Base64Encode_vlx_crlf)->Unit(benchmark::kMicrosecond);

void BM_Base64Encode_vlx_flat(benchmark::State& state) {
    const std::string& in = Base64Input();
    for (auto _ : state) {
        std::string out = Base64Encode(in, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(in.size()) * state.iterations());
}
BENCHMARK(BM_Base64Encode_vlx_flat)->Unit(benchmark::kMicrosecond);

void BM_Base64Encode_plain_c(benchmark::State& state) {
    const std::string& in = Base64Input();
    for (auto _ : state) {
        std::string out;
        out.resize((in.size() + 2) / 3 * 4);  // allocated per call, as the codec's own result is
        PlainEncode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(in.size()) * state.iterations());
}
BENCHMARK(BM_Base64Encode_plain_c)->Unit(benchmark::kMicrosecond);

void BM_Base64Decode_vlx_crlf(benchmark::State& state) {
    const std::string text = Base64Encode(Base64Input(), true);
    for (auto _ : state) {
        std::string out = Base64Decode(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(Base64Input().size()) * state.iterations());
}
BENCHMARK(BM_Base64Decode_vlx_crlf)->Unit(benchmark::kMicrosecond);

void BM_Base64Decode_plain_c_crlf(benchmark::State& state) {
    const std::string text = Base64Encode(Base64Input(), true);
    for (auto _ : state) {
        std::string out;
        out.resize(text.size() / 4 * 3 + 3);
        out.resize(
            PlainDecode(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data())));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(Base64Input().size()) * state.iterations());
}
BENCHMARK(BM_Base64Decode_plain_c_crlf)->Unit(benchmark::kMicrosecond);

// ---- escaping (the setter's share of building a string value)

void BM_EncodeEntities(benchmark::State& state) {
    std::string text;
    while (text.size() < 1024 * 1024) text += "Badge holder 42 & guest of the <Grand> Hall; ";
    for (auto _ : state) {
        std::string out = EncodeEntities(text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_EncodeEntities)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
