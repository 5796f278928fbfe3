// The BMP writer and the JPEG encoder over libjpeg.
#include "platform/Graphics.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/Base64.h"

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
    for (int32_t y = image.Height - 1; y >= 0; --y) {
        out.append(reinterpret_cast<const char*>(image.Row(y)), static_cast<size_t>(image.Stride));
        if (image.InPlace())
            CleanRow(image, reinterpret_cast<uint8_t*>(out.data() + out.size() - image.Stride));
    }
}

namespace {

// Gathers bytes into chunks of whole base64 lines and encodes each full chunk
// at once: the chunks then join with one CR LF into exactly the text of the
// whole file, while only one chunk is ever held.
class TBase64Chunker {
public:
    TBase64Chunker(std::string& out, bool lineBreaks) : FOut(out), FLineBreaks(lineBreaks) {}

    void Put(const uint8_t* bytes, size_t count) {
        while (count != 0) {
            if (FFill == ChunkSize) Flush();
            const size_t n = std::min(count, ChunkSize - FFill);
            std::memcpy(FChunk.get() + FFill, bytes, n);
            FFill += n;
            bytes += n;
            count -= n;
        }
    }

    void Finish() {
        if (FFill != 0) Flush();
    }

private:
    static constexpr size_t ChunkSize = 57 * 1024;  // 1024 lines of 76 characters

    void Flush() {
        if (FFlushed && FLineBreaks) FOut.append("\r\n", 2);
        Base64EncodeAppend(FOut, std::string_view(FChunk.get(), FFill), FLineBreaks);
        FFlushed = true;
        FFill = 0;
    }

    std::string& FOut;
    const bool FLineBreaks;
    std::unique_ptr<char[]> FChunk = std::make_unique_for_overwrite<char[]>(ChunkSize);
    size_t FFill = 0;
    bool FFlushed = false;
};

// The rows of an image as a BMP file holds them: those of an image read in
// place are copied and cleaned one at a time.
class TCleanRows {
public:
    explicit TCleanRows(const TBitmapImage& image) : FImage(image) {
        if (image.InPlace())
            FRow = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(image.Stride));
    }
    const uint8_t* Row(int32_t y) {
        if (!FRow) return FImage.Row(y);
        std::memcpy(FRow.get(), FImage.Row(y), static_cast<size_t>(FImage.Stride));
        CleanRow(FImage, FRow.get());
        return FRow.get();
    }

private:
    const TBitmapImage& FImage;
    std::unique_ptr<uint8_t[]> FRow;
};

}  // namespace

void TBitmap::SaveToBase64(std::string& out, bool lineBreaks) const {
    const TBitmapImage& image = NonEmpty(FImage, "Bitmap is empty");
    uint8_t headers[BmpMaxHeaderSize];
    const size_t headerSize = WriteBmpHeaders(image, headers);
    out.reserve(out.size() + Base64EncodedSize(headerSize + PixelBytes(image), lineBreaks));
    TBase64Chunker chunker(out, lineBreaks);
    chunker.Put(headers, headerSize);
    TCleanRows rows(image);
    for (int32_t y = image.Height - 1; y >= 0; --y)
        chunker.Put(rows.Row(y), static_cast<size_t>(image.Stride));
    chunker.Finish();
}

void TBitmap::SaveToStream(TStream& stream) const {
    const TBitmapImage& image = NonEmpty(FImage, "Bitmap is empty");
    uint8_t headers[BmpMaxHeaderSize];
    stream.WriteBuffer(headers, static_cast<int64_t>(WriteBmpHeaders(image, headers)));
    TCleanRows rows(image);
    for (int32_t y = image.Height - 1; y >= 0; --y) stream.WriteBuffer(rows.Row(y), image.Stride);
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

// The encoder's output: blocks of whole base64 lines (so that each block can
// be encoded on its own and the texts joined with one CR LF), all full but
// the last. Nothing is zero-filled or moved while the encoder runs, and the
// file is copied once, into its final place, or not at all for base64.
constexpr size_t JpegBlockSize = 57 * 1150;

struct TJpegOutput {
    std::vector<std::unique_ptr<JOCTET[]>> Blocks;
    size_t LastFill = 0;  // bytes in the last block

    size_t Size() const noexcept {
        return Blocks.empty() ? 0 : (Blocks.size() - 1) * JpegBlockSize + LastFill;
    }
    size_t BlockFill(size_t i) const noexcept {
        return i + 1 == Blocks.size() ? LastFill : JpegBlockSize;
    }
};

struct TBlockDestination {
    jpeg_destination_mgr Base;
    TJpegOutput* Out;
};

// Starts a new block; an allocation failure becomes the encoder's
// out-of-memory error (raised outside the catch block, since the jump must
// not leave a handler).
void NextBlock(j_compress_ptr cinfo) {
    auto& dest = *reinterpret_cast<TBlockDestination*>(cinfo->dest);
    JOCTET* block = nullptr;
    try {
        dest.Out->Blocks.push_back(std::make_unique_for_overwrite<JOCTET[]>(JpegBlockSize));
        block = dest.Out->Blocks.back().get();
    } catch (...) {
    }
    if (block == nullptr) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        cinfo->err->msg_parm.i[0] = 0;
        cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
    }
    dest.Base.next_output_byte = block;
    dest.Base.free_in_buffer = JpegBlockSize;
}

void InitDestination(j_compress_ptr cinfo) {
    NextBlock(cinfo);
}

// Called when the whole block is full.
boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    NextBlock(cinfo);
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    auto& dest = *reinterpret_cast<TBlockDestination*>(cinfo->dest);
    dest.Out->LastFill = JpegBlockSize - dest.Base.free_in_buffer;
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

// Encodes the image into out. rows has room for image.Height pointers;
// scratch holds ConvertBatchRows rows of Width * 3 bytes (used below 24 bpp).
// Returns 0, or libjpeg's message code when the encoder failed.
int EncodeJpeg(const TBitmapImage& image, TJpegOutput* out, JSAMPROW* rows, uint8_t* scratch) {
    jpeg_compress_struct cinfo{};
    TJpegErrorManager err{};
    TBlockDestination dest{};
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

// Encodes the image; raises EJpegError when the encoder fails.
TJpegOutput Encode(const TBitmapImage& image) {
    const bool direct = image.BitsPerPixel >= 24;
    std::vector<JSAMPROW> rows(static_cast<size_t>(direct ? image.Height : ConvertBatchRows));
    std::vector<uint8_t> scratch;
    if (!direct) scratch.resize(static_cast<size_t>(image.Width) * 3 * ConvertBatchRows);
    TJpegOutput out;
    const int code = EncodeJpeg(image, &out, rows.data(), scratch.data());
    if (code != 0) throw EJpegError(code);
    return out;
}

}  // namespace

void TJPEGImage::SaveToString(std::string& out) const {
    const TJpegOutput file = vlx::Encode(NonEmpty(FImage, "JPEG image is empty"));
    out.reserve(out.size() + file.Size());
    for (size_t i = 0; i < file.Blocks.size(); ++i)
        out.append(reinterpret_cast<const char*>(file.Blocks[i].get()), file.BlockFill(i));
}

namespace {

void AppendJpegBase64(const TJpegOutput& file, std::string& out, bool lineBreaks) {
    out.reserve(out.size() + Base64EncodedSize(file.Size(), lineBreaks));
    for (size_t i = 0; i < file.Blocks.size(); ++i) {
        if (i != 0 && lineBreaks) out.append("\r\n", 2);
        Base64EncodeAppend(out,
                           std::string_view(reinterpret_cast<const char*>(file.Blocks[i].get()),
                                            file.BlockFill(i)),
                           lineBreaks);
    }
}

}  // namespace

struct TJpegFile::TBlocks {
    TJpegOutput Output;
};

TJpegFile::TJpegFile() : FBlocks(std::make_unique<TBlocks>()) {}
TJpegFile::~TJpegFile() = default;

size_t TJpegFile::Size() const noexcept {
    return FBlocks->Output.Size();
}

void TJpegFile::AppendBase64(std::string& out, bool lineBreaks) const {
    AppendJpegBase64(FBlocks->Output, out, lineBreaks);
}

std::shared_ptr<const TJpegFile> TJPEGImage::Encode() const {
    auto file = std::make_shared<TJpegFile>();
    file->FBlocks->Output = vlx::Encode(NonEmpty(FImage, "JPEG image is empty"));
    return file;
}

void TJPEGImage::SaveToBase64(std::string& out, bool lineBreaks) const {
    AppendJpegBase64(vlx::Encode(NonEmpty(FImage, "JPEG image is empty")), out, lineBreaks);
}

void TJPEGImage::SaveToStream(TStream& stream) const {
    const TJpegOutput file = vlx::Encode(NonEmpty(FImage, "JPEG image is empty"));
    for (size_t i = 0; i < file.Blocks.size(); ++i)
        stream.WriteBuffer(file.Blocks[i].get(), static_cast<int64_t>(file.BlockFill(i)));
}

void TJPEGImage::SaveToFile(const std::string& fileName) const {
    std::string bytes;
    SaveToString(bytes);
    TFileStream file(fileName, fmCreate);
    file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

void CleanRow(const TBitmapImage& image, uint8_t* row) noexcept {
    const int32_t width = image.Width;
    const int64_t rowBits = int64_t{width} * image.BitsPerPixel;
    const size_t usedBytes = static_cast<size_t>((rowBits + 7) / 8);
    const int32_t tailBits = static_cast<int32_t>(rowBits % 8);
    const uint8_t tailMask = static_cast<uint8_t>(0xFF00u >> tailBits);
    if (tailBits != 0) row[usedBytes - 1] &= tailMask;
    std::memset(row + usedBytes, 0, static_cast<size_t>(image.Stride) - usedBytes);
    if (image.BitsPerPixel == 32)
        for (int32_t x = 0; x < width; ++x) row[4 * x + 3] = 0;
    else if (image.BitsPerPixel == 16)
        for (int32_t x = 0; x < width; ++x) row[2 * x + 1] &= 0x7F;
}

void ClearUnusedBits(TBitmapImage& image) noexcept {
    for (int32_t y = 0; y < image.Height; ++y)
        CleanRow(image,
                 image.Pixels.get() + static_cast<size_t>(y) * static_cast<size_t>(image.Stride));
}

// ---------------------------------------------------------------------------
// The pool of pixel blocks

namespace {

class TPixelPool {
public:
    // Blocks from MinKept to MaxKept bytes are kept, at most MaxBlocks of
    // at most MaxTotal bytes together.
    static constexpr size_t MinKept = 256 * 1024;
    static constexpr size_t MaxKept = 16 * 1024 * 1024;
    static constexpr size_t MaxBlocks = 4;
    static constexpr size_t MaxTotal = 32 * 1024 * 1024;

    // A kept block of size to twice size bytes, or null.
    uint8_t* Take(size_t size, size_t& got) noexcept {
        if (size < MinKept || size > MaxKept) return nullptr;
        const std::lock_guard<std::mutex> lock(FLock);
        size_t best = FCount;
        for (size_t i = 0; i < FCount; ++i)
            if (FBlocks[i].Size >= size && FBlocks[i].Size / 2 <= size &&
                (best == FCount || FBlocks[i].Size < FBlocks[best].Size))
                best = i;
        if (best == FCount) return nullptr;
        uint8_t* block = FBlocks[best].Block;
        got = FBlocks[best].Size;
        FTotal -= got;
        for (size_t i = best + 1; i < FCount; ++i) FBlocks[i - 1] = FBlocks[i];
        --FCount;
        return block;
    }

    // Keeps block, or frees it when it is not worth keeping. The oldest
    // kept blocks make room for it.
    void Give(uint8_t* block, size_t size) noexcept {
        if (size < MinKept || size > MaxKept) {
            delete[] block;
            return;
        }
        uint8_t* drop[MaxBlocks];
        size_t dropped = 0;
        {
            const std::lock_guard<std::mutex> lock(FLock);
            while (FCount != 0 && (FCount == MaxBlocks || FTotal + size > MaxTotal)) {
                drop[dropped++] = FBlocks[0].Block;
                FTotal -= FBlocks[0].Size;
                for (size_t i = 1; i < FCount; ++i) FBlocks[i - 1] = FBlocks[i];
                --FCount;
            }
            FBlocks[FCount++] = {block, size};
            FTotal += size;
        }
        for (size_t i = 0; i < dropped; ++i) delete[] drop[i];
    }

private:
    struct TKept {
        uint8_t* Block;
        size_t Size;
    };
    std::mutex FLock;
    TKept FBlocks[MaxBlocks]{};  // oldest first
    size_t FCount = 0;
    size_t FTotal = 0;
};

// Never destroyed: blocks may come back while the process ends.
TPixelPool& PixelPool() {
    static TPixelPool* const pool = new TPixelPool;
    return *pool;
}

}  // namespace

void TPixelBlockRelease::operator()(uint8_t* block) const noexcept {
    if (block != nullptr) PixelPool().Give(block, Size);
}

TPixelBlock NewPixelBlock(size_t size) {
    size_t got = 0;
    if (uint8_t* kept = PixelPool().Take(size, got)) return TPixelBlock(kept, {got});
    return TPixelBlock(new uint8_t[size], {size});
}

}  // namespace vlx
