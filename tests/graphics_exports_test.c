/* The bitmap handle functions through the shared library, from C: the header
 * compiles as C and the functions are exported under their plain names. */
#include <stdio.h>

#include "platform/Bitmaps.h"

static int failures = 0;

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

int main(void) {
    /* A 3x2 bitmap at 4 bpp: rows of 2 bytes padded to 4. */
    static const uint8_t pixels[8] = {0x01, 0x20, 0, 0, 0x12, 0x00, 0, 0};
    static const uint32_t palette[3] = {0x000000, 0xFF0000, 0x00FF00};
    uint32_t a = _createBitmap(3, 2, 4, pixels, palette, 3);
    uint32_t b = _createBitmap(3, 2, 4, pixels, palette, 3);
    CHECK(a != 0 && b != 0 && a != b);
    CHECK(_isBitmap(a) == 1);
    CHECK(_deleteBitmap(a) == 1);
    CHECK(_isBitmap(a) == 0);
    CHECK(_deleteBitmap(a) == 0);
    CHECK(_isBitmap(b) == 1);
    CHECK(_deleteBitmap(b) == 1);
    CHECK(_isBitmap(0) == 0 && _deleteBitmap(0) == 0);
    CHECK(_createBitmap(3, 2, 4, pixels, NULL, 0) == 0);
    CHECK(_createBitmap(3, 2, 5, pixels, palette, 3) == 0);
    CHECK(_createBitmap(0, 2, 24, pixels, NULL, 0) == 0);
    if (failures == 0) printf("ok\n");
    return failures == 0 ? 0 : 1;
}
