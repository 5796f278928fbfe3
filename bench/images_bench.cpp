// The image result of a 1012x638 24-bit badge (a CR80 card at 300 dpi), from
// the host's bitmap handle to the finished bytes and their base64 text, beside
// the bare work it cannot avoid: libjpeg's own encode of the same pixels
// (quality 90, float DCT), a plain copy of the BMP bytes, and base64 with CR LF
// lines of either file. After the runs the ratios to those floors are printed.
//
// The image results of the host bridge are measured too: the result value
// (ImageResult*) and the whole GetBadgeImage call over loopback HTTP on one
// kept-alive connection (*OverHttp, wall time per call, the client's reading
// included). The program builds for Linux and Windows alike, so
// bench/wine_ratios.sh can set the DLL's figures under Wine beside the Linux
// build's. On Windows the handle is what a host hands over: a bottom-up DIB
// section (the *Ddb figures: a device-dependent bitmap, read with GetDIBits).
#include <benchmark/benchmark.h>

#if defined(_WIN32)
#include <winsock2.h>
// After Winsock, which must come first.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "bare_jpeg.h"
#include "bridge/interface.h"
#include "bridge/server.h"
#include "platform/Base64.h"
#include "platform/Bitmaps.h"
#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "tests/support/graphics_badge.h"
#include "xmlrpc/XmlRpcTypes.h"

namespace {

constexpr int32_t BadgeWidth = 1012, BadgeHeight = 638;

// A new handle of the badge, as the host makes it.
enum class Kind { Section, Ddb };

#if defined(_WIN32)
uint32_t NewHandle(const vlx::test::gfx::HostBitmap& host, Kind kind) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = host.Width;
    info.bmiHeader.biHeight = host.Height;  // bottom-up, as hosts make them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<WORD>(host.BitsPerPixel);
    info.bmiHeader.biCompression = BI_RGB;
    const size_t stride = static_cast<size_t>(host.Stride);
    if (kind == Kind::Ddb) {
        std::vector<uint8_t> rows(host.Pixels.size());
        for (int32_t y = 0; y < host.Height; ++y)
            std::memcpy(rows.data() + static_cast<size_t>(host.Height - 1 - y) * stride,
                        host.Pixels.data() + static_cast<size_t>(y) * stride, stride);
        HDC screen = GetDC(nullptr);
        HBITMAP bitmap = CreateCompatibleBitmap(screen, host.Width, host.Height);
        SetDIBits(screen, bitmap, 0, static_cast<UINT>(host.Height), rows.data(), &info,
                  DIB_RGB_COLORS);
        ReleaseDC(nullptr, screen);
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bitmap));
    }
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr) return 0;
    for (int32_t y = 0; y < host.Height; ++y)
        std::memcpy(static_cast<uint8_t*>(bits) + static_cast<size_t>(host.Height - 1 - y) * stride,
                    host.Pixels.data() + static_cast<size_t>(y) * stride, stride);
    GdiFlush();
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bitmap));
}
#else
uint32_t NewHandle(const vlx::test::gfx::HostBitmap& host, Kind) {
    return host.Create();
}
#endif

struct Fixture {
    vlx::test::gfx::HostBitmap Host = vlx::test::gfx::MakeBadge(BadgeWidth, BadgeHeight, 24);
    std::vector<uint8_t> Rgb;  // the badge as packed R,G,B rows
    std::string Jpeg;          // as libjpeg writes it
    std::string Bmp;           // as TBitmap writes it

    Fixture() {
        Rgb.resize(Host.Colours.size() * 3);
        for (size_t i = 0; i < Host.Colours.size(); ++i) {
            Rgb[3 * i] = static_cast<uint8_t>(Host.Colours[i] >> 16);
            Rgb[3 * i + 1] = static_cast<uint8_t>(Host.Colours[i] >> 8);
            Rgb[3 * i + 2] = static_cast<uint8_t>(Host.Colours[i]);
        }
        vlx::TBitmap bitmap;
        bitmap.AssignHandle(NewHandle(Host, Kind::Section));
        bitmap.SaveToString(Bmp);
    }
};

Fixture& Badge() {
    static Fixture fixture;
    return fixture;
}

void BM_BareJpegEncode(benchmark::State& state) {
    Fixture& f = Badge();
    unsigned long capacity = 1 << 20;
    auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
    size_t size = 0;
    for (auto _ : state) {
        size = vlx::bench::BareJpegEncode(f.Rgb, BadgeWidth, BadgeHeight, buffer, capacity);
        benchmark::DoNotOptimize(buffer);
    }
    f.Jpeg.assign(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    state.counters["bytes"] = static_cast<double>(size);
}

void BM_BareBase64OfJpeg(benchmark::State& state) {
    Fixture& f = Badge();
    if (f.Jpeg.empty()) {
        unsigned long capacity = 1 << 20;
        auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
        f.Jpeg.assign(reinterpret_cast<const char*>(buffer),
                      vlx::bench::BareJpegEncode(f.Rgb, BadgeWidth, BadgeHeight, buffer, capacity));
        std::free(buffer);
    }
    for (auto _ : state) benchmark::DoNotOptimize(vlx::Base64Encode(f.Jpeg, true));
}

void BM_BareCopyOfBmp(benchmark::State& state) {
    Fixture& f = Badge();
    for (auto _ : state) {
        std::string copy(f.Bmp);
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["bytes"] = static_cast<double>(f.Bmp.size());
}

void BM_BareBase64OfBmp(benchmark::State& state) {
    Fixture& f = Badge();
    for (auto _ : state) benchmark::DoNotOptimize(vlx::Base64Encode(f.Bmp, true));
}

enum class Form { Bmp, Jpeg };
enum class Output { File, Base64, DirectBase64, StreamBase64 };

// From a fresh handle (made outside the timing: that is the host's work) to
// the file, or to its base64 text by way of the file, straight from the
// bitmap, or by way of a memory stream.
template <Form form, Output output, Kind kind = Kind::Section>
void BM_Handle(benchmark::State& state) {
    Fixture& f = Badge();
    size_t size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t handle = NewHandle(f.Host, kind);
        state.ResumeTiming();
        vlx::TBitmap bitmap;
        bitmap.AssignHandle(handle);
        bitmap.DeleteHandle();
        vlx::TJPEGImage jpeg;
        if constexpr (form == Form::Jpeg) jpeg.Assign(bitmap);
        std::string result;
        if constexpr (output == Output::DirectBase64) {
            if constexpr (form == Form::Bmp)
                bitmap.SaveToBase64(result, true);
            else
                jpeg.SaveToBase64(result, true);
        } else if constexpr (output == Output::StreamBase64) {
            vlx::TMemoryStream stream;
            if constexpr (form == Form::Bmp)
                bitmap.SaveToStream(stream);
            else
                jpeg.SaveToStream(stream);
            result = vlx::Base64Encode(stream.View(), true);
        } else {
            if constexpr (form == Form::Bmp)
                bitmap.SaveToString(result);
            else
                jpeg.SaveToString(result);
            if constexpr (output == Output::Base64) result = vlx::Base64Encode(result, true);
        }
        size = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}

// The image result of the host bridge: a fresh handle (made outside the
// timing: the host's work) to the base64 value in the call's result
// container, and the container released again.
template <bool jpeg, Kind kind = Kind::Section>
void BM_ImageResult(benchmark::State& state) {
    Fixture& f = Badge();
    size_t size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t handle = NewHandle(f.Host, kind);
        state.ResumeTiming();
        vlx::TRpcFunction result;
        vlx::ImageResult(result, handle, jpeg);
        size = result.GetItems(0)->GetAsBase64Raw().size();
    }
    state.counters["base64"] = static_cast<double>(size);
}

// ---------------------------------------------------------------------------
// GetBadgeImage over loopback HTTP

#if defined(_WIN32)
using TSocket = SOCKET;
constexpr TSocket NoSocket = INVALID_SOCKET;
void CloseSocket(TSocket s) {
    closesocket(s);
}
constexpr int SendFlags = 0;
#else
using TSocket = int;
constexpr TSocket NoSocket = -1;
void CloseSocket(TSocket s) {
    ::close(s);
}
constexpr int SendFlags = MSG_NOSIGNAL;
#endif

constexpr const char* BenchKey = "BenchKey0123456789abc";

// One kept-alive connection posting the same body again and again.
class TPoster {
public:
    explicit TPoster(int32_t port) {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (FSocket == NoSocket) return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const int one = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
        if (::connect(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            CloseSocket(FSocket);
            FSocket = NoSocket;
        }
    }
    ~TPoster() {
        if (FSocket != NoSocket) CloseSocket(FSocket);
    }
    TPoster(const TPoster&) = delete;
    TPoster& operator=(const TPoster&) = delete;
    bool Ok() const { return FSocket != NoSocket; }

    // Posts body; returns the response body's size, 0 on failure.
    size_t Post(const std::string& body) {
        const std::string request =
            "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(FSocket, request.data(), static_cast<int>(request.size()), SendFlags) !=
            static_cast<int>(request.size()))
            return 0;
        FBuffer.clear();
        size_t headEnd = std::string::npos, length = 0;
        static char chunk[65536];
        while (true) {
            if (headEnd != std::string::npos && FBuffer.size() >= headEnd + 4 + length)
                return length;
            const int n = static_cast<int>(::recv(FSocket, chunk, sizeof chunk, 0));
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
    TSocket FSocket = NoSocket;
    std::string FBuffer;
};

std::string CallBody(const char* imageType) {
    vlx::TRpcFunction call;
    call.SetObjectMethod("GetBadgeImage");
    vlx::IRpcStructRef data = new vlx::TRpcStruct;
    data->AddItem("VLXMLRPCKey", BenchKey);
    data->AddItem("ImageType", imageType);
    call.AddItem(data);
    return call.GetRequestXML();
}

// CPU seconds of the process and of the calling thread.
#if defined(_WIN32)
double Seconds(const FILETIME& t) {
    return static_cast<double>(uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime) * 1e-7;
}
double ProcessCpu() {
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    return Seconds(kernel) + Seconds(user);
}
double ThreadCpu() {
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    return Seconds(kernel) + Seconds(user);
}
#else
double Clock(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double ProcessCpu() {
    return Clock(CLOCK_PROCESS_CPUTIME_ID);
}
double ThreadCpu() {
    return Clock(CLOCK_THREAD_CPUTIME_ID);
}
#endif

// The host answers GetBadgeImage with a fresh handle of the badge; one call
// runs at a time. The time it takes to make the handle is the host's work,
// taken out of the server's CPU (as wall time: the callback does not wait,
// and thread CPU under Wine counts in ticks of 10 ms).
uint32_t gAnswer = 0;
double gHostSeconds = 0;
int32_t BenchHost(int32_t command, void** slot) {
    if (command != 15) return 43;
    const auto start = std::chrono::steady_clock::now();
    gAnswer = NewHandle(Badge().Host, Kind::Section);
    gHostSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *slot = &gAnswer;
    return 0;
}

template <bool jpeg>
void BM_GetBadgeImageOverHttp(benchmark::State& state) {
    _createXMLServer();
    _setXMLServerCallBack(&BenchHost);
    _setXMLAccessKey(BenchKey);
    for (int attempt = 0; attempt < 20 && !_getXMLServerStatus(); ++attempt) {
        _setXMLServerPort(20000 + (std::rand() % 20000));
        _setXMLServerStatus(1);
    }
    const std::string body = CallBody(jpeg ? "jpg" : "bmp");
    {
        TPoster poster(_getXMLServerPort());
        size_t size = poster.Ok() ? poster.Post(body) : 0;
        if (size == 0) state.SkipWithError("no answer from the server");
        gHostSeconds = 0;
        const double process0 = ProcessCpu(), client0 = ThreadCpu();
        for (auto _ : state) {
            if (size == 0) break;
            size = poster.Post(body);
            if (size == 0) state.SkipWithError("no answer from the server");
        }
        // Server CPU per call: the process's CPU less the client thread's and
        // less the host's.
        const double server = ProcessCpu() - process0 - (ThreadCpu() - client0) - gHostSeconds;
        state.counters["server_cpu_ms"] =
            server * 1e3 / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
        state.counters["response"] = static_cast<double>(size);
    }
    _closeXMLServer();
}

// Keeps the median real time of every benchmark for the ratios printed at
// the end (the machine may be busy: the median of repetitions is steadier).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                Times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Times;
};

void Register(const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    Register("BareJpegEncode", BM_BareJpegEncode);
    Register("BareBase64OfJpeg", BM_BareBase64OfJpeg);
    Register("BareCopyOfBmp", BM_BareCopyOfBmp);
    Register("BareBase64OfBmp", BM_BareBase64OfBmp);
    Register("HandleToJpeg", BM_Handle<Form::Jpeg, Output::File>);
    Register("HandleToJpegBase64", BM_Handle<Form::Jpeg, Output::Base64>);
    Register("HandleToJpegBase64Direct", BM_Handle<Form::Jpeg, Output::DirectBase64>);
    Register("HandleToJpegBase64ViaStream", BM_Handle<Form::Jpeg, Output::StreamBase64>);
    Register("HandleToBmp", BM_Handle<Form::Bmp, Output::File>);
    Register("HandleToBmpBase64", BM_Handle<Form::Bmp, Output::Base64>);
    Register("HandleToBmpBase64Direct", BM_Handle<Form::Bmp, Output::DirectBase64>);
    Register("HandleToBmpBase64ViaStream", BM_Handle<Form::Bmp, Output::StreamBase64>);
    Register("ImageResultJpeg", BM_ImageResult<true>);
    Register("ImageResultBmp", BM_ImageResult<false>);
#if defined(_WIN32)
    Register("HandleToJpegBase64DirectDdb", BM_Handle<Form::Jpeg, Output::DirectBase64, Kind::Ddb>);
    Register("ImageResultJpegDdb", BM_ImageResult<true, Kind::Ddb>);
    Register("ImageResultBmpDdb", BM_ImageResult<false, Kind::Ddb>);
#endif
    Register("GetBadgeImageJpegOverHttp", BM_GetBadgeImageOverHttp<true>);
    Register("GetBadgeImageBmpOverHttp", BM_GetBadgeImageOverHttp<false>);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if defined(_WIN32)
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
#endif
    {
        // Warm up the processor, the caches and the allocator first, so that
        // the floors (measured first) are not measured cold.
        unsigned long capacity = 1 << 20;
        auto* buffer = static_cast<unsigned char*>(std::malloc(capacity));
        for (int i = 0; i < 100; ++i)
            benchmark::DoNotOptimize(
                vlx::bench::BareJpegEncode(Badge().Rgb, BadgeWidth, BadgeHeight, buffer, capacity));
        std::free(buffer);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.Times;
    auto ratio = [&](const char* path, std::initializer_list<const char*> floor, double target) {
        double sum = 0;
        for (const char* name : floor) {
            if (!t.count(name)) return;
            sum += t[name];
        }
        if (!t.count(path)) return;
        std::printf("%-28s %.3f ms = %.2f x the floor (%.3f ms); target at most %.1f\n", path,
                    t[path], t[path] / sum, sum, target);
    };
    ratio("HandleToJpegBase64", {"BareJpegEncode", "BareBase64OfJpeg"}, 1.2);
    ratio("HandleToJpegBase64Direct", {"BareJpegEncode", "BareBase64OfJpeg"}, 1.2);
    ratio("HandleToJpegBase64ViaStream", {"BareJpegEncode", "BareBase64OfJpeg"}, 1.2);
    ratio("HandleToBmpBase64", {"BareCopyOfBmp", "BareBase64OfBmp"}, 1.3);
    ratio("HandleToBmpBase64Direct", {"BareCopyOfBmp", "BareBase64OfBmp"}, 1.3);
    ratio("HandleToBmpBase64ViaStream", {"BareCopyOfBmp", "BareBase64OfBmp"}, 1.3);
    benchmark::Shutdown();
    return 0;
}
