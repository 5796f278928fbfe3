// Parsing speed: the response parser building the whole value tree of the
// 1 MB and 10 MB responses of the writer benchmark (an array of structs), of
// the 1 MB one with one byte in 20 of each name above 7F, of 10,000 strings
// of 100 bytes (ASCII, and one byte in 20 above 7F),
// the request parser on a typical small call, and the scanner alone; beside
// expat tokenising the same text with empty handlers, xmlrpc-c's
// xmlrpc_parse_response2 and a bare memchr pass over the text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/XmlScanner.h"
#include "values_fixture.h"
#include "xmlrpc/XmlRpcClientParser.h"
#include "xmlrpc/XmlRpcServerParser.h"
#include "xmlrpc/XmlRpcTypes.h"

#ifdef VLX_HAVE_EXPAT
#include <expat.h>
#endif
#ifdef VLX_HAVE_XMLRPC_C
#include <xmlrpc-c/base.h>
#endif

namespace {

using namespace vlx;

// The responses of the writer benchmark: one array of 1,700 or 17,000
// structs, each with a string holding an ampersand, an integer, a double, a
// boolean, a date-time and 50 bytes of base64.
const std::string& Response(int megabytes) {
    static const std::string one = bench::MakeBenchResponseXML(bench::kStructsFor1MB);
    static const std::string ten = bench::MakeBenchResponseXML(bench::kStructsFor10MB);
    return megabytes == 1 ? one : ten;
}

std::string SmallRequest() {
    TRpcFunction call;
    call.SetObjectMethod("GetCount");
    IRpcStructRef key(new TRpcStruct);
    key->AddItem("VLXMLRPCKey", "0123456789ABCDEFGHIJK");
    call.AddItem(key);
    return call.GetRequestXML();
}

void BM_ResponseParser(benchmark::State& state) {
    const std::string& text = Response(static_cast<int>(state.range(0)));
    TRpcClientParser parser;
    for (auto _ : state) {
        parser.Parse(text);
        benchmark::DoNotOptimize(parser.GetResult().get());
    }
    if (parser.GetResult()->GetAsArray()->Count() < 1000) state.SkipWithError("wrong result");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ResponseParser)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ResponseParserAccented(benchmark::State& state) {
    const std::string text = bench::MakeBenchResponseXML(bench::kStructsFor1MB, true);
    TRpcClientParser parser;
    for (auto _ : state) {
        parser.Parse(text);
        benchmark::DoNotOptimize(parser.GetResult().get());
    }
    if (parser.GetResult()->GetAsArray()->Count() < 1000) state.SkipWithError("wrong result");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ResponseParserAccented)->Unit(benchmark::kMillisecond);

// Parsing text: the response of 10,000 strings of 100 bytes, ASCII (0) or
// with one byte in 20 above 7F (1), which arrives as UTF-8 and is converted.
void BM_ResponseParserText(benchmark::State& state) {
    const std::string text =
        bench::MakeBenchTextResponse(bench::kBenchTexts, state.range(0) != 0)->GetResponseXML();
    TRpcClientParser parser;
    for (auto _ : state) {
        parser.Parse(text);
        benchmark::DoNotOptimize(parser.GetResult().get());
    }
    if (parser.GetResult()->GetAsArray()->GetItems(1)->GetAsString() !=
        bench::MakeBenchText(1, state.range(0) != 0))
        state.SkipWithError("wrong result");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ResponseParserText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Scanner(benchmark::State& state) {
    const std::string& text = Response(static_cast<int>(state.range(0)));
    TXmlScanner scanner;
    scanner.Normalize = false;
    for (auto _ : state) {
        scanner.LoadFromBuffer(text);
        scanner.Normalize = false;
        scanner.StartScan();
        size_t parts = 0;
        while (scanner.Scan()) ++parts;
        benchmark::DoNotOptimize(parts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Scanner)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_Memchr(benchmark::State& state) {
    const std::string& text = Response(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t count = 0;
        const char* p = text.data();
        const char* const e = p + text.size();
        while ((p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(e - p))))) {
            ++count;
            ++p;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Memchr)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

#ifdef VLX_HAVE_EXPAT
void BM_ExpatEmptyHandlers(benchmark::State& state) {
    const std::string& text = Response(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetElementHandler(
            parser, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
        if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat rejected the document");
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExpatEmptyHandlers)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
#endif

#ifdef VLX_HAVE_XMLRPC_C
void BM_XmlrpcCParseResponse(benchmark::State& state) {
    const std::string& text = Response(static_cast<int>(state.range(0)));
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, 64u << 20);
    for (auto _ : state) {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        xmlrpc_value* result = nullptr;
        int faultCode = 0;
        const char* faultString = nullptr;
        xmlrpc_parse_response2(&env, text.data(), text.size(), &result, &faultCode, &faultString);
        if (env.fault_occurred) state.SkipWithError(env.fault_string);
        if (result) xmlrpc_DECREF(result);
        if (faultString) std::free(const_cast<char*>(faultString));
        xmlrpc_env_clean(&env);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_XmlrpcCParseResponse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
#endif

// A typical call of the bridge: one struct holding the access key. Parsing
// includes handing over the parameter list and releasing it.
void BM_RequestParserSmallCall(benchmark::State& state) {
    const std::string text = SmallRequest();
    TRpcServerParser parser;
    for (auto _ : state) {
        parser.Parse(text);
        auto list = parser.GetParameters();
        benchmark::DoNotOptimize(list->Count());
    }
    parser.Parse(text);
    if (parser.GetParameters()->Items(0)->GetAsStruct()->GetKeys("VLXMLRPCKey")->GetAsString() !=
        "0123456789ABCDEFGHIJK")
        state.SkipWithError("wrong result");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RequestParserSmallCall)->Unit(benchmark::kMicrosecond);

// The same with a parser made for each call, as the server does.
void BM_RequestParserSmallCallFreshParser(benchmark::State& state) {
    const std::string text = SmallRequest();
    for (auto _ : state) {
        TRpcServerParser parser;
        parser.Parse(text);
        auto list = parser.GetParameters();
        benchmark::DoNotOptimize(list->Count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RequestParserSmallCallFreshParser)->Unit(benchmark::kMicrosecond);

#ifdef VLX_HAVE_XMLRPC_C
void BM_XmlrpcCParseSmallCall(benchmark::State& state) {
    const std::string text = SmallRequest();
    for (auto _ : state) {
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        const char* methodName = nullptr;
        xmlrpc_value* params = nullptr;
        xmlrpc_parse_call(&env, text.data(), text.size(), &methodName, &params);
        if (env.fault_occurred) state.SkipWithError(env.fault_string);
        if (params) xmlrpc_DECREF(params);
        if (methodName) std::free(const_cast<char*>(methodName));
        xmlrpc_env_clean(&env);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_XmlrpcCParseSmallCall)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
