// TJPEGImage: the JPEG files it writes and how its encoder fails.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "platform/Base64.h"
#include "platform/Bitmaps.h"
#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "support/graphics_badge.h"
#include "support/graphics_decode.h"

namespace vlx {
namespace {

using test::gfx::DecodedImage;
using test::gfx::HostBitmap;
using test::gfx::JpegFile;
using test::gfx::MakeBadge;

std::string Jpeg(const HostBitmap& host) {
    TBitmap bitmap;
    bitmap.AssignHandle(host.Create());
    bitmap.DeleteHandle();
    TJPEGImage jpeg;
    jpeg.Assign(bitmap);
    std::string out;
    jpeg.SaveToString(out);
    return out;
}

DecodedImage ModelOf(const HostBitmap& host) {
    return {host.Width, host.Height, host.Colours};
}

TEST(JpegForm, BaselineJfifWithDensityUnit0And1x1AndThreeComponents) {
    for (const int32_t bpp : {1, 8, 24, 32}) {
        SCOPED_TRACE(::testing::Message() << bpp << " bpp");
        const std::string file = Jpeg(MakeBadge(120, 76, bpp));
        JpegFile jpeg;
        ASSERT_TRUE(test::gfx::DecodeJpeg(file, jpeg));
        EXPECT_TRUE(jpeg.StartsWithSoi);
        EXPECT_TRUE(jpeg.EndsWithEoi);
        EXPECT_TRUE(jpeg.HasJfif);
        EXPECT_EQ(jpeg.DensityUnit, 0);
        EXPECT_EQ(jpeg.XDensity, 1);
        EXPECT_EQ(jpeg.YDensity, 1);
        EXPECT_EQ(jpeg.FrameMarkers, std::vector<int>{0xC0})
            << "one baseline frame, not progressive";
        EXPECT_EQ(jpeg.Components, 3) << "full colour, even from a two-colour bitmap";
        EXPECT_EQ(jpeg.Image.Width, 120);
        EXPECT_EQ(jpeg.Image.Height, 76);
    }
}

// The encoder must see exactly the bitmap's colours as R,G,B rows and run
// with exactly the reference settings (quality 90, baseline tables, the float
// DCT): the file is then byte for byte what libjpeg writes for those rows.
TEST(JpegForm, EveryDepthEncodesAsLibjpegDoesTheSameRgbRows) {
    for (const int32_t bpp : {1, 4, 8, 16, 24, 32})
        for (const int32_t width : {37, 96}) {
            SCOPED_TRACE(::testing::Message() << bpp << " bpp, width " << width);
            const HostBitmap host = MakeBadge(width, 45, bpp);
            const std::string want = test::gfx::ReferenceJpeg(ModelOf(host));
            const std::string got = Jpeg(host);
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want) << "the files differ";
        }
}

TEST(JpegForm, DecodesCloseToTheBadge) {
    const HostBitmap host = MakeBadge(337, 213, 24);
    JpegFile jpeg;
    ASSERT_TRUE(test::gfx::DecodeJpeg(Jpeg(host), jpeg));
    // Quality 90 keeps the flat and smooth areas within a few levels (the
    // photo's fine noise and the strokes' edges lose a little more): about
    // 2.4 on average and 37 at most for this badge. A swapped channel or a
    // shifted row is far beyond either bound.
    EXPECT_LT(test::gfx::MeanChannelDifference(jpeg.Image, host.Colours), 4.0);
    EXPECT_LT(test::gfx::MaxChannelDifference(jpeg.Image, host.Colours), 64);
}

TEST(JpegForm, EncoderErrorRaisesJpegErrorWithItsCode) {
    // Wider than any JPEG can be, yet a valid bitmap.
    std::vector<uint8_t> row(65535 / 8 + 4, 0);
    const uint32_t palette[2] = {0, 0xFFFFFF};
    TBitmap bitmap;
    bitmap.AssignHandle(_createBitmap(65535, 1, 1, row.data(), palette, 2));
    TJPEGImage jpeg;
    jpeg.Assign(bitmap);
    std::string out = "kept";
    try {
        jpeg.SaveToString(out);
        ADD_FAILURE() << "no error";
    } catch (const EJpegError& e) {
        EXPECT_EQ(e.Code(), JERR_IMAGE_TOO_BIG);
        EXPECT_EQ(std::string(e.what()), "JPEG error #" + std::to_string(JERR_IMAGE_TOO_BIG));
    }
    EXPECT_EQ(out, "kept") << "a failed encode leaves the output as it was";
    // The encoder is usable again after the failure.
    EXPECT_FALSE(Jpeg(MakeBadge(8, 8, 24)).empty());
}

TEST(JpegForm, EmptyImageRaises) {
    TBitmap empty;
    TJPEGImage jpeg;
    jpeg.Assign(empty);
    EXPECT_TRUE(jpeg.Empty());
    std::string out;
    try {
        jpeg.SaveToString(out);
        ADD_FAILURE() << "no error";
    } catch (const EImageError& e) {
        EXPECT_STREQ(e.what(), "JPEG image is empty");
    }
}

TEST(JpegForm, CopyOutlivesTheBitmapAndItsHandle) {
    const HostBitmap host = MakeBadge(50, 30, 16);
    TJPEGImage jpeg;
    {
        TBitmap bitmap;
        bitmap.AssignHandle(host.Create());
        jpeg.Assign(bitmap);
    }
    std::string out;
    jpeg.SaveToString(out);
    EXPECT_EQ(out, test::gfx::ReferenceJpeg(ModelOf(host)));
}

TEST(JpegForm, StreamFileStringAndBase64Agree) {
    TBitmap bitmap;
    bitmap.AssignHandle(MakeBadge(64, 40, 24).Create());
    TJPEGImage jpeg;
    jpeg.Assign(bitmap);
    std::string viaString = "x";
    jpeg.SaveToString(viaString);
    TMemoryStream stream;
    stream.WriteBuffer("x", 1);
    jpeg.SaveToStream(stream);
    EXPECT_EQ(stream.View(), viaString);
    test::gfx::TempDir dir;
    jpeg.SaveToFile(dir.File("a.jpg"));
    TMemoryStream file;
    file.LoadFromFile(dir.File("a.jpg"));
    EXPECT_EQ("x" + std::string(file.View()), viaString);
    std::string text = "y";
    jpeg.SaveToBase64(text, true);
    EXPECT_EQ(text, "y" + Base64Encode(viaString.substr(1), true));
}

// Each call encodes on its own objects; libjpeg keeps no shared state.
TEST(JpegForm, ConcurrentEncodesGiveTheSameFiles) {
    const HostBitmap host = MakeBadge(160, 100, 24);
    const std::string want = Jpeg(host);
    constexpr int Threads = 6, Rounds = 5;
    std::vector<int> same(Threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) same[t] += Jpeg(host) == want;
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(same[t], Rounds) << "thread " << t;
}

}  // namespace
}  // namespace vlx
