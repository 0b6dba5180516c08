// Indexed colour: the picture's distinct words become a palette, and each pixel the index of its
// word in it. A picture of few flat colours then takes a few bits a pixel of memory, and the
// palette a few words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmap.h"
#include "pixel_words.h"

namespace pelvane {

// Indices are at most 8 bits.
inline constexpr size_t kMostColours = 256;

struct Palette {
    std::vector<uint16_t> colours;  // every distinct word, in order of first appearance
    std::vector<uint8_t> index_of;  // by word; meaningful for the words in `colours`
};

// The words of the picture in order of first appearance, row by row from the top, each row left
// to right. Every distinct word is counted, so that a refusal can name how many there are.
Palette collect_palette(bitmap::Bitmap& picture, const WordTables& tables);

// The bits of an index: the fewest that hold every index, at least 1.
int index_width(const Palette& palette);

// The words of a row's pixels, or with a palette their indices: what a form holds a pixel as.
struct PixelRule {
    WordTables tables;
    const Palette* palette = nullptr;
};

// row_words, then each word turned into its index when there is a palette.
void row_values(bitmap::Bitmap& picture, int32_t row, size_t first, size_t count,
                const PixelRule& rule, uint16_t* values);

}  // namespace pelvane
