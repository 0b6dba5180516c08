// The BMP loader that pelvane and quorvet share.
//
// It offers what both image tools need of a picture: create an empty bitmap, load it from a
// file, ask for its pixel format and size, and hand out the bytes of each row. Every load
// failure raises BitmapError, whose message the tools print inside their own error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

// Reads the whole file once; nothing keeps pointing into the file afterwards, so the caller may
// overwrite the very file it loaded.
void bitmap_load_from_file(Bitmap& bitmap, const std::string& path);

PixelFormat bitmap_pixel_format(const Bitmap& bitmap);
int32_t bitmap_width(const Bitmap& bitmap);
// Always positive (or 0 for an empty bitmap), whatever row order the file stores.
int32_t bitmap_height(const Bitmap& bitmap);

// Row 0 is the top row. In a 24-bit picture pixel x starts at byte 3*x in the order blue, green,
// red. At least the row's stride (3*width rounded up to 4 bytes) may be read; rows the file cuts
// short read as zeros.
const uint8_t* bitmap_row(const Bitmap& bitmap, int32_t row);

void bitmap_release(BitmapPtr& bitmap);

}  // namespace bitmap
