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

uint8_t clamp_byte(int32_t value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// The errors received by row `row`, slot `kChannels` x + c for channel c of pixel x.
template <size_t kChannels>
int32_t* errors_of(Dithering& dithering, uint64_t row) {
    return dithering.errors.data() +
           (row % kErrorRows) * (dithering.width + 2 * kMargin) * kChannels + kMargin * kChannels;
}

// The value a pixel's channel starts from: the grey value of a 1-bit format, or the channel.
template <size_t kChannels>
int32_t value_at(const uint8_t* pixel, size_t channel) {
    return kChannels == 1 ? static_cast<int32_t>(grey_of(pixel[0], pixel[1], pixel[2]))
                          : pixel[channel];
}

template <size_t kChannels>
void put_level(uint8_t* pixel, size_t channel, uint8_t level) {
    if (kChannels == 1) {
        pixel[0] = pixel[1] = pixel[2] = level;
    } else {
        pixel[channel] = level;
    }
}

// A row by error diffusion. Floyd-Steinberg spreads sixteenths (7 right; 3, 5, 1 below left,
// below, below right), Atkinson eighths, one to each of six pixels and the rest not at all. A
// pixel's value is its own plus the sum it received, divided once. What goes to the right is
// carried in registers; the row below gets each slot's share of this row in one store once its
// last contributor is known (a slot two rows down is then first written, by Atkinson).
template <size_t kChannels, bool kFloyd>
void diffuse(Dithering& dithering, uint8_t* pixels) {
    int32_t* here = errors_of<kChannels>(dithering, dithering.row);
    int32_t* below = errors_of<kChannels>(dithering, dithering.row + 1);
    int32_t* further = errors_of<kChannels>(dithering, dithering.row + 2);
    const uint8_t* nearest[kChannels];
    for (size_t c = 0; c < kChannels; ++c) {
        nearest[c] = dithering.nearest[c].data();
    }
    // Per channel: what the next pixel and the one after it get from this row, and the shares of
    // the row below that wait for their last contributor.
    int32_t right[kChannels] = {}, next_right[kChannels] = {};
    int32_t pending[kChannels] = {}, next_pending[kChannels] = {};
    for (size_t x = 0; x < dithering.width; ++x) {
        uint8_t* pixel = pixels + 3 * x;
        for (size_t c = 0; c < kChannels; ++c) {
            const int32_t sum = here[kChannels * x + c] + right[c];
            const int32_t value =
                clamp_byte(value_at<kChannels>(pixel, c) + sum / (kFloyd ? 16 : 8));
            const uint8_t level = nearest[c][value];
            const int32_t error = value - level;
            put_level<kChannels>(pixel, c, level);
            if (kFloyd) {
                right[c] = 7 * error;
                below[kChannels * (x - 1) + c] = pending[c] + 3 * error;
                pending[c] = next_pending[c] + 5 * error;
                next_pending[c] = error;
            } else {
                right[c] = next_right[c] + error;
                next_right[c] = error;
                below[kChannels * (x - 1) + c] += pending[c] + error;
                pending[c] = next_pending[c] + error;
                next_pending[c] = error;
                further[kChannels * x + c] = error;
            }
        }
    }
    for (size_t c = 0; c < kChannels; ++c) {
        const size_t last = kChannels * (dithering.width - 1) + c;
        if (kFloyd) {
            below[last] = pending[c];
        } else {
            below[last] += pending[c];
        }
        // The share of the pixel left of the first, which no row reads, kept from adding up.
        *(below - kChannels + c) = 0;
    }
}

// A row by the ordered pattern: no error travels, each pixel alone.
template <size_t kChannels>
void order(Dithering& dithering, uint8_t* pixels) {
    const uint8_t* tables[kChannels];
    for (size_t c = 0; c < kChannels; ++c) {
        tables[c] = dithering.ordered[c].data();
    }
    const uint8_t* pattern = kBayer[dithering.row % kBayerSize];
    for (size_t x = 0; x < dithering.width; ++x) {
        uint8_t* pixel = pixels + 3 * x;
        const size_t m = pattern[x % kBayerSize] * 256u;
        for (size_t c = 0; c < kChannels; ++c) {
            put_level<kChannels>(pixel, c,
                                 tables[c][m + static_cast<size_t>(value_at<kChannels>(pixel, c))]);
        }
    }
}

template <size_t kChannels>
void reduce_row(Dithering& dithering, uint8_t* pixels) {
    switch (dithering.dither) {
        case Dither::bayer:
            order<kChannels>(dithering, pixels);
            break;
        case Dither::floyd_steinberg:
            diffuse<kChannels, true>(dithering, pixels);
            break;
        default:
            diffuse<kChannels, false>(dithering, pixels);
            break;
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
    const size_t count = dithering.grey ? 1 : 3;
    for (size_t c = 0; c < count; ++c) {
        make_tables(dithering, c, dithering.grey ? format.grey.depth : channels[c].depth);
    }
    if (dither != Dither::bayer) {
        dithering.errors.assign(kErrorRows * (width + 2 * kMargin) * count, 0);
    }
}

void dither_row(Dithering& dithering, uint8_t* pixels) {
    if (dithering.width == 0) {
        return;
    }
    if (dithering.dither == Dither::none) {
        for (size_t x = 0; x < dithering.width; ++x) {
            uint8_t* p = pixels + 3 * x;
            p[0] = p[1] = p[2] = grey_of(p[0], p[1], p[2]) >= dithering.threshold ? 255 : 0;
        }
    } else if (dithering.grey) {
        reduce_row<1>(dithering, pixels);
    } else {
        reduce_row<3>(dithering, pixels);
    }
    ++dithering.row;
}

}  // namespace quorvet
