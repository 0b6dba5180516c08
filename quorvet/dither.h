// Dithering: the output's rows reduced to the levels a format keeps, the error of each pixel
// spread onto the pixels not yet visited (Floyd-Steinberg, Atkinson), or compared against an
// ordered pattern (Bayer). The pixels are visited in the output's order, after any turn and
// flip, so that the pattern and the spread lie on the display as it shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pixel_formats.h"

namespace quorvet {

enum class Dither { none, floyd_steinberg, atkinson, bayer };

inline constexpr const char* kDitherNames[] = {"none", "floyd-steinberg", "atkinson", "bayer"};
inline constexpr size_t kDitherCount = sizeof kDitherNames / sizeof kDitherNames[0];

// The 1-bit formats make white where the grey value is at least this, unless told otherwise.
inline constexpr unsigned kDefaultThreshold = 128;

// The dither of that name; false when there is none.
bool find_dither(std::string_view name, Dither* dither);

// Whether a format keeps fewer levels than the picture's 8 bits in some channel (a dither then
// changes its output).
bool loses_levels(const FormatRow& format);

// The state of one run: the levels of each channel and the errors still to be spread.
struct Dithering {
    Dither dither = Dither::none;
    unsigned threshold = kDefaultThreshold;
    bool grey = false;  // a 1-bit format: the grey value is reduced, not the three channels
    size_t width = 0;
    uint64_t row = 0;  // the output row next reduced
    // For each channel (blue, green, red; or grey alone): the level a value goes to, as a table
    // of 256 for the spread, and of 64 x 256 for the pattern (one table a value of the matrix).
    std::vector<uint8_t> nearest[3];
    std::vector<uint8_t> ordered[3];
    // The errors spread onto the current row and the next two, a slot a pixel and channel, with
    // two pixels of margin on each side so that a spread past the edge needs no test.
    std::vector<int32_t> errors;
};

// Whether the run goes through the reduction here rather than the formats' own cut of the low
// bits: a dither on a format that loses levels, or a threshold other than the default.
bool reduces(Dither dither, unsigned threshold, const FormatRow& format);

// Sets the state up for rows of `width` pixels in `format`; the memory is had here.
void dithering_prepare(Dithering& dithering, Dither dither, unsigned threshold,
                       const FormatRow& format, size_t width);

// Reduces the next output row, `width` pixels as blue, green and red bytes, in place: each
// channel becomes one of its levels (for a 1-bit format, all three the grey level 0 or 255), so
// that the format's packing keeps it exactly.
void dither_row(Dithering& dithering, uint8_t* pixels);

}  // namespace quorvet
