// The BMP writer and the JPEG encoder over libjpeg.
#include "platform/Graphics.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace vlx {

namespace {

std::string JpegErrorMessage(int32_t code) {
    char text[32];
    std::snprintf(text, sizeof text, "JPEG error #%d", code);
    return text;
}

}  // namespace

EJpegError::EJpegError(int32_t code) : EImageError(JpegErrorMessage(code)), FCode(code) {}

// ---------------------------------------------------------------------------
// BMP

namespace {

constexpr size_t BmpFileHeaderSize = 14;
constexpr size_t BmpInfoHeaderSize = 40;
constexpr size_t BmpMaxHeaderSize = BmpFileHeaderSize + BmpInfoHeaderSize + 256 * 4;

void Put16(uint8_t*& p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p += 2;
}

void Put32(uint8_t*& p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
    p += 4;
}

size_t PixelBytes(const TBitmapImage& image) {
    return static_cast<size_t>(image.Stride) * static_cast<size_t>(image.Height);
}

size_t HeaderSize(const TBitmapImage& image) {
    return BmpFileHeaderSize + BmpInfoHeaderSize + image.Palette.size() * 4;
}

// Writes the file header, the information header and the colour table into
// out (BmpMaxHeaderSize bytes); returns their size. The pixel limit of
// _createBitmap keeps every size within 32 bits.
size_t WriteBmpHeaders(const TBitmapImage& image, uint8_t* out) {
    const size_t headers = HeaderSize(image);
    uint8_t* p = out;
    *p++ = 'B';
    *p++ = 'M';
    Put32(p, static_cast<uint32_t>(headers + PixelBytes(image)));  // file size
    Put32(p, 0);                                                   // reserved
    Put32(p, static_cast<uint32_t>(headers));                      // offset of the rows
    Put32(p, BmpInfoHeaderSize);
    Put32(p, static_cast<uint32_t>(image.Width));
    Put32(p, static_cast<uint32_t>(image.Height));  // positive: bottom-up rows
    Put16(p, 1);                                    // planes
    Put16(p, static_cast<uint32_t>(image.BitsPerPixel));
    Put32(p, 0);  // uncompressed (16 bpp is then 5-5-5)
    Put32(p, static_cast<uint32_t>(PixelBytes(image)));
    Put32(p, 0);                                            // horizontal resolution: not known
    Put32(p, 0);                                            // vertical resolution
    Put32(p, static_cast<uint32_t>(image.Palette.size()));  // colours used
    Put32(p, 0);                                            // all colours important
    for (const uint32_t colour : image.Palette) Put32(p, colour);  // B,G,R,0 in memory order
    return static_cast<size_t>(p - out);
}

const TBitmapImage& NonEmpty(const std::shared_ptr<const TBitmapImage>& image, const char* what) {
    if (!image) throw EImageError(what);
    return *image;
}

}  // namespace

size_t TBitmap::BmpFileSize() const noexcept {
    return FImage ? HeaderSize(*FImage) + PixelBytes(*FImage) : 0;
}

void TBitmap::SaveToString(std::string& out) const {
    const TBitmapImage& image = NonEmpty(FImage, "Bitmap is empty");
    uint8_t headers[BmpMaxHeaderSize];
    const size_t headerSize = WriteBmpHeaders(image, headers);
    out.reserve(out.size() + headerSize + PixelBytes(image));
    out.append(reinterpret_cast<const char*>(headers), headerSize);
    for (int32_t y = image.Height - 1; y >= 0; --y)
        out.append(reinterpret_cast<const char*>(image.Row(y)), static_cast<size_t>(image.Stride));
}

void TBitmap::SaveToStream(TStream& stream) const {
    const TBitmapImage& image = NonEmpty(FImage, "Bitmap is empty");
    uint8_t headers[BmpMaxHeaderSize];
    stream.WriteBuffer(headers, static_cast<int64_t>(WriteBmpHeaders(image, headers)));
    for (int32_t y = image.Height - 1; y >= 0; --y) stream.WriteBuffer(image.Row(y), image.Stride);
}

void TBitmap::SaveToFile(const std::string& fileName) const {
    std::string bytes;
    SaveToString(bytes);
    TFileStream file(fileName, fmCreate);
    file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// JPEG

namespace {

constexpr int JpegQuality = 90;
constexpr int32_t ConvertBatchRows = 16;

// libjpeg reports a fatal error by calling error_exit, which must not return:
// it jumps back to the encoder's setjmp. Only trivially destructible objects
// live in the frames that the jump leaves.
struct TJpegErrorManager {
    jpeg_error_mgr Base;
    std::jmp_buf Jump;
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TJpegErrorManager*>(cinfo->err)->Jump, 1);
}

// Warnings and traces are not printed.
void OnJpegMessage(j_common_ptr) {}

// A destination that grows a std::string: the encoder writes straight into
// its tail, which is cut to the bytes written at the end.
struct TStringDestination {
    jpeg_destination_mgr Base;
    std::string* Out;
    size_t Start;
    size_t InitialSize;
};

void PointAtTail(TStringDestination& dest, size_t used) {
    dest.Base.next_output_byte = reinterpret_cast<JOCTET*>(dest.Out->data()) + used;
    dest.Base.free_in_buffer = dest.Out->size() - used;
}

// Grows the string to size; an allocation failure becomes the encoder's
// out-of-memory error (raised outside the catch block, since the jump must
// not leave a handler).
void GrowTo(j_compress_ptr cinfo, TStringDestination& dest, size_t size) {
    bool grown = true;
    try {
        dest.Out->resize(size);
    } catch (...) {
        grown = false;
    }
    if (!grown) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 0;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
}

void InitDestination(j_compress_ptr cinfo) {
    auto& dest = *reinterpret_cast<TStringDestination*>(cinfo->dest);
    GrowTo(cinfo, dest, dest.Start + dest.InitialSize);
    PointAtTail(dest, dest.Start);
}

// Called when the whole buffer is full.
boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    auto& dest = *reinterpret_cast<TStringDestination*>(cinfo->dest);
    const size_t used = dest.Out->size();
    GrowTo(cinfo, dest, used + std::max(used - dest.Start, size_t{4096}));
    PointAtTail(dest, used);
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    auto& dest = *reinterpret_cast<TStringDestination*>(cinfo->dest);
    dest.Out->resize(dest.Out->size() - dest.Base.free_in_buffer);
}

inline uint8_t Widen5(uint32_t v) {
    return static_cast<uint8_t>((v << 3) | (v >> 2));
}

// Converts one row of a 1, 4, 8 or 16 bpp image to R,G,B bytes.
void RowToRgb(const TBitmapImage& image, int32_t y, uint8_t* out) {
    const uint8_t* row = image.Row(y);
    const int32_t bpp = image.BitsPerPixel;
    for (int32_t x = 0; x < image.Width; ++x) {
        uint32_t colour;
        if (bpp == 16) {
            const uint32_t w = row[2 * x] | (uint32_t{row[2 * x + 1]} << 8);
            colour = (uint32_t{Widen5((w >> 10) & 31)} << 16) |
                     (uint32_t{Widen5((w >> 5) & 31)} << 8) | Widen5(w & 31);
        } else {
            const int32_t bit = x * bpp;
            const uint32_t index = (row[bit >> 3] >> (8 - bpp - (bit & 7))) & ((1u << bpp) - 1);
            colour = image.Palette[index];
        }
        out[3 * x] = static_cast<uint8_t>(colour >> 16);
        out[3 * x + 1] = static_cast<uint8_t>(colour >> 8);
        out[3 * x + 2] = static_cast<uint8_t>(colour);
    }
}

// Encodes the image and appends the file to out. rows has room for
// image.Height pointers; scratch holds ConvertBatchRows rows of Width * 3
// bytes (used below 24 bpp). Returns 0, or libjpeg's message code when the
// encoder failed (out may then hold a partial file after its old content).
int EncodeJpeg(const TBitmapImage& image, std::string* out, JSAMPROW* rows, uint8_t* scratch) {
    jpeg_compress_struct cinfo{};
    TJpegErrorManager err{};
    TStringDestination dest{};
    cinfo.err = jpeg_std_error(&err.Base);
    err.Base.error_exit = OnJpegError;
    err.Base.output_message = OnJpegMessage;
    if (setjmp(err.Jump) != 0) {
        const int code = err.Base.msg_code;
        jpeg_destroy_compress(&cinfo);
        return code != 0 ? code : -1;
    }
    jpeg_create_compress(&cinfo);

    dest.Out = out;
    dest.Start = out->size();
    // A photo-like image takes about one byte for every eight pixels at this
    // quality; start a little above and double when that is too little.
    dest.InitialSize =
        static_cast<size_t>(image.Width) * static_cast<size_t>(image.Height) / 6 + 4096;
    dest.Base.init_destination = InitDestination;
    dest.Base.empty_output_buffer = EmptyOutputBuffer;
    dest.Base.term_destination = TermDestination;
    cinfo.dest = &dest.Base;

    // 24 and 32 bpp rows go to the encoder as they are, in their B,G,R(,0)
    // order; libjpeg converts them to YCbCr exactly as it would the same
    // pixels as R,G,B rows.
    const bool direct = image.BitsPerPixel >= 24;
    cinfo.image_width = static_cast<JDIMENSION>(image.Width);
    cinfo.image_height = static_cast<JDIMENSION>(image.Height);
    if (image.BitsPerPixel == 24) {
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_EXT_BGR;
    } else if (image.BitsPerPixel == 32) {
        cinfo.input_components = 4;
        cinfo.in_color_space = JCS_EXT_BGRX;
    } else {
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
    }
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, JpegQuality, TRUE);
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_start_compress(&cinfo, TRUE);

    if (direct) {
        for (int32_t y = 0; y < image.Height; ++y)
            rows[y] = const_cast<JSAMPROW>(image.Row(y));  // libjpeg only reads input rows
        while (cinfo.next_scanline < cinfo.image_height)
            jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline,
                                 cinfo.image_height - cinfo.next_scanline);
    } else {
        const size_t rgbStride = static_cast<size_t>(image.Width) * 3;
        for (int32_t i = 0; i < ConvertBatchRows; ++i) rows[i] = scratch + i * rgbStride;
        while (cinfo.next_scanline < cinfo.image_height) {
            const int32_t first = static_cast<int32_t>(cinfo.next_scanline);
            const int32_t count = std::min(ConvertBatchRows, image.Height - first);
            for (int32_t i = 0; i < count; ++i) RowToRgb(image, first + i, rows[i]);
            jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(count));
        }
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 0;
}

}  // namespace

void TJPEGImage::SaveToString(std::string& out) const {
    const TBitmapImage& image = NonEmpty(FImage, "JPEG image is empty");
    const bool direct = image.BitsPerPixel >= 24;
    std::vector<JSAMPROW> rows(static_cast<size_t>(direct ? image.Height : ConvertBatchRows));
    std::vector<uint8_t> scratch;
    if (!direct) scratch.resize(static_cast<size_t>(image.Width) * 3 * ConvertBatchRows);
    const size_t oldSize = out.size();
    const int code = EncodeJpeg(image, &out, rows.data(), scratch.data());
    if (code != 0) {
        out.resize(oldSize);
        throw EJpegError(code);
    }
}

void TJPEGImage::SaveToStream(TStream& stream) const {
    std::string bytes;
    SaveToString(bytes);
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TJPEGImage::SaveToFile(const std::string& fileName) const {
    std::string bytes;
    SaveToString(bytes);
    TFileStream file(fileName, fmCreate);
    file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

}  // namespace vlx
