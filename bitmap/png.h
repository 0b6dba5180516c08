// PNG pictures for the loader: the bytes of a PNG file, as a reader hands them out from the front,
// decoded into the 24-bit rows the loader offers (blue, green, red), one row at a time or the
// whole picture, or a status saying why not.
//
// The file is read through a buffer in large pieces and walked chunk by chunk here: every
// chunk's CRC is checked here, ancillary chunks are dropped after their CRC without being read
// further (tRNS alone is kept, for transparency), and libspng sees only the signature, the
// critical chunks and tRNS, so that no ancillary chunk can reach its limits. libspng checks the
// header and the order of the critical chunks, inflates and unfilters the rows; the colour rules
// are ours:
//   - a 16-bit sample keeps its high byte; grey of 1, 2 or 4 bits is scaled as v * 255 / (2^d - 1);
//   - alpha (the alpha channel, or tRNS, matched against the samples at their stored depth) is
//     taken to 8 bits the same way; unless the caller takes it separately, each colour channel is
//     composited over black as (c * a + 127) / 255, so that transparent areas come out black;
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
    bad_chunk_length,   // a chunk's length is 2^31 or more
    decoder_fault,      // the decoder reported a fault none of the above names
};

struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    bool interlaced = false;
};

struct PngDecoder;
struct PngDecoderDeleter {
    void operator()(PngDecoder* decoder) const;
};
using PngDecoderPtr = std::unique_ptr<PngDecoder, PngDecoderDeleter>;

// Reads the signature and IHDR of the file `read` gives from its first byte, and refuses a
// picture whose 24-bit pixels would take the loader's limit on pixel storage or more. With
// `read_ahead` the file is read a buffer at a time (a file or bytes in memory); without it no
// further than its chunks show the PNG to go (a stream, of which nothing past IEND is taken).
// `decoder` is set only on PngStatus::ok.
PngStatus png_open(PngRead read, void* source, bool read_ahead, PngDecoderPtr& decoder,
                   PngHeader& header);

// Reads the chunks before the image data (the palette, tRNS) and readies the rows. With
// `separate_alpha` the rows' colours are left as stored and their alpha is handed out beside
// them; otherwise the colours are composited over black.
PngStatus png_start_rows(PngDecoder& decoder, bool separate_alpha);

// True when the picture has alpha: an alpha channel or a tRNS chunk. Known once rows started.
bool png_has_alpha(const PngDecoder& decoder);

// The next row of a picture that is not interlaced, into `colour` (3 * width bytes) and, with
// separate alpha, `alpha` (width bytes; may be null to leave it out).
PngStatus png_next_row(PngDecoder& decoder, uint8_t* colour, uint8_t* alpha);

// Every row of any picture, interlaced or not: row y into `colour + y * stride` (its padding
// past 3 * width zeros) and, where `alpha` is not null, its alpha into `alpha + y * width`. An
// interlaced picture's passes are put into place there, holding nothing more than a row.
PngStatus png_all_rows(PngDecoder& decoder, uint8_t* colour, uint64_t stride, uint8_t* alpha);

// After the last row: the chunks that follow, through IEND, each checked. Nothing past IEND is
// asked for.
PngStatus png_finish(PngDecoder& decoder);

// The reason the loader's message gives for a status other than ok, the same on every platform.
const char* png_status_reason(PngStatus status);

}  // namespace bitmap
