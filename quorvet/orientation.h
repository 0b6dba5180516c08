// Turns and flips: how the output's rows are read from the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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
// picture turned on its diagonal (its columns as rows), which is then held in memory.
struct Walk {
    bool diagonal = false;
    bool flip_rows = false;     // the last row first
    bool flip_columns = false;  // each row right to left
};

Walk walk_of(const Turn& turn);

// The picture turned on its diagonal: row x holds column x of the picture, top to bottom.
// `height` rows of `width` pixels, 3 bytes each (blue, green, red).
struct TurnedPicture {
    PictureMemory pixels;
    size_t width = 0;
    size_t height = 0;
};

// Memory for the turned picture; empty when there is not enough (the picture is unchanged).
TurnedPicture turned_picture_for(const bitmap::Bitmap& picture);

// Reads the whole picture into `turned`. Raises BitmapError as bitmap_row_bytes does.
void read_turned(bitmap::Bitmap& picture, TurnedPicture& turned);

}  // namespace quorvet
