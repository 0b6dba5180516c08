// Turns and flips: how the output's rows are read from the picture.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap.h"
#include "picture_memory.h"
#include "pixel_formats.h"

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
// bytes, never more than the picture's own 3 bytes a pixel. Words of three bytes are kept as
// three planes of one byte (`planes`), each `height` rows of `width` bytes, which turn in the
// vector registers as one-byte words do.
struct TurnedWords {
    PictureMemory words;
    size_t width = 0;
    size_t height = 0;
    size_t unit = 0;
    size_t planes = 1;
};

// The memory for a picture's turned words; empty when there is not enough.
TurnedWords turned_words_for(const bitmap::Bitmap& picture, size_t format);

// Reads the whole picture into `turned`, drawn over `background` when that is not null. Raises
// BitmapError as bitmap_row_bytes does.
void read_turned(bitmap::Bitmap& picture, size_t format, const Walk& walk, TurnedWords& turned,
                 const Colour* background = nullptr);

// Bytes `first` to `first + count - 1` of a row of three-byte words, joined from the planes.
void join_turned_planes(const TurnedWords& turned, size_t row, size_t first, size_t count,
                        uint8_t* out);

}  // namespace quorvet
