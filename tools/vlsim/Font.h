// A small built-in bitmap font: 5x7 glyphs for printable ASCII, drawn scaled.
#pragma once

#include <cstdint>

namespace vlx::sim {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
// Horizontal and vertical pitch of one character cell, in font pixels.
constexpr int kCellWidth = 6;
constexpr int kCellHeight = 9;

// The seven rows of the glyph for c, top first; bit 4 of a row is the leftmost
// column. Characters outside ' '..'~' get the glyph of '?'.
const uint8_t* Glyph(unsigned char c);

}  // namespace vlx::sim
