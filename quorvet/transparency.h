// Transparency: a picture's alpha, handed out by the loader beside its colours, either drawn over
// a background colour (each channel (c a + bg (255 - a) + 127) / 255, which over black is the
// loader's own rule) or kept, for the formats that hold alpha.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmap.h"
#include "orientation.h"
#include "pixel_formats.h"

namespace quorvet {

inline constexpr uint8_t blend(unsigned colour, unsigned alpha, unsigned background) {
    return static_cast<uint8_t>((colour * alpha + background * (255 - alpha) + 127) / 255);
}

// Pixels `first` to `first + count - 1` (count at most kPiecePixels) of a picture's row drawn
// over `background`, as blue, green and red bytes into `out`. Raises BitmapError as
// bitmap_row_bytes does.
void blended_piece(bitmap::Bitmap& picture, uint64_t row, uint64_t first, size_t count,
                   Colour background, uint8_t* out);

// The same pixels as blue, green, red and alpha bytes.
void bgra_piece(bitmap::Bitmap& picture, uint64_t row, uint64_t first, size_t count, uint8_t* out);

// The whole picture as blue, green, red and alpha bytes in the output's order of a turn on the
// diagonal (`walk`): rows of the picture's height, as many as it is wide. Raises BitmapError
// and std::bad_alloc.
void read_turned_bgra(bitmap::Bitmap& picture, const Walk& walk, std::vector<uint8_t>& out);

}  // namespace quorvet
