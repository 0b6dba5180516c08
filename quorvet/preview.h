// The preview: a 24-bit BMP of the output's size, decoded from the bytes just written, so that a
// wrong format shows on the screen before it shows on the display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output_file.h"
#include "pixel_formats.h"

namespace quorvet {

struct Preview {
    bitmap::OutputFile* file = nullptr;
    size_t format = kDefaultFormat;
    uint64_t width = 0, height = 0;
    uint64_t rows_done = 0;
    uint64_t column = 0;        // pixels of the current row already written
    std::vector<uint8_t> page;  // the bytes of the page being written, in page layout
};

// The file's headers: a top-down picture (its rows stored top row first, as they are written).
std::string preview_header(uint64_t width, uint64_t height);

// Sets the preview up for an output in `format` of `width` x `height` pixels; the memory for a
// page is had here, before anything is written.
void preview_prepare(Preview& preview, size_t format, uint64_t width, uint64_t height);

// The next bytes of the output: `pixels` pixels of the current row in row layout (starting on a
// whole byte), or the next bytes of the current page.
void preview_bytes(Preview& preview, const uint8_t* bytes, size_t pixels);

// The current row, or page, is complete.
void preview_band_end(Preview& preview);

}  // namespace quorvet
