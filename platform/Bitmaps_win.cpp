// The handle side of TBitmap on Windows: the handle is a GDI bitmap (HBITMAP)
// that the host made. Its pixels are copied with GetDIBits at the bitmap's
// own depth, with its colour table, and the GDI object is deleted once the
// bitmap object gives the handle up.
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
    image->Pixels = std::make_unique_for_overwrite<uint8_t[]>(size);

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

}  // namespace

TBitmap::~TBitmap() {
    DeleteHandle();
}

void TBitmap::AssignHandle(uint32_t handle) {
    const HBITMAP bitmap = ToGdiHandle(handle);
    // Anything but a GDI bitmap is refused and left alone: it is not ours.
    if (!IsGdiBitmap(bitmap)) throw EImageError("Invalid bitmap handle");
    if (FHandle == handle) {
        FImage = CopyImage(bitmap);
        return;
    }
    DeleteHandle();
    // The handle is ours from here on: should the copy fail, the destructor
    // still deletes it.
    FHandle = handle;
    FImage.reset();
    FImage = CopyImage(bitmap);
}

void TBitmap::DeleteHandle() noexcept {
    if (FHandle != 0) DeleteObject(ToGdiHandle(FHandle));
    FHandle = 0;
}

}  // namespace vlx
