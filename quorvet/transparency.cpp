#include "transparency.h"

#include <algorithm>
#include <cstring>

#include "pixel_words.h"

namespace quorvet {

void blended_piece(bitmap::Bitmap& picture, uint64_t row, uint64_t first, size_t count,
                   Colour background, uint8_t* out) {
    const auto y = static_cast<int32_t>(row);
    std::memcpy(out, bitmap::bitmap_row_bytes(picture, y, 3 * first, 3 * count), 3 * count);
    // Read after the colours: each read leaves the one before it invalid.
    const uint8_t* alpha = bitmap::bitmap_row_alpha(picture, y, first, count);
    for (size_t i = 0; i < count; ++i) {
        uint8_t* p = out + 3 * i;
        p[0] = blend(p[0], alpha[i], background.blue);
        p[1] = blend(p[1], alpha[i], background.green);
        p[2] = blend(p[2], alpha[i], background.red);
    }
}

void bgra_piece(bitmap::Bitmap& picture, uint64_t row, uint64_t first, size_t count, uint8_t* out) {
    const auto y = static_cast<int32_t>(row);
    const uint8_t* colour = bitmap::bitmap_row_bytes(picture, y, 3 * first, 3 * count);
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(out + 4 * i, colour + 3 * i, 3);
    }
    const uint8_t* alpha = bitmap::bitmap_row_alpha(picture, y, first, count);
    for (size_t i = 0; i < count; ++i) {
        out[4 * i + 3] = alpha[i];
    }
}

void read_turned_bgra(bitmap::Bitmap& picture, const Walk& walk, std::vector<uint8_t>& out) {
    const auto width = static_cast<size_t>(std::max(bitmap::bitmap_width(picture), 0));
    const auto height = static_cast<size_t>(std::max(bitmap::bitmap_height(picture), 0));
    out.resize(4 * width * height);
    std::vector<uint8_t> piece(4 * kPiecePixels);
    // Pixel (x, y) of the picture is pixel (y, x) of the picture turned on its diagonal, whose
    // rows are `height` wide; the walk's flips then choose the output's row and column.
    for (size_t y = 0; y < height; ++y) {
        for (size_t done = 0; done < width;) {
            const size_t count = std::min(kPiecePixels, width - done);
            bgra_piece(picture, y, done, count, piece.data());
            for (size_t i = 0; i < count; ++i) {
                const size_t x = done + i;
                const size_t out_row = walk.flip_rows ? width - 1 - x : x;
                const size_t out_column = walk.flip_columns ? height - 1 - y : y;
                std::memcpy(&out[4 * (out_row * height + out_column)], &piece[4 * i], 4);
            }
            done += count;
        }
    }
}

}  // namespace quorvet
