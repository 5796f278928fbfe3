// Bitmap handles, TBitmap and the BMP files it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/Base64.h"
#include "platform/Bitmaps.h"
#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "support/graphics_badge.h"
#include "support/graphics_decode.h"

namespace vlx {
namespace {

using test::gfx::BmpFile;
using test::gfx::DecodeBmp;
using test::gfx::HostBitmap;
using test::gfx::MakeBadge;

// The depths up to 8 are indexed and need a palette; the others store their colours directly.
constexpr int32_t AllDepths[] = {1, 4, 8, 16, 24, 32};

// Returns a live handle that the caller must delete or give to a TBitmap. Two pixels of 3 bytes
// fill 6 bytes, and the row is padded to 8, the size of the array.
uint32_t SmallBitmap() {
    static const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    return _createBitmap(2, 1, 24, pixels, nullptr, 0);
}

// How many pixels differ from the model, naming the first.
::testing::AssertionResult SamePixels(const test::gfx::DecodedImage& got, const HostBitmap& want) {
    // The sizes are compared first because the loop reads both images at the coordinates of the
    // wanted one.
    if (got.Width != want.Width || got.Height != want.Height)
        return ::testing::AssertionFailure() << "size " << got.Width << "x" << got.Height;
    // Raised only for a pixel that differs, since the colour comparison comes first in the
    // condition. The old value 0 marks the first difference, whose position goes into the message;
    // later ones are only counted.
    size_t wrong = 0;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    for (int32_t y = 0; y < want.Height; ++y)
        for (int32_t x = 0; x < want.Width; ++x)
            if (got.Colour(x, y) != want.Colour(x, y) && wrong++ == 0)
                result = ::testing::AssertionFailure()
                         << "pixel (" << x << "," << y << ") is " << std::hex << got.Colour(x, y)
                         << ", not " << want.Colour(x, y) << std::dec;
    if (wrong != 0) result << "; " << wrong << " pixels differ";
    return result;
}

TEST(BitmapHandles, LiveUntilDeletedAndNotReusedSoon) {
    std::vector<uint32_t> first;
    // All 200 handles are alive together, so two equal values would mean two images under one
    // handle.
    for (int i = 0; i < 200; ++i) first.push_back(SmallBitmap());
    std::set<uint32_t> seen(first.begin(), first.end());
    ASSERT_EQ(seen.size(), first.size());
    ASSERT_EQ(seen.count(0), 0u);
    for (const uint32_t h : first) {
        EXPECT_EQ(_isBitmap(h), 1);
        EXPECT_EQ(_deleteBitmap(h), 1);
        EXPECT_EQ(_isBitmap(h), 0);
        EXPECT_EQ(_deleteBitmap(h), 0) << "deleted twice";
    }
    for (int i = 0; i < 200; ++i) {
        const uint32_t h = SmallBitmap();
        // The set still holds the deleted handles of the first round and gathers those of the
        // second, so the insertion fails for any value that was handed out before.
        EXPECT_TRUE(seen.insert(h).second) << "handle " << h << " came back";
        _deleteBitmap(h);
    }
}

TEST(BitmapHandles, RefusesZeroAndValuesNotHandedOut) {
    const uint32_t live = SmallBitmap();
    // Besides fixed values this tries two close to the live handle: the next number, and the same
    // number with its top bit flipped. A lookup that ignored the top bit would accept the second.
    for (const uint32_t h : {0u, 1u, 2u, 0xFFFFFFFFu, 0xDEADBEEFu, live + 1, live ^ 0x80000000u}) {
        EXPECT_EQ(_isBitmap(h), 0) << h;
        EXPECT_EQ(_deleteBitmap(h), 0) << h;
    }
    EXPECT_EQ(_isBitmap(live), 1) << "refusing others must not touch a live handle";
    EXPECT_EQ(_deleteBitmap(live), 1);
}

TEST(BitmapHandles, BadArgumentsGiveNoHandle) {
    // Only 64 bytes back the pixel pointer, so the large cases must be refused before the pixels
    // are read. The palette has 300 entries, so a count of 257 still lies inside it.
    static const uint8_t pixels[64] = {};
    static const uint32_t palette[300] = {};
    struct Case {
        const char* What;
        int32_t Width, Height, Bpp;
        const void* Pixels;
        const uint32_t* Palette;
        int32_t PaletteCount;
    };
    // Each case aims at one bad argument and keeps the others acceptable. A width of 65536 at 1
    // bpp needs only 8192 bytes, so the side limit must refuse it, not the byte limit. For the
    // last case, 32768 x 4 bytes is 131072 a row: 2048 rows make exactly 256 MiB, and the 2049th
    // exceeds it.
    const Case cases[] = {
        {"width 0", 0, 1, 24, pixels, nullptr, 0},
        {"negative width", -4, 1, 24, pixels, nullptr, 0},
        {"width beyond the limit", 65536, 1, 1, pixels, palette, 2},
        {"height 0", 1, 0, 24, pixels, nullptr, 0},
        {"negative height", 1, -1, 24, pixels, nullptr, 0},
        {"height beyond the limit", 1, 65536, 24, pixels, nullptr, 0},
        {"depth 0", 1, 1, 0, pixels, nullptr, 0},
        {"depth 2", 1, 1, 2, pixels, palette, 4},
        {"depth 15", 1, 1, 15, pixels, nullptr, 0},
        {"depth 48", 1, 1, 48, pixels, nullptr, 0},
        {"negative depth", 1, 1, -24, pixels, nullptr, 0},
        {"no pixels", 1, 1, 24, nullptr, nullptr, 0},
        {"indexed without a palette", 1, 1, 8, pixels, nullptr, 256},
        {"indexed with an empty palette", 1, 1, 8, pixels, palette, 0},
        {"negative palette count", 1, 1, 4, pixels, palette, -1},
        {"palette longer than the depth allows", 1, 1, 1, pixels, palette, 3},
        {"palette of 257 at 8 bpp", 1, 1, 8, pixels, palette, 257},
        // 65535 x 65535 x 4 bytes would overflow 32 bits many times over.
        {"16 GiB of pixels", 65535, 65535, 32, pixels, nullptr, 0},
        // One row over the 256 MiB limit.
        {"just over the byte limit", 32768, 2049, 32, pixels, nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_createBitmap(c.Width, c.Height, c.Bpp, c.Pixels, c.Palette, c.PaletteCount), 0u)
            << c.What;
}

TEST(BitmapHandles, ConcurrentCreateAndDeleteKeepHandlesUnique) {
    constexpr int Threads = 8, PerThread = 500;
    // Sized before the threads start and not resized after. Each thread appends only to its own
    // inner list, so the test needs no lock.
    std::vector<std::vector<uint32_t>> made(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < PerThread; ++i) {
                const uint32_t h = SmallBitmap();
                made[t].push_back(h);
                if (i % 2 == 0) _deleteBitmap(h);  // half are deleted at once, half later
            }
        });
    for (auto& th : threads) th.join();
    std::set<uint32_t> all;
    for (const auto& list : made) all.insert(list.begin(), list.end());
    // 8 x 500 gives 4000 different values. Since half of the handles are deleted while others are
    // being created, a value reused during the run would make the set smaller.
    EXPECT_EQ(all.size(), size_t{Threads * PerThread});
    EXPECT_EQ(all.count(0), 0u);
    // Handles at even positions were deleted by their thread, so deleting them again gives 0.
    // Those at odd positions are still alive and give 1, which also cleans them up.
    for (const auto& list : made)
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(_deleteBitmap(list[i]), i % 2 == 1 ? 1 : 0);
}

// Large pixel blocks go back to a shared pool and out again: while images
// are made and released on several threads at once, no live image may get a
// block that another live image still uses. Each thread's images carry their
// own bytes, in sizes around the pool's kept sizes, and are checked whole
// after the others had every chance to reuse blocks.
TEST(PixelBlocks, ImagesOnManyThreadsNeverShareABlock) {
    constexpr int Threads = 6, Rounds = 40;
    // Each thread counts in its own element, and the results are read only after all threads have
    // joined.
    std::vector<int> wrong(Threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&wrong, t] {
            std::unique_ptr<TBitmap> previous;
            uint8_t previousMark = 0;
            for (int round = 0; round < Rounds; ++round) {
                // 300 KiB to 2.4 MiB of rows, sizes shared between threads.
                const int32_t width = 256 + 128 * ((t + round) % 8);
                const int32_t height = 400 + 8 * (round % 3);
                // Different for every thread and round: the marks run from 0 to 5 * 40 + 39 = 239,
                // which fits a byte. More than 40 rounds would give two threads the same marks and
                // could hide a shared block.
                const uint8_t mark = static_cast<uint8_t>(t * 40 + round);
                // The width is a multiple of 128, so a row of width * 3 bytes is a multiple of 4
                // and needs no padding. This buffer therefore has exactly the size of the image.
                std::vector<uint8_t> pixels(static_cast<size_t>(width) * 3 * height, mark);
                const uint32_t h = _createBitmap(width, height, 24, pixels.data(), nullptr, 0);
                if (h == 0) {
                    ++wrong[t];
                    // Leaves previous and previousMark as they are, so the two still belong
                    // together in the next round.
                    continue;
                }
                // The image of the round before lives on until this one's is
                // made, then is checked.
                auto bitmap = std::make_unique<TBitmap>();
                bitmap->AssignHandle(h);
                // The handle goes, but the bitmap keeps the image, so from here on only the bitmap
                // holds the pixels.
                bitmap->DeleteHandle();
                std::this_thread::yield();
                if (previous) {
                    const TBitmapImage& image = *previous->Image();
                    // Counts one error for each row with a foreign byte, not one for each byte.
                    for (int32_t y = 0; y < image.Height; ++y)
                        if (std::any_of(image.Row(y), image.Row(y) + image.Width * 3,
                                        [previousMark](uint8_t b) { return b != previousMark; }))
                            ++wrong[t];
                }
                // Replacing the pointer destroys the older bitmap, which frees its pixels for
                // reuse by other threads. The mark must change along with it, or the next check
                // would compare against the wrong byte.
                previous = std::move(bitmap);
                previousMark = mark;
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < Threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(TBitmapHandle, OwnsTheHandleUntilDeletedAndKeepsTheImage) {
    const HostBitmap host = MakeBadge(9, 5, 24);
    const uint32_t h = host.Create();
    ASSERT_NE(h, 0u);
    TBitmap bitmap;
    EXPECT_TRUE(bitmap.Empty());
    bitmap.AssignHandle(h);
    EXPECT_EQ(bitmap.Handle(), h);
    EXPECT_EQ(_isBitmap(h), 1);
    // Clears the handle and ends its validity, while size, depth and pixels stay with the bitmap.
    // The saved file below is compared with the host's pixels to show that.
    bitmap.DeleteHandle();
    EXPECT_EQ(bitmap.Handle(), 0u);
    EXPECT_EQ(_isBitmap(h), 0);
    EXPECT_EQ(bitmap.Width(), 9);
    EXPECT_EQ(bitmap.Height(), 5);
    EXPECT_EQ(bitmap.BitsPerPixel(), 24);
    std::string file;
    bitmap.SaveToString(file);
    BmpFile bmp;
    ASSERT_TRUE(DecodeBmp(file, bmp));
    EXPECT_TRUE(SamePixels(bmp.Image, host));
}

TEST(TBitmapHandle, DestructionDeletesTheHandle) {
    const uint32_t h = SmallBitmap();
    {
        // The inner block ends the bitmap's life before the handle is checked.
        TBitmap bitmap;
        bitmap.AssignHandle(h);
    }
    EXPECT_EQ(_isBitmap(h), 0);
}

TEST(TBitmapHandle, AnotherHandleReplacesAndDeletesTheFirst) {
    const uint32_t a = SmallBitmap(), b = MakeBadge(3, 3, 8).Create();
    TBitmap bitmap;
    bitmap.AssignHandle(a);
    // Releasing the old handle before looking at the new one would destroy the very handle being
    // assigned.
    bitmap.AssignHandle(a);  // the same handle again: still owned, not deleted
    EXPECT_EQ(_isBitmap(a), 1);
    bitmap.AssignHandle(b);
    EXPECT_EQ(_isBitmap(a), 0);
    EXPECT_EQ(_isBitmap(b), 1);
    // The depth comes from the second image, so the image has changed together with the handle.
    EXPECT_EQ(bitmap.BitsPerPixel(), 8);
}

TEST(TBitmapHandle, InvalidHandleRaisesAndLeavesTheBitmapAsItWas) {
    // One handle stays owned by the bitmap; the other is deleted at once and stands for a value
    // that was valid earlier.
    const uint32_t owned = SmallBitmap(), gone = SmallBitmap();
    _deleteBitmap(gone);
    TBitmap bitmap;
    bitmap.AssignHandle(owned);
    // The new handle has to be checked before the owned one is let go. After each failure the old
    // handle is still valid and the width is still the 2 pixels of the small image.
    for (const uint32_t bad : {0u, gone, 0xDEADBEEFu}) {
        try {
            bitmap.AssignHandle(bad);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const EImageError& e) {
            EXPECT_STREQ(e.what(), "Invalid bitmap handle");
        }
        EXPECT_EQ(bitmap.Handle(), owned);
        EXPECT_EQ(_isBitmap(owned), 1);
        EXPECT_EQ(bitmap.Width(), 2);
    }
}

TEST(TBitmapHandle, EmptyBitmapRaisesOnSave) {
    TBitmap bitmap;
    // The text put in beforehand shows that the error comes before anything is appended. Asking
    // for the file size, in contrast, gives 0 and does not raise.
    std::string out = "kept";
    try {
        bitmap.SaveToString(out);
        ADD_FAILURE() << "no error";
    } catch (const EImageError& e) {
        EXPECT_STREQ(e.what(), "Bitmap is empty");
    }
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(bitmap.BmpFileSize(), 0u);
}

// Each depth at a width whose rows need padding (and, at 1 and 4 bpp, end
// inside a byte) and at one whose rows need none.
TEST(BmpForm, EveryDepthReadsBackPixelForPixel) {
    // At 24 bpp, 37 pixels take 111 bytes and are padded to 112, while 64 pixels take 192 and need
    // no padding. At 1 bpp, 37 pixels end inside the fifth byte of an 8-byte row.
    for (const int32_t bpp : AllDepths)
        for (const int32_t width : {37, 64}) {
            SCOPED_TRACE(::testing::Message() << bpp << " bpp, width " << width);
            const HostBitmap host = MakeBadge(width, 11, bpp);
            TBitmap bitmap;
            bitmap.AssignHandle(host.Create());
            // Saving works from the kept image, so the handle is not needed any more.
            bitmap.DeleteHandle();
            std::string file = "prefix";
            bitmap.SaveToString(file);
            ASSERT_EQ(file.substr(0, 6), "prefix") << "SaveToString appends";
            // Removes the six characters put in front, so that the sizes and offsets below count
            // from the start of the BMP data.
            file.erase(0, 6);
            EXPECT_EQ(file.size(), bitmap.BmpFileSize());

            BmpFile bmp;
            ASSERT_TRUE(DecodeBmp(file, bmp));
            // An indexed file carries a full table of four-byte entries: 2, 16 or 256 of them. At
            // 8 bpp the pixels start at 14 + 40 + 1024 = 1078, and without a table at 54.
            const size_t table = bpp <= 8 ? size_t{1} << bpp : 0;
            EXPECT_EQ(bmp.FileSize, file.size());
            EXPECT_EQ(bmp.PixelOffset, 14 + 40 + 4 * table);
            EXPECT_EQ(bmp.Width, width);
            EXPECT_EQ(bmp.Height, 11) << "positive: rows bottom-up";
            EXPECT_EQ(bmp.Planes, 1);
            EXPECT_EQ(bmp.BitsPerPixel, bpp);
            EXPECT_EQ(bmp.ImageSize, static_cast<uint32_t>(host.Stride * 11));
            EXPECT_EQ(bmp.ColourTable, host.Palette);
            EXPECT_TRUE(bmp.PaddingClear) << "garbage from the host's padding was kept";
            EXPECT_EQ(file.size(), 14 + 40 + 4 * table + host.Pixels.size());
            EXPECT_TRUE(SamePixels(bmp.Image, host));
        }
}

TEST(BmpForm, ShortPaletteLeavesTheOtherColoursBlack) {
    const HostBitmap host = MakeBadge(40, 6, 4);
    TBitmap bitmap;
    // Passes only the first five palette entries, although a pixel of 4 bits can name sixteen.
    bitmap.AssignHandle(host.Create(5));
    std::string file;
    bitmap.SaveToString(file);
    BmpFile bmp;
    ASSERT_TRUE(DecodeBmp(file, bmp));
    // The file still has all sixteen entries; the eleven that were not given are written as 0.
    ASSERT_EQ(bmp.ColourTable.size(), 16u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(bmp.ColourTable[i], i < 5 ? host.Palette[i] : 0u) << i;
    size_t black = 0;
    for (size_t i = 0; i < host.Colours.size(); ++i) {
        // Finds the palette position of the colour the model has at this pixel. A position of 5 or
        // more was not handed over, so the pixel must read back as black.
        const auto index = std::find(host.Palette.begin(), host.Palette.end(), host.Colours[i]) -
                           host.Palette.begin();
        const uint32_t want = index < 5 ? host.Colours[i] : 0;
        black += want == 0;
        EXPECT_EQ(bmp.Image.Colours[i], want) << "pixel " << i;
    }
    EXPECT_GT(black, 0u) << "the badge must use a colour beyond the short palette";
}

TEST(BmpForm, StreamFileAndStringAgree) {
    const HostBitmap host = MakeBadge(21, 7, 8);
    TBitmap bitmap;
    bitmap.AssignHandle(host.Create());
    std::string viaString;
    bitmap.SaveToString(viaString);
    TMemoryStream stream;
    // One byte is written first to show that SaveToStream continues at the current position and
    // leaves earlier content alone.
    stream.WriteBuffer("x", 1);
    bitmap.SaveToStream(stream);
    EXPECT_EQ(stream.View(), "x" + viaString);
    test::gfx::TempDir dir;
    bitmap.SaveToFile(dir.File("a.bmp"));
    TMemoryStream file;
    file.LoadFromFile(dir.File("a.bmp"));
    EXPECT_EQ(file.View(), viaString);
}

// The base64 text is made chunk by chunk: it must match the whole file's
// encoding with and without line breaks, for one chunk and for many.
TEST(BmpForm, Base64TextMatchesTheWholeFileEncoded) {
    // The first element names the pair type and the braces after it follow. The files have 78,
    // 180854 and 1937022 bytes; the second is not a multiple of three, so its text ends in
    // padding. A chunk cut inside a group of three bytes, or a line length counted afresh for each
    // chunk, would give a different text.
    for (const auto& [width, height] : {std::pair{3, 2}, {301, 200}, {1012, 638}}) {
        SCOPED_TRACE(::testing::Message() << width << "x" << height);
        TBitmap bitmap;
        bitmap.AssignHandle(MakeBadge(width, height, 24).Create());
        std::string file;
        bitmap.SaveToString(file);
        for (const bool lineBreaks : {true, false}) {
            std::string text = "x";
            bitmap.SaveToBase64(text, lineBreaks);
            // A failure here prints only the comparison. EXPECT_EQ would print both texts, which
            // exceed two million characters each for the largest image.
            EXPECT_TRUE(text == "x" + Base64Encode(file, lineBreaks))
                << "line breaks " << lineBreaks;
        }
    }
}

// An outside reader: ImageMagick reads every depth back pixel for pixel.
TEST(BmpForm, ImageMagickReadsEveryDepth) {
    test::gfx::TempDir dir;
    for (const int32_t bpp : AllDepths) {
        SCOPED_TRACE(::testing::Message() << bpp << " bpp");
        const HostBitmap host = MakeBadge(45, 17, bpp);
        TBitmap bitmap;
        bitmap.AssignHandle(host.Create());
        const std::string path = dir.File("badge" + std::to_string(bpp) + ".bmp");
        bitmap.SaveToFile(path);
        const auto read = test::gfx::ReadWithImageMagick(path);
        // An empty result is taken to mean that the tool is absent. GTEST_SKIP returns from the
        // test, so the remaining depths are not tried either.
        if (!read) GTEST_SKIP() << "ImageMagick's convert is not installed";
        EXPECT_TRUE(SamePixels(*read, host));
    }
}

}  // namespace
}  // namespace vlx
