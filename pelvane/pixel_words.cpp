/*
 * Turns pixels into the words that the ROM package, the memory files and the Verilog module hold.
 * word_tables settles a rule once into three 256-entry tables, one per byte position. row_words
 * then builds each pixel's word by OR-ing one entry per byte, working on a batch of pixels from
 * one row at a time.
 */
#include "pixel_words.h"

#include <algorithm>

namespace pelvane {

int kept_bits(const WordRule& rule, const Channel& channel) {
    return rule.packed ? std::min(rule.bits, channel.width) : channel.width;
}

int word_width(const WordRule& rule) {
    if (!rule.colour_mode) {
        return 1;
    }
    int width = 0;
    for (const Channel& channel : kChannels) {
        width += kept_bits(rule, channel);
    }
    return width;
}

WordTables word_tables(const WordRule& rule) {
    WordTables tables{};
    if (!rule.colour_mode) {
        // A pixel is set exactly when its blue byte is 0.
        tables.by_byte[0][0] = 1;
        return tables;
    }
    // From the lowest channel up, each above the ones after it.
    int shift = 0;
    // Blue is taken first, so it gets the lowest bits; unpacked, this gives blue 4..0, green 10..5
    // and red 15..11.
    for (auto channel = std::rbegin(kChannels); channel != std::rend(kChannels); ++channel) {
        const int kept = kept_bits(rule, *channel);
        auto& table = tables.by_byte[static_cast<size_t>(channel->byte_index)];
        for (unsigned byte = 0; byte < 256; ++byte) {
            const unsigned value =
                channel_value(static_cast<uint8_t>(byte), rule.bits, channel->width);
            // Example, packed with bits 3: blue keeps 3 of its 5 bits, so byte 0xFF gives (0xE0 >>
            // 3) = 28, then >> 2 = 7 at shift 0. Green lands at shift 3 and red at shift 6, making
            // a 9-bit word.
            table[byte] = static_cast<uint16_t>(value >> (channel->width - kept) << shift);
        }
        shift += kept;
    }
    return tables;
}

void row_words(bitmap::Bitmap& picture, int32_t row, size_t first, size_t count,
               const WordTables& tables, uint16_t* words) {
    // Each pixel takes three bytes, so the pixel offset and count are scaled by 3 before asking
    // for the span.
    const uint8_t* pixels = bitmap::bitmap_row_bytes(picture, row, 3 * first, 3 * count);
    const auto& byte0 = tables.by_byte[0];
    const auto& byte1 = tables.by_byte[1];
    const auto& byte2 = tables.by_byte[2];
    for (size_t i = 0; i < count; ++i) {
        words[i] = static_cast<uint16_t>(byte0[pixels[3 * i]] | byte1[pixels[3 * i + 1]] |
                                         byte2[pixels[3 * i + 2]]);
    }
}

}  // namespace pelvane
