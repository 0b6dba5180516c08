// Packing pixels into the bytes of a format, a piece of a row at a time: the routine reads the
// format's row of kFormats; each format is compiled with its row's numbers in place, so that the
// loops vectorise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixel_formats.h"
#include "pixel_words.h"

namespace quorvet {

// The bytes of `count` pixels (at most kPiecePixels; a multiple of 8 unless it ends the row) of
// one row, given as blue, green and red bytes, in row layout; `reversed`, the last pixel first.
// A 1-bit format pads the last byte with 0 bits.
void pack_row(size_t format, const uint8_t* pixels, size_t count, bool reversed, uint8_t* out);

// The words of `count` pixels given as blue, green, red and alpha bytes, for a format with
// alpha (four bytes a pixel, stored most significant byte first).
void pack_alpha_row(size_t format, const uint8_t* pixels, size_t count, uint8_t* out);

inline constexpr size_t kPageRows = 8;

// The words of `count` pixels of a 1-bit format, one byte each (0 or 1), left to right.
void pack_values(size_t format, const uint8_t* pixels, size_t count, uint8_t* values);

// Words already made, one byte each (0 or 1): eight at a time into bytes, the first in bit 7 and
// the last byte padded with 0 bits; or a piece of a page, byte x holding word x of rows[k] in
// bit k (`reversed`: word count - 1 - x), the bits of rows the page lacks 0.
void bits_from_values(const uint8_t* values, size_t count, uint8_t* out);
void page_from_values(const uint8_t* const rows[kPageRows], size_t row_count, size_t count,
                      bool reversed, uint8_t* out);

// Words of three bytes split into three planes of one byte each, and joined back.
void split_planes(const uint8_t* words, size_t count, uint8_t* first, uint8_t* second,
                  uint8_t* third);
void join_planes(const uint8_t* first, const uint8_t* second, const uint8_t* third, size_t count,
                 uint8_t* words);

}  // namespace quorvet
