/*
 * Builds a picture's palette of distinct words in one pass over its rows, then turns rows of words
 * into indices while writing. row_values looks words up in index_of, so collect_palette must have
 * run with the same tables.
 */
#include "palette.h"

#include <algorithm>

#include "vhdl_package.h"

namespace pelvane {

Palette collect_palette(bitmap::Bitmap& picture, const WordTables& tables) {
    Palette palette;
    // Both tables span all 65536 word values, so a uint16_t word indexes them directly.
    palette.index_of.assign(size_t{1} << 16, 0);
    std::vector<bool> seen(size_t{1} << 16, false);
    const size_t width = static_cast<size_t>(std::max(bitmap::bitmap_width(picture), 0));
    const int32_t height = bitmap::bitmap_height(picture);
    uint16_t words[kWordBatch];
    for (int32_t row = 0; row < height; ++row) {
        for (size_t first = 0; first < width; first += kWordBatch) {
            const size_t count = std::min(kWordBatch, width - first);
            row_words(picture, row, first, count, tables, words);
            for (size_t i = 0; i < count; ++i) {
                if (!seen[words[i]]) {
                    seen[words[i]] = true;
                    // Past 256 colours the index wraps, but colours keeps growing so the refusal
                    // can give the true count.
                    palette.index_of[words[i]] = static_cast<uint8_t>(palette.colours.size());
                    palette.colours.push_back(words[i]);
                }
            }
        }
    }
    return palette;
}

int index_width(const Palette& palette) {
    // The max keeps at least 1 bit, as for a picture of a single colour.
    return std::max(bits_needed(static_cast<int32_t>(palette.colours.size()) - 1), 1);
}

void row_values(bitmap::Bitmap& picture, int32_t row, size_t first, size_t count,
                const PixelRule& rule, uint16_t* values) {
    row_words(picture, row, first, count, rule.tables, values);
    if (rule.palette != nullptr) {
        const uint8_t* index_of = rule.palette->index_of.data();
        for (size_t i = 0; i < count; ++i) {
            values[i] = index_of[values[i]];
        }
    }
}

}  // namespace pelvane
