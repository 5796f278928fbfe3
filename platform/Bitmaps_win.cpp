// The handle side of TBitmap on Windows: the handle is a GDI bitmap (HBITMAP)
// that the host made. A DIB section of 24 or 32 bpp is read in place, from
// its own bits; any other bitmap's pixels are copied with GetDIBits at the
// bitmap's own depth, with its colour table. The GDI object is deleted once
// the bitmap object gives the handle up and no image read in place still
// uses its bits. A bitmap still selected into a device context is neither
// read nor deleted.
#include <windows.h>

#include <cstring>
#include <memory>

#include "platform/Graphics.h"

namespace vlx {
namespace {

// Handles travel as 32-bit values. GDI handles carry 32 significant bits on
// 64-bit Windows too; a value widens by sign extension, as the system itself
// does when it hands a handle between 32-bit and 64-bit processes.
HBITMAP ToGdiHandle(uint32_t handle) noexcept {
    return reinterpret_cast<HBITMAP>(static_cast<intptr_t>(static_cast<int32_t>(handle)));
}

bool IsGdiBitmap(HBITMAP bitmap) noexcept {
    return bitmap != nullptr && GetObjectType(bitmap) == OBJ_BITMAP;
}

// The depths GetDIBits writes; other device depths are read at the next
// larger one.
int32_t DibDepth(int32_t deviceBits) noexcept {
    if (deviceBits <= 1) return 1;
    if (deviceBits <= 4) return 4;
    if (deviceBits <= 8) return 8;
    if (deviceBits <= 16) return 16;
    if (deviceBits <= 24) return 24;
    return 32;
}

// A BITMAPINFO with room for a full colour table.
struct TDibInfo {
    BITMAPINFOHEADER Header;
    RGBQUAD Colours[256];
};

// A memory device context for GetDIBits, released on every path.
class TMemoryDC {
public:
    TMemoryDC() noexcept : FDC(CreateCompatibleDC(nullptr)) {}
    ~TMemoryDC() {
        if (FDC != nullptr) DeleteDC(FDC);
    }
    TMemoryDC(const TMemoryDC&) = delete;
    TMemoryDC& operator=(const TMemoryDC&) = delete;
    HDC Get() const noexcept { return FDC; }

private:
    HDC FDC;
};

// GetDIBits and DeleteObject want a bitmap that no device context holds, and
// a bitmap can be selected into one device context at a time: selecting it
// into a memory device context of our own fails while another holds it.
// Raises EImageError then, and leaves the bitmap alone.
void RequireDeselected(HBITMAP bitmap) {
    const TMemoryDC dc;
    if (dc.Get() == nullptr) throw EImageError("Cannot read bitmap: no device context");
    const HGDIOBJ old = SelectObject(dc.Get(), bitmap);
    if (old == nullptr || old == HGDI_ERROR)
        throw EImageError("Bitmap is still selected into a device context");
    SelectObject(dc.Get(), old);
}

// Deletes a GDI bitmap when the last image that reads its bits goes.
struct TGdiBitmapKeeper {
    HBITMAP Bitmap = nullptr;
    ~TGdiBitmapKeeper() {
        if (Bitmap != nullptr) DeleteObject(Bitmap);
    }
};

// Whether the rows of a DIB section's bits run bottom-up: the header that
// GetObject reports does not tell reliably (Wine gives a top-down section a
// positive height). The first row whose mirror row differs is fetched with
// GetDIBits as it counts rows, from the bottom, and compared with both; an
// image whose rows mirror each other reads the same either way. False when
// the check itself fails.
bool BottomRowFirst(HBITMAP bitmap, const uint8_t* bits, int32_t width, int32_t height,
                    int32_t depth, int64_t stride, bool& bottomUp) {
    const size_t used = static_cast<size_t>(width) * static_cast<size_t>(depth / 8);
    auto row = [&](int32_t y) { return bits + static_cast<ptrdiff_t>(y) * stride; };
    int32_t k = 0;
    while (k < height / 2 && std::memcmp(row(k), row(height - 1 - k), used) == 0) ++k;
    if (k == height / 2) {
        bottomUp = true;  // mirrored: either order gives the same image
        return true;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up: scan line k is the k-th from the bottom
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<WORD>(depth);
    info.bmiHeader.biCompression = BI_RGB;
    const auto probe = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(stride));
    const TMemoryDC dc;
    if (dc.Get() == nullptr || GetDIBits(dc.Get(), bitmap, static_cast<UINT>(k), 1, probe.get(),
                                         &info, DIB_RGB_COLORS) != 1)
        return false;
    // At 32 bpp the unused fourth byte need not be copied as it is.
    auto same = [&](const uint8_t* a) {
        if (depth == 24) return std::memcmp(a, probe.get(), used) == 0;
        for (int32_t x = 0; x < width; ++x)
            if (std::memcmp(a + 4 * x, probe.get() + 4 * x, 3) != 0) return false;
        return true;
    };
    if (same(row(k))) {
        bottomUp = true;
        return true;
    }
    if (same(row(height - 1 - k))) {
        bottomUp = false;
        return true;
    }
    return false;
}

// A DIB section of 24 or 32 bpp in the layout of TBitmapImage (B,G,R and
// B,G,R,x), read in place from its bits; null for any other bitmap. The
// image takes the bitmap over: it is deleted with the last copy of the image.
std::shared_ptr<TBitmapImage> ImageInPlace(HBITMAP bitmap) {
    DIBSECTION section{};
    if (GetObjectA(bitmap, sizeof section, &section) != sizeof section) return nullptr;
    const BITMAPINFOHEADER& header = section.dsBmih;
    const int32_t depth = header.biBitCount;
    if (section.dsBm.bmBits == nullptr || (depth != 24 && depth != 32) || header.biPlanes != 1)
        return nullptr;
    // Uncompressed, or at 32 bpp the bit fields of B,G,R,x.
    if (header.biCompression != BI_RGB &&
        !(header.biCompression == BI_BITFIELDS && depth == 32 &&
          section.dsBitfields[0] == 0xFF0000 && section.dsBitfields[1] == 0xFF00 &&
          section.dsBitfields[2] == 0xFF))
        return nullptr;
    const int32_t width = section.dsBm.bmWidth;
    const int32_t height = section.dsBm.bmHeight;
    if (width < 1 || height < 1) throw EImageError("Bitmap is empty");
    if (width > MaxBitmapDimension || height > MaxBitmapDimension)
        throw EImageError("Bitmap is too large");
    const int64_t stride = (int64_t{width} * depth + 31) / 32 * 4;
    if (stride != section.dsBm.bmWidthBytes) return nullptr;
    if (stride * height > MaxBitmapBytes) throw EImageError("Bitmap is too large");

    // Whatever GDI has still to draw into it is finished before it is read.
    GdiFlush();
    auto* bits = static_cast<const uint8_t*>(section.dsBm.bmBits);
    bool bottomUp = true;
    if (!BottomRowFirst(bitmap, bits, width, height, depth, stride, bottomUp)) return nullptr;
    auto image = std::make_shared<TBitmapImage>();
    auto keeper = std::make_shared<TGdiBitmapKeeper>();
    image->Width = width;
    image->Height = height;
    image->BitsPerPixel = depth;
    image->Stride = static_cast<int32_t>(stride);
    image->Bits = bottomUp ? bits + static_cast<ptrdiff_t>(height - 1) * stride : bits;
    image->RowStep = bottomUp ? -stride : stride;
    // Nothing can fail from here on: the image owns the bitmap.
    keeper->Bitmap = bitmap;
    image->Keeper = std::move(keeper);
    return image;
}

// Copies the image of a GDI bitmap into the layout of TBitmapImage: rows top
// first, padding and unused bits cleared, 16 bpp as 5-5-5 words, 32 bpp as
// B,G,R,0.
std::shared_ptr<TBitmapImage> CopyImage(HBITMAP bitmap) {
    BITMAP info{};
    if (GetObjectA(bitmap, sizeof info, &info) != sizeof info)
        throw EImageError("Invalid bitmap handle");
    const int32_t width = info.bmWidth;
    const int32_t height = info.bmHeight;
    if (width < 1 || height < 1) throw EImageError("Bitmap is empty");
    if (width > MaxBitmapDimension || height > MaxBitmapDimension)
        throw EImageError("Bitmap is too large");
    const int32_t depth = DibDepth(int32_t{info.bmBitsPixel} * int32_t{info.bmPlanes});
    const int64_t rowBits = int64_t{width} * depth;
    const int64_t stride = (rowBits + 31) / 32 * 4;
    if (stride * height > MaxBitmapBytes) throw EImageError("Bitmap is too large");

    auto image = std::make_shared<TBitmapImage>();
    image->Width = width;
    image->Height = height;
    image->BitsPerPixel = depth;
    image->Stride = static_cast<int32_t>(stride);
    const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(height);
    image->Pixels = NewPixelBlock(size);

    auto dib = std::make_unique<TDibInfo>();
    std::memset(dib.get(), 0, sizeof *dib);
    BITMAPINFOHEADER& header = dib->Header;
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = -height;  // top row first
    header.biPlanes = 1;
    header.biBitCount = static_cast<WORD>(depth);
    header.biCompression = BI_RGB;  // 16 bpp is then 5-5-5, 32 bpp B,G,R,x

    const TMemoryDC dc;
    if (dc.Get() == nullptr) throw EImageError("Cannot read bitmap: no device context");
    const int rows = GetDIBits(dc.Get(), bitmap, 0, static_cast<UINT>(height), image->Pixels.get(),
                               reinterpret_cast<BITMAPINFO*>(dib.get()), DIB_RGB_COLORS);
    if (rows != height) throw EImageError("Cannot read bitmap pixels");

    if (depth <= 8) {
        const size_t colours = size_t{1} << depth;
        image->Palette.assign(colours, 0);
        // GetDIBits fills the whole table; a count it reports is honoured.
        const size_t used =
            header.biClrUsed != 0 && header.biClrUsed < colours ? header.biClrUsed : colours;
        for (size_t i = 0; i < used; ++i) {
            const RGBQUAD& c = dib->Colours[i];
            image->Palette[i] = uint32_t{c.rgbRed} << 16 | uint32_t{c.rgbGreen} << 8 | c.rgbBlue;
        }
    }

    ClearUnusedBits(*image);
    return image;
}

// The handle's image; an image read in place owns the handle from then on.
std::shared_ptr<TBitmapImage> ReadImage(HBITMAP bitmap) {
    if (auto image = ImageInPlace(bitmap)) return image;
    return CopyImage(bitmap);
}

}  // namespace

TBitmap::~TBitmap() {
    DeleteHandle();
}

void TBitmap::AssignHandle(uint32_t handle) {
    const HBITMAP bitmap = ToGdiHandle(handle);
    // Anything but a GDI bitmap is refused and left alone: it is not ours.
    if (!IsGdiBitmap(bitmap)) throw EImageError("Invalid bitmap handle");
    // Nor is a bitmap that a device context of the host still holds.
    RequireDeselected(bitmap);
    if (FHandle == handle) {
        // An image read in place already shows the bitmap as it is.
        if (!(FImage && FImage->InPlace())) FImage = ReadImage(bitmap);
        return;
    }
    DeleteHandle();
    // The handle is ours from here on: should the copy fail, the destructor
    // still deletes it.
    FHandle = handle;
    FImage.reset();
    FImage = ReadImage(bitmap);
}

void TBitmap::DeleteHandle() noexcept {
    // A handle whose bits the image reads goes with the image's last copy.
    if (FHandle != 0 && !(FImage && FImage->InPlace())) DeleteObject(ToGdiHandle(FHandle));
    FHandle = 0;
}

}  // namespace vlx
