// The conversion at the heart of the RAW 5-6-5 file: three bytes a pixel (blue, green, red) into
// one 16-bit word a pixel, blue in bits 15..11, green in 10..5, red in 4..0, stored low byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvet {

// The pixel word of one pixel given as its blue, green and red bytes.
inline uint16_t pixel_word(uint8_t blue, uint8_t green, uint8_t red) {
    return static_cast<uint16_t>((blue >> 3) << 11 | (green >> 2) << 5 | (red >> 3));
}

// Pixels converted in one call at most: a wide row is taken in pieces of this many.
inline constexpr size_t kPiecePixels = 16 * 1024;

// The words of `count` pixels (at most kPiecePixels) from `pixels` on, left to right into
// `words`; or, `reversed`, the last pixel's word first. Uses the widest vector instructions the
// processor has.
void convert_pixels(const uint8_t* pixels, size_t count, bool reversed, uint8_t* words);

// Every form of the conversion this build has, the plain one first, for the tests to hold each
// against the formula above; `usable` says whether this processor can run it.
struct ConversionForm {
    const char* name;
    bool usable;
    void (*convert)(const uint8_t* pixels, size_t count, bool reversed, uint8_t* words);
};
size_t conversion_forms(const ConversionForm** all);

}  // namespace quorvet
