// Host-side test bitmaps: pixel buffers in the layout _createBitmap takes,
// painted like a badge (a gradient background, a photo-like area, blocks of
// text-like strokes, a coloured band), with the colour that a reader must see
// at every pixel. Header-only, so the benchmarks can use it too.
//
// The buffers carry garbage where the layout has no image (row padding, the
// bits after the last pixel of a 1 or 4 bpp row, the fourth byte of a 32 bpp
// pixel), so tests also see that the library clears them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/Bitmaps.h"

namespace vlx::test::gfx {

// A bitmap as a host holds it before handing it over.
struct HostBitmap {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t BitsPerPixel = 0;
    int32_t Stride = 0;             // bytes per row, a multiple of 4
    std::vector<uint8_t> Pixels;    // Height rows of Stride bytes, top row first
    std::vector<uint32_t> Palette;  // 0x00RRGGBB, 2^bpp entries at 1, 4 and 8 bpp
    // The colour a reader must see, 0x00RRGGBB, top row first; at 16 bpp the
    // 5-bit channels widened by repeating their top bits.
    std::vector<uint32_t> Colours;

    uint32_t Colour(int32_t x, int32_t y) const {
        return Colours[static_cast<size_t>(y) * static_cast<size_t>(Width) +
                       static_cast<size_t>(x)];
    }
#if !defined(_WIN32)
    // A new handle of this bitmap, with the first paletteCount palette
    // entries (all of them when negative).
    uint32_t Create(int32_t paletteCount = -1) const {
        const int32_t n = paletteCount < 0 ? static_cast<int32_t>(Palette.size()) : paletteCount;
        return _createBitmap(Width, Height, BitsPerPixel, Pixels.data(),
                             Palette.empty() ? nullptr : Palette.data(), n);
    }
#endif
};

// The badge's colour at (x, y) for a width x height card, 0x00RRGGBB.
inline uint32_t BadgeColour(int32_t x, int32_t y, int32_t width, int32_t height) {
    const double u = static_cast<double>(x) / width;
    const double v = static_cast<double>(y) / height;
    auto pack = [](double r, double g, double b) {
        auto c = [](double t) {
            return static_cast<uint32_t>(t < 0 ? 0 : t > 255 ? 255 : t + 0.5);
        };
        return (c(r) << 16) | (c(g) << 8) | c(b);
    };
    // A coloured band across the top.
    if (v < 0.14) return pack(20 + 60 * u, 60 + 40 * v / 0.14, 150 + 80 * u);
    // The photo: smooth shapes and fine noise, like skin, hair and cloth.
    if (u > 0.05 && u < 0.35 && v > 0.2 && v < 0.9) {
        const double px = (u - 0.2) * 12, py = (v - 0.55) * 9;
        const uint32_t h =
            (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u);
        const double noise = static_cast<double>((h * 2654435761u) >> 27) - 16;
        const double face = std::exp(-(px * px + py * py) / 3);
        return pack(90 + 130 * face + 30 * std::sin(py * 2) + noise,
                    70 + 100 * face + 20 * std::cos(px * 3) + noise,
                    60 + 80 * face + 40 * std::sin(px + py) + noise);
    }
    // Text-like strokes: lines of glyph-sized dark blocks.
    if (u > 0.42 && u < 0.95 && v > 0.25 && v < 0.85) {
        const int32_t line = static_cast<int32_t>((v - 0.25) * 12);
        const double inLine = (v - 0.25) * 12 - line;
        const int32_t glyph = static_cast<int32_t>((u - 0.42) * 60);
        const double inGlyph = (u - 0.42) * 60 - glyph;
        const bool ink =
            inLine > 0.2 && inLine < 0.8 && inGlyph < 0.7 && ((glyph * 7 + line * 3) % 11 != 0) &&
            ((static_cast<int32_t>(inGlyph * 10) + static_cast<int32_t>(inLine * 10)) % 3 != 0);
        if (ink) return pack(25, 25, 35 + 20 * u);
    }
    // The background: a soft diagonal gradient.
    return pack(235 - 30 * v, 238 - 20 * u, 245 - 25 * (u + v) / 2);
}

// A badge of width x height at bitsPerPixel 1, 4, 8, 16, 24 or 32. Indexed
// depths map the badge's brightness to a palette ramp whose channels differ,
// so a swapped channel or a misplaced index shows.
inline HostBitmap MakeBadge(int32_t width, int32_t height, int32_t bitsPerPixel) {
    HostBitmap b;
    b.Width = width;
    b.Height = height;
    b.BitsPerPixel = bitsPerPixel;
    b.Stride = static_cast<int32_t>((static_cast<int64_t>(width) * bitsPerPixel + 31) / 32 * 4);
    b.Pixels.assign(static_cast<size_t>(b.Stride) * static_cast<size_t>(height), 0xA5);
    b.Colours.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    const bool indexed = bitsPerPixel <= 8;
    const uint32_t levels = indexed ? 1u << bitsPerPixel : 0;
    for (uint32_t i = 0; i < levels; ++i) {
        const uint32_t r = i * 255 / (levels - 1), g = 255 - r, bl = (i * 97 + 40) & 0xFF;
        b.Palette.push_back((r << 16) | (g << 8) | bl);
    }
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = b.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(b.Stride);
        if (indexed) {  // set the bits after the last pixel: the library must clear them
            const int64_t bits = static_cast<int64_t>(width) * bitsPerPixel;
            if (bits % 8 != 0) row[bits / 8] = 0xFF;
        }
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t c = BadgeColour(x, y, width, height);
            const uint32_t r = c >> 16, g = (c >> 8) & 0xFF, bl = c & 0xFF;
            uint32_t seen = c;
            switch (bitsPerPixel) {
                case 32:
                    row[4 * x + 3] = 0x5A;  // unused byte: garbage
                    [[fallthrough]];
                case 24: {
                    uint8_t* p = row + x * (bitsPerPixel / 8);
                    p[0] = static_cast<uint8_t>(bl);
                    p[1] = static_cast<uint8_t>(g);
                    p[2] = static_cast<uint8_t>(r);
                    break;
                }
                case 16: {
                    const uint32_t w = ((r >> 3) << 10) | ((g >> 3) << 5) | (bl >> 3);
                    row[2 * x] = static_cast<uint8_t>(w);
                    row[2 * x + 1] = static_cast<uint8_t>((w >> 8) | 0x80);  // top bit unused
                    auto widen = [](uint32_t v) { return (v << 3) | (v >> 2); };
                    seen = (widen(r >> 3) << 16) | (widen(g >> 3) << 8) | widen(bl >> 3);
                    break;
                }
                default: {
                    // Brightness to an index; mix in x so every index occurs.
                    const uint32_t luma = (r * 77 + g * 150 + bl * 29) >> 8;
                    const uint32_t index =
                        (luma * levels / 256 + static_cast<uint32_t>(x % 3 == 0)) % levels;
                    const int32_t bit = x * bitsPerPixel;
                    const int32_t shift = 8 - bitsPerPixel - (bit & 7);
                    uint8_t& byte = row[bit >> 3];
                    byte = static_cast<uint8_t>((byte & ~(((1u << bitsPerPixel) - 1) << shift)) |
                                                (index << shift));
                    seen = b.Palette[index];
                    break;
                }
            }
            b.Colours[static_cast<size_t>(y) * static_cast<size_t>(width) +
                      static_cast<size_t>(x)] = seen;
        }
    }
    return b;
}

}  // namespace vlx::test::gfx
