// Runs both writers on whatever picture arbitrary bytes load as: the VHDL package into /dev/null
// in both modes, and the RAW 5-6-5 file into memory in both orders, where the rotated file must
// be the upright one read backwards word by word.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "raw565.h"
#include "vhdl_package.h"

namespace {

// A package holds about 140 bytes a pixel; bigger pictures are left to the loader target, which
// reads their rows without writing them out.
constexpr int64_t kMaxPixels = 4096;

std::string raw565_of(const bitmap::Bitmap& picture, int32_t width, int32_t height, bool rotate) {
    char* bytes = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&bytes, &size);
    if (!quorvet::write_raw565(out, picture, width, height, rotate)) {
        std::abort();
    }
    std::fclose(out);
    std::string raw(bytes, size);
    std::free(bytes);
    return raw;
}

void check_raw565(const bitmap::Bitmap& picture, int32_t width, int32_t height) {
    const std::string upright = raw565_of(picture, width, height, false);
    const std::string rotated = raw565_of(picture, width, height, true);
    const size_t words = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (upright.size() != 2 * words || rotated.size() != 2 * words) {
        std::abort();
    }
    for (size_t i = 0; i < words; ++i) {
        if (std::memcmp(&upright[2 * i], &rotated[2 * (words - 1 - i)], 2) != 0) {
            std::abort();
        }
    }
}

void write_package(const bitmap::Bitmap& picture, int32_t width, int32_t height, bool colour,
                   int bits) {
    static std::FILE* null_out = std::fopen("/dev/null", "w");
    pelvane::PackageRequest request{"fuzz.bmp", "fuzz", &picture, width, height, colour, bits};
    if (!pelvane::write_vhdl_package(null_out, request)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [picture, width, height] = load_24bit_picture(data, size);
    if (!picture) {
        return 0;
    }
    if (static_cast<int64_t>(width) * height > kMaxPixels) {
        return 0;
    }
    check_raw565(*picture, width, height);
    write_package(*picture, width, height, false, 8);
    write_package(*picture, width, height, true, 1 + static_cast<int>(size % 8));
    return 0;
}
