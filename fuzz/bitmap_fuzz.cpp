// Loads arbitrary bytes through the BMP loader and reads the rows it offers. On Linux the same
// bytes also come through a pipe, which the loader reads once from the front, skipping what lies
// before the rows as it arrives: it must find the same picture, or the same fault, as in memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"

namespace {

// Reading every byte of a picture the header claims to be 2 GiB would take minutes; the first
// and last pixel of each row, and a bounded number of rows, find what goes wrong.
constexpr int32_t kRowsRead = 4096;
constexpr uint64_t kRowFrontCompared = 256;

#ifndef _WIN32
// The picture from the pipe against the one from memory: the same outcome, the same size and the
// same bytes in the rows read.
void compare_with_pipe(const uint8_t* data, size_t size) {
    Load piped;
    if (!load_through_pipe(piped, data, size)) {
        return;
    }
    Load in_memory;
    load_from_memory(in_memory, data, size);
    if (!same_outcome_and_size(in_memory, piped)) {
        std::abort();
    }
    if (!piped.ok) {
        return;
    }
    bitmap::Bitmap& a = *in_memory.picture;
    bitmap::Bitmap& b = *piped.picture;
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
