// A plain RGB drawing surface and the bitmap layouts a host hands over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlx::sim {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// Pixels in memory, top row first. Drawing clips at the edges; nothing throws
// except std::bad_alloc. One canvas per drawing; not shared between threads.
class Canvas {
public:
    Canvas(int width, int height, Rgb background);

    int width() const { return width_; }
    int height() const { return height_; }
    Rgb at(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }
    void set(int x, int y, Rgb colour);

    void fillRect(int x, int y, int w, int h, Rgb colour);
    void frameRect(int x, int y, int w, int h, int thickness, Rgb colour);
    void fillEllipse(double cx, double cy, double rx, double ry, Rgb colour);
    // A round pen stroke from (x0, y0) to (x1, y1).
    void line(double x0, double y0, double x1, double y1, double radius, Rgb colour);
    // Top to bottom, from one colour to the other.
    void verticalGradient(int x, int y, int w, int h, Rgb top, Rgb bottom);
    void blit(const Canvas& source, int x, int y);

    // Draws text with the built-in font, each font pixel a scale x scale
    // block, the top-left corner of the first cell at (x, y).
    void text(int x, int y, std::string_view text, int scale, Rgb colour);
    static int textWidth(std::string_view text, int scale);
    static int textHeight(int scale);
    // The largest scale from maxScale down to minScale at which text fits in
    // width pixels (minScale when none does).
    static int fitScale(std::string_view text, int width, int minScale, int maxScale);

    // Rows top to bottom, each padded to 4 bytes, as _createBitmap takes them.
    std::vector<uint8_t> rows24() const;  // B,G,R per pixel
    std::vector<uint8_t> rows8() const;   // grey level 0..255 per pixel
    std::vector<uint8_t> rows1() const;   // 1 where the pixel is dark, MSB first

    // The canvas as a 24-bit Windows BMP file.
    std::vector<uint8_t> bmpFile() const;

private:
    int width_;
    int height_;
    std::vector<Rgb> pixels_;
};

// The palettes that go with rows8 (256 greys) and rows1 (white, black).
const std::vector<uint32_t>& GreyPalette();
const std::vector<uint32_t>& InkPalette();

}  // namespace vlx::sim
