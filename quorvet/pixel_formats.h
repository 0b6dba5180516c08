// The pixel formats quorvet writes, as data: each format is a row of kFormats that says where
// each colour channel's top bits go in the pixel's word, how wide the word is and in which byte
// order it is stored. One packing routine (pixel_pack.h) reads the row to write pixels, and one
// unpacking routine reads it to turn the written bytes back into colours. The names are
// ffmpeg's, so that a user can check a file against ffmpeg's own conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvet {

// One channel in a pixel's word: its top `depth` bits (0: the format has no such channel) at
// bit `shift` and up.
struct Channel {
    uint8_t depth;
    uint8_t shift;
};

enum class Layout {
    rows,   // the pixels of each row in turn; 1-bit rows are padded to a whole byte
    pages,  // 1 bit a pixel, each byte 8 rows of one column (the top one in bit 0), pages of 8
            // rows from the top, columns left to right within a page
};

struct FormatRow {
    const char* name = nullptr;
    unsigned bits = 0;  // a pixel's word: 1, 8, 16, 24 or 32 bits
    Channel red = {}, green = {}, blue = {};
    // The grey value (77 R + 150 G + 29 B + 128) >> 8 (BT.601 weights in 256ths); with a depth
    // of 1 its top bit, white when the grey is 128 or more.
    Channel grey = {};
    Channel alpha = {};       // the picture's own alpha, 255 where it has none; colours not blended
    bool big_endian = false;  // a word of several bytes is stored most significant byte first
    bool black_is_one = false;  // a 1-bit format that writes black as 1 (the bit is inverted)
    Layout layout = Layout::rows;
    const char* description = nullptr;  // for the C header
};

// The default, the words of the RAW 5-6-5 file, comes first.
inline constexpr FormatRow kFormats[] = {
    {.name = "bgr565le",
     .bits = 16,
     .red = {5, 0},
     .green = {6, 5},
     .blue = {5, 11},
     .description = "16-bit words, blue in bits 15..11, green in 10..5, red in 4..0, low byte "
                    "first"},
    {.name = "bgr565be",
     .bits = 16,
     .red = {5, 0},
     .green = {6, 5},
     .blue = {5, 11},
     .big_endian = true,
     .description = "16-bit words, blue in bits 15..11, green in 10..5, red in 4..0, high byte "
                    "first"},
    {.name = "rgb565le",
     .bits = 16,
     .red = {5, 11},
     .green = {6, 5},
     .blue = {5, 0},
     .description = "16-bit words, red in bits 15..11, green in 10..5, blue in 4..0, low byte "
                    "first"},
    {.name = "rgb565be",
     .bits = 16,
     .red = {5, 11},
     .green = {6, 5},
     .blue = {5, 0},
     .big_endian = true,
     .description = "16-bit words, red in bits 15..11, green in 10..5, blue in 4..0, high byte "
                    "first"},
    {.name = "rgb8",
     .bits = 8,
     .red = {3, 5},
     .green = {3, 2},
     .blue = {2, 0},
     .description = "one byte a pixel, red in bits 7..5, green in 4..2, blue in 1..0"},
    {.name = "rgb24",
     .bits = 24,
     .red = {8, 16},
     .green = {8, 8},
     .blue = {8, 0},
     .big_endian = true,
     .description = "three bytes a pixel: red, green, blue"},
    {.name = "bgr24",
     .bits = 24,
     .red = {8, 0},
     .green = {8, 8},
     .blue = {8, 16},
     .big_endian = true,
     .description = "three bytes a pixel: blue, green, red"},
    {.name = "gray",
     .bits = 8,
     .grey = {8, 0},
     .description = "one byte a pixel, grey (77 R + 150 G + 29 B + 128) >> 8"},
    {.name = "monob",
     .bits = 1,
     .grey = {1, 0},
     .description = "1 bit a pixel, white 1 (grey 128 or more), the first pixel in bit 7, rows "
                    "padded to a byte"},
    {.name = "monow",
     .bits = 1,
     .grey = {1, 0},
     .black_is_one = true,
     .description = "1 bit a pixel, black 1 (grey below 128), the first pixel in bit 7, rows "
                    "padded to a byte"},
    {.name = "mono-pages",
     .bits = 1,
     .grey = {1, 0},
     .layout = Layout::pages,
     .description = "1 bit a pixel, white 1, each byte 8 rows of one column with the top one in "
                    "bit 0, pages of 8 rows from the top, columns left to right"},
    {.name = "rgba",
     .bits = 32,
     .red = {8, 24},
     .green = {8, 16},
     .blue = {8, 8},
     .alpha = {8, 0},
     .big_endian = true,
     .description = "four bytes a pixel: red, green, blue, alpha (straight, not premultiplied)"},
    {.name = "bgra",
     .bits = 32,
     .red = {8, 8},
     .green = {8, 16},
     .blue = {8, 24},
     .alpha = {8, 0},
     .big_endian = true,
     .description = "four bytes a pixel: blue, green, red, alpha (straight, not premultiplied)"},
    {.name = "argb",
     .bits = 32,
     .red = {8, 16},
     .green = {8, 8},
     .blue = {8, 0},
     .alpha = {8, 24},
     .big_endian = true,
     .description = "four bytes a pixel: alpha, red, green, blue (straight, not premultiplied)"},
    {.name = "abgr",
     .bits = 32,
     .red = {8, 0},
     .green = {8, 8},
     .blue = {8, 16},
     .alpha = {8, 24},
     .big_endian = true,
     .description = "four bytes a pixel: alpha, blue, green, red (straight, not premultiplied)"},
};

// A word holds its channels and nothing else: the colour channels side by side, or the grey
// value alone.
constexpr bool bits_fit_channels(const FormatRow& format) {
    const unsigned colour =
        format.red.depth + format.green.depth + format.blue.depth + format.alpha.depth;
    return format.grey.depth != 0 ? colour == 0 && format.bits == format.grey.depth
                                  : format.bits == colour;
}
static_assert([] {
    for (const FormatRow& format : kFormats) {
        if (!bits_fit_channels(format)) {
            return false;
        }
    }
    return true;
}());
inline constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];
inline constexpr size_t kDefaultFormat = 0;

// The format of that name, or kFormatCount when there is none.
constexpr size_t find_format(std::string_view name) {
    for (size_t i = 0; i < kFormatCount; ++i) {
        if (name == kFormats[i].name) {
            return i;
        }
    }
    return kFormatCount;
}

// The format whose words are the picture's own bytes (blue, green, red), which a turn keeps
// when the output's colours are still to be reduced.
inline constexpr size_t kPictureBytesFormat = find_format("bgr24");
// The 1-bit format of an X11 bitmap's pixels: black 1 (its bits are then stored in the other
// order within a byte).
inline constexpr size_t kXbmFormat = find_format("monow");

// Every format's name, separated by ", ", for messages.
std::string format_names();

// A pixel's grey value.
inline constexpr unsigned grey_of(unsigned blue, unsigned green, unsigned red) {
    return (77 * red + 150 * green + 29 * blue + 128) >> 8;
}

inline constexpr uint32_t channel_bits(Channel channel, unsigned value) {
    return channel.depth == 0 ? 0 : (value >> (8 - channel.depth)) << channel.shift;
}

// The word of one pixel, before its bytes are laid out.
inline constexpr uint32_t pack_word(const FormatRow& format, unsigned blue, unsigned green,
                                    unsigned red) {
    uint32_t word = channel_bits(format.red, red) | channel_bits(format.green, green) |
                    channel_bits(format.blue, blue);
    if (format.grey.depth != 0) {
        word |= channel_bits(format.grey, grey_of(blue, green, red));
    }
    return format.black_is_one ? word ^ 1u : word;
}

// For a format of three whole bytes, one a channel: which byte of the picture's pixel (blue 0,
// green 1, red 2) stored byte `byte` of the word is, so that packing is moving bytes.
inline constexpr bool moves_bytes(const FormatRow& format) {
    return format.bits == 24 && format.red.depth == 8 && format.green.depth == 8 &&
           format.blue.depth == 8;
}
inline constexpr unsigned source_byte(const FormatRow& format, unsigned byte) {
    const unsigned shift = 8 * (format.big_endian ? 2 - byte : byte);
    return format.blue.shift == shift ? 0 : format.green.shift == shift ? 1 : 2;
}

// The colour a word stands for: each channel's bits widened to 8 by repeating them from the top
// (5 bits v give v << 3 | v >> 2), a grey value as grey, 1 bit as black or white.
// `bits` of `depth` widened to 8 by repeating them from the top down: the levels a channel keeps.
uint8_t widen_bits(uint32_t bits, unsigned depth);

struct Colour {
    uint8_t blue, green, red;
};
Colour unpack_word(const FormatRow& format, uint32_t word);

inline constexpr bool has_alpha(const FormatRow& format) {
    return format.alpha.depth != 0;
}
// The alpha a word holds (255 for a format without).
inline constexpr uint8_t alpha_of(const FormatRow& format, uint32_t word) {
    return has_alpha(format) ? static_cast<uint8_t>(word >> format.alpha.shift) : 255;
}

// Bytes of one output row of `width` pixels (row layout), or of one page (page layout).
uint64_t row_bytes(const FormatRow& format, uint64_t width);
// The size of the whole output of a `width` x `height` picture.
uint64_t output_bytes(const FormatRow& format, uint64_t width, uint64_t height);

}  // namespace quorvet
