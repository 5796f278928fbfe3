/*
 * Draws shapes and bitmap-font text into a top-down RGB pixel array and converts the result to
 * padded bitmap rows or a complete BMP file. Rectangles are the base for frames, gradients and
 * glyphs, while a line is a chain of ellipses. Each conversion reads the pixels without changing
 * them, so one canvas can be exported in several depths. The 8-bit and 1-bit forms share one
 * brightness formula and hold palette indexes, which have to be paired with the matching palette.
 */
#include "Canvas.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "Font.h"

namespace vlx::sim {

namespace {

// Rounds the bits of a row up to whole 32-bit words and returns bytes. Five pixels at 24 bits are
// 120 bits, so (120 + 31) / 32 = 4 words, or 16 bytes with one of padding.
size_t Stride(int width, int bitsPerPixel) {
    return ((static_cast<size_t>(width) * bitsPerPixel + 31) / 32) * 4;
}

// The weights add up to 1000, so white gives exactly 255 and the result always fits a byte.
uint8_t Luminance(Rgb c) {
    return static_cast<uint8_t>((c.r * 299 + c.g * 587 + c.b * 114) / 1000);
}

// Emits the low byte first whatever the byte order of the machine: 11811 (0x2E23) in 4 bytes
// becomes 23 2E 00 00.
void PutLE(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

// Neither size may be negative, because the pixel count is computed in size_t.
Canvas::Canvas(int width, int height, Rgb background)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height, background) {}

void Canvas::set(int x, int y, Rgb colour) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    pixels_[static_cast<size_t>(y) * width_ + x] = colour;
}

void Canvas::fillRect(int x, int y, int w, int h, Rgb colour) {
    // The ranges are half open: x = -3 with w = 5 ends at 2 and fills columns 0 and 1.
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
    for (int row = y0; row < y1; ++row)
        std::fill(pixels_.begin() + static_cast<std::ptrdiff_t>(row) * width_ + x0,
                  pixels_.begin() + static_cast<std::ptrdiff_t>(row) * width_ + x1, colour);
}

// The border grows inward from the given rectangle, so its outer size stays w by h.
void Canvas::frameRect(int x, int y, int w, int h, int thickness, Rgb colour) {
    fillRect(x, y, w, thickness, colour);
    fillRect(x, y + h - thickness, w, thickness, colour);
    fillRect(x, y, thickness, h, colour);
    fillRect(x + w - thickness, y, thickness, h, colour);
}

void Canvas::fillEllipse(double cx, double cy, double rx, double ry, Rgb colour) {
    if (rx <= 0 || ry <= 0) return;
    int y0 = std::max(0, static_cast<int>(std::floor(cy - ry)));
    int y1 = std::min(height_ - 1, static_cast<int>(std::ceil(cy + ry)));
    for (int y = y0; y <= y1; ++y) {
        // Rows are sampled at pixel centres. With centre (10, 10) and both radii 2, row 8 has dy =
        // -0.75 and a half width of about 1.32, which fills columns 9 and 10; row 9 fills 8 to 11.
        double dy = (y + 0.5 - cy) / ry;
        // The rounded-out row range can include rows whose centre is outside the ellipse; for them
        // the square root below would be of a negative number.
        if (dy * dy > 1.0) continue;
        double half = rx * std::sqrt(1.0 - dy * dy);
        int x0 = std::max(0, static_cast<int>(std::lround(cx - half)));
        int x1 = std::min(width_, static_cast<int>(std::lround(cx + half)));
        for (int x = x0; x < x1; ++x) pixels_[static_cast<size_t>(y) * width_ + x] = colour;
    }
}

void Canvas::line(double x0, double y0, double x1, double y1, double radius, Rgb colour) {
    double length = std::hypot(x1 - x0, y1 - y0);
    // Discs are set at most half a radius apart, or half a pixel for thin pens, so that they merge
    // into a stroke. Length 10 with radius 3 gives a spacing of 1.5 and 7 steps, hence 8 discs.
    // The minimum of 1 keeps a zero-length line from dividing by zero and draws it as a dot.
    int steps = std::max(1, static_cast<int>(std::ceil(length / std::max(radius * 0.5, 0.5))));
    for (int i = 0; i <= steps; ++i) {
        double t = static_cast<double>(i) / steps;
        fillEllipse(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, radius, radius, colour);
    }
}

void Canvas::verticalGradient(int x, int y, int w, int h, Rgb top, Rgb bottom) {
    for (int row = 0; row < h; ++row) {
        // Dividing by h - 1 makes the last row exactly the bottom colour: 0 to 200 over 5 rows
        // gives 0, 50, 100, 150, 200. A single row takes the top colour.
        double t = h > 1 ? static_cast<double>(row) / (h - 1) : 0.0;
        auto mix = [t](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a + (b - a) * t); };
        fillRect(x, y + row, w, 1,
                 {mix(top.r, bottom.r), mix(top.g, bottom.g), mix(top.b, bottom.b)});
    }
}

void Canvas::blit(const Canvas& source, int x, int y) {
    // Copying goes through set, so source pixels that fall outside this canvas are dropped.
    for (int row = 0; row < source.height_; ++row)
        for (int col = 0; col < source.width_; ++col) set(x + col, y + row, source.at(col, row));
}

void Canvas::text(int x, int y, std::string_view text, int scale, Rgb colour) {
    int cellX = x;
    // Works per byte, so a multi-byte UTF-8 character takes one cell for each of its bytes. The
    // unsigned type keeps bytes above 127 from reaching Glyph as negative values.
    for (unsigned char c : text) {
        const uint8_t* rows = Glyph(c);
        for (int gy = 0; gy < kGlyphHeight; ++gy)
            for (int gx = 0; gx < kGlyphWidth; ++gx)
                if (rows[gy] & (0x10 >> gx))
                    fillRect(cellX + gx * scale, y + gy * scale, scale, scale, colour);
        cellX += kCellWidth * scale;
    }
}

int Canvas::textWidth(std::string_view text, int scale) {
    if (text.empty()) return 0;
    // The last cell needs no gap after it.
    return static_cast<int>(text.size()) * kCellWidth * scale - scale;
}

int Canvas::textHeight(int scale) {
    return kGlyphHeight * scale;
}

int Canvas::fitScale(std::string_view text, int width, int minScale, int maxScale) {
    // minScale is returned without being measured, so a caller may still get text wider than
    // width.
    for (int scale = maxScale; scale > minScale; --scale)
        if (textWidth(text, scale) <= width) return scale;
    return minScale;
}

std::vector<uint8_t> Canvas::rows24() const {
    size_t stride = Stride(width_, 24);
    std::vector<uint8_t> out(stride * height_, 0);
    for (int y = 0; y < height_; ++y) {
        uint8_t* row = out.data() + stride * y;
        for (int x = 0; x < width_; ++x) {
            Rgb c = at(x, y);
            row[3 * x] = c.b;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.r;
        }
    }
    return out;
}

std::vector<uint8_t> Canvas::rows8() const {
    size_t stride = Stride(width_, 8);
    std::vector<uint8_t> out(stride * height_, 0);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) out[stride * y + x] = Luminance(at(x, y));
    return out;
}

std::vector<uint8_t> Canvas::rows1() const {
    size_t stride = Stride(width_, 1);
    std::vector<uint8_t> out(stride * height_, 0);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x)
            if (Luminance(at(x, y)) < 128)
                out[stride * y + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return out;
}

std::vector<uint8_t> Canvas::bmpFile() const {
    size_t stride = Stride(width_, 24);
    uint32_t imageSize = static_cast<uint32_t>(stride * height_);
    std::vector<uint8_t> out;
    // The 54 bytes are the 14-byte file header and the 40-byte information header. A 5 by 2 canvas
    // has 32 bytes of pixels and makes a file of 86.
    out.reserve(54 + imageSize);
    out.push_back('B');
    out.push_back('M');
    PutLE(out, 54 + imageSize, 4);  // file size
    PutLE(out, 0, 4);               // reserved
    PutLE(out, 54, 4);              // offset of the pixels
    PutLE(out, 40, 4);              // information header size
    PutLE(out, static_cast<uint32_t>(width_), 4);
    PutLE(out, static_cast<uint32_t>(height_), 4);  // positive: rows bottom up
    PutLE(out, 1, 2);                               // planes
    PutLE(out, 24, 2);                              // bits per pixel
    PutLE(out, 0, 4);                               // no compression
    PutLE(out, imageSize, 4);
    PutLE(out, 11811, 4);  // 300 dots per inch, in dots per metre
    PutLE(out, 11811, 4);
    // Colours used and important colours; both are zero as no palette follows.
    PutLE(out, 0, 4);
    PutLE(out, 0, 4);
    std::vector<uint8_t> rows = rows24();
    // rows24 puts the top row first, while a positive BMP height calls for the bottom row first,
    // so whole rows are copied in reverse.
    for (int y = height_ - 1; y >= 0; --y)
        out.insert(out.end(), rows.begin() + static_cast<std::ptrdiff_t>(stride * y),
                   rows.begin() + static_cast<std::ptrdiff_t>(stride * (y + 1)));
    return out;
}

const std::vector<uint32_t>& GreyPalette() {
    static const std::vector<uint32_t> palette = [] {
        std::vector<uint32_t> p(256);
        // Entry i holds i in all three channels, so a grey level from rows8 serves directly as its
        // index: 128 maps to 0x00808080.
        for (uint32_t i = 0; i < 256; ++i) p[i] = (i << 16) | (i << 8) | i;
        return p;
    }();
    return palette;
}

const std::vector<uint32_t>& InkPalette() {
    // The order matters: rows1 leaves light pixels 0, which is white here, and sets dark ones to
    // 1, which is black.
    static const std::vector<uint32_t> palette = {0x00FFFFFF, 0x00000000};
    return palette;
}

}  // namespace vlx::sim
