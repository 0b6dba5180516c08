// PNG pictures for the loader: the bytes of a PNG file, as a reader hands them out from the front,
// decoded whole into the 24-bit picture the loader offers (blue, green, red; rows top-down, each
// padded to 4 bytes), or a status saying why not. libspng parses the file, checks every chunk's
// CRC and the image data's Adler-32, inflates and unfilters the rows; the colour rules are ours:
//   - a 16-bit sample keeps its high byte; grey of 1, 2 or 4 bits is scaled as v * 255 / (2^d - 1);
//   - alpha (the alpha channel, or tRNS, matched against the samples at their stored depth) is
//     taken to 8 bits the same way, and each colour channel is composited over black as
//     (c * a + 127) / 255, so that transparent areas come out black;
//   - gamma, colour profiles and every other ancillary chunk are passed over: the stored samples
//     are the pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bitmap {

inline constexpr size_t kPngSignatureSize = 8;

// True when `bytes` begin with the 8-byte PNG signature.
bool is_png_signature(const uint8_t* bytes, size_t size);

// Hands the next `count` bytes of the file to `into`: returns how many it gave, fewer only at the
// end of the file, or -1 when the file could not be read.
using PngRead = int64_t (*)(void* source, uint8_t* into, size_t count);

enum class PngStatus {
    ok,
    read_error,         // the reader failed
    out_of_memory,      // the picture's pixels (2 GiB or more of them) or the decoder's buffers
    truncated,          // the file ends before its IEND chunk
    bad_crc,            // a chunk's CRC does not match its bytes
    bad_header,         // IHDR missing, of the wrong size, or with a value PNG does not allow
    bad_chunks,         // a critical chunk missing, repeated, misplaced or of the wrong size
    bad_image_data,     // the compressed stream is damaged, or a row has an unknown filter
    bad_palette_index,  // a pixel names a palette entry the palette lacks
    not_valid,          // any other fault the decoder finds
};

// Memory from malloc or calloc, released with free.
struct FreeDeleter {
    void operator()(uint8_t* bytes) const;
};
using MallocBytes = std::unique_ptr<uint8_t, FreeDeleter>;

struct PngPicture {
    MallocBytes pixels;  // height rows of `stride` bytes
    int32_t width = 0;
    int32_t height = 0;
    uint64_t stride = 0;  // 3 * width rounded up to 4 bytes
};

// Decodes the whole file that `read` gives from its first byte (the signature) through IEND;
// `picture` is set only on PngStatus::ok. Nothing past IEND is asked for.
PngStatus png_decode(PngRead read, void* source, PngPicture& picture);

// The reason the loader's message gives for a status other than ok, the same on every platform.
const char* png_status_reason(PngStatus status);

}  // namespace bitmap
