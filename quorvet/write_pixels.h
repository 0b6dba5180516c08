// The one walk over the output's pixels: row after row (or page after page), a piece of a row at
// a time, packed in the chosen format and handed to every output of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmap.h"
#include "c_array.h"
#include "dither.h"
#include "orientation.h"
#include "output_file.h"
#include "preview.h"

namespace quorvet {

// Where the output's rows come from: the picture's rows, or the words of a turn made in memory.
struct PixelSource {
    bitmap::Bitmap* picture = nullptr;
    const TurnedWords* turned = nullptr;
    // Pieces of the rows of a page, and the packed bytes when there is no RAW file to pack them
    // into; had before any output is opened.
    std::vector<uint8_t> work;
    // When the pixels are reduced here (dithering, a threshold): the state, and room for a
    // whole output row of pixels and for the 1-bit words of a page's rows.
    Dithering* dithering = nullptr;
    std::vector<uint8_t> row_pixels, row_words;
    // A picture with alpha drawn over this colour (null: its colours as the loader gives them),
    // with room for a piece so drawn.
    const Colour* background = nullptr;
    std::vector<uint8_t> blended;
    // A format with alpha: the picture's colours and alpha, read as it is written, or, turned on
    // its diagonal, held whole in the output's order (blue, green, red, alpha).
    bool alpha = false;
    const std::vector<uint8_t>* turned_bgra = nullptr;
};

// The output's width and height: the picture's, or the turn's.
uint64_t source_width(const PixelSource& source);
uint64_t source_height(const PixelSource& source);

// Makes the source's working memory (for the reduction too, when it has one).
void prepare_source(PixelSource& source, size_t format);

// The outputs of one run; any may be missing.
struct Outputs {
    bitmap::OutputFile* raw = nullptr;
    CArray* c_array = nullptr;
    Preview* preview = nullptr;
};

// Writes the pixels, the last row first when `flip_rows`, each row right to left when
// `flip_columns` (a turn's words are in the output's order already). Stops early once the RAW
// file has failed. Raises BitmapError when the picture can no longer be read.
void write_pixels(Outputs& outputs, PixelSource& source, size_t format, bool flip_rows,
                  bool flip_columns);

}  // namespace quorvet
