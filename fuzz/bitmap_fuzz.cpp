// Loads arbitrary bytes through the BMP loader and reads the rows it offers. On Linux the same
// bytes also come through a pipe, which the loader reads once from the front, skipping what lies
// before the rows as it arrives: it must find the same picture, or the same fault, as in memory.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#endif

#include "fuzz_input.h"

namespace {

// Reading every byte of a picture the header claims to be 2 GiB would take minutes; the first
// and last pixel of each row, and a bounded number of rows, find what goes wrong.
constexpr int32_t kRowsRead = 4096;
constexpr uint64_t kRowFrontCompared = 256;

#ifndef _WIN32
struct PipeLoad {
    bitmap::BitmapPtr picture;
    bool ok = false;
    std::string error;
};

// The bytes are written into the pipe whole before the loader reads them (a thread to feed it
// would cost far more than the load): inputs longer than the pipe holds are not tried.
bool load_through_pipe(const uint8_t* data, size_t size, PipeLoad* result) {
    int ends[2];
    if (pipe(ends) != 0) {
        std::abort();
    }
    const bool fits = static_cast<size_t>(fcntl(ends[1], F_GETPIPE_SZ)) >= size &&
                      write(ends[1], data, size) == static_cast<ssize_t>(size);
    close(ends[1]);
    if (fits) {
        result->picture = bitmap::bitmap_create();
        try {
            bitmap::bitmap_load_from_file(*result->picture,
                                          "/proc/self/fd/" + std::to_string(ends[0]));
            result->ok = true;
        } catch (const bitmap::BitmapError& error) {
            result->error = error.message;
        }
    }
    close(ends[0]);
    return fits;
}

// The picture from the pipe against the one from memory: the same outcome, the same size and the
// same bytes in the rows read.
void compare_with_pipe(const uint8_t* data, size_t size) {
    PipeLoad piped;
    if (!load_through_pipe(data, size, &piped)) {
        return;
    }
    bitmap::BitmapPtr in_memory = bitmap::bitmap_create();
    std::string memory_error;
    try {
        bitmap::bitmap_load_from_memory(*in_memory, data, size);
    } catch (const bitmap::BitmapError& error) {
        memory_error = error.message;
    }
    if (piped.error != memory_error) {
        std::abort();
    }
    if (!piped.ok) {
        return;
    }
    bitmap::Bitmap& a = *in_memory;
    bitmap::Bitmap& b = *piped.picture;
    if (bitmap::bitmap_pixel_format(a) != bitmap::bitmap_pixel_format(b) ||
        bitmap::bitmap_width(a) != bitmap::bitmap_width(b) ||
        bitmap::bitmap_height(a) != bitmap::bitmap_height(b) ||
        bitmap::bitmap_stride(a) != bitmap::bitmap_stride(b)) {
        std::abort();
    }
    // The front of each row, where a misplaced start shows, and its last byte.
    const uint64_t stride = bitmap::bitmap_stride(a);
    const size_t front = static_cast<size_t>(std::min<uint64_t>(stride, kRowFrontCompared));
    for (int32_t row = 0; row < bitmap::bitmap_height(a) && row < kRowsRead; ++row) {
        if (std::memcmp(bitmap::bitmap_row_bytes(a, row, 0, front),
                        bitmap::bitmap_row_bytes(b, row, 0, front), front) != 0 ||
            *bitmap::bitmap_row_bytes(a, row, stride - 1, 1) !=
                *bitmap::bitmap_row_bytes(b, row, stride - 1, 1)) {
            std::abort();
        }
    }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifndef _WIN32
    compare_with_pipe(data, size);
#endif
    const auto [picture, width, height] = load_24bit_picture(data, size);
    if (!picture) {
        return 0;
    }
    unsigned sum = 0;
    const uint64_t last = 3 * static_cast<uint64_t>(width) - 1;
    for (int32_t row = 0; row < height && row < kRowsRead; ++row) {
        sum += *bitmap::bitmap_row_bytes(*picture, row, 0, 1);
        sum += *bitmap::bitmap_row_bytes(*picture, row, last, 1);
    }
    return static_cast<int>(sum & 0);
}
