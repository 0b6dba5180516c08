// Turns and flips: how the output's rows are read from the picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "picture_memory.h"

namespace quorvet {

// A turn clockwise by `degrees` (0, 90, 180 or 270), then the mirror images asked for.
struct Turn {
    int degrees = 0;
    bool hflip = false;  // left-right
    bool vflip = false;  // top-bottom
};

// Every turn and flip comes down to reading rows top to bottom or bottom to top, each left to
// right or right to left: of the picture itself, or, for a turn by 90 or 270 degrees, of the
// picture turned on its diagonal (its columns as rows).
struct Walk {
    bool diagonal = false;
    bool flip_rows = false;     // the last row first
    bool flip_columns = false;  // each row right to left
};

Walk walk_of(const Turn& turn);

// The output of a turn on the diagonal, made whole in memory before it is written: the
// picture's pixels packed into the format's words (a byte a pixel, 0 or 1, for a 1-bit format)
// and laid out in the output's order, flips included: `height` rows of `width` words of `unit`
// bytes, never more than the picture's own 3 bytes a pixel.
struct TurnedWords {
    PictureMemory words;
    size_t width = 0;
    size_t height = 0;
    size_t unit = 0;
};

// The memory for a picture's turned words; empty when there is not enough.
TurnedWords turned_words_for(const bitmap::Bitmap& picture, size_t format);

// Reads the whole picture into `turned`. Raises BitmapError as bitmap_row_bytes does.
void read_turned(bitmap::Bitmap& picture, size_t format, const Walk& walk, TurnedWords& turned);

}  // namespace quorvet
