#include "dither.h"

#include <algorithm>

namespace quorvet {

namespace {

// The 8x8 Bayer matrix, the standard recursive one: each 2x2 step visits its corners in the
// order top left, bottom right, top right, bottom left, so that every threshold from 0 to 63
// stands as far from its neighbours in value as it can.
// clang-format off
constexpr uint8_t kBayer[8][8] = {
    { 0, 32,  8, 40,  2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44,  4, 36, 14, 46,  6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    { 3, 35, 11, 43,  1, 33,  9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47,  7, 39, 13, 45,  5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
};
// clang-format on
constexpr unsigned kBayerSize = 8;
constexpr unsigned kBayerLevels = 64;

// Slots of margin on each side of a row of errors: the spread reaches two pixels to the right.
constexpr size_t kMargin = 2;
constexpr size_t kErrorRows = 3;

// The levels below and above each value for a channel of `depth` bits: the values its codes
// widen to. A value that is a level has itself below and above.
struct Levels {
    uint8_t lower[256];
    uint8_t upper[256];
};

Levels levels_of(unsigned depth) {
    Levels levels{};
    const uint32_t codes = 1u << depth;
    uint32_t code = 0;
    for (unsigned v = 0; v < 256; ++v) {
        while (code + 1 < codes && widen_bits(code + 1, depth) <= v) {
            ++code;
        }
        levels.lower[v] = widen_bits(code, depth);
        levels.upper[v] = code + 1 < codes && levels.lower[v] != v ? widen_bits(code + 1, depth)
                                                                   : levels.lower[v];
    }
    return levels;
}

void make_tables(Dithering& dithering, size_t channel, unsigned depth) {
    const Levels levels = levels_of(depth);
    dithering.nearest[channel].resize(256);
    dithering.ordered[channel].resize(kBayerLevels * 256);
    for (unsigned v = 0; v < 256; ++v) {
        const int lower = levels.lower[v], upper = levels.upper[v];
        const int above = static_cast<int>(v) - lower, gap = upper - lower;
        // Upward only past the middle: an odd gap leans to the lower level by one, as the
        // 1-bit rule (white above 128) does.
        dithering.nearest[channel][v] = 2 * above > gap + 1 ? levels.upper[v] : levels.lower[v];
        for (unsigned m = 0; m < kBayerLevels; ++m) {
            dithering.ordered[channel][m * 256 + v] =
                static_cast<int>(kBayerLevels) * above > static_cast<int>(m) * gap
                    ? levels.upper[v]
                    : levels.lower[v];
        }
    }
}

int32_t* errors_of(Dithering& dithering, size_t channel, uint64_t row) {
    return dithering.errors[channel].data() + (row % kErrorRows) * (dithering.width + 2 * kMargin) +
           kMargin;
}

uint8_t clamp_byte(int32_t value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// One channel of a row by error diffusion: `values` at `stride` bytes apart, each replaced by its
// level. Floyd-Steinberg spreads sixteenths (7 right; 3, 5, 1 below left, below, below right),
// Atkinson eighths, one to each of six pixels and the rest not at all.
void diffuse(Dithering& dithering, size_t channel, uint8_t* values, size_t stride) {
    int32_t* here = errors_of(dithering, channel, dithering.row);
    int32_t* below = errors_of(dithering, channel, dithering.row + 1);
    int32_t* further = errors_of(dithering, channel, dithering.row + 2);
    const uint8_t* nearest = dithering.nearest[channel].data();
    const size_t width = dithering.width;
    if (dithering.dither == Dither::floyd_steinberg) {
        for (size_t x = 0; x < width; ++x) {
            const int32_t value = clamp_byte(values[x * stride] + here[x] / 16);
            const uint8_t level = nearest[value];
            const int32_t error = value - level;
            values[x * stride] = level;
            here[x + 1] += 7 * error;
            below[x - 1] += 3 * error;
            below[x] += 5 * error;
            below[x + 1] += error;
        }
    } else {
        for (size_t x = 0; x < width; ++x) {
            const int32_t value = clamp_byte(values[x * stride] + here[x] / 8);
            const uint8_t level = nearest[value];
            const int32_t error = value - level;
            values[x * stride] = level;
            here[x + 1] += error;
            here[x + 2] += error;
            below[x - 1] += error;
            below[x] += error;
            below[x + 1] += error;
            further[x] += error;
        }
    }
    // This row's slots serve the row after the next two.
    std::fill(here - kMargin, here + width + kMargin, 0);
}

void order(Dithering& dithering, size_t channel, uint8_t* values, size_t stride) {
    const uint8_t* table = dithering.ordered[channel].data();
    const uint8_t* pattern = kBayer[dithering.row % kBayerSize];
    for (size_t x = 0; x < dithering.width; ++x) {
        values[x * stride] = table[pattern[x % kBayerSize] * 256u + values[x * stride]];
    }
}

void reduce_channel(Dithering& dithering, size_t channel, uint8_t* values, size_t stride) {
    if (dithering.dither == Dither::bayer) {
        order(dithering, channel, values, stride);
    } else {
        diffuse(dithering, channel, values, stride);
    }
}

}  // namespace

bool find_dither(std::string_view name, Dither* dither) {
    for (size_t i = 0; i < kDitherCount; ++i) {
        if (name == kDitherNames[i]) {
            *dither = static_cast<Dither>(i);
            return true;
        }
    }
    return false;
}

bool loses_levels(const FormatRow& format) {
    const Channel channels[] = {format.red, format.green, format.blue, format.grey};
    return std::any_of(std::begin(channels), std::end(channels),
                       [](Channel c) { return c.depth != 0 && c.depth < 8; });
}

bool reduces(Dither dither, unsigned threshold, const FormatRow& format) {
    return (dither != Dither::none && loses_levels(format)) ||
           (format.bits == 1 && threshold != kDefaultThreshold);
}

void dithering_prepare(Dithering& dithering, Dither dither, unsigned threshold,
                       const FormatRow& format, size_t width) {
    dithering.dither = dither;
    dithering.threshold = threshold;
    dithering.grey = format.bits == 1;
    dithering.width = width;
    dithering.row = 0;
    if (dither == Dither::none) {
        return;
    }
    const Channel channels[] = {format.blue, format.green, format.red};
    for (size_t c = 0; c < (dithering.grey ? 1 : 3); ++c) {
        make_tables(dithering, c, dithering.grey ? format.grey.depth : channels[c].depth);
        if (dither != Dither::bayer) {
            dithering.errors[c].assign(kErrorRows * (width + 2 * kMargin), 0);
        }
    }
}

void dither_row(Dithering& dithering, uint8_t* pixels) {
    const size_t width = dithering.width;
    if (dithering.grey) {
        // The grey value goes where the blue byte was, reduced there, and is copied to the
        // other two so that the packing's grey of the pixel is that level.
        for (size_t x = 0; x < width; ++x) {
            uint8_t* p = pixels + 3 * x;
            p[0] = static_cast<uint8_t>(grey_of(p[0], p[1], p[2]));
        }
        if (dithering.dither == Dither::none) {
            for (size_t x = 0; x < width; ++x) {
                pixels[3 * x] = pixels[3 * x] >= dithering.threshold ? 255 : 0;
            }
        } else {
            reduce_channel(dithering, 0, pixels, 3);
        }
        for (size_t x = 0; x < width; ++x) {
            pixels[3 * x + 1] = pixels[3 * x + 2] = pixels[3 * x];
        }
    } else {
        for (size_t c = 0; c < 3; ++c) {
            reduce_channel(dithering, c, pixels + c, 3);
        }
    }
    ++dithering.row;
}

}  // namespace quorvet
