#include "orientation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pixel_formats.h"
#include "pixel_pack.h"

namespace quorvet {

namespace {

// Rows of the picture packed before their words are spread into the output's rows: each output
// row then gets this many words at a time, a cache line or so, instead of one.
constexpr size_t kBandRows = 16;

// Spreads a band of packed rows (`rows` rows of `width` words) into the output: the word of
// column x goes to output row x (or width - 1 - x), column `top` + k (or counted from the end).
template <size_t Unit>
void spread_band(const uint8_t* band, size_t rows, size_t width, size_t top, const Walk& walk,
                 TurnedWords& turned) {
    const size_t out_width = turned.width;  // the picture's height
    const ptrdiff_t step = walk.flip_columns ? -static_cast<ptrdiff_t>(Unit) : Unit;
    const size_t first_column = walk.flip_columns ? out_width - 1 - top : top;
    for (size_t x = 0; x < width; ++x) {
        const size_t out_row = walk.flip_rows ? width - 1 - x : x;
        uint8_t* to = turned.words.get() + (out_row * out_width + first_column) * Unit;
        const uint8_t* from = band + x * Unit;
        for (size_t k = 0; k < rows; ++k) {
            std::memcpy(to + static_cast<ptrdiff_t>(k) * step, from + k * width * Unit, Unit);
        }
    }
}

}  // namespace

Walk walk_of(const Turn& turn) {
    Walk walk;
    bool rows_up = false, right_to_left = false;  // in the output's own terms, before any flip
    switch (turn.degrees) {
        case 90:
            walk.diagonal = true;
            right_to_left = true;  // its row y' is the picture's column y', read bottom up
            break;
        case 180:
            rows_up = right_to_left = true;
            break;
        case 270:
            walk.diagonal = true;
            rows_up = true;  // its row y' is the picture's column width - 1 - y', read downwards
            break;
        default:
            break;
    }
    walk.flip_rows = rows_up != turn.vflip;
    walk.flip_columns = right_to_left != turn.hflip;
    return walk;
}

TurnedWords turned_words_for(const bitmap::Bitmap& picture, size_t format) {
    TurnedWords turned;
    turned.width = static_cast<size_t>(std::max(bitmap::bitmap_height(picture), 0));
    turned.height = static_cast<size_t>(std::max(bitmap::bitmap_width(picture), 0));
    turned.unit = kFormats[format].bits == 1 ? 1 : kFormats[format].bits / 8;
    // Left uninitialised: every word is written before it is read.
    turned.words = picture_memory(turned.unit * turned.width * turned.height);
    if (!turned.words) {
        turned.width = turned.height = 0;
    }
    return turned;
}

void read_turned(bitmap::Bitmap& picture, size_t format, const Walk& walk, TurnedWords& turned) {
    const size_t width = turned.height, height = turned.width;  // the picture's
    const size_t unit = turned.unit;
    const bool values = kFormats[format].bits == 1;
    std::vector<uint8_t> band(kBandRows * unit * width);
    for (size_t top = 0; top < height; top += kBandRows) {
        const size_t rows = std::min(kBandRows, height - top);
        for (size_t k = 0; k < rows; ++k) {
            uint8_t* row = band.data() + k * unit * width;
            for (size_t done = 0; done < width;) {
                const size_t count = std::min(kPiecePixels, width - done);
                const uint8_t* pixels = bitmap::bitmap_row_bytes(
                    picture, static_cast<int32_t>(top + k), 3 * done, 3 * count);
                if (values) {
                    pack_values(format, pixels, count, row + done);
                } else {
                    pack_row(format, pixels, count, false, row + unit * done);
                }
                done += count;
            }
        }
        switch (unit) {
            case 1:
                spread_band<1>(band.data(), rows, width, top, walk, turned);
                break;
            case 2:
                spread_band<2>(band.data(), rows, width, top, walk, turned);
                break;
            default:
                spread_band<3>(band.data(), rows, width, top, walk, turned);
                break;
        }
    }
}

}  // namespace quorvet
