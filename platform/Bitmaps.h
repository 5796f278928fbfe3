/* Bitmap handles: images that a host hands to the library by number.
 *
 * A host makes a bitmap from its own pixels with _createBitmap and passes the
 * handle; the library copies the image out of a handle and deletes it when it
 * is done (the image methods do so), after which _isBitmap gives 0. These are
 * plain C functions: 32-bit integers, no exceptions, nothing for the caller to
 * free. The handle table is guarded by one lock, so any thread may call them.
 * Handle values are never 0 and are not reused until about 2^32 bitmaps later;
 * 0 and values that are not live handles are refused, never dereferenced.
 *
 * These functions are the stand-in for GDI bitmaps where there are none: on
 * Windows the handles are the host's own GDI bitmaps (HBITMAP, passed as 32
 * bits), and the functions do not exist.
 *
 * This header compiles as C and as C++. */
#pragma once

#include <stdint.h>

#include "platform/Export.h"

#if !defined(_WIN32)

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a bitmap of width x height pixels at bitsPerPixel 1, 4, 8, 16, 24 or
 * 32 and returns its handle, or 0 on bad arguments or when memory runs out.
 * pixels: rows from top to bottom, each padded to a multiple of 4 bytes;
 * 24 bpp is B,G,R per pixel, 32 bpp B,G,R,unused; 16 bpp is 5-5-5 little-endian
 * words (blue in the low bits, the top bit unused); 1, 4 and 8 bpp are palette
 * indices packed from the most significant bit. The pixels are copied; the
 * unused bytes and bits are not kept (read back as 0).
 * palette: paletteCount entries 0x00RRGGBB (the top byte is ignored); 1, 4 and
 * 8 bpp need 1 to 2^bitsPerPixel entries, missing entries are black; the
 * palette is ignored at 16, 24 and 32 bpp.
 * Bad arguments: width or height outside 1..65535, another depth, null
 * pixels, a missing or oversized palette, more than 256 MiB of pixel rows. */
VLX_API uint32_t _createBitmap(int32_t width, int32_t height, int32_t bitsPerPixel,
                               const void* pixels, const uint32_t* palette, int32_t paletteCount);

/* 1 while handle is a live bitmap, else 0. */
VLX_API int32_t _isBitmap(uint32_t handle);

/* Deletes the bitmap: 1, or 0 when handle is not a live bitmap. */
VLX_API int32_t _deleteBitmap(uint32_t handle);

#ifdef __cplusplus
}
#endif

#endif /* !defined(_WIN32) */
