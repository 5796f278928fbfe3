// The bitmap handle table and the handle side of TBitmap: the stand-in for
// GDI bitmaps on platforms that have none.
#include "platform/Bitmaps.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/Graphics.h"

namespace vlx {
namespace {

// Every handle value is the product of a running counter and an odd
// constant: a bijection on 32 bits, so a value comes back only after 2^32
// bitmaps, and live handles are spread over the whole range instead of being
// small integers that a stray count or index could hit by chance.
constexpr uint32_t HandleSpread = 0x9E3779B1u;

class THandleTable {
public:
    uint32_t Add(std::shared_ptr<const TBitmapImage> image) {
        std::lock_guard lock(FLock);
        uint32_t handle;
        do {
            if (++FCounter == 0) ++FCounter;
            handle = FCounter * HandleSpread;
        } while (FImages.count(handle) != 0);
        FImages.emplace(handle, std::move(image));
        return handle;
    }

    std::shared_ptr<const TBitmapImage> Find(uint32_t handle) const {
        if (handle == 0) return nullptr;
        std::lock_guard lock(FLock);
        const auto it = FImages.find(handle);
        return it == FImages.end() ? nullptr : it->second;
    }

    bool Contains(uint32_t handle) const {
        if (handle == 0) return false;
        std::lock_guard lock(FLock);
        return FImages.count(handle) != 0;
    }

    bool Delete(uint32_t handle) noexcept {
        if (handle == 0) return false;
        // The image may be the last reference: free it outside the lock.
        std::shared_ptr<const TBitmapImage> image;
        {
            std::lock_guard lock(FLock);
            const auto it = FImages.find(handle);
            if (it == FImages.end()) return false;
            image = std::move(it->second);
            FImages.erase(it);
        }
        return true;
    }

private:
    mutable std::mutex FLock;
    uint32_t FCounter = 0;
    std::unordered_map<uint32_t, std::shared_ptr<const TBitmapImage>> FImages;
};

// Never destroyed: host threads may still call in while the process exits.
THandleTable& Handles() {
    static THandleTable* const table = new THandleTable;
    return *table;
}

bool IsIndexed(int32_t bitsPerPixel) {
    return bitsPerPixel <= 8;
}

// Copies the host's rows, clearing what is not image: the row padding, the
// bits after the last pixel of a 1 or 4 bpp row, the top bit of each 16 bpp
// word and the fourth byte of each 32 bpp pixel. Returns null for bad arguments.
std::shared_ptr<TBitmapImage> MakeImage(int32_t width, int32_t height, int32_t bitsPerPixel,
                                        const void* pixels, const uint32_t* palette,
                                        int32_t paletteCount) {
    switch (bitsPerPixel) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            break;
        default:
            return nullptr;
    }
    if (width < 1 || width > MaxBitmapDimension || height < 1 || height > MaxBitmapDimension ||
        pixels == nullptr)
        return nullptr;
    const int32_t colours = IsIndexed(bitsPerPixel) ? 1 << bitsPerPixel : 0;
    if (colours != 0 && (palette == nullptr || paletteCount < 1 || paletteCount > colours))
        return nullptr;
    // 65535 * 32 bits fit easily in 64 bits; the byte limit keeps the BMP
    // file size within its 32-bit field.
    const int64_t rowBits = int64_t{width} * bitsPerPixel;
    const int64_t stride = (rowBits + 31) / 32 * 4;
    if (stride * height > MaxBitmapBytes) return nullptr;

    auto image = std::make_shared<TBitmapImage>();
    image->Width = width;
    image->Height = height;
    image->BitsPerPixel = bitsPerPixel;
    image->Stride = static_cast<int32_t>(stride);
    if (colours != 0) {
        image->Palette.assign(static_cast<size_t>(colours), 0);
        for (int32_t i = 0; i < paletteCount; ++i) image->Palette[i] = palette[i] & 0xFFFFFFu;
    }
    const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(height);
    image->Pixels = NewPixelBlock(size);
    uint8_t* const dst = image->Pixels.get();
    std::memcpy(dst, pixels, size);

    ClearUnusedBits(*image);
    return image;
}

}  // namespace

TBitmap::~TBitmap() {
    DeleteHandle();
}

void TBitmap::AssignHandle(uint32_t handle) {
    std::shared_ptr<const TBitmapImage> image = Handles().Find(handle);
    if (!image) throw EImageError("Invalid bitmap handle");
    if (FHandle != handle) DeleteHandle();
    FHandle = handle;
    FImage = std::move(image);
}

void TBitmap::DeleteHandle() noexcept {
    if (FHandle != 0) Handles().Delete(FHandle);
    FHandle = 0;
}

}  // namespace vlx

extern "C" {

VLX_API uint32_t _createBitmap(int32_t width, int32_t height, int32_t bitsPerPixel,
                               const void* pixels, const uint32_t* palette, int32_t paletteCount) {
    try {
        auto image = vlx::MakeImage(width, height, bitsPerPixel, pixels, palette, paletteCount);
        return image ? vlx::Handles().Add(std::move(image)) : 0;
    } catch (...) {  // out of memory: no handle
        return 0;
    }
}

VLX_API int32_t _isBitmap(uint32_t handle) {
    try {
        return vlx::Handles().Contains(handle) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

VLX_API int32_t _deleteBitmap(uint32_t handle) {
    return vlx::Handles().Delete(handle) ? 1 : 0;
}

}  // extern "C"
