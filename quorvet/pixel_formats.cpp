/*
 * Turns a format row's numbers back into colours and byte counts: unpack_word masks each channel
 * out of a word and widens it with widen_bits, and row_bytes and output_bytes size the row and
 * page layouts.
 */
#include "pixel_formats.h"

namespace quorvet {

// Each pass ORs in one more copy of the bits, `depth` places lower: depth 5 uses shifts 3 and -2,
// depth 1 shifts 7 down to 0, so a 1 gives 255.
uint8_t widen_bits(uint32_t bits, unsigned depth) {
    uint32_t wide = 0;
    for (int shift = 8 - static_cast<int>(depth); shift > -static_cast<int>(depth);
         shift -= static_cast<int>(depth)) {
        wide |= shift >= 0 ? bits << shift : bits >> -shift;
    }
    return static_cast<uint8_t>(wide & 0xFF);
}

namespace {

uint8_t channel_value(Channel channel, uint32_t word) {
    const uint32_t bits = (word >> channel.shift) & ((1u << channel.depth) - 1);
    return widen_bits(bits, channel.depth);
}

}  // namespace

std::string format_names() {
    std::string names;
    for (const FormatRow& format : kFormats) {
        names += names.empty() ? "" : ", ";
        names += format.name;
    }
    return names;
}

Colour unpack_word(const FormatRow& format, uint32_t word) {
    if (format.grey.depth != 0) {
        const uint8_t grey = channel_value(format.grey, format.black_is_one ? word ^ 1u : word);
        return {grey, grey, grey};
    }
    return {channel_value(format.blue, word), channel_value(format.green, word),
            channel_value(format.red, word)};
}

uint64_t row_bytes(const FormatRow& format, uint64_t width) {
    return format.layout == Layout::pages ? width : (width * format.bits + 7) / 8;
}

uint64_t output_bytes(const FormatRow& format, uint64_t width, uint64_t height) {
    // A page holds 8 rows, so a height of 20 needs 3 pages of `width` bytes.
    const uint64_t bands = format.layout == Layout::pages ? (height + 7) / 8 : height;
    return bands * row_bytes(format, width);
}

}  // namespace quorvet
