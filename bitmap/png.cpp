#include "png.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pixel_storage.h"

namespace bitmap {

namespace {

constexpr uint8_t kSignature[kPngSignatureSize] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The file is read into a buffer of this size, as far as the source allows at a time: a hundred
// megabytes of tiny chunks take a few thousand reads, not one or more a chunk.
constexpr size_t kInputBytes = 128 * 1024;

// A chunk: 4 bytes of length, 4 of type, the data, 4 of CRC over type and data.
constexpr size_t kChunkHeadBytes = 8;
constexpr size_t kCrcBytes = 4;
// PNG allows chunks of up to 2^31 - 1 bytes.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;

// PNG colour types.
constexpr uint8_t kGrey = 0;
constexpr uint8_t kTrueColour = 2;
constexpr uint8_t kPalette = 3;
constexpr uint8_t kGreyAlpha = 4;
constexpr uint8_t kTrueColourAlpha = 6;

// The first column of each Adam7 pass, and the columns between its pixels.
constexpr uint32_t kAdam7Left[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kAdam7Step[7] = {8, 8, 4, 4, 2, 2, 1};

uint32_t read_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// --- the file, buffered ---------------------------------------------------------------------

// The caller's reader behind a buffer: bytes are taken from the front of `buffer`, which is
// refilled in one read as large as the source gives.
struct Input {
    PngRead read = nullptr;
    void* source = nullptr;
    std::unique_ptr<uint8_t[]> buffer;
    size_t start = 0;         // the first byte not yet taken
    size_t end = 0;           // the end of the bytes read
    bool read_ahead = false;  // the source may be read past what the chunks show
    bool ended = false;
    bool failed = false;

    size_t available() const { return end - start; }

    // Makes at least `count` bytes (at most kInputBytes) available in one piece. A source that
    // may not be read ahead is read no more than `certain` bytes past those taken, `certain`
    // being what the chunks show to be still part of the PNG. False when the file ends first or
    // fails.
    bool have(size_t count, uint64_t certain) {
        if (available() >= count) {
            return true;
        }
        if (ended || failed) {
            return false;
        }
        std::memmove(buffer.get(), buffer.get() + start, available());
        end = available();
        start = 0;
        const size_t room = kInputBytes - end;
        const size_t wanted = read_ahead ? room
                                         : static_cast<size_t>(std::min<uint64_t>(
                                               room, std::max<uint64_t>(certain, count) - end));
        const int64_t got = read(source, buffer.get() + end, wanted);
        if (got < 0) {
            failed = true;
            return false;
        }
        end += static_cast<size_t>(got);
        if (end < count) {
            ended = true;
            return false;
        }
        return true;
    }

    const uint8_t* take(size_t count) {
        const uint8_t* bytes = buffer.get() + start;
        start += count;
        return bytes;
    }
};

// --- the chunks, walked ---------------------------------------------------------------------

// The stream libspng reads: the signature, then the chunks it is to see, whole (length, type,
// data, CRC), each checked here; the ancillary chunks but tRNS are read past once their CRC is
// checked. A fault found here is kept in `fault` and ends libspng's read.
struct Walker {
    Input input;
    enum class Part { signature, head, data, crc, between } part = Part::signature;
    size_t given = 0;  // bytes of the signature, the head or the CRC given so far
    uint8_t head[kChunkHeadBytes] = {};
    uint32_t data_left = 0;
    uint32_t crc = 0;
    bool is_iend = false;
    bool first_chunk = true;
    // The IDAT chunks must follow each other: an ancillary chunk read past between two of them
    // is a fault, as a passed one is to libspng.
    bool last_passed_idat = false;
    bool dropped_after_idat = false;
    PngStatus fault = PngStatus::ok;
};

bool is_type(const uint8_t* head, const char* type) {
    return std::memcmp(head + 4, type, 4) == 0;
}

// Ancillary chunks have bit 5 of their type's first byte set (a lower-case letter).
bool is_ancillary(const uint8_t* head) {
    return (head[4] & 0x20) != 0;
}

// Bytes from the walk's place that the chunks show to be part of the PNG: the rest of the
// current chunk and its CRC, and the next chunk's head unless the current one is IEND.
uint64_t certain_bytes(const Walker& walker) {
    return uint64_t{walker.data_left} + kCrcBytes + (walker.is_iend ? 0 : kChunkHeadBytes);
}

PngStatus input_fault(const Input& input) {
    return input.failed ? PngStatus::read_error : PngStatus::truncated;
}

// Reads past `count` bytes of the current chunk's data, adding them to its CRC.
bool pass_over(Walker& walker, uint32_t count) {
    while (count > 0) {
        if (!walker.input.have(1, certain_bytes(walker))) {
            walker.fault = input_fault(walker.input);
            return false;
        }
        const size_t piece = std::min<size_t>(count, walker.input.available());
        walker.crc = static_cast<uint32_t>(
            crc32(walker.crc, walker.input.take(piece), static_cast<uInt>(piece)));
        count -= static_cast<uint32_t>(piece);
        walker.data_left -= static_cast<uint32_t>(piece);
    }
    return true;
}

// Takes the chunk's CRC from the file and compares it with the one computed.
bool check_crc(Walker& walker) {
    if (!walker.input.have(kCrcBytes, certain_bytes(walker))) {
        walker.fault = input_fault(walker.input);
        return false;
    }
    if (read_be32(walker.input.buffer.get() + walker.input.start) != walker.crc) {
        walker.fault = PngStatus::bad_crc;
        return false;
    }
    return true;
}

// Reads chunk heads until one that libspng is to see, reading past the others; false on a
// fault. The first chunk is always passed on: libspng judges whether it is IHDR.
bool next_passed_chunk(Walker& walker) {
    for (;;) {
        walker.data_left = 0;
        walker.is_iend = false;
        if (!walker.input.have(kChunkHeadBytes, kChunkHeadBytes)) {
            walker.fault = input_fault(walker.input);
            return false;
        }
        std::memcpy(walker.head, walker.input.take(kChunkHeadBytes), kChunkHeadBytes);
        const uint32_t length = read_be32(walker.head);
        if (length > kMaxChunkLength && !walker.first_chunk) {
            walker.fault = PngStatus::bad_chunk_length;
            return false;
        }
        walker.data_left = length;
        walker.is_iend = is_type(walker.head, "IEND");
        walker.crc = static_cast<uint32_t>(crc32(0, walker.head + 4, 4));
        const bool passed =
            walker.first_chunk || !is_ancillary(walker.head) || is_type(walker.head, "tRNS");
        walker.first_chunk = false;
        if (passed) {
            const bool idat = is_type(walker.head, "IDAT");
            if (idat && walker.last_passed_idat && walker.dropped_after_idat) {
                walker.fault = PngStatus::bad_chunks;
                return false;
            }
            walker.dropped_after_idat = false;
            walker.last_passed_idat = idat;
            return true;
        }
        walker.dropped_after_idat = walker.dropped_after_idat || walker.last_passed_idat;
        if (!pass_over(walker, length) || !check_crc(walker)) {
            return false;
        }
        walker.input.take(kCrcBytes);
    }
}

// Gives libspng `length` bytes of the walk.
int read_for_spng(spng_ctx*, void* user, void* dest, size_t length) {
    Walker& walker = *static_cast<Walker*>(user);
    uint8_t* into = static_cast<uint8_t*>(dest);
    while (length > 0) {
        if (walker.fault != PngStatus::ok) {
            return walker.fault == PngStatus::truncated ? SPNG_IO_EOF : SPNG_IO_ERROR;
        }
        size_t piece = 0;
        switch (walker.part) {
            case Walker::Part::signature:
                piece = std::min(length, kPngSignatureSize - walker.given);
                if (!walker.input.have(piece, piece)) {
                    walker.fault = input_fault(walker.input);
                    continue;
                }
                std::memcpy(into, walker.input.take(piece), piece);
                walker.given += piece;
                if (walker.given == kPngSignatureSize) {
                    walker.part = Walker::Part::between;
                }
                break;
            case Walker::Part::between:
                if (next_passed_chunk(walker)) {
                    walker.part = Walker::Part::head;
                    walker.given = 0;
                }
                continue;
            case Walker::Part::head:
                piece = std::min(length, kChunkHeadBytes - walker.given);
                std::memcpy(into, walker.head + walker.given, piece);
                walker.given += piece;
                if (walker.given == kChunkHeadBytes) {
                    walker.part = walker.data_left > 0 ? Walker::Part::data : Walker::Part::crc;
                    walker.given = 0;
                }
                break;
            case Walker::Part::data:
                if (!walker.input.have(1, certain_bytes(walker))) {
                    walker.fault = input_fault(walker.input);
                    continue;
                }
                piece = std::min({length, walker.input.available(), size_t{walker.data_left}});
                std::memcpy(into, walker.input.take(piece), piece);
                walker.crc =
                    static_cast<uint32_t>(crc32(walker.crc, into, static_cast<uInt>(piece)));
                walker.data_left -= static_cast<uint32_t>(piece);
                if (walker.data_left == 0) {
                    walker.part = Walker::Part::crc;
                }
                break;
            case Walker::Part::crc:
                if (walker.given == 0 && !check_crc(walker)) {
                    continue;
                }
                piece = std::min(length, kCrcBytes - walker.given);
                std::memcpy(into, walker.input.take(piece), piece);
                walker.given += piece;
                if (walker.given == kCrcBytes) {
                    walker.part = Walker::Part::between;
                    walker.given = 0;
                }
                break;
        }
        into += piece;
        length -= piece;
    }
    return 0;
}

// --- the colours ----------------------------------------------------------------------------

// A sample of `depth` bits (1 to 16) at its 8-bit value: the high byte of 16 bits, and 1, 2 or 4
// bits scaled to the full range.
uint8_t to_8_bits(uint32_t sample, uint8_t depth) {
    if (depth == 16) {
        return static_cast<uint8_t>(sample >> 8);
    }
    if (depth == 8) {
        return static_cast<uint8_t>(sample);
    }
    return static_cast<uint8_t>(sample * 255 / ((1u << depth) - 1));
}

uint8_t over_black(uint8_t colour, uint8_t alpha) {
    return static_cast<uint8_t>((uint32_t{colour} * alpha + 127) / 255);
}

// Sample `index` of a row of `depth`-bit samples as PNG stores them: packed from the high bits of
// each byte, 16-bit ones big-endian.
uint32_t sample_at(const uint8_t* row, uint64_t index, uint8_t depth) {
    if (depth == 8) {
        return row[index];
    }
    if (depth == 16) {
        return uint32_t{row[2 * index]} << 8 | row[2 * index + 1];
    }
    const uint64_t bit = index * depth;
    const unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
    return (row[bit / 8] >> shift) & ((1u << depth) - 1);
}

// How a picture's stored rows become blue, green and red (and alpha): its header, and the colour
// each palette index or grey value stands for.
struct Conversion {
    uint8_t colour_type = 0;
    uint8_t depth = 0;
    uint32_t width = 0;
    bool has_trns = false;
    spng_trns trns{};
    // Colours composited over black, or left as stored with the alpha beside them.
    bool separate_alpha = false;
    // Blue, green, red for each palette index, or each grey value of up to 8 bits (composited
    // unless the alpha is separate), and its alpha; `known` is the count of entries that exist
    // (a palette may be shorter than its indices reach).
    uint8_t table[256][3] = {};
    uint8_t table_alpha[256] = {};
    uint32_t known = 0;
};

bool has_alpha(const Conversion& c) {
    return c.has_trns || c.colour_type == kGreyAlpha || c.colour_type == kTrueColourAlpha;
}

// Colour `value` (8 bits) with alpha `alpha`, as the conversion hands colours out.
uint8_t shown(const Conversion& c, uint8_t value, uint8_t alpha) {
    return c.separate_alpha ? value : over_black(value, alpha);
}

void prepare_tables(Conversion& conversion, const spng_plte& palette) {
    if (conversion.colour_type == kPalette) {
        conversion.known = palette.n_entries;
        for (uint32_t i = 0; i < palette.n_entries; ++i) {
            uint8_t alpha = 255;
            if (conversion.has_trns && i < conversion.trns.n_type3_entries) {
                alpha = conversion.trns.type3_alpha[i];
            }
            conversion.table_alpha[i] = alpha;
            conversion.table[i][0] = shown(conversion, palette.entries[i].blue, alpha);
            conversion.table[i][1] = shown(conversion, palette.entries[i].green, alpha);
            conversion.table[i][2] = shown(conversion, palette.entries[i].red, alpha);
        }
    } else if (conversion.colour_type == kGrey && conversion.depth <= 8) {
        conversion.known = 1u << conversion.depth;
        for (uint32_t v = 0; v < conversion.known; ++v) {
            const bool transparent = conversion.has_trns && v == conversion.trns.gray;
            const uint8_t alpha = transparent ? 0 : 255;
            conversion.table_alpha[v] = alpha;
            std::memset(conversion.table[v],
                        shown(conversion, to_8_bits(v, conversion.depth), alpha), 3);
        }
    }
}

// Converts one stored row into `out` and, where it is not null, the pixels' alpha into `alpha`;
// false when a pixel names a palette entry that is missing.
bool convert_pixels(const Conversion& c, const uint8_t* row, uint8_t* out, uint8_t* alpha) {
    const uint32_t width = c.width;
    const uint8_t depth = c.depth;
    switch (c.colour_type) {
        case kPalette:
        case kGrey:
            if (c.colour_type == kPalette || depth <= 8) {
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t index = sample_at(row, x, depth);
                    if (index >= c.known) {
                        return false;
                    }
                    std::memcpy(out + 3 * uint64_t{x}, c.table[index], 3);
                    if (alpha != nullptr) {
                        alpha[x] = c.table_alpha[index];
                    }
                }
            } else {
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t v = sample_at(row, x, depth);
                    const uint8_t a = c.has_trns && v == c.trns.gray ? 0 : 255;
                    std::memset(out + 3 * uint64_t{x}, shown(c, to_8_bits(v, depth), a), 3);
                    if (alpha != nullptr) {
                        alpha[x] = a;
                    }
                }
            }
            return true;
        case kTrueColour:
            if (depth == 8 && !c.has_trns) {
                for (uint32_t x = 0; x < width; ++x, row += 3, out += 3) {
                    out[0] = row[2];
                    out[1] = row[1];
                    out[2] = row[0];
                }
                if (alpha != nullptr) {
                    std::memset(alpha, 255, width);
                }
                return true;
            }
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t r = sample_at(row, 3 * uint64_t{x}, depth);
                const uint32_t g = sample_at(row, 3 * uint64_t{x} + 1, depth);
                const uint32_t b = sample_at(row, 3 * uint64_t{x} + 2, depth);
                const bool transparent =
                    c.has_trns && r == c.trns.red && g == c.trns.green && b == c.trns.blue;
                const uint8_t a = transparent ? 0 : 255;
                uint8_t* pixel = out + 3 * uint64_t{x};
                pixel[0] = shown(c, to_8_bits(b, depth), a);
                pixel[1] = shown(c, to_8_bits(g, depth), a);
                pixel[2] = shown(c, to_8_bits(r, depth), a);
                if (alpha != nullptr) {
                    alpha[x] = a;
                }
            }
            return true;
        case kGreyAlpha:
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t v = to_8_bits(sample_at(row, 2 * uint64_t{x}, depth), depth);
                const uint8_t a = to_8_bits(sample_at(row, 2 * uint64_t{x} + 1, depth), depth);
                std::memset(out + 3 * uint64_t{x}, shown(c, v, a), 3);
                if (alpha != nullptr) {
                    alpha[x] = a;
                }
            }
            return true;
        case kTrueColourAlpha:
        default:  // the decoder refuses every other colour type
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t a = to_8_bits(sample_at(row, 4 * uint64_t{x} + 3, depth), depth);
                uint8_t* pixel = out + 3 * uint64_t{x};
                for (unsigned channel = 0; channel < 3; ++channel) {
                    const uint32_t s = sample_at(row, 4 * uint64_t{x} + 2 - channel, depth);
                    pixel[channel] = shown(c, to_8_bits(s, depth), a);
                }
                if (alpha != nullptr) {
                    alpha[x] = a;
                }
            }
            return true;
    }
}

struct SpngContextDeleter {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngContextDeleter>;

struct MallocDeleter {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};

}  // namespace

struct PngDecoder {
    Walker walker;
    SpngContext context;
    spng_ihdr header{};
    Conversion conversion;
    size_t row_size = 0;  // bytes of a stored row, as libspng hands it out
    // One stored row, or for an interlaced picture all of them.
    std::unique_ptr<uint8_t, MallocDeleter> stored;
    bool rows_ended = false;  // libspng has given the last row
};

void PngDecoderDeleter::operator()(PngDecoder* decoder) const {
    delete decoder;
}

namespace {

PngStatus status_of(const PngDecoder& decoder, int error) {
    // What the walk found comes first: libspng only saw its read end.
    if (decoder.walker.fault != PngStatus::ok) {
        return decoder.walker.fault;
    }
    switch (error) {
        case SPNG_EMEM:
        case SPNG_EOVERFLOW:
            return PngStatus::out_of_memory;
        case SPNG_IO_EOF:
        case SPNG_EOF:
            return PngStatus::truncated;
        case SPNG_IO_ERROR:
            return PngStatus::read_error;
        case SPNG_ECHUNK_CRC:
            return PngStatus::bad_crc;
        case SPNG_ESIGNATURE:  // the loader has matched the signature: not reached
        case SPNG_EWIDTH:
        case SPNG_EHEIGHT:
        case SPNG_EUSER_WIDTH:
        case SPNG_EUSER_HEIGHT:
        case SPNG_EBIT_DEPTH:
        case SPNG_ECOLOR_TYPE:
        case SPNG_ECOMPRESSION_METHOD:
        case SPNG_EFILTER_METHOD:
        case SPNG_EINTERLACE_METHOD:
        case SPNG_EIHDR_SIZE:
        case SPNG_ENOIHDR:
            return PngStatus::bad_header;
        case SPNG_ECHUNK_STDLEN:
            return PngStatus::bad_chunk_length;
        case SPNG_ECHUNK_POS:
        case SPNG_ECHUNK_SIZE:
        case SPNG_ECHUNK_TYPE:
        case SPNG_ECHUNK_UNKNOWN_CRITICAL:
        case SPNG_EDUP_PLTE:
        case SPNG_ENOPLTE:
            return PngStatus::bad_chunks;
        case SPNG_EIDAT_TOO_SHORT:
        case SPNG_EIDAT_STREAM:
        case SPNG_EZLIB:
        case SPNG_EZLIB_INIT:
        case SPNG_EFILTER:
            return PngStatus::bad_image_data;
        case SPNG_EPLTE_IDX:
            return PngStatus::bad_palette_index;
        default:
            return PngStatus::decoder_fault;
    }
}

uint64_t stride_of(uint32_t width) {
    return (3 * uint64_t{width} + 3) / 4 * 4;
}

}  // namespace

bool is_png_signature(const uint8_t* bytes, size_t size) {
    return size >= kPngSignatureSize && std::memcmp(bytes, kSignature, kPngSignatureSize) == 0;
}

PngStatus png_open(PngRead read, void* source, bool read_ahead, PngDecoderPtr& decoder,
                   PngHeader& header) {
    PngDecoderPtr opened(new (std::nothrow) PngDecoder);
    if (!opened) {
        return PngStatus::out_of_memory;
    }
    Input& input = opened->walker.input;
    input.read = read;
    input.source = source;
    input.read_ahead = read_ahead;
    input.buffer.reset(new (std::nothrow) uint8_t[kInputBytes]);
    opened->context.reset(spng_ctx_new(0));
    // CRC faults end the decode in every chunk libspng sees; the walk has checked them first.
    if (!input.buffer || !opened->context ||
        spng_set_crc_action(opened->context.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR) != 0 ||
        spng_set_png_stream(opened->context.get(), read_for_spng, &opened->walker) != 0) {
        return PngStatus::out_of_memory;
    }
    spng_ihdr& ihdr = opened->header;
    const int error = spng_get_ihdr(opened->context.get(), &ihdr);
    if (error != 0) {
        return status_of(*opened, error);
    }
    // Checked on the header's size before anything is allocated, so that a small file claiming
    // 100000 x 100000 pixels ends at once, whether its rows are to be held or not.
    if (stride_of(ihdr.width) * ihdr.height >= kMaxPixelStorage) {
        return PngStatus::out_of_memory;
    }
    header.width = ihdr.width;
    header.height = ihdr.height;
    header.interlaced = ihdr.interlace_method != 0;
    decoder = std::move(opened);
    return PngStatus::ok;
}

PngStatus png_start_rows(PngDecoder& decoder, bool separate_alpha) {
    spng_ctx* context = decoder.context.get();
    int error = spng_decode_image(context, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
    if (error != 0) {
        return status_of(decoder, error);
    }
    size_t image_size = 0;
    error = spng_decoded_image_size(context, SPNG_FMT_RAW, &image_size);
    if (error != 0) {
        return status_of(decoder, error);
    }
    decoder.row_size = image_size / decoder.header.height;

    Conversion& conversion = decoder.conversion;
    conversion.colour_type = decoder.header.color_type;
    conversion.depth = decoder.header.bit_depth;
    conversion.width = decoder.header.width;
    conversion.separate_alpha = separate_alpha;
    conversion.has_trns = spng_get_trns(context, &conversion.trns) == 0;
    spng_plte palette{};
    if (conversion.colour_type == kPalette && spng_get_plte(context, &palette) != 0) {
        return PngStatus::bad_chunks;
    }
    prepare_tables(conversion, palette);

    // Every row passes through one stored row, a row of an interlaced picture's pass too.
    decoder.stored.reset(static_cast<uint8_t*>(std::calloc(decoder.row_size, 1)));
    if (!decoder.stored) {
        return PngStatus::out_of_memory;
    }
    return PngStatus::ok;
}

bool png_has_alpha(const PngDecoder& decoder) {
    return has_alpha(decoder.conversion);
}

namespace {

// Decodes the next stored row into `stored`: a row of the picture, or of a pass of an interlaced
// one, whose pixels libspng places where they lie in the picture's row (and merges into bytes,
// below 8 bits, over the zeros put there first). `row_num` is set to the picture row it belongs
// to and `pass` to its pass (0 to 6; 0 for a picture that is not interlaced).
PngStatus decode_stored_row(PngDecoder& decoder, uint32_t* row_num, int* pass) {
    if (decoder.rows_ended) {
        return PngStatus::bad_image_data;  // asked for more rows than the picture has
    }
    spng_row_info row{};
    int error = spng_get_row_info(decoder.context.get(), &row);
    if (error == SPNG_EOI) {
        // A last row that did not say it was the last (1x1 interlaced pictures).
        decoder.rows_ended = true;
        *row_num = UINT32_MAX;
        return PngStatus::ok;
    }
    if (error != 0) {
        return status_of(decoder, error);
    }
    if (decoder.header.interlace_method != 0) {
        std::memset(decoder.stored.get(), 0, decoder.row_size);
    }
    error = spng_decode_row(decoder.context.get(), decoder.stored.get(), decoder.row_size);
    if (error != 0 && error != SPNG_EOI) {
        return status_of(decoder, error);
    }
    decoder.rows_ended = error == SPNG_EOI;
    *row_num = row.row_num;
    *pass = row.pass;
    return PngStatus::ok;
}

}  // namespace

PngStatus png_next_row(PngDecoder& decoder, uint8_t* colour, uint8_t* alpha) {
    uint32_t row_num = 0;
    int pass = 0;
    const PngStatus status = decode_stored_row(decoder, &row_num, &pass);
    if (status != PngStatus::ok) {
        return status;
    }
    if (!convert_pixels(decoder.conversion, decoder.stored.get(), colour,
                        decoder.conversion.separate_alpha ? alpha : nullptr)) {
        return PngStatus::bad_palette_index;
    }
    return PngStatus::ok;
}

PngStatus png_all_rows(PngDecoder& decoder, uint8_t* colour, uint64_t stride, uint8_t* alpha) {
    const uint32_t height = decoder.header.height;
    const uint32_t width = decoder.header.width;
    const uint64_t used = 3 * uint64_t{width};
    if (alpha != nullptr && !decoder.conversion.separate_alpha) {
        alpha = nullptr;
    }
    // Each row's padding is zeros, as a BMP writer stores it. Rows are completed one at a time
    // as they are decoded, so that a picture whose file ends early has touched no more memory
    // than its rows so far.
    auto convert_row = [&](const uint8_t* stored, uint64_t y) {
        uint8_t* out = colour + y * stride;
        std::memset(out + used, 0, static_cast<size_t>(stride - used));
        return convert_pixels(decoder.conversion, stored, out,
                              alpha != nullptr ? alpha + y * width : nullptr);
    };
    if (decoder.header.interlace_method == 0) {
        for (uint32_t y = 0; y < height; ++y) {
            uint32_t row_num = 0;
            int pass = 0;
            const PngStatus status = decode_stored_row(decoder, &row_num, &pass);
            if (status != PngStatus::ok) {
                return status;
            }
            if (!convert_row(decoder.stored.get(), y)) {
                return PngStatus::bad_palette_index;
            }
        }
        return PngStatus::ok;
    }
    // An interlaced picture's rows arrive pass by pass, each pass giving every 8th, 4th or 2nd
    // pixel of some rows: each pass row is converted whole (the pixels it lacks are zeros, which
    // name the first palette entry, always there) and its own pixels put into the picture, so
    // that nothing but the picture is held.
    std::unique_ptr<uint8_t[]> pass_colour(new (std::nothrow) uint8_t[used]);
    std::unique_ptr<uint8_t[]> pass_alpha(new (std::nothrow) uint8_t[width]);
    if (!pass_colour || !pass_alpha) {
        return PngStatus::out_of_memory;
    }
    for (;;) {
        uint32_t y = 0;
        int pass = 0;
        const PngStatus status = decode_stored_row(decoder, &y, &pass);
        if (status != PngStatus::ok) {
            return status;
        }
        if (y == UINT32_MAX) {
            break;
        }
        if (!convert_pixels(decoder.conversion, decoder.stored.get(), pass_colour.get(),
                            alpha != nullptr ? pass_alpha.get() : nullptr)) {
            return PngStatus::bad_palette_index;
        }
        uint8_t* out = colour + y * stride;
        std::memset(out + used, 0, static_cast<size_t>(stride - used));
        for (uint32_t x = kAdam7Left[pass]; x < width; x += kAdam7Step[pass]) {
            std::memcpy(out + 3 * uint64_t{x}, pass_colour.get() + 3 * uint64_t{x}, 3);
            if (alpha != nullptr) {
                alpha[y * uint64_t{width} + x] = pass_alpha[x];
            }
        }
        if (decoder.rows_ended) {
            break;
        }
    }
    return PngStatus::ok;
}

PngStatus png_finish(PngDecoder& decoder) {
    // The chunks after the image data, through IEND, each checked by the walk as libspng reads
    // them: a file that ends inside IEND's CRC is a fault the walk records whatever libspng
    // makes of it.
    const int error = spng_decode_chunks(decoder.context.get());
    if (error != 0 || decoder.walker.fault != PngStatus::ok) {
        return status_of(decoder, error);
    }
    return PngStatus::ok;
}

const char* png_status_reason(PngStatus status) {
    switch (status) {
        case PngStatus::ok:
            return "";
        case PngStatus::read_error:
            return "Stream read error";
        case PngStatus::out_of_memory:
            return "Out of memory";
        case PngStatus::truncated:
            return "PNG image is not valid: the file ends before its last chunk";
        case PngStatus::bad_crc:
            return "PNG image is not valid: a chunk's CRC does not match its bytes";
        case PngStatus::bad_header:
            return "PNG image is not valid: its header chunk is missing or holds a value PNG "
                   "does not allow";
        case PngStatus::bad_chunks:
            return "PNG image is not valid: a critical chunk is missing, repeated, out of "
                   "place or of the wrong size";
        case PngStatus::bad_image_data:
            return "PNG image is not valid: its compressed image data is damaged";
        case PngStatus::bad_palette_index:
            return "PNG image is not valid: a pixel names a colour its palette lacks";
        case PngStatus::bad_chunk_length:
            return "PNG image is not valid: a chunk's length is more than PNG allows";
        case PngStatus::decoder_fault:
            break;
    }
    return "PNG image could not be decoded: the decoder stopped on a fault it does not name";
}

}  // namespace bitmap
