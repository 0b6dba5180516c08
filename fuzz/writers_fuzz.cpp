// Runs both writers on whatever picture arbitrary bytes load as: the VHDL package in both modes,
// and the RAW 5-6-5 file in both orders, where the rotated file must be the upright one read
// backwards word by word. The outputs go to a scratch file of this process in the system's
// temporary folder.
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_input.h"
#include "output_file.h"
#include "quorvet.h"
#include "vhdl_package.h"

namespace {

// A package holds about 140 bytes a pixel; bigger pictures are left to the loader target, which
// reads their rows without writing them out.
constexpr int64_t kMaxPixels = 4096;

int process_id() {
#ifdef _WIN32
    return _getpid();
#else
    return getpid();
#endif
}

// One file a process, so that runs side by side (plain and sanitized builds, libFuzzer's jobs)
// never write into each other's.
const std::string& scratch_path() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("writers_fuzz." + std::to_string(process_id())))
            .string();
    return path;
}

std::string read_back(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string raw565_of(bitmap::Bitmap& picture, bool rotate) {
    bitmap::OutputFile out;
    if (!bitmap::output_open(out, scratch_path(), bitmap::OutputMode::binary, {})) {
        std::abort();
    }
    quorvet::Settings settings;
    settings.turn.degrees = rotate ? 180 : 0;
    quorvet::write_picture(out, picture, settings);
    if (!bitmap::output_finish(out)) {
        std::abort();
    }
    return read_back(scratch_path());
}

void check_raw565(bitmap::Bitmap& picture, int32_t width, int32_t height) {
    const std::string upright = raw565_of(picture, false);
    const std::string rotated = raw565_of(picture, true);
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

void write_package(bitmap::Bitmap& picture, bool colour, int bits) {
    bitmap::OutputFile out;
    if (!bitmap::output_open(out, scratch_path(), bitmap::OutputMode::text, {})) {
        std::abort();
    }
    pelvane::PackageRequest request{"fuzz.bmp", "fuzz", &picture, colour, bits};
    pelvane::write_vhdl_package(out, request);
    if (!bitmap::output_finish(out)) {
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
    write_package(*picture, false, 8);
    write_package(*picture, true, 1 + static_cast<int>(size % 8));
    std::error_code ignored;
    std::filesystem::remove(scratch_path(), ignored);
    return 0;
}
