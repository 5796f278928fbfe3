// The host bridge under load, each figure beside its floor measured in the
// same run:
// - the image result of a 1012x638 24-bit badge (a CR80 card at 300 dpi),
//   from the host's handle to the finished base64 value, as JPEG and as BMP,
//   against libjpeg's bare encode (or a bare copy of the BMP) plus a bare
//   base64 pass;
// - the whole GetBadgeImage call over loopback HTTP, in server CPU per call,
//   against the same floor, and beside it what sending the BMP's base64 text
//   over loopback TCP costs on its own (which the floor leaves out);
// - GetCount end to end over HTTP, in server CPU per call, against the same
//   struct answered by a plain handler of the toolkit, in alternating chunks.
// Server CPU is the process's CPU time less the client thread's and less the
// host's own work in the callback (making the bitmap handle).
//
// The image figures are taken twice: with the C heap as it comes, where the
// allocator hands its top back to the system whenever enough is freed at
// once (so a loop that makes and frees a few 2 MB blocks pays their page
// faults every time, and whether it does depends on the total freed, not on
// the code), and again, floors included, with that trimming switched off
// ("WarmHeap"), as in a process whose heap has settled. The page faults per
// iteration are reported beside each.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "bare_jpeg.h"
#include "bridge/interface.h"
#include "bridge/server.h"
#include "platform/Base64.h"
#include "platform/Bitmaps.h"
#include "platform/Graphics.h"
#include "tests/support/graphics_badge.h"
#include "xmlrpc/RPCServer.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace {

constexpr int32_t kWidth = 1012, kHeight = 638;
constexpr const char* kKey = "BenchKey0123456789abc";

struct TBadge {
    vlx::test::gfx::HostBitmap Host = vlx::test::gfx::MakeBadge(kWidth, kHeight, 24);
    std::vector<uint8_t> Rgb;  // packed R,G,B rows, as libjpeg takes them
    std::string Jpeg, Bmp;

    TBadge() {
        Rgb.resize(Host.Colours.size() * 3);
        for (size_t i = 0; i < Host.Colours.size(); ++i) {
            Rgb[3 * i] = static_cast<uint8_t>(Host.Colours[i] >> 16);
            Rgb[3 * i + 1] = static_cast<uint8_t>(Host.Colours[i] >> 8);
            Rgb[3 * i + 2] = static_cast<uint8_t>(Host.Colours[i]);
        }
        vlx::TBitmap bitmap;
        bitmap.AssignHandle(Host.Create());
        bitmap.SaveToString(Bmp);
        vlx::TJPEGImage jpeg;
        jpeg.Assign(bitmap);
        jpeg.SaveToString(Jpeg);
    }
};

TBadge& Badge() {
    static TBadge badge;
    return badge;
}

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Page faults per iteration: fresh memory costs more than the copying in it.
struct TFaultCounter {
    benchmark::State& State;
    long Start = MinorFaults();
    ~TFaultCounter() {
        State.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - Start),
                                                      benchmark::Counter::kAvgIterations);
    }
};

double CpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Keeps freed memory in the heap from now on (see the head of the file).
void KeepFreedMemory() {
    static const bool done = [] {
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        return true;
    }();
    (void)done;
}

template <void (*fn)(benchmark::State&)>
void WarmHeap(benchmark::State& state) {
    KeepFreedMemory();
    fn(state);
}

// ---------------------------------------------------------------------------
// Floors

void BM_BareJpegEncode(benchmark::State& state) {
    TBadge& b = Badge();
    unsigned long capacity = 1 << 20;
    auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
    size_t size = 0;
    for (auto _ : state) {
        size = vlx::bench::BareJpegEncode(b.Rgb, kWidth, kHeight, buffer, capacity);
        benchmark::DoNotOptimize(buffer);
    }
    std::free(buffer);
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_BareBase64OfJpeg(benchmark::State& state) {
    TFaultCounter faults{state};
    for (auto _ : state) benchmark::DoNotOptimize(vlx::Base64Encode(Badge().Jpeg, true));
}

void BM_BareCopyOfBmp(benchmark::State& state) {
    TFaultCounter faults{state};
    for (auto _ : state) {
        std::string copy(Badge().Bmp);
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["bytes"] = static_cast<double>(Badge().Bmp.size());
}

void BM_BareBase64OfBmp(benchmark::State& state) {
    TFaultCounter faults{state};
    for (auto _ : state) benchmark::DoNotOptimize(vlx::Base64Encode(Badge().Bmp, true));
}

// Not part of the floor, but what every answer over HTTP pays on top of it:
// the BMP's base64 text (the size of the response body) sent over a
// kept-alive loopback TCP connection to a thread that only drains it. The
// figure is the sending thread's CPU, loopback delivery included.
void BM_BareLoopbackSendOfBmpBase64(benchmark::State& state) {
    const std::string text = vlx::Base64Encode(Badge().Bmp, true);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no loopback connection");
        ::close(sender);
        ::close(listener);
        return;
    }
    const int receiver = ::accept(listener, nullptr, nullptr);
    std::thread drain([receiver] {
        char chunk[65536];
        while (::recv(receiver, chunk, sizeof chunk, 0) > 0) {
        }
    });
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(sender, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }
    ::shutdown(sender, SHUT_WR);
    drain.join();
    ::close(receiver);
    ::close(sender);
    ::close(listener);
    state.counters["bytes"] = static_cast<double>(text.size());
}

// ---------------------------------------------------------------------------
// The image result: a fresh handle (made outside the timing: the host's
// work) to the base64 value in the call's result container, and the
// container released again.

template <bool jpeg>
void BM_ImageResult(benchmark::State& state) {
    TBadge& b = Badge();
    size_t size = 0;
    long faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t handle = b.Host.Create();
        const long before = MinorFaults();
        state.ResumeTiming();
        {
            vlx::TRpcFunction result;
            vlx::ImageResult(result, handle, jpeg);
            size = result.GetItems(0)->GetAsBase64Raw().size();
        }
        faults += MinorFaults() - before;
    }
    state.counters["base64"] = static_cast<double>(size);
    state.counters["faults"] =
        benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
}

// ---------------------------------------------------------------------------
// Over loopback HTTP

// One kept-alive connection posting the same body again and again.
class TPoster {
public:
    explicit TPoster(int32_t port) {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const int one = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval timeout{30, 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(FSocket);
            FSocket = -1;
        }
    }
    ~TPoster() {
        if (FSocket >= 0) ::close(FSocket);
    }
    bool Ok() const { return FSocket >= 0; }

    // Posts body; returns the response body's size, 0 on failure.
    size_t Post(const std::string& body) {
        const std::string request =
            "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(FSocket, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return 0;
        FBuffer.clear();
        size_t headEnd = std::string::npos, length = 0;
        char chunk[65536];
        while (true) {
            if (headEnd != std::string::npos && FBuffer.size() >= headEnd + 4 + length)
                return length;
            const ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
            if (n <= 0) return 0;
            FBuffer.append(chunk, static_cast<size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = FBuffer.find("\r\n\r\n");
                if (headEnd == std::string::npos) continue;
                const size_t at = FBuffer.find("Content-Length: ");
                if (at == std::string::npos || at > headEnd) return 0;
                length = std::strtoul(FBuffer.c_str() + at + 16, nullptr, 10);
            }
        }
    }

private:
    int FSocket = -1;
    std::string FBuffer;
};

std::string CallBody(const char* method, const char* imageType) {
    vlx::TRpcFunction call;
    call.SetObjectMethod(method);
    vlx::IRpcStructRef data = new vlx::TRpcStruct;
    data->AddItem("VLXMLRPCKey", kKey);
    if (imageType != nullptr) data->AddItem("ImageType", imageType);
    call.AddItem(data);
    return call.GetRequestXML();
}

// The host: GetCount answers three members; GetBadgeImage a fresh handle of
// the badge, whose making is timed so it can be taken out of server CPU.
char* gCountNames[] = {const_cast<char*>("Current"), const_cast<char*>("Selected"),
                       const_cast<char*>("Total")};
char* gCountValues[] = {const_cast<char*>("1"), const_cast<char*>("5"), const_cast<char*>("25")};
TNameValueList gCountList = {3, gCountNames, gCountValues};
thread_local uint32_t tHandle = 0;
std::atomic<int64_t> gHostNanoseconds{0};

int32_t BenchHost(int32_t command, void** slot) {
    if (command == 7) {
        *slot = &gCountList;
        return 0;
    }
    if (command == 15) {
        const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        tHandle = Badge().Host.Create();
        gHostNanoseconds +=
            static_cast<int64_t>((CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) * 1e9);
        *slot = &tHandle;
        return 0;
    }
    return 0;
}

int32_t StartBridge() {
    _createXMLServer();
    _setXMLServerCallBack(&BenchHost);
    _setXMLAccessKey(kKey);
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        const int32_t port = ntohs(addr.sin_port);
        _setXMLServerPort(port);
        _setXMLServerStatus(1);
        if (_getXMLServerStatus()) return port;
    }
    return 0;
}

// Posts body on a kept-alive connection; reports server CPU per call.
void RunServerCpu(benchmark::State& state, int32_t port, const std::string& body) {
    TPoster poster(port);
    if (!poster.Ok() || poster.Post(body) == 0) {
        state.SkipWithError("no answer from the server");
        return;
    }
    gHostNanoseconds = 0;
    const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double client0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    size_t size = 0;
    for (auto _ : state) {
        size = poster.Post(body);
        if (size == 0) {
            state.SkipWithError("no answer from the server");
            break;
        }
    }
    const double client = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - client0;
    const double process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    const double server = process - client - static_cast<double>(gHostNanoseconds.load()) * 1e-9;
    state.counters["server_cpu_us"] = benchmark::Counter(
        server * 1e6 / static_cast<double>(state.iterations()), benchmark::Counter::kDefaults);
    state.counters["response"] = static_cast<double>(size);
}

template <bool jpeg>
void BM_GetBadgeImageOverHttp(benchmark::State& state) {
    const int32_t port = StartBridge();
    RunServerCpu(state, port, CallBody("GetBadgeImage", jpeg ? "jpg" : "bmp"));
    _closeXMLServer();
}

// GetCount through the bridge against the same struct from a plain toolkit
// handler, in alternating chunks of calls so that both see the same machine:
// each iteration is one chunk of each; the figures are the medians of the
// per-call server CPU over all chunks.
vlx::TRPCMethod PlainGetCount() {
    return [](vlx::TConnectionThread*, const std::string&, vlx::TRpcResultList&,
              vlx::TRpcFunction& result) {
        vlx::IRpcStructRef answer = new vlx::TRpcStruct;
        answer->AddItem("Current", "1");
        answer->AddItem("Selected", "5");
        answer->AddItem("Total", "25");
        result.AddItem(answer);
    };
}

// Keeps the calling thread, and the threads it starts, on two cores while it
// lives: both servers then run on the same cores instead of wherever the
// scheduler puts their connection threads on a busy machine.
class TPinned {
public:
    TPinned() {
        if (sched_getaffinity(0, sizeof FSaved, &FSaved) != 0) return;
        cpu_set_t two;
        CPU_ZERO(&two);
        int found = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
            if (CPU_ISSET(cpu, &FSaved)) {
                CPU_SET(cpu, &two);
                ++found;
            }
        FPinned = sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~TPinned() {
        if (FPinned) sched_setaffinity(0, sizeof FSaved, &FSaved);
    }

private:
    cpu_set_t FSaved{};
    bool FPinned = false;
};

void BM_GetCountAgainstPlainHandler(benchmark::State& state) {
    constexpr int kChunk = 300;
    TPinned pinned;
    const int32_t bridgePort = StartBridge();
    vlx::TRPCServer plain(nullptr);
    plain.setAndRegisterHandler("GetCount", PlainGetCount(), "struct GetCount(void)", "");
    plain.setPort(0);
    plain.setActive(true);
    const std::string body = CallBody("GetCount", nullptr);
    TPoster toBridge(bridgePort), toPlain(plain.GetServer().GetBoundPort());
    if (!toBridge.Ok() || !toPlain.Ok() || toBridge.Post(body) == 0 || toPlain.Post(body) == 0) {
        state.SkipWithError("no answer from the servers");
        _closeXMLServer();
        return;
    }
    // Server CPU per call of one chunk on poster.
    auto chunk = [&](TPoster& poster) {
        const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const double client0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kChunk; ++i) poster.Post(body);
        const double client = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - client0;
        const double process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
        return (process - client) * 1e6 / kChunk;
    };
    std::vector<double> bridge, direct;
    // The order alternates, since the first chunk of a pair runs differently
    // from the second.
    bool bridgeFirst = true;
    for (auto _ : state) {
        if (bridgeFirst) {
            bridge.push_back(chunk(toBridge));
            direct.push_back(chunk(toPlain));
        } else {
            direct.push_back(chunk(toPlain));
            bridge.push_back(chunk(toBridge));
        }
        bridgeFirst = !bridgeFirst;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double b = median(bridge), d = median(direct);
    state.counters["bridge_us"] = b;
    state.counters["plain_us"] = d;
    state.counters["extra_pct"] = (b / d - 1) * 100;
    // The least a chunk took: the figure least disturbed by other load.
    const double bMin = *std::min_element(bridge.begin(), bridge.end());
    const double dMin = *std::min_element(direct.begin(), direct.end());
    state.counters["bridge_min_us"] = bMin;
    state.counters["plain_min_us"] = dMin;
    plain.setActive(false);
    _closeXMLServer();
}

// Keeps the median of every figure for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name;
            // CPU time of the benchmark thread: on a busy machine it leaves out
            // the time the thread waited for a core.
            Times[name] = run.GetAdjustedCPUTime();
            for (const char* counter : {"server_cpu_us", "bridge_us", "plain_us", "extra_pct",
                                        "bridge_min_us", "plain_min_us"}) {
                auto it = run.counters.find(counter);
                if (it == run.counters.end()) continue;
                if (std::string(counter) == "server_cpu_us")
                    ServerCpu[name] = it->second.value;
                else
                    ServerCpu[name + "." + counter] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Times;      // CPU milliseconds
    std::map<std::string, double> ServerCpu;  // microseconds per call
};

void Register(const char* name, void (*fn)(benchmark::State&), benchmark::TimeUnit unit) {
    benchmark::RegisterBenchmark(name, fn)->Unit(unit)->Repetitions(9)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    using benchmark::kMicrosecond;
    using benchmark::kMillisecond;
    Register("BareJpegEncode", BM_BareJpegEncode, kMillisecond);
    Register("BareBase64OfJpeg", BM_BareBase64OfJpeg, kMillisecond);
    Register("BareCopyOfBmp", BM_BareCopyOfBmp, kMillisecond);
    Register("BareBase64OfBmp", BM_BareBase64OfBmp, kMillisecond);
    Register("BareLoopbackSendOfBmpBase64", BM_BareLoopbackSendOfBmpBase64, kMillisecond);
    Register("ImageResultJpeg", BM_ImageResult<true>, kMillisecond);
    Register("ImageResultBmp", BM_ImageResult<false>, kMillisecond);
    Register("GetBadgeImageJpegOverHttp", BM_GetBadgeImageOverHttp<true>, kMillisecond);
    Register("GetBadgeImageBmpOverHttp", BM_GetBadgeImageOverHttp<false>, kMillisecond);
    benchmark::RegisterBenchmark("GetCountAgainstPlainHandler", BM_GetCountAgainstPlainHandler)
        ->Unit(kMillisecond)
        ->Iterations(40)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    Register("WarmHeapBareJpegEncode", WarmHeap<BM_BareJpegEncode>, kMillisecond);
    Register("WarmHeapBareBase64OfJpeg", WarmHeap<BM_BareBase64OfJpeg>, kMillisecond);
    Register("WarmHeapBareCopyOfBmp", WarmHeap<BM_BareCopyOfBmp>, kMillisecond);
    Register("WarmHeapBareBase64OfBmp", WarmHeap<BM_BareBase64OfBmp>, kMillisecond);
    Register("WarmHeapImageResultJpeg", WarmHeap<BM_ImageResult<true>>, kMillisecond);
    Register("WarmHeapImageResultBmp", WarmHeap<BM_ImageResult<false>>, kMillisecond);
    Register("WarmHeapGetBadgeImageJpegOverHttp", WarmHeap<BM_GetBadgeImageOverHttp<true>>,
             kMillisecond);
    Register("WarmHeapGetBadgeImageBmpOverHttp", WarmHeap<BM_GetBadgeImageOverHttp<false>>,
             kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& t = reporter.Times;
    auto& cpu = reporter.ServerCpu;
    auto has = [](const std::map<std::string, double>& m, std::initializer_list<const char*> n) {
        for (const char* name : n)
            if (!m.count(name)) return false;
        return true;
    };
    std::printf("\n");
    for (const std::string heap : {"", "WarmHeap"}) {
        const char* label = heap.empty() ? "C heap as it comes" : "heap kept warm";
        auto T = [&](const char* name) { return t[heap + name]; };
        auto C = [&](const char* name) { return cpu[heap + name]; };
        if (!t.count(heap + "ImageResultJpeg") || !t.count(heap + "ImageResultBmp")) continue;
        const double jpegFloor = T("BareJpegEncode") + T("BareBase64OfJpeg");
        const double bmpFloor = T("BareCopyOfBmp") + T("BareBase64OfBmp");
        std::printf("[%s]\n", label);
        std::printf(
            "  image result JPEG  %.3f ms = %.2f x bare encode + base64 (%.3f ms); target <= 1.2\n",
            T("ImageResultJpeg"), T("ImageResultJpeg") / jpegFloor, jpegFloor);
        std::printf(
            "  image result BMP   %.3f ms = %.2f x bare copy + base64 (%.3f ms); target <= 1.3\n",
            T("ImageResultBmp"), T("ImageResultBmp") / bmpFloor, bmpFloor);
        if (cpu.count(heap + "GetBadgeImageJpegOverHttp"))
            std::printf(
                "  GetBadgeImage JPEG over HTTP  %.3f ms server CPU = %.2f x bare encode + base64; "
                "target <= 1.5\n",
                C("GetBadgeImageJpegOverHttp") / 1000,
                C("GetBadgeImageJpegOverHttp") / 1000 / jpegFloor);
        if (cpu.count(heap + "GetBadgeImageBmpOverHttp"))
            std::printf(
                "  GetBadgeImage BMP over HTTP   %.3f ms server CPU = %.2f x bare copy + base64\n",
                C("GetBadgeImageBmpOverHttp") / 1000,
                C("GetBadgeImageBmpOverHttp") / 1000 / bmpFloor);
        if (cpu.count(heap + "GetBadgeImageBmpOverHttp") && t.count("BareLoopbackSendOfBmpBase64"))
            std::printf(
                "    of which outside the floor: %.3f ms; a bare loopback send of the text: %.3f "
                "ms\n",
                C("GetBadgeImageBmpOverHttp") / 1000 - bmpFloor, t["BareLoopbackSendOfBmpBase64"]);
    }
    if (has(cpu, {"GetCountAgainstPlainHandler.bridge_us", "GetCountAgainstPlainHandler.plain_us"}))
        std::printf(
            "GetCount over HTTP  %.1f us server CPU per call = %+.1f%% against a plain handler "
            "(%.1f us); target <= +10%%\n",
            cpu["GetCountAgainstPlainHandler.bridge_us"],
            cpu["GetCountAgainstPlainHandler.extra_pct"],
            cpu["GetCountAgainstPlainHandler.plain_us"]);
    if (has(cpu, {"GetCountAgainstPlainHandler.bridge_min_us",
                  "GetCountAgainstPlainHandler.plain_min_us"}))
        std::printf("  least per chunk: %.1f us against %.1f us (%+.1f%%)\n",
                    cpu["GetCountAgainstPlainHandler.bridge_min_us"],
                    cpu["GetCountAgainstPlainHandler.plain_min_us"],
                    (cpu["GetCountAgainstPlainHandler.bridge_min_us"] /
                         cpu["GetCountAgainstPlainHandler.plain_min_us"] -
                     1) *
                        100);
    benchmark::Shutdown();
    return 0;
}
