// Loads arbitrary bytes through the BMP loader and reads the rows it offers.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [picture, width, height] = load_24bit_picture(data, size);
    if (!picture) {
        return 0;
    }
    // Reading every byte of a picture the header claims to be 2 GiB would take minutes; the
    // first and last pixel of each row, and a bounded number of rows, find what goes wrong.
    unsigned sum = 0;
    const uint64_t last = 3 * static_cast<uint64_t>(width) - 1;
    for (int32_t row = 0; row < height && row < 4096; ++row) {
        sum += *bitmap::bitmap_row_bytes(*picture, row, 0, 1);
        sum += *bitmap::bitmap_row_bytes(*picture, row, last, 1);
    }
    return static_cast<int>(sum & 0);
}
