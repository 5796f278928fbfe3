// The image result of a 1012x638 24-bit badge (a CR80 card at 300 dpi), from
// the host's bitmap handle to the finished bytes and their base64 text, beside
// the bare work it cannot avoid: libjpeg's own encode of the same pixels
// (quality 90, float DCT), a plain copy of the BMP bytes, and base64 with CR LF
// lines of either file. After the runs the ratios to those floors are printed.
#include <benchmark/benchmark.h>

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
#include "platform/Base64.h"
#include "platform/Bitmaps.h"
#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "tests/support/graphics_badge.h"

namespace {

constexpr int32_t BadgeWidth = 1012, BadgeHeight = 638;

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
        bitmap.AssignHandle(Host.Create());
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
template <Form form, Output output>
void BM_Handle(benchmark::State& state) {
    Fixture& f = Badge();
    size_t size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const uint32_t handle = f.Host.Create();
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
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
