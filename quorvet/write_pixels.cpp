/*
 * Walks the output's pixels in one of four ways, chosen by write_pixels: pixels with alpha, pixels
 * reduced by dithering, the words of a turn already in memory, or the picture's rows read
 * directly. Each way cuts rows into pieces of at most kPiecePixels. Each piece is packed into room
 * that is either the RAW file's own buffer or the source's work memory, and the packed bytes go to
 * the preview, the C array and the RAW file. For a paged format, kPageRows rows form one band
 * packed together; otherwise each row is its own band, and the preview is told when each band
 * ends. prepare_source must size the source's buffers before any writing, and a failed RAW file
 * stops the walk at the next band.
 */
#include "write_pixels.h"

#include <algorithm>
#include <cstring>

#include "pixel_pack.h"
#include "transparency.h"

namespace quorvet {

namespace {

// Pixels `first` to `first + count - 1` of a row of the picture, valid until the next call.
const uint8_t* source_piece(PixelSource& source, uint64_t row, uint64_t first, size_t count) {
    // With a background the piece is drawn into `blended`, so the next call overwrites it just as
    // a new read of the picture's window would.
    if (source.background != nullptr) {
        blended_piece(*source.picture, row, first, count, *source.background,
                      source.blended.data());
        return source.blended.data();
    }
    // Three bytes a pixel: pixel `first` starts at byte 3 * first of the row.
    return bitmap::bitmap_row_bytes(*source.picture, static_cast<int32_t>(row), 3 * first,
                                    3 * count);
}

// Packing straight into the RAW file's room saves a copy. Without a RAW file the bytes go to the
// start of `work`, whose first 4 * kPiecePixels bytes lie before the page rows' words that
// write_pixels keeps further along in `work`.
uint8_t* packing_room(Outputs& outputs, PixelSource& source, size_t bytes) {
    if (outputs.raw != nullptr) {
        return reinterpret_cast<uint8_t*>(bitmap::output_room(*outputs.raw, bytes));
    }
    return source.work.data();
}

// `count` is bytes and `pixels` is pixels: the preview takes pixels, the C array bytes. The RAW
// file advances last, after the others have read the bytes packed into its room.
void hand_out(Outputs& outputs, const uint8_t* bytes, size_t count, size_t pixels) {
    if (outputs.preview != nullptr) {
        preview_bytes(*outputs.preview, bytes, pixels);
    }
    if (outputs.c_array != nullptr) {
        c_array_bytes(*outputs.c_array, bytes, count);
    }
    if (outputs.raw != nullptr) {
        bitmap::output_advance(*outputs.raw, count);
    }
}

// Checked only at the start of each band, so a band already begun is finished.
bool raw_failed(const Outputs& outputs) {
    return outputs.raw != nullptr && outputs.raw->failed;
}

// Called once per band: after each row for row layouts, after each group of kPageRows rows for
// pages.
void band_end(Outputs& outputs) {
    if (outputs.preview != nullptr) {
        preview_band_end(*outputs.preview);
    }
}

// The words of a turn, already in the output's order: the bytes of a row as they lie, or, for a
// 1-bit format, its values packed into bits or pages.
void write_turned(Outputs& outputs, PixelSource& source, size_t format) {
    const TurnedWords& turned = *source.turned;
    const FormatRow& row_format = kFormats[format];
    const size_t band_rows = row_format.layout == Layout::pages ? kPageRows : 1;
    for (size_t top = 0; top < turned.height && !raw_failed(outputs); top += band_rows) {
        // The last band may be short: when the height is no multiple of kPageRows it holds only
        // the rows left, and its page is packed from that many.
        const size_t rows = std::min(band_rows, turned.height - top);
        // The band's first row; rows lie width * unit bytes apart.
        const uint8_t* words = turned.words.get() + top * turned.width * turned.unit;
        for (size_t done = 0; done < turned.width;) {
            const size_t count = std::min(kPiecePixels, turned.width - done);
            // A piece packs as a row of its width: whole bytes, kPiecePixels being a multiple of 8.
            const size_t bytes = static_cast<size_t>(row_bytes(row_format, count));
            if (turned.planes == 3) {
                uint8_t* out = packing_room(outputs, source, bytes);
                // The three planes are joined into pixels of the band's top row, from column
                // `done`.
                join_turned_planes(turned, top, done, count, out);
                hand_out(outputs, out, bytes, count);
            } else if (row_format.bits != 1) {
                uint8_t* out = packing_room(outputs, source, bytes);
                // These words are already packed, so the piece's bytes are copied as they lie.
                std::memcpy(out, words + done * turned.unit, bytes);
                hand_out(outputs, out, bytes, count);
            } else if (row_format.layout == Layout::rows) {
                uint8_t* out = packing_room(outputs, source, bytes);
                // A 1-bit value takes one byte here (offset `done`, not done * unit) and is packed
                // eight to a byte.
                bits_from_values(words + done, count, out);
                hand_out(outputs, out, bytes, count);
            } else {
                const uint8_t* page_rows[kPageRows];
                for (size_t k = 0; k < rows; ++k) {
                    // Row k of the page starts k * width bytes past the band's first row.
                    page_rows[k] = words + k * turned.width + done;
                }
                uint8_t* out = packing_room(outputs, source, bytes);
                // false: the turn's words are already in output order, so no column is flipped.
                page_from_values(page_rows, rows, count, false, out);
                hand_out(outputs, out, bytes, count);
            }
            done += count;
        }
        band_end(outputs);
    }
}

// Output row `row`, after the turn and flips, whole, as blue, green and red bytes.
void output_row_pixels(PixelSource& source, uint64_t row, bool flip_rows, bool flip_columns,
                       uint8_t* out) {
    const uint64_t width = source_width(source), height = source_height(source);
    // A turn's planes are already in output order, so both flips are ignored and the row is joined
    // whole.
    if (source.turned != nullptr) {
        join_turned_planes(*source.turned, static_cast<size_t>(row), 0, static_cast<size_t>(width),
                           out);
        return;
    }
    const uint64_t picture_row = flip_rows ? height - 1 - row : row;
    for (uint64_t done = 0; done < width;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(kPiecePixels, width - done));
        const uint8_t* pixels = source_piece(source, picture_row, done, count);
        if (!flip_columns) {
            std::memcpy(out + 3 * done, pixels, 3 * count);
        } else {
            // Mirrored: piece pixel i lands at column width - 1 - (done + i). With width 5 and one
            // piece of 5, `to` starts at byte 15 and pixel 0 is written at byte 12, column 4.
            uint8_t* to = out + 3 * (width - done);
            for (size_t i = 0; i < count; ++i) {
                to -= 3;
                std::memcpy(to, pixels + 3 * i, 3);
            }
        }
        done += count;
    }
}

// The output's rows reduced whole, each in turn, then packed as the format's own rows are.
void write_reduced(Outputs& outputs, PixelSource& source, size_t format, bool flip_rows,
                   bool flip_columns) {
    const FormatRow& row_format = kFormats[format];
    const uint64_t width = source_width(source), height = source_height(source);
    const uint64_t band_rows = row_format.layout == Layout::pages ? kPageRows : 1;
    uint8_t* pixels = source.row_pixels.data();
    for (uint64_t top = 0; top < height && !raw_failed(outputs); top += band_rows) {
        const size_t rows = static_cast<size_t>(std::min(band_rows, height - top));
        for (size_t k = 0; k < rows; ++k) {
            // The flips are made here, so every piece below packs left to right.
            output_row_pixels(source, top + k, flip_rows, flip_columns, pixels);
            // The whole row is dithered in place before it is cut into pieces.
            dither_row(*source.dithering, pixels);
            for (uint64_t done = 0; done < width;) {
                const size_t count =
                    static_cast<size_t>(std::min<uint64_t>(kPiecePixels, width - done));
                if (row_format.layout == Layout::rows) {
                    const size_t bytes = static_cast<size_t>(row_bytes(row_format, count));
                    uint8_t* out = packing_room(outputs, source, bytes);
                    pack_row(format, pixels + 3 * done, count, false, out);
                    hand_out(outputs, out, bytes, count);
                } else {
                    // For pages, row k's 1-bit values wait in row_words at k * width until every
                    // row of the band is there.
                    pack_values(format, pixels + 3 * done, count,
                                source.row_words.data() + k * width + done);
                }
                done += count;
            }
        }
        if (row_format.layout == Layout::pages) {
            for (uint64_t done = 0; done < width;) {
                const size_t count =
                    static_cast<size_t>(std::min<uint64_t>(kPiecePixels, width - done));
                const uint8_t* page_rows[kPageRows];
                for (size_t k = 0; k < rows; ++k) {
                    page_rows[k] = source.row_words.data() + k * width + done;
                }
                // A page piece packs to one byte a column, so its room and byte count are both
                // `count`.
                uint8_t* out = packing_room(outputs, source, count);
                page_from_values(page_rows, rows, count, false, out);
                hand_out(outputs, out, count, count);
                done += count;
            }
        }
        band_end(outputs);
    }
}

// A format with alpha: each output row whole as blue, green, red and alpha, then packed.
void write_alpha(Outputs& outputs, PixelSource& source, size_t format, bool flip_rows,
                 bool flip_columns) {
    const uint64_t width = source_width(source), height = source_height(source);
    uint8_t* pixels = source.row_pixels.data();
    for (uint64_t y = 0; y < height && !raw_failed(outputs); ++y) {
        // Turned pixels with alpha are held whole in output order: row y is the 4 * width bytes at
        // 4 * y * width, copied with no flip.
        if (source.turned_bgra != nullptr) {
            std::memcpy(pixels, source.turned_bgra->data() + 4 * y * width, 4 * width);
        } else {
            const uint64_t picture_row = flip_rows ? height - 1 - y : y;
            for (uint64_t done = 0; done < width;) {
                const size_t count =
                    static_cast<size_t>(std::min<uint64_t>(kPiecePixels, width - done));
                // The piece is scattered into `pixels` before any packing, so the packing below
                // may reuse this start of `work`.
                uint8_t* piece = source.work.data();
                bgra_piece(*source.picture, picture_row, done, count, piece);
                for (size_t i = 0; i < count; ++i) {
                    // With flip_columns, piece pixel i goes to column width - 1 - (done + i).
                    const uint64_t x = flip_columns ? width - 1 - (done + i) : done + i;
                    std::memcpy(pixels + 4 * x, piece + 4 * i, 4);
                }
                done += count;
            }
        }
        for (uint64_t done = 0; done < width;) {
            const size_t count =
                static_cast<size_t>(std::min<uint64_t>(kPiecePixels, width - done));
            uint8_t* out = packing_room(outputs, source, 4 * count);
            // Four bytes a pixel in and four out, hence room for 4 * count.
            pack_alpha_row(format, pixels + 4 * done, count, out);
            hand_out(outputs, out, 4 * count, count);
            done += count;
        }
        // Here every row is a band of its own.
        band_end(outputs);
    }
}

}  // namespace

uint64_t source_width(const PixelSource& source) {
    if (source.turned != nullptr) {
        return source.turned->width;
    }
    // Pixels with alpha turned on the diagonal: the picture's columns are the rows.
    const int32_t width = source.turned_bgra != nullptr ? bitmap::bitmap_height(*source.picture)
                                                        : bitmap::bitmap_width(*source.picture);
    // A negative size from the bitmap reads as 0, so every walk over the pixels then writes
    // nothing.
    return static_cast<uint64_t>(std::max(width, 0));
}

uint64_t source_height(const PixelSource& source) {
    if (source.turned != nullptr) {
        return source.turned->height;
    }
    const int32_t height = source.turned_bgra != nullptr ? bitmap::bitmap_width(*source.picture)
                                                         : bitmap::bitmap_height(*source.picture);
    return static_cast<uint64_t>(std::max(height, 0));
}

void prepare_source(PixelSource& source, size_t format) {
    // The packed piece (four bytes a pixel at most), then the words of a page's rows, a byte each.
    source.work.resize((4 + kPageRows) * kPiecePixels);
    // Room for a blended piece is made only when a background is drawn.
    if (source.background != nullptr) {
        source.blended.resize(3 * kPiecePixels);
    }
    if (source.alpha) {
        // source_width reads `turned` and `turned_bgra`, so they must be set before this call for
        // the row to have the output's width.
        source.row_pixels.resize(4 * static_cast<size_t>(source_width(source)));
    }
    if (source.dithering != nullptr) {
        const size_t width = static_cast<size_t>(source_width(source));
        source.row_pixels.resize(3 * width);
        if (kFormats[format].layout == Layout::pages) {
            // row_words holds kPageRows rows of one byte a column.
            source.row_words.resize(kPageRows * width);
        }
    }
}

void write_pixels(Outputs& outputs, PixelSource& source, size_t format, bool flip_rows,
                  bool flip_columns) {
    // Alpha is tested first, then dithering, then a turn. A turned source that is dithered goes
    // through write_reduced, which joins its rows from the turn itself.
    if (source.alpha) {
        write_alpha(outputs, source, format, flip_rows, flip_columns);
        return;
    }
    if (source.dithering != nullptr) {
        write_reduced(outputs, source, format, flip_rows, flip_columns);
        return;
    }
    if (source.turned != nullptr) {
        write_turned(outputs, source, format);
        return;
    }
    const FormatRow& row_format = kFormats[format];
    const uint64_t width = source_width(source), height = source_height(source);
    const uint64_t band_rows = row_format.layout == Layout::pages ? kPageRows : 1;
    for (uint64_t top = 0; top < height && !raw_failed(outputs); top += band_rows) {
        const size_t rows = static_cast<size_t>(std::min(band_rows, height - top));
        for (uint64_t done = 0; done < width;) {
            const size_t count =
                static_cast<size_t>(std::min<uint64_t>(kPiecePixels, width - done));
            // With flip_columns the pieces are taken from the right end: the first starts at width
            // - count, and the packer reverses each piece, so the whole row comes out right to
            // left.
            const uint64_t first = flip_columns ? width - done - count : done;
            const size_t bytes = static_cast<size_t>(row_bytes(row_format, count));
            if (row_format.layout == Layout::rows) {
                // band_rows is 1 for rows, so `top` is the output row, and flip_rows maps it to
                // height - 1 - top.
                const uint64_t row = flip_rows ? height - 1 - top : top;
                const uint8_t* pixels = source_piece(source, row, first, count);
                uint8_t* out = packing_room(outputs, source, bytes);
                pack_row(format, pixels, count, flip_columns, out);
                hand_out(outputs, out, bytes, count);
            } else {
                // Each row's words are made at once, out of the picture's read window.
                const uint8_t* page_rows[kPageRows];
                for (size_t k = 0; k < rows; ++k) {
                    const uint64_t row = flip_rows ? height - 1 - (top + k) : top + k;
                    // Row k's values go at (4 + k) * kPiecePixels in `work`, past the packed
                    // piece's room, so packing into `work` below leaves them intact.
                    uint8_t* values = source.work.data() + (4 + k) * kPiecePixels;
                    pack_values(format, source_piece(source, row, first, count), count, values);
                    page_rows[k] = values;
                }
                uint8_t* out = packing_room(outputs, source, bytes);
                page_from_values(page_rows, rows, count, flip_columns, out);
                hand_out(outputs, out, bytes, count);
            }
            done += count;
        }
        band_end(outputs);
    }
}

}  // namespace quorvet
