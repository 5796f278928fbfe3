/*
 * Brings BMP files, JPEG files and ImageMagick output to one pixel layout, so that tests can
 * compare images from different readers channel by channel. DecodeBmp parses the bytes itself,
 * while DecodeJpeg walks the markers first and then hands the whole file to libjpeg. The libjpeg
 * calls sit in two helpers that turn fatal errors into return codes through longjmp, with the
 * pixel vectors owned by their callers. ReferenceJpeg goes the other way, from pixels to a file.
 */
#include "support/graphics_decode.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

extern "C" {
#include <jpeglib.h>
}

namespace vlx::test::gfx {
namespace {

// Little-endian. The cast to uint8_t comes first because char may be signed: a byte 0x80 would
// otherwise widen to 0xFFFFFF80 and spoil the upper bits. Callers check the range.
uint32_t Get16(std::string_view s, size_t at) {
    return static_cast<uint8_t>(s[at]) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 8);
}

uint32_t Get32(std::string_view s, size_t at) {
    return Get16(s, at) | (Get16(s, at + 2) << 16);
}

// Repeating the top three bits at the bottom makes the range reach both ends: 0 stays 0, 31 gives
// 248 | 7 = 255, and 16 gives 128 | 4 = 132.
uint32_t Widen5(uint32_t v) {
    return (v << 3) | (v >> 2);
}

}  // namespace

::testing::AssertionResult DecodeBmp(std::string_view file, BmpFile& out) {
    out = BmpFile{};
    // 14 bytes of file header and 40 of information header; this check covers the fixed-offset
    // reads below.
    if (file.size() < 54) return ::testing::AssertionFailure() << "BMP shorter than its headers";
    if (file[0] != 'B' || file[1] != 'M')
        return ::testing::AssertionFailure() << "BMP does not begin with BM";
    out.FileSize = Get32(file, 2);
    out.PixelOffset = Get32(file, 10);
    out.InfoSize = Get32(file, 14);
    out.Width = static_cast<int32_t>(Get32(file, 18));
    out.Height = static_cast<int32_t>(Get32(file, 22));
    out.Planes = static_cast<uint16_t>(Get16(file, 26));
    out.BitsPerPixel = static_cast<uint16_t>(Get16(file, 28));
    out.Compression = Get32(file, 30);
    out.ImageSize = Get32(file, 34);
    out.ColoursUsed = Get32(file, 46);
    const int bpp = out.BitsPerPixel;
    // The checks come after the fields are stored, so a test can still look at the headers of a
    // rejected file.
    if (out.InfoSize != 40) return ::testing::AssertionFailure() << "info header " << out.InfoSize;
    if (out.Compression != 0) return ::testing::AssertionFailure() << "compressed BMP";
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return ::testing::AssertionFailure() << "depth " << bpp;
    if (out.Width <= 0 || out.Height == 0 || out.Width > 65535 || std::abs(out.Height) > 65535)
        return ::testing::AssertionFailure() << "size " << out.Width << "x" << out.Height;

    // A count of 0 stands for the full table: 2, 16 or 256 entries at 1, 4 or 8 bpp. Deeper images
    // index no table, so their count is ignored here.
    size_t tableSize = bpp <= 8 ? (out.ColoursUsed != 0 ? out.ColoursUsed : 1u << bpp) : 0;
    if (file.size() < 54 + 4 * tableSize)
        return ::testing::AssertionFailure() << "BMP shorter than its colour table";
    // Entries are stored as blue, green, red and a reserved byte, so the little-endian read
    // already yields 0xRRGGBB once the mask drops the top byte.
    for (size_t i = 0; i < tableSize; ++i)
        out.ColourTable.push_back(Get32(file, 54 + 4 * i) & 0xFFFFFF);

    const int32_t height = std::abs(out.Height);
    // Rows are padded to a multiple of four bytes: width 3 at 24 bpp is 72 bits, (72 + 31) / 32 *
    // 4 = 12 bytes, of which 9 hold pixels.
    const size_t stride = (static_cast<size_t>(out.Width) * bpp + 31) / 32 * 4;
    // A gap between table and pixels is accepted, an overlap is not. Bytes after the last row are
    // accepted too.
    if (out.PixelOffset < 54 + 4 * tableSize || file.size() < out.PixelOffset + stride * height)
        return ::testing::AssertionFailure() << "BMP shorter than its rows";

    DecodedImage& image = out.Image;
    image.Width = out.Width;
    image.Height = height;
    image.Colours.resize(static_cast<size_t>(out.Width) * height);
    const size_t usedBits = static_cast<size_t>(out.Width) * bpp;
    for (int32_t fileRow = 0; fileRow < height; ++fileRow) {
        // With a positive height the first row in the file is the bottom one: for height 3,
        // fileRow 0 goes to y 2.
        const int32_t y = out.Height > 0 ? height - 1 - fileRow : fileRow;
        const auto* row =
            reinterpret_cast<const uint8_t*>(file.data()) + out.PixelOffset + stride * fileRow;
        for (int32_t x = 0; x < out.Width; ++x) {
            uint32_t c;
            if (bpp == 24 || bpp == 32) {
                const uint8_t* p = row + x * (bpp / 8);
                c = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
                // The fourth byte carries no colour here. A nonzero one only clears the flag;
                // decoding goes on.
                if (bpp == 32 && p[3] != 0) out.PaddingClear = false;
            } else if (bpp == 16) {
                const uint32_t w = row[2 * x] | (uint32_t{row[2 * x + 1]} << 8);
                // Red is in bits 14 to 10, green in 9 to 5, blue in 4 to 0: 0x7C00 becomes
                // 0xFF0000. Bit 15 is unused and counts as padding.
                c = (Widen5((w >> 10) & 31) << 16) | (Widen5((w >> 5) & 31) << 8) | Widen5(w & 31);
                if (w & 0x8000) out.PaddingClear = false;
            } else {
                const size_t bit = static_cast<size_t>(x) * bpp;
                // The leftmost pixel has the highest bits. At 4 bpp, x = 0 shifts by 4 and x = 1
                // by 8 - 4 - 4 = 0, taking the low half of the same byte.
                const uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                // Possible when ColoursUsed is smaller than the depth allows, such as index 3 in a
                // 4 bpp file with three colours.
                if (index >= tableSize)
                    return ::testing::AssertionFailure()
                           << "index " << index << " beyond the table";
                c = out.ColourTable[index];
            }
            image.Colours[static_cast<size_t>(y) * out.Width + x] = c;
        }
        // Checks the unused low bits of a partly filled byte: width 3 at 4 bpp uses 12 bits, so
        // row[1] is masked with 0x0F. The loop below then takes the whole bytes from 2 up to the
        // stride.
        if (usedBits % 8 != 0 && (row[usedBits / 8] & (0xFFu >> (usedBits % 8))) != 0)
            out.PaddingClear = false;
        for (size_t i = (usedBits + 7) / 8; i < stride; ++i)
            if (row[i] != 0) out.PaddingClear = false;
    }
    return ::testing::AssertionSuccess();
}

namespace {

// Base has to stay the first member: libjpeg keeps only a pointer to it, and JumpOnError casts
// that pointer back to the whole struct.
struct ErrorJump {
    jpeg_error_mgr Base;
    std::jmp_buf Jump;
};

// libjpeg does not expect error_exit to return, and its default handler ends the process. Jumping
// to the caller's setjmp lets the test report the error instead.
[[noreturn]] void JumpOnError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->Jump, 1);
}

void Quiet(j_common_ptr) {}

// Decodes into *rgb (R,G,B rows); returns libjpeg's message code or 0. Only
// trivially destructible objects live in this frame (longjmp skips destructors).
int DecodeWithLibjpeg(std::string_view file, std::vector<uint8_t>* rgb, int* width, int* height,
                      int* components) {
    jpeg_decompress_struct cinfo{};
    ErrorJump err{};
    // jpeg_std_error fills in the default handlers, so the two overrides must follow it, and all
    // of this must precede jpeg_create_decompress, which can itself raise an error.
    cinfo.err = jpeg_std_error(&err.Base);
    err.Base.error_exit = JumpOnError;
    err.Base.output_message = Quiet;
    // Errors from the calls below land here. A code of 0 is turned into -1 so that a failure
    // cannot look like success.
    if (setjmp(err.Jump) != 0) {
        const int code = err.Base.msg_code;
        jpeg_destroy_decompress(&cinfo);
        return code != 0 ? code : -1;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(file.data()),
                 static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    *components = cinfo.num_components;
    // jpeg_read_header picks a default output space, so this must come after it and before the
    // start. A greyscale file then also yields three bytes per pixel, while *components keeps the
    // file's own count of 1.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    *width = static_cast<int>(cinfo.output_width);
    *height = static_cast<int>(cinfo.output_height);
    // The output size is known only once decompression has started.
    rgb->resize(static_cast<size_t>(*width) * *height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // libjpeg advances output_scanline by the rows it delivered, so it both selects the target
        // row and ends the loop.
        JSAMPROW row = rgb->data() + static_cast<size_t>(cinfo.output_scanline) * *width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

// Follows the error scheme of DecodeWithLibjpeg. Given a null *data, jpeg_mem_dest allocates the
// buffer, which the caller has to free.
int EncodeReference(const std::vector<uint8_t>* rgb, int width, int height, unsigned char** data,
                    unsigned long* size) {
    jpeg_compress_struct cinfo{};
    ErrorJump err{};
    cinfo.err = jpeg_std_error(&err.Base);
    err.Base.error_exit = JumpOnError;
    err.Base.output_message = Quiet;
    if (setjmp(err.Jump) != 0) {
        const int code = err.Base.msg_code;
        jpeg_destroy_compress(&cinfo);
        return code != 0 ? code : -1;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, data, size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; they would overwrite the
    // quality and DCT settings, so those come after.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb->data()) +
                       static_cast<size_t>(cinfo.next_scanline) * width * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 0;
}

}  // namespace

::testing::AssertionResult DecodeJpeg(std::string_view file, JpegFile& out) {
    out = JpegFile{};
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(file[i]); };
    out.StartsWithSoi = file.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xD8;
    // Only recorded: a missing end marker does not fail the walk below. Four bytes are the least
    // that hold both markers without overlap.
    out.EndsWithEoi =
        file.size() >= 4 && byte(file.size() - 2) == 0xFF && byte(file.size() - 1) == 0xD9;
    if (!out.StartsWithSoi) return ::testing::AssertionFailure() << "no SOI";
    size_t at = 2;
    for (;;) {
        if (at + 4 > file.size() || byte(at) != 0xFF)
            return ::testing::AssertionFailure() << "no marker at offset " << at;
        const int marker = byte(at + 1);
        // Big-endian, and it counts its own two bytes but not the marker: FF E0 00 10 has length
        // 16, a body of 14 bytes, and the next marker 18 bytes on.
        const size_t length = (size_t{byte(at + 2)} << 8) | byte(at + 3);
        if (length < 2 || at + 2 + length > file.size())
            return ::testing::AssertionFailure() << "bad length of marker " << marker;
        const std::string_view body = file.substr(at + 4, length - 2);
        // The explicit length 5 keeps the closing zero byte in the comparison. Twelve bytes are
        // needed because the vertical density ends at body[11].
        if (marker == 0xE0 && body.size() >= 12 &&
            body.substr(0, 5) == std::string_view("JFIF\0", 5)) {
            out.HasJfif = true;
            out.DensityUnit = static_cast<uint8_t>(body[7]);
            out.XDensity = (static_cast<uint8_t>(body[8]) << 8) | static_cast<uint8_t>(body[9]);
            out.YDensity = (static_cast<uint8_t>(body[10]) << 8) | static_cast<uint8_t>(body[11]);
        }
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // conditioning). The component count follows one byte of precision and two each of height
        // and width, hence body[5].
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            out.FrameMarkers.push_back(marker);
            if (body.size() >= 6) out.Components = static_cast<uint8_t>(body[5]);
        }
        if (marker == 0xDA) break;  // the first scan: entropy-coded data follows
        at += 2 + length;
    }
    std::vector<uint8_t> rgb;
    int width = 0, height = 0, components = 0;
    const int code = DecodeWithLibjpeg(file, &rgb, &width, &height, &components);
    if (code != 0)
        return ::testing::AssertionFailure() << "libjpeg rejects the file: code " << code;
    // Checks the marker walk against libjpeg's own reading of the frame header.
    if (components != out.Components)
        return ::testing::AssertionFailure() << "libjpeg sees " << components << " components";
    out.Image.Width = width;
    out.Image.Height = height;
    out.Image.Colours.resize(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < out.Image.Colours.size(); ++i)
        out.Image.Colours[i] =
            (uint32_t{rgb[3 * i]} << 16) | (uint32_t{rgb[3 * i + 1]} << 8) | rgb[3 * i + 2];
    return ::testing::AssertionSuccess();
}

// Colours must hold Width * Height pixels, since EncodeReference finds its rows from those two
// numbers. A failed encode fails the test and returns an empty string.
std::string ReferenceJpeg(const DecodedImage& image) {
    std::vector<uint8_t> rgb(image.Colours.size() * 3);
    for (size_t i = 0; i < image.Colours.size(); ++i) {
        rgb[3 * i] = static_cast<uint8_t>(image.Colours[i] >> 16);
        rgb[3 * i + 1] = static_cast<uint8_t>(image.Colours[i] >> 8);
        rgb[3 * i + 2] = static_cast<uint8_t>(image.Colours[i]);
    }
    unsigned char* data = nullptr;
    unsigned long size = 0;
    const int code = EncodeReference(&rgb, image.Width, image.Height, &data, &size);
    std::string bytes;
    if (code == 0)
        bytes.assign(reinterpret_cast<const char*>(data), size);
    else
        ADD_FAILURE() << "reference encode failed: libjpeg code " << code;
    std::free(data);
    return bytes;
}

namespace {

// Calls f with the absolute difference of blue, green and red for each pixel. Unequal sizes fail
// the test, but the common front part is still compared.
template <class F>
void ForChannels(const DecodedImage& a, const std::vector<uint32_t>& b, F&& f) {
    EXPECT_EQ(a.Colours.size(), b.size());
    const size_t n = std::min(a.Colours.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        for (int shift = 0; shift <= 16; shift += 8)
            f(std::abs(static_cast<int>((a.Colours[i] >> shift) & 0xFF) -
                       static_cast<int>((b[i] >> shift) & 0xFF)));
}

}  // namespace

int MaxChannelDifference(const DecodedImage& a, const std::vector<uint32_t>& b) {
    int most = 0;
    ForChannels(a, b, [&](int d) { most = std::max(most, d); });
    return most;
}

// The count is of channels, not pixels: 0x102030 against 0x132030 gives 3 / 3 = 1. With nothing to
// compare the result is 0, which avoids dividing by zero.
double MeanChannelDifference(const DecodedImage& a, const std::vector<uint32_t>& b) {
    double sum = 0;
    size_t count = 0;
    ForChannels(a, b, [&](int d) {
        sum += d;
        ++count;
    });
    return count == 0 ? 0 : sum / count;
}

std::optional<DecodedImage> ReadWithImageMagick(const std::string& path) {
    // The distribution's own binary when it is there, else whatever PATH has.
    const std::string tool = access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert";
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    DecodedImage image;
    {
        // Raw RGB output has no header, so a first run asks for the size and a second one fetches
        // the pixels.
        const std::string command = tool + " '" + path + "' -format '%w %h' info:- 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return image;
        }
        if (std::fscanf(pipe, "%d %d", &image.Width, &image.Height) != 2)
            ADD_FAILURE() << "convert cannot tell the size of " << path;
        pclose(pipe);
    }
    const std::string command = tool + " '" + path + "' -depth 8 rgb:- 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return image;
    }
    // The spare byte reveals surplus output: a 2x2 image should give 12 bytes, and a thirteenth
    // would make the count differ.
    std::vector<uint8_t> rgb(static_cast<size_t>(image.Width) * image.Height * 3 + 1);
    const size_t got = std::fread(rgb.data(), 1, rgb.size(), pipe);
    const int status = pclose(pipe);
    // The caller still gets an image here, not nullopt, but its Colours are empty.
    if (status != 0 || got != rgb.size() - 1) {
        ADD_FAILURE() << "convert gave " << got << " bytes of RGB for " << path << ", status "
                      << status;
        return image;
    }
    image.Colours.resize(static_cast<size_t>(image.Width) * image.Height);
    for (size_t i = 0; i < image.Colours.size(); ++i)
        image.Colours[i] =
            (uint32_t{rgb[3 * i]} << 16) | (uint32_t{rgb[3 * i + 1]} << 8) | rgb[3 * i + 2];
    return image;
}

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so the string must be writable and FPath is
    // taken from it afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vlx-gfx-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make " << pattern;
    FPath = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal through the code instead of throwing from a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

}  // namespace vlx::test::gfx
