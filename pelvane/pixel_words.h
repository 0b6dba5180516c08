// The value of each pixel as the package's functions return it, one word a pixel, for the forms
// of the picture that hold its pixels as data: the ROM package and the memory files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitmap.h"

namespace pelvane {

struct WordRule {
    bool colour_mode = false;  // off: the bit of `pixels`; on: pix_r & pix_g & pix_b
    int bits = 8;              // significant bits kept per colour byte, 1..8
};

// The most pixels one call of row_words turns into words.
inline constexpr size_t kWordBatch = 512;

// The words of pixels `first` to `first + count - 1` (count at most kWordBatch) of `row`, row 0
// being the top: in colour, red in bits 15-11, green in 10-5 and blue in 4-0, each the top
// `bits` bits of its byte scaled to its width; in monochrome 1 where the blue byte is 0.
void row_words(bitmap::Bitmap& picture, int32_t row, size_t first, size_t count,
               const WordRule& rule, uint16_t* words);

// The word as its memory-file digits: four lower-case hexadecimal digits in colour, one binary
// digit in monochrome; writes them at `into` and returns how many.
inline size_t put_word_digits(char* into, uint16_t word, bool colour_mode) {
    constexpr char kHex[] = "0123456789abcdef";
    if (!colour_mode) {
        into[0] = static_cast<char>('0' + word);
        return 1;
    }
    into[0] = kHex[word >> 12];
    into[1] = kHex[word >> 8 & 0xF];
    into[2] = kHex[word >> 4 & 0xF];
    into[3] = kHex[word & 0xF];
    return 4;
}

}  // namespace pelvane
