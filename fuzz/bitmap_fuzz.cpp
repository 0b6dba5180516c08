// Loads arbitrary bytes through the BMP loader and reads every row it offers. The loader takes a
// path, so the bytes go into an in-memory file first.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("bitmap-fuzz", 0);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    bitmap::BitmapPtr picture = bitmap::bitmap_create();
    try {
        bitmap::bitmap_load_from_file(*picture, "/proc/self/fd/" + std::to_string(fd));
    } catch (const bitmap::BitmapError&) {
        return 0;
    }
    if (bitmap::bitmap_pixel_format(*picture) != bitmap::PixelFormat::bits24) {
        return 0;
    }
    const int32_t width = bitmap::bitmap_width(*picture);
    const int32_t height = bitmap::bitmap_height(*picture);
    // Reading every byte of a picture the header claims to be 2 GiB would take minutes; the
    // first and last pixel of each row, and a bounded number of rows, find what goes wrong.
    unsigned sum = 0;
    for (int32_t row = 0; row < height && row < 4096; ++row) {
        const uint8_t* bytes = bitmap::bitmap_row(*picture, row);
        sum += bytes[0] + bytes[3 * static_cast<size_t>(width) - 1];
    }
    return static_cast<int>(sum & 0);
}
