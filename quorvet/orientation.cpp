#include "orientation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "pixel_words.h"

namespace quorvet {

namespace {

// Rows of the picture read before they are spread into the turned picture's rows: each of its
// rows then gets this many pixels at a time, a few cache lines, instead of one pixel.
constexpr size_t kBandRows = 16;

}  // namespace

Walk walk_of(const Turn& turn) {
    // Where a pixel of the output comes from, by the turn: diagonal turns read column x' of the
    // picture as row x', upwards for 90 degrees, and row x' from the right for 270.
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

TurnedPicture turned_picture_for(const bitmap::Bitmap& picture) {
    TurnedPicture turned;
    turned.width = static_cast<size_t>(std::max(bitmap::bitmap_height(picture), 0));
    turned.height = static_cast<size_t>(std::max(bitmap::bitmap_width(picture), 0));
    // Left uninitialised: every byte is read from the picture before it is used.
    turned.pixels = picture_memory(3 * turned.width * turned.height);
    if (!turned.pixels) {
        turned.width = turned.height = 0;
    }
    return turned;
}

void read_turned(bitmap::Bitmap& picture, TurnedPicture& turned) {
    const size_t width = turned.height, height = turned.width;  // the picture's
    std::vector<uint8_t> band(kBandRows * 3 * width);
    for (size_t top = 0; top < height; top += kBandRows) {
        const size_t rows = std::min(kBandRows, height - top);
        for (size_t k = 0; k < rows; ++k) {
            uint8_t* row = band.data() + k * 3 * width;
            for (size_t done = 0; done < width;) {
                const size_t count = std::min(kPiecePixels, width - done);
                std::memcpy(row + 3 * done,
                            bitmap::bitmap_row_bytes(picture, static_cast<int32_t>(top + k),
                                                     3 * done, 3 * count),
                            3 * count);
                done += count;
            }
        }
        for (size_t x = 0; x < width; ++x) {
            uint8_t* to = turned.pixels.get() + 3 * (x * height + top);
            const uint8_t* from = band.data() + 3 * x;
            for (size_t k = 0; k < rows; ++k) {
                std::memcpy(to + 3 * k, from + k * 3 * width, 3);
            }
        }
    }
}

}  // namespace quorvet
