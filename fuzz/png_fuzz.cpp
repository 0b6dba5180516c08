// PNG bytes through the loader three ways: from memory, from a file (read at offsets) and from a
// pipe (read once from the front). All three must end alike: the same picture, pixel for pixel,
// or the same message; and so must the bytes decoded row by row, as the tools read a picture they
// write from its top row, whose faults show at a row or after the last one. Most mutations of a PNG
// break a chunk's CRC and end at the first check, so each input is also tried with its chunks' CRCs
// mended, which takes the decoder on into inflate, unfiltering, Adam7 and the colour rules.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "png.h"

namespace {

constexpr int32_t kRowsCompared = 4096;
constexpr uint64_t kMaxClaimedPixels = uint64_t{1} << 24;

uint32_t crc32(const uint8_t* bytes, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// The input with every whole chunk's CRC made to match its type and data.
std::vector<uint8_t> with_crcs_mended(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    size_t at = bitmap::kPngSignatureSize;
    while (at + 12 <= bytes.size()) {
        const uint64_t length = uint64_t{bytes[at]} << 24 | uint64_t{bytes[at + 1]} << 16 |
                                uint64_t{bytes[at + 2]} << 8 | bytes[at + 3];
        if (length > bytes.size() - at - 12) {
            break;
        }
        const uint32_t crc = crc32(bytes.data() + at + 4, static_cast<size_t>(length) + 4);
        uint8_t* field = bytes.data() + at + 8 + length;
        field[0] = static_cast<uint8_t>(crc >> 24);
        field[1] = static_cast<uint8_t>(crc >> 16);
        field[2] = static_cast<uint8_t>(crc >> 8);
        field[3] = static_cast<uint8_t>(crc);
        at += 12 + static_cast<size_t>(length);
    }
    return bytes;
}

// A seekable file of the bytes, without a name in any folder.
void load_file(Load& load, const std::vector<uint8_t>& bytes) {
    const int fd = memfd_create("png_fuzz", 0);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::abort();
    }
    load_from_path(load, "/proc/self/fd/" + std::to_string(fd));
    close(fd);
}

void expect_same(Load& a, Load& b) {
    if (!same_outcome_and_size(a, b)) {
        std::abort();
    }
    if (!a.ok) {
        return;
    }
    bitmap::Bitmap& x = *a.picture;
    bitmap::Bitmap& y = *b.picture;
    const uint64_t stride = bitmap::bitmap_stride(x);
    for (int32_t row = 0; row < bitmap::bitmap_height(x) && row < kRowsCompared; ++row) {
        for (uint64_t first = 0; first < stride; first += bitmap::kRowPieceBytes) {
            const size_t count =
                static_cast<size_t>(std::min<uint64_t>(bitmap::kRowPieceBytes, stride - first));
            if (std::memcmp(bitmap::bitmap_row_bytes(x, row, first, count),
                            bitmap::bitmap_row_bytes(y, row, first, count), count) != 0) {
                std::abort();
            }
        }
    }
}

// The bytes loaded to be read once from the top, every row asked for in order and the rest of the
// file checked: the held load's rows, and its message at whichever point the fault shows.
void expect_row_by_row_alike(const std::vector<uint8_t>& bytes, Load& held) {
    bitmap::BitmapPtr picture = bitmap::bitmap_create();
    bitmap::LoadOptions options;
    options.rows_once_from_top = true;
    std::string error;
    try {
        bitmap::bitmap_load_from_memory(*picture, bytes.data(), bytes.size(), options);
        const uint64_t stride = bitmap::bitmap_stride(*picture);
        for (int32_t row = 0; row < bitmap::bitmap_height(*picture); ++row) {
            for (uint64_t first = 0; first < stride; first += bitmap::kRowPieceBytes) {
                const size_t count =
                    static_cast<size_t>(std::min<uint64_t>(bitmap::kRowPieceBytes, stride - first));
                const uint8_t* bytes_read = bitmap::bitmap_row_bytes(*picture, row, first, count);
                if (held.ok && row < kRowsCompared &&
                    std::memcmp(bytes_read,
                                bitmap::bitmap_row_bytes(*held.picture, row, first, count),
                                count) != 0) {
                    std::abort();
                }
            }
        }
        bitmap::bitmap_read_to_end(*picture);
    } catch (const bitmap::BitmapError& fault) {
        error = fault.message;
    }
    if (error != held.error) {
        std::abort();
    }
}

void check_three_ways(const std::vector<uint8_t>& bytes) {
    Load memory, file, piped;
    load_from_memory(memory, bytes.data(), bytes.size());
    expect_row_by_row_alike(bytes, memory);
    load_file(file, bytes);
    expect_same(memory, file);
    if (load_through_pipe(piped, bytes.data(), bytes.size())) {
        expect_same(memory, piped);
    }
}

// A header's claim, when the input has one where a PNG's IHDR has it.
uint64_t claimed_pixels(const uint8_t* data, size_t size) {
    if (size < 24) {
        return 0;
    }
    auto be32 = [&](size_t at) {
        return uint64_t{data[at]} << 24 | uint64_t{data[at + 1]} << 16 |
               uint64_t{data[at + 2]} << 8 | data[at + 3];
    };
    return be32(16) * be32(20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Pictures claiming more than this are left to the loader's tests (png_test's huge claims):
    // under AddressSanitizer each allocation of hundreds of MB costs a second or more of a busy
    // machine's time, six times an input, which libFuzzer's time-out takes for a hang.
    if (claimed_pixels(data, size) > kMaxClaimedPixels) {
        return 0;
    }
    const std::vector<uint8_t> as_given(data, data + size);
    check_three_ways(as_given);
    const std::vector<uint8_t> mended = with_crcs_mended(data, size);
    if (mended != as_given) {
        check_three_ways(mended);
    }
    return 0;
}
