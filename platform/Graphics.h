// Bitmaps in memory, written as BMP or JPEG files.
//
// TBitmap takes over a bitmap handle (platform/Bitmaps.h), keeps its image in
// memory and writes it as a BMP file at its own depth. TJPEGImage takes a
// copy of a bitmap's image and writes it as a JPEG/JFIF file. Images are
// immutable once made, so a "copy" shares the pixels instead of duplicating
// them. One object of either class belongs to one thread at a time; the
// handle table behind them has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/AddressSpaceDefaults.h"
#include "platform/Bitmaps.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/Export.h"

namespace vlx {

// An image that cannot be had: an invalid handle, an empty bitmap.
class VLX_API EImageError : public Exception {
public:
    using Exception::Exception;
};

// The JPEG encoder failed. The message is "JPEG error #<code>", where code
// is the encoder's message code (libjpeg's J_MESSAGE_CODE).
class VLX_API EJpegError : public EImageError {
public:
    explicit EJpegError(int32_t code);
    int32_t Code() const noexcept { return FCode; }

private:
    int32_t FCode;
};

// Limits of a bitmap (_createBitmap refuses anything larger).
inline constexpr int32_t MaxBitmapDimension = 65535;
// Stride * Height: 256 MiB, 64 MiB in a 32-bit process (AddressSpaceDefaults.h).
inline constexpr int64_t MaxBitmapBytes = kAddressSpaceDefaults.MaxBitmapBytes;

// A block of pixel rows. Blocks of an image's size (a few MiB) are kept in a
// small pool, guarded by a lock, when they are freed, and handed out again
// for the next image: a heap that gives large blocks back to the system on
// every free would otherwise fault in fresh pages for every image. At most
// a few blocks of at most 16 MiB each are kept.
struct VLX_API TPixelBlockRelease {
    size_t Size = 0;
    void operator()(uint8_t* block) const noexcept;
};
using TPixelBlock = std::unique_ptr<uint8_t[], TPixelBlockRelease>;

// A block of at least size bytes, not cleared; raises std::bad_alloc.
VLX_API TPixelBlock NewPixelBlock(size_t size);

// The pixels of one bitmap, in the layout _createBitmap takes: Height rows of
// Stride bytes (a multiple of 4), top row first; 24 bpp B,G,R; 32 bpp
// B,G,R,0; 16 bpp 5-5-5 little-endian words; 1, 4 and 8 bpp palette indices
// packed from the most significant bit. Row padding and unused bits are 0.
//
// The rows are in Pixels, or, for an image read in place, in memory that
// Keeper holds (a bitmap's own bits, in either row order): row y starts at
// Bits + y * RowStep. There the row padding and the unused bits may hold
// anything; whoever writes the rows out clears them (CleanRow).
struct TBitmapImage {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t BitsPerPixel = 0;
    int32_t Stride = 0;
    // 2^BitsPerPixel entries 0x00RRGGBB at 1, 4 and 8 bpp; empty otherwise.
    std::vector<uint32_t> Palette;
    TPixelBlock Pixels;
    const uint8_t* Bits = nullptr;
    ptrdiff_t RowStep = 0;
    std::shared_ptr<void> Keeper;

    bool InPlace() const noexcept { return Bits != nullptr; }
    const uint8_t* Row(int32_t y) const noexcept {
        if (Bits != nullptr) return Bits + static_cast<ptrdiff_t>(y) * RowStep;
        return Pixels.get() + static_cast<size_t>(y) * static_cast<size_t>(Stride);
    }
};

// Sets to 0 what holds no pixel in one row of Stride bytes of an image of
// this width and depth: the bits after the last pixel, the row padding, the
// unused byte at 32 bpp and the top bit at 16 bpp.
VLX_API void CleanRow(const TBitmapImage& image, uint8_t* row) noexcept;

// Sets to 0 what holds no pixel in image's rows as copied from elsewhere: the
// bits after a row's last pixel, the row padding, the unused byte at 32 bpp
// and the top bit at 16 bpp. Width, BitsPerPixel, Stride and Pixels are set.
VLX_API void ClearUnusedBits(TBitmapImage& image) noexcept;

// A bitmap: empty, or an image and possibly the handle it came from, which
// the bitmap then owns and deletes at the latest when it is destroyed. On
// Windows the handle is a GDI bitmap (HBITMAP): its pixels are read at its
// own depth with its colour table (a device-dependent bitmap at the screen's
// depth; a DIB section of 24 or 32 bpp in place, from its own bits), and the
// GDI object is deleted. A handle of any other GDI object is refused as
// invalid and left alone, and so is a bitmap still selected into a device
// context (EImageError "Bitmap is still selected into a device context").
class VLX_API TBitmap : public TObject {
public:
    TBitmap() noexcept = default;
    ~TBitmap() override;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    // Takes ownership of a live handle and holds its image; a different
    // handle owned before is deleted. Raises EImageError "Invalid bitmap
    // handle" for 0 or a value that is not a live handle, and then leaves the
    // bitmap as it was.
    void AssignHandle(uint32_t handle);
    // Gives up the handle owned, if any, keeping the image: the handle is
    // deleted, or, where the image reads the bitmap's own bits (a DIB
    // section on Windows), deleted when the image's last copy goes.
    void DeleteHandle() noexcept;
    // The handle owned; 0 when none.
    uint32_t Handle() const noexcept { return FHandle; }

    bool Empty() const noexcept { return !FImage; }
    int32_t Width() const noexcept { return FImage ? FImage->Width : 0; }
    int32_t Height() const noexcept { return FImage ? FImage->Height : 0; }
    int32_t BitsPerPixel() const noexcept { return FImage ? FImage->BitsPerPixel : 0; }
    // The image; null when empty.
    const TBitmapImage* Image() const noexcept { return FImage.get(); }

    // The BMP file of the image at its own depth: the 14-byte "BM" file
    // header, a 40-byte information header (uncompressed, positive height),
    // the full colour table at 1, 4 and 8 bpp, then the rows bottom-up.
    // Each raises EImageError "Bitmap is empty" for an empty bitmap; the
    // stream and file forms raise what the stream raises.
    size_t BmpFileSize() const noexcept;
    void SaveToString(std::string& out) const;  // appends to out
    // Appends the BMP file's base64 text, exactly as Base64EncodeAppend
    // writes it for the file, without ever holding the whole file: the
    // cheapest way to a base64 value (no second block of megabytes to fault
    // in and free).
    void SaveToBase64(std::string& out, bool lineBreaks) const;
    void SaveToStream(TStream& stream) const;
    void SaveToFile(const std::string& fileName) const;

private:
    friend class TJPEGImage;
    uint32_t FHandle = 0;
    std::shared_ptr<const TBitmapImage> FImage;
};

// A JPEG image made from a bitmap. The encoder runs with libjpeg's defaults
// for RGB input (YCbCr, default sampling, standard Huffman tables, JFIF
// marker with density unit 0 and 1x1), quality 90 with baseline-compatible
// tables, the floating-point DCT, full colour, baseline sequential. Images of
// other depths than 24 bpp are converted to 24 bpp RGB first (16 bpp channels
// widened by repeating their top bits).
// A JPEG/JFIF file as the encoder wrote it, in blocks of whole base64 lines:
// its base64 text can be written wherever it is wanted without assembling
// the file or holding the text on its own.
class VLX_API TJpegFile {
public:
    TJpegFile();
    ~TJpegFile();
    TJpegFile(const TJpegFile&) = delete;
    TJpegFile& operator=(const TJpegFile&) = delete;
    size_t Size() const noexcept;
    // Appends the file's base64 text, exactly as Base64EncodeAppend writes
    // it for the whole file (Base64EncodedSize(Size(), lineBreaks) bytes).
    void AppendBase64(std::string& out, bool lineBreaks) const;

private:
    friend class TJPEGImage;
    struct TBlocks;
    std::unique_ptr<TBlocks> FBlocks;
};

class VLX_API TJPEGImage : public TObject {
public:
    // Copies the bitmap's image; an empty bitmap empties this image.
    void Assign(const TBitmap& bitmap) noexcept { FImage = bitmap.FImage; }
    bool Empty() const noexcept { return !FImage; }

    // The complete JPEG/JFIF file. Each raises EImageError "JPEG image is
    // empty" for an empty image and EJpegError when the encoder fails (out
    // is then left as it was); the stream and file forms raise what the
    // stream raises.
    void SaveToString(std::string& out) const;  // appends to out
    // Appends the file's base64 text, exactly as Base64EncodeAppend writes
    // it for the file, without assembling the file first.
    void SaveToBase64(std::string& out, bool lineBreaks) const;
    void SaveToStream(TStream& stream) const;
    void SaveToFile(const std::string& fileName) const;
    // The encoded file, raising as SaveToString does.
    std::shared_ptr<const TJpegFile> Encode() const;

private:
    std::shared_ptr<const TBitmapImage> FImage;
};

}  // namespace vlx
