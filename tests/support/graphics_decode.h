// Readers for the BMP and JPEG files the library writes, for comparisons in
// tests: a BMP parser of its own, a JPEG marker walk plus libjpeg's decoder,
// a reference JPEG encode straight through libjpeg, and ImageMagick as an
// outside reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vlx::test::gfx {

// Pixels as 0x00RRGGBB, top row first.
struct DecodedImage {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint32_t> Colours;

    uint32_t Colour(int32_t x, int32_t y) const {
        return Colours[static_cast<size_t>(y) * static_cast<size_t>(Width) +
                       static_cast<size_t>(x)];
    }
};

// The headers of a BMP file and its pixels.
struct BmpFile {
    uint32_t FileSize = 0;  // from the file header
    uint32_t PixelOffset = 0;
    uint32_t InfoSize = 0;
    int32_t Width = 0;
    int32_t Height = 0;  // as stored: positive for bottom-up rows
    uint16_t Planes = 0;
    uint16_t BitsPerPixel = 0;
    uint32_t Compression = 0;
    uint32_t ImageSize = 0;
    uint32_t ColoursUsed = 0;
    std::vector<uint32_t> ColourTable;  // 0x00RRGGBB
    bool PaddingClear = true;           // every byte and bit after a row's last pixel is 0
    DecodedImage Image;                 // 16 bpp widened by repeating the top bits
};

// Parses an uncompressed BMP file with a 40-byte information header at 1, 4,
// 8, 16 (5-5-5), 24 or 32 bpp; fails on anything else or on a short file.
::testing::AssertionResult DecodeBmp(std::string_view file, BmpFile& out);

// What the markers of a JPEG file say, and its pixels through libjpeg.
struct JpegFile {
    bool StartsWithSoi = false;
    bool EndsWithEoi = false;
    bool HasJfif = false;
    int DensityUnit = -1;
    int XDensity = -1;
    int YDensity = -1;
    std::vector<int> FrameMarkers;  // every SOFn seen, e.g. {0xC0}
    int Components = 0;
    DecodedImage Image;
};

// Walks the markers up to the first scan and decodes the file with libjpeg;
// fails when the markers are malformed or libjpeg rejects the file.
::testing::AssertionResult DecodeJpeg(std::string_view file, JpegFile& out);

// The file that libjpeg writes for these pixels given as R,G,B rows, with
// jpeg_set_defaults, quality 90 with baseline tables and the float DCT.
std::string ReferenceJpeg(const DecodedImage& image);

// The largest difference of one channel between two images of one size.
int MaxChannelDifference(const DecodedImage& a, const std::vector<uint32_t>& b);
// The mean absolute difference per channel.
double MeanChannelDifference(const DecodedImage& a, const std::vector<uint32_t>& b);

// Reads an image file with ImageMagick's convert into 8-bit RGB; nullopt when
// convert is not installed. Fails the current test when convert fails.
std::optional<DecodedImage> ReadWithImageMagick(const std::string& path);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return FPath; }
    std::string File(std::string_view name) const { return FPath + "/" + std::string(name); }

private:
    std::string FPath;
};

}  // namespace vlx::test::gfx
