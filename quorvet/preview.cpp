/*
 * Rebuilds a 24-bit top-down BMP from the output's pixel bytes as they are written. preview_header
 * starts the file, and preview_prepare must run before any bytes arrive. After that, preview_bytes
 * takes each piece of output and preview_band_end closes each row or page. In row layout each
 * pixel word is unpacked, shaded over a checkerboard where the format has alpha, and written at
 * once; in page layout the page's bytes are gathered in `page` and spread over up to 8 rows when
 * the page ends. The Preview carries the shared position: `column` within the row and `rows_done`,
 * which end_row advances.
 */
#include "preview.h"

#include <algorithm>

#include "transparency.h"

namespace quorvet {

namespace {

void put_le(std::string& to, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        to.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

uint64_t stride_of(uint64_t width) {
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 takes 15 bytes, and (15 + 3) / 4
    // * 4 = 16.
    return (3 * width + 3) / 4 * 4;
}

// The word of pixel `i` of a row in row layout.
uint32_t word_at(const FormatRow& format, const uint8_t* bytes, size_t i) {
    switch (format.bits) {
        case 1:
            // The first pixel sits in the byte's high bit: pixel 9 is bit 6 of byte 1.
            return bytes[i / 8] >> (7 - i % 8) & 1u;
        case 8:
            return bytes[i];
        case 16: {
            const uint32_t first = bytes[2 * i], second = bytes[2 * i + 1];
            return format.big_endian ? first << 8 | second : second << 8 | first;
        }
        case 24: {
            const uint32_t a = bytes[3 * i], b = bytes[3 * i + 1], c = bytes[3 * i + 2];
            return format.big_endian ? a << 16 | b << 8 | c : c << 16 | b << 8 | a;
        }
        default: {
            const uint8_t* at = bytes + 4 * i;
            return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
        }
    }
}

void put_colour(char* at, Colour colour) {
    at[0] = static_cast<char>(colour.blue);
    at[1] = static_cast<char>(colour.green);
    at[2] = static_cast<char>(colour.red);
}

// The colour of a word, drawn over the checkerboard of 8-pixel squares (255 and 204 grey, 255 at
// the top left) where the format keeps alpha, so that what is transparent shows.
Colour shown(const Preview& preview, const FormatRow& format, uint32_t word, uint64_t x) {
    const Colour colour = unpack_word(format, word);
    if (!has_alpha(format)) {
        return colour;
    }
    const uint8_t alpha = alpha_of(format, word);
    // The square changes every 8 columns and every 8 rows: column 9 of row 3 gives 1 + 0, which is
    // odd, so 204.
    const unsigned square = (x / 8 + preview.rows_done / 8) % 2 == 0 ? 255 : 204;
    return {blend(colour.blue, alpha, square), blend(colour.green, alpha, square),
            blend(colour.red, alpha, square)};
}

void end_row(Preview& preview) {
    // Zero bytes fill the row up to its stride; resetting `column` here is what lets the next
    // row's x start at 0.
    const size_t padding = static_cast<size_t>(stride_of(preview.width) - 3 * preview.width);
    bitmap::output_write(*preview.file, "\0\0\0", padding);
    ++preview.rows_done;
    preview.column = 0;
}

}  // namespace

std::string preview_header(uint64_t width, uint64_t height) {
    const uint64_t pixels = stride_of(width) * height;
    std::string header = "BM";
    put_le(header, 14 + 40 + pixels, 4);
    put_le(header, 0, 4);
    put_le(header, 14 + 40, 4);
    put_le(header, 40, 4);
    put_le(header, width, 4);
    // The height is stored negated in two's complement, so a height of 3 is written as FD FF FF
    // FF.
    put_le(header, static_cast<uint32_t>(-static_cast<int32_t>(height)), 4);
    put_le(header, 1, 2);   // planes
    put_le(header, 24, 2);  // bits a pixel
    put_le(header, 0, 4);   // no compression
    put_le(header, pixels, 4);
    put_le(header, 2835, 4);  // 72 dots an inch
    put_le(header, 2835, 4);
    put_le(header, 0, 4);
    put_le(header, 0, 4);
    return header;
}

void preview_prepare(Preview& preview, size_t format, uint64_t width, uint64_t height) {
    preview.format = format;
    preview.width = width;
    preview.height = height;
    // Only page layout keeps bytes between calls, one byte for each column of the page.
    if (kFormats[format].layout == Layout::pages) {
        preview.page.reserve(static_cast<size_t>(width));
    }
}

void preview_bytes(Preview& preview, const uint8_t* bytes, size_t pixels) {
    const FormatRow& format = kFormats[preview.format];
    if (format.layout == Layout::pages) {
        preview.page.insert(preview.page.end(), bytes, bytes + pixels);
        return;
    }
    // Pieces are sized so that their three bytes a pixel fit in a single output_room.
    constexpr size_t kPiece = bitmap::kOutputRoomBytes / 3;
    for (size_t done = 0; done < pixels;) {
        const size_t count = std::min(kPiece, pixels - done);
        char* at = bitmap::output_room(*preview.file, 3 * count);
        for (size_t i = 0; i < count; ++i) {
            put_colour(at + 3 * i, shown(preview, format, word_at(format, bytes, done + i),
                                         preview.column + done + i));
        }
        bitmap::output_advance(*preview.file, 3 * count);
        done += count;
    }
    preview.column += pixels;
}

void preview_band_end(Preview& preview) {
    const FormatRow& format = kFormats[preview.format];
    if (format.layout == Layout::rows) {
        end_row(preview);
        return;
    }
    // A page gives 8 rows, fewer at the bottom: with a height of 10, the second page starts at
    // rows_done 8 and yields 2 rows.
    const uint64_t rows = std::min<uint64_t>(8, preview.height - preview.rows_done);
    for (unsigned k = 0; k < rows; ++k) {
        for (uint8_t byte : preview.page) {
            char* at = bitmap::output_room(*preview.file, 3);
            // Bit k of each byte is the pixel in the page's row k, with the low bit at the top.
            put_colour(at, unpack_word(format, byte >> k & 1u));
            bitmap::output_advance(*preview.file, 3);
        }
        end_row(preview);
    }
    preview.page.clear();
}

}  // namespace quorvet
