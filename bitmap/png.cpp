#include "png.h"

#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace bitmap {

namespace {

constexpr uint8_t kSignature[kPngSignatureSize] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The loader refuses 2 GiB or more of pixel storage for a BMP; a PNG's decoded picture is held
// to the same bound, checked on the header's size before anything is allocated, so that a small
// file claiming 100000 x 100000 pixels ends at once.
constexpr uint64_t kMaxPixelStorage = uint64_t{1} << 31;

// Ancillary chunks the decoder keeps (text, profiles, Exif) are held to this much in all: they
// are never used, and a file must not make the decoder hold more than the picture.
constexpr size_t kChunkCacheLimit = 16u << 20;

// PNG colour types.
constexpr uint8_t kGrey = 0;
constexpr uint8_t kTrueColour = 2;
constexpr uint8_t kPalette = 3;
constexpr uint8_t kGreyAlpha = 4;
constexpr uint8_t kTrueColourAlpha = 6;

struct SpngContextDeleter {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngContextDeleter>;

// The caller's reader as libspng asks for bytes: exactly `length` of them, or the end or a fault
// remembered, so that the status tells them apart from the faults libspng finds itself.
struct Reader {
    PngRead read;
    void* source;
    bool ended = false;
    bool failed = false;
};

int read_for_spng(spng_ctx*, void* user, void* dest, size_t length) {
    Reader& reader = *static_cast<Reader*>(user);
    const int64_t got = reader.read(reader.source, static_cast<uint8_t*>(dest), length);
    if (got < 0) {
        reader.failed = true;
        return SPNG_IO_ERROR;
    }
    if (static_cast<uint64_t>(got) < length) {
        reader.ended = true;
        return SPNG_IO_EOF;
    }
    return 0;
}

PngStatus status_of(const Reader& reader, int error) {
    if (reader.failed) {
        return PngStatus::read_error;
    }
    if (reader.ended) {
        return PngStatus::truncated;
    }
    switch (error) {
        case SPNG_EMEM:
        case SPNG_EOVERFLOW:
            return PngStatus::out_of_memory;
        case SPNG_IO_EOF:
        case SPNG_EOF:
            return PngStatus::truncated;
        case SPNG_ECHUNK_CRC:
            return PngStatus::bad_crc;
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
        case SPNG_ECHUNK_POS:
        case SPNG_ECHUNK_SIZE:
        case SPNG_ECHUNK_STDLEN:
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
            return PngStatus::not_valid;
    }
}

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

// How a picture's stored rows become blue, green and red: its header, and the colour each
// palette index or grey value stands for, already composited.
struct Conversion {
    uint8_t colour_type = 0;
    uint8_t depth = 0;
    uint32_t width = 0;
    bool has_trns = false;
    spng_trns trns{};
    // Blue, green, red for each palette index, or each grey value of up to 8 bits; `known` is
    // the count of entries that exist (a palette may be shorter than its indices reach).
    uint8_t table[256][3] = {};
    uint32_t known = 0;
};

void prepare_tables(Conversion& conversion, const spng_plte& palette) {
    if (conversion.colour_type == kPalette) {
        conversion.known = palette.n_entries;
        for (uint32_t i = 0; i < palette.n_entries; ++i) {
            uint8_t alpha = 255;
            if (conversion.has_trns && i < conversion.trns.n_type3_entries) {
                alpha = conversion.trns.type3_alpha[i];
            }
            conversion.table[i][0] = over_black(palette.entries[i].blue, alpha);
            conversion.table[i][1] = over_black(palette.entries[i].green, alpha);
            conversion.table[i][2] = over_black(palette.entries[i].red, alpha);
        }
    } else if (conversion.colour_type == kGrey && conversion.depth <= 8) {
        conversion.known = 1u << conversion.depth;
        for (uint32_t v = 0; v < conversion.known; ++v) {
            const bool transparent = conversion.has_trns && v == conversion.trns.gray;
            const uint8_t grey = transparent ? 0 : to_8_bits(v, conversion.depth);
            std::memset(conversion.table[v], grey, 3);
        }
    }
}

// Converts one stored row into `out`; false when a pixel names a palette entry that is missing.
bool convert_pixels(const Conversion& c, const uint8_t* row, uint8_t* out) {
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
                }
            } else {
                for (uint32_t x = 0; x < width; ++x) {
                    const uint32_t v = sample_at(row, x, depth);
                    const bool transparent = c.has_trns && v == c.trns.gray;
                    std::memset(out + 3 * uint64_t{x}, transparent ? 0 : to_8_bits(v, depth), 3);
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
                return true;
            }
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t r = sample_at(row, 3 * uint64_t{x}, depth);
                const uint32_t g = sample_at(row, 3 * uint64_t{x} + 1, depth);
                const uint32_t b = sample_at(row, 3 * uint64_t{x} + 2, depth);
                const bool transparent =
                    c.has_trns && r == c.trns.red && g == c.trns.green && b == c.trns.blue;
                uint8_t* pixel = out + 3 * uint64_t{x};
                pixel[0] = transparent ? 0 : to_8_bits(b, depth);
                pixel[1] = transparent ? 0 : to_8_bits(g, depth);
                pixel[2] = transparent ? 0 : to_8_bits(r, depth);
            }
            return true;
        case kGreyAlpha:
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t v = to_8_bits(sample_at(row, 2 * uint64_t{x}, depth), depth);
                const uint8_t a = to_8_bits(sample_at(row, 2 * uint64_t{x} + 1, depth), depth);
                std::memset(out + 3 * uint64_t{x}, over_black(v, a), 3);
            }
            return true;
        case kTrueColourAlpha:
        default:  // the decoder refuses every other colour type
            for (uint32_t x = 0; x < width; ++x) {
                const uint8_t a = to_8_bits(sample_at(row, 4 * uint64_t{x} + 3, depth), depth);
                uint8_t* pixel = out + 3 * uint64_t{x};
                for (unsigned channel = 0; channel < 3; ++channel) {
                    const uint32_t s = sample_at(row, 4 * uint64_t{x} + 2 - channel, depth);
                    pixel[channel] = over_black(to_8_bits(s, depth), a);
                }
            }
            return true;
    }
}

// Converts stored row `y` into the picture's row `y`, whose padding is zeros as a BMP writer
// stores it. Rows are completed one at a time as they are decoded, so that a picture whose file
// ends early has touched no more memory than its rows so far.
bool convert_row(const Conversion& c, const uint8_t* row, PngPicture& picture, uint64_t y) {
    uint8_t* out = picture.pixels.get() + y * picture.stride;
    const uint64_t used = 3 * uint64_t{c.width};
    std::memset(out + used, 0, static_cast<size_t>(picture.stride - used));
    return convert_pixels(c, row, out);
}

// Decodes the rows after the header has been read and the picture's storage made.
PngStatus decode_rows(spng_ctx* context, const Reader& reader, const spng_ihdr& header,
                      PngPicture& picture) {
    int error = spng_decode_image(context, nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
    if (error != 0) {
        return status_of(reader, error);
    }
    size_t image_size = 0;
    error = spng_decoded_image_size(context, SPNG_FMT_RAW, &image_size);
    if (error != 0) {
        return status_of(reader, error);
    }
    const size_t row_size = image_size / header.height;

    Conversion conversion;
    conversion.colour_type = header.color_type;
    conversion.depth = header.bit_depth;
    conversion.width = header.width;
    conversion.has_trns = spng_get_trns(context, &conversion.trns) == 0;
    spng_plte palette{};
    if (header.color_type == kPalette && spng_get_plte(context, &palette) != 0) {
        return PngStatus::bad_chunks;
    }
    prepare_tables(conversion, palette);

    // Rows of an interlaced picture arrive pass by pass, each filling in pixels of rows seen
    // before: they are gathered whole as stored (zeros first, since pixels of fewer than 8 bits
    // are merged into their bytes) and converted at the end. Other rows are converted as they
    // come, through one row.
    // calloc: the system's fresh pages are zeros already, and stay untouched until used.
    const bool interlaced = header.interlace_method != 0;
    MallocBytes stored(static_cast<uint8_t*>(std::calloc(interlaced ? image_size : row_size, 1)));
    if (!stored) {
        return PngStatus::out_of_memory;
    }
    for (;;) {
        spng_row_info row{};
        error = spng_get_row_info(context, &row);
        if (error == SPNG_EOI) {
            break;  // a last row that did not say it was the last (1x1 interlaced pictures)
        }
        if (error != 0) {
            return status_of(reader, error);
        }
        uint8_t* into = interlaced ? stored.get() + uint64_t{row.row_num} * row_size : stored.get();
        error = spng_decode_row(context, into, row_size);
        if (error != 0 && error != SPNG_EOI) {
            return status_of(reader, error);
        }
        if (!interlaced && !convert_row(conversion, into, picture, row.row_num)) {
            return PngStatus::bad_palette_index;
        }
        if (error == SPNG_EOI) {
            break;
        }
    }
    if (interlaced) {
        for (uint32_t y = 0; y < header.height; ++y) {
            if (!convert_row(conversion, stored.get() + uint64_t{y} * row_size, picture, y)) {
                return PngStatus::bad_palette_index;
            }
        }
    }
    // The chunks after the image data, through IEND. libspng 0.7.3 takes the end of the file
    // inside IEND's CRC for an ancillary chunk's CRC fault to pass over (both are -1 to it), and
    // reports success: the reader's own record of the end decides.
    error = spng_decode_chunks(context);
    if (error != 0 || reader.ended || reader.failed) {
        return status_of(reader, error);
    }
    return PngStatus::ok;
}

}  // namespace

void FreeDeleter::operator()(uint8_t* bytes) const {
    std::free(bytes);
}

bool is_png_signature(const uint8_t* bytes, size_t size) {
    return size >= kPngSignatureSize && std::memcmp(bytes, kSignature, kPngSignatureSize) == 0;
}

PngStatus png_decode(PngRead read, void* source, PngPicture& picture) {
    SpngContext context(spng_ctx_new(0));
    if (!context) {
        return PngStatus::out_of_memory;
    }
    Reader reader{read, source};
    // CRC faults end the decode in every chunk, ancillary ones too (libspng would pass over
    // those); ancillary chunks that are merely malformed are passed over, as they are unused.
    if (spng_set_crc_action(context.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR) != 0 ||
        spng_set_chunk_limits(context.get(), kChunkCacheLimit, kChunkCacheLimit) != 0 ||
        spng_set_png_stream(context.get(), read_for_spng, &reader) != 0) {
        return PngStatus::out_of_memory;
    }
    spng_ihdr header{};
    int error = spng_get_ihdr(context.get(), &header);
    if (error != 0) {
        return status_of(reader, error);
    }

    PngPicture decoded;
    decoded.stride = (3 * uint64_t{header.width} + 3) / 4 * 4;
    if (decoded.stride * header.height >= kMaxPixelStorage) {
        return PngStatus::out_of_memory;
    }
    const size_t storage = static_cast<size_t>(decoded.stride * header.height);
    // calloc, so that the pages of rows a file never delivers are not touched (a file that
    // ends early is a fault, found before those rows), nor even cleared under the sanitizers.
    decoded.pixels.reset(static_cast<uint8_t*>(std::calloc(storage, 1)));
    if (!decoded.pixels) {
        return PngStatus::out_of_memory;
    }
    decoded.width = static_cast<int32_t>(header.width);
    decoded.height = static_cast<int32_t>(header.height);
    const PngStatus status = decode_rows(context.get(), reader, header, decoded);
    if (status == PngStatus::ok) {
        picture = std::move(decoded);
    }
    return status;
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
        case PngStatus::not_valid:
            break;
    }
    return "PNG image is not valid";
}

}  // namespace bitmap
