// The value of each pixel as the package's functions return it, one word a pixel, for the forms
// of the picture that hold its pixels as data: the ROM package, the memory files and the Verilog
// module. The one place where a pixel's bytes become its 5-6-5 channels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "bitmap.h"

namespace pelvane {

// The channels of a colour word, from its top bits down: each is the top bits of one byte of the
// pixel, scaled to its width.
struct Channel {
    const char* colour;
    const char* function;  // the package function that returns it
    int width;             // its bits in a 16-bit word
    int byte_index;        // pixels are stored blue, green, red
};

inline constexpr Channel kChannels[] = {
    {.colour = "red", .function = "pix_r", .width = 5, .byte_index = 2},
    {.colour = "green", .function = "pix_g", .width = 6, .byte_index = 1},
    {.colour = "blue", .function = "pix_b", .width = 5, .byte_index = 0},
};
static_assert(kChannels[0].width + kChannels[1].width + kChannels[2].width == 16);

// A channel of `width` bits from its byte: the top `bits` bits of the byte kept (1..8), the rest
// cleared, and the top `width` bits of the result.
constexpr unsigned channel_value(uint8_t byte, int bits, int width) {
    return (byte & (0xFFu << (8 - bits)) & 0xFFu) >> (8 - width);
}

struct WordRule {
    bool colour_mode = false;  // off: the bit of `pixels`; on: pix_r & pix_g & pix_b
    int bits = 8;              // significant bits kept per colour byte, 1..8
    // In colour, only the bits that `bits` leaves: the top min(bits, width) of each channel,
    // red highest. A channel's other bits are always 0.
    bool packed = false;
};

// The bits of one word: 1 in monochrome, 16 in colour, fewer when packed.
int word_width(const WordRule& rule);

// The bits of a channel that a word by `rule` holds.
int kept_bits(const WordRule& rule, const Channel& channel);

// A pixel's word is the OR of one entry for each of its bytes: the rule, decided once.
struct WordTables {
    std::array<std::array<uint16_t, 256>, 3> by_byte;  // indexed by byte position, then value
};
WordTables word_tables(const WordRule& rule);

// The most pixels one call of row_words turns into words.
inline constexpr size_t kWordBatch = 512;

// The words of pixels `first` to `first + count - 1` (count at most kWordBatch) of `row`, row 0
// being the top.
void row_words(bitmap::Bitmap& picture, int32_t row, size_t first, size_t count,
               const WordTables& tables, uint16_t* words);

// The word as its memory-file digits: one binary digit for a word of one bit, else as many
// lower-case hexadecimal digits as its width takes; writes them at `into` and returns how many.
inline size_t put_word_digits(char* into, uint16_t word, int width) {
    constexpr char kHex[] = "0123456789abcdef";
    if (width == 1) {
        into[0] = static_cast<char>('0' + word);
        return 1;
    }
    const size_t digits = static_cast<size_t>(width + 3) / 4;
    for (size_t i = 0; i < digits; ++i) {
        into[i] = kHex[word >> 4 * (digits - 1 - i) & 0xF];
    }
    return digits;
}

}  // namespace pelvane
