// The BMP loader that pelvane and quorvet share.
//
// It offers what both image tools need of a picture: create an empty bitmap, load it from a file
// (or from bytes in memory), ask for its pixel format and size, and hand out the bytes of its
// rows. Loading reads only the headers; the pixel rows are read from the source when they are
// asked for, a bounded piece at a time, so memory does not grow with the picture or the file.
// Every load failure raises BitmapError, whose message the tools print inside their own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "file_platform.h"

namespace bitmap {

struct BitmapError {
    std::string message;
};

enum class PixelFormat {
    device,  // nothing loaded, or a 0-byte file
    bits1,
    bits2,
    bits4,
    bits8,
    bits16,
    bits24,  // 24 bits per pixel, uncompressed: the only format the tools accept
    bits32,
    compressed,  // any depth stored with RLE, bit fields, JPEG or PNG compression
};

struct Bitmap;
struct BitmapDeleter {
    void operator()(Bitmap* bitmap) const;
};
using BitmapPtr = std::unique_ptr<Bitmap, BitmapDeleter>;

// Raises BitmapError("Out of memory") when the object cannot be made.
BitmapPtr bitmap_create();

// How many rows back from the lowest one asked for so far a caller that reads the rows once from
// the top may still ask for: a band of rows read piece by piece, as a page of a display is.
inline constexpr int32_t kRecentRows = 8;

// What a caller will ask of the picture, which decides what a PNG's load holds.
struct LoadOptions {
    // The rows are asked for once from the top down: each row after the one before it, or again,
    // or up to kRecentRows - 1 rows above the lowest one asked for so far. A PNG that is not
    // interlaced is then decoded as its rows are asked for, holding kRecentRows rows, where
    // otherwise it is decoded whole at load; its faults past the header then show when the row
    // they are in is asked for, or at bitmap_read_to_end, which must follow the last row.
    bool rows_once_from_top = false;
    // A PNG's colours are handed out as stored, not composited over black, and its alpha by
    // bitmap_row_alpha.
    bool separate_alpha = false;
};

// Reads the headers and keeps the file open to read rows from. Only the headers and the rows are
// read, the rows as they are asked for: nothing after the last row, and nothing before the
// headers have shown the file to be a BMP. Pipes and FIFOs are read as their bytes arrive, the
// bytes between the headers and the rows read past. A PNG is decoded whole here unless the
// options say that its rows can be decoded as they are asked for.
void bitmap_load_from_file(Bitmap& bitmap, const std::string& path,
                           const LoadOptions& options = {});
// The same from bytes in memory, which must outlive the bitmap.
void bitmap_load_from_memory(Bitmap& bitmap, const uint8_t* bytes, size_t size,
                             const LoadOptions& options = {});

PixelFormat bitmap_pixel_format(const Bitmap& bitmap);
int32_t bitmap_width(const Bitmap& bitmap);
// Always positive (or 0 for an empty bitmap), whatever row order the file stores.
int32_t bitmap_height(const Bitmap& bitmap);
// Bytes a stored row takes: 3*width rounded up to 4 bytes for a 24-bit picture.
uint64_t bitmap_stride(const Bitmap& bitmap);

// The most bytes one call of bitmap_row_bytes hands out.
inline constexpr size_t kRowPieceBytes = 64 * 1024;

// Bytes `first` to `first + count - 1` of a row, count at most kRowPieceBytes and the piece
// inside the stride. Row 0 is the top row; in a 24-bit picture pixel x starts at byte 3*x in the
// order blue, green, red. The bytes stay valid until the next call; bytes the file lacks read as
// zeros. Raises BitmapError("Stream read error") when the file can no longer be read.
const uint8_t* bitmap_row_bytes(Bitmap& bitmap, int32_t row, uint64_t first, size_t count);

// True when the picture was loaded with separate alpha and has alpha: a PNG with an alpha
// channel or a tRNS chunk.
bool bitmap_has_alpha(const Bitmap& bitmap);

// The alpha of pixels `first` to `first + count - 1` of a row, a byte each (255 opaque), count
// at most kRowPieceBytes; all 255 for a picture without alpha. Valid until the next call of this
// or bitmap_row_bytes; raises BitmapError as bitmap_row_bytes does.
const uint8_t* bitmap_row_alpha(Bitmap& bitmap, int32_t row, uint64_t first, size_t count);

// Checks the rest of the file, after the rows: for a PNG decoded as its rows are asked for, the
// rows not asked for and every chunk through IEND. Nothing for other pictures, whose load has
// checked what it reads. Raises BitmapError with the fault's reason.
void bitmap_read_to_end(Bitmap& bitmap);

// The file the picture is read from, to keep an output from destroying it; not valid for a
// picture loaded from memory.
platform::FileIdentity bitmap_source_identity(const Bitmap& bitmap);

}  // namespace bitmap
