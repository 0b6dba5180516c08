#include "bitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "pixel_storage.h"
#include "png.h"

namespace bitmap {

// File layout, all integers little-endian:
//
//   offset  file header (14 bytes)     info header (40 bytes or more)     core header (12 bytes)
//    0      "BM"
//    2      file size (not used)
//   10      pixel offset
//   14                                 header size                        header size (12)
//   18                                 width   int32                      width   uint16
//   22                                 height  int32, < 0: top-down       height  uint16
//   26                                 planes  (must be 1)                (22) planes
//   28                                 bits per pixel                     (24) bits per pixel
//   30                                 compression
//   46                                 colours used (0: all 2^bpp)
//
// A 40-byte info header with bit-field compression is followed by its channel masks; then comes
// the colour table (3 bytes an entry after a core header, 4 after an info header). The pixel rows
// start at the pixel offset when it lies at or after the end of the table and before the end of
// the file: writers may leave a gap before the rows. Any other offset (0, one pointing into the
// headers or the table, or at or past the end, as some writers leave it) is not trusted: the rows
// then start right after the table. Rows are stored bottom-up unless an info header's height is
// negative, and every row is padded to a multiple of 4 bytes.
//
// Pictures of more than 8 bits a pixel do not need a colour table, but may carry one. One of up to
// 256 entries is read like any other; a longer one is never read, only passed over, and so the
// pixel offset must lead past it.
namespace {

constexpr uint64_t kFileHeaderSize = 14;
constexpr uint64_t kPixelOffsetField = 10;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kMinInfoHeaderSize = 40;
// The largest header in use is 124 bytes; anything far beyond that is not a BMP.
constexpr uint32_t kMaxInfoHeaderSize = 1024;
constexpr uint64_t kMaxColours = 256;

constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitFields = 3;
constexpr uint32_t kCompressionAlphaBitFields = 6;
constexpr uint32_t kLastCompression = 6;

// Rows are read from a seekable file a window at a time: big enough that a read costs little
// per byte, small enough to stay in the processor's cache while the writers use it.
constexpr size_t kWindowBytes = 128 * 1024;
static_assert(kRowPieceBytes <= kWindowBytes);

// A pipe or FIFO can be read only once, from the front: its pixel rows are kept as they arrive,
// in steps of this size, so that memory follows the bytes really sent, not the header's claims.
constexpr uint64_t kStreamStep = 1 << 20;
// The bytes of a stream before its rows are read past in pieces of this size.
constexpr uint64_t kSkipPiece = 64 * 1024;

// What a row piece beyond the end of the file reads.
constexpr uint8_t kZeros[kRowPieceBytes] = {};

// The alpha of a picture that has none: every pixel opaque.
struct Opaque {
    uint8_t bytes[kRowPieceBytes];
    Opaque() { std::memset(bytes, 255, sizeof bytes); }
};
const Opaque kOpaque;

struct SourceCloser {
    void operator()(platform::File* file) const { platform::close_file(file); }
};
using SourceFile = std::unique_ptr<platform::File, SourceCloser>;

struct FreeDeleter {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};
// Memory from calloc, whose fresh pages stay untouched until used.
using CallocBytes = std::unique_ptr<uint8_t, FreeDeleter>;

// The bytes of a PNG for its decoder, from the first on: those the loader's front has read
// (kept here, or all the bytes in memory), then the rest of the file in order.
struct PngSource {
    std::vector<uint8_t> front_copy;
    const uint8_t* front = nullptr;
    uint64_t front_size = 0;
    platform::FileHandle file = nullptr;
    bool seekable = false;
    uint64_t position = 0;
};

// A PNG decoded as its rows are asked for: the decoder reading from `source`, and the last
// kRecentRows rows decoded, row r at slot r % kRecentRows (their padding zeros).
struct PngRows {
    PngSource source;
    PngDecoderPtr decoder;
    std::unique_ptr<uint8_t[]> rows;
    std::unique_ptr<uint8_t[]> alpha;  // when the alpha is separate: width bytes a row
    int64_t decoded = 0;               // rows decoded so far
};

// Bytes of a stream kept as they arrive, in blocks of kStreamStep bytes: a block of its own each,
// so that holding them never needs a second copy while they grow.
struct Received {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    uint64_t size = 0;
};

}  // namespace

struct Bitmap {
    PixelFormat format = PixelFormat::device;
    int32_t width = 0;
    int32_t height = 0;
    bool top_down = false;
    uint64_t stride = 0;
    uint64_t pixels_offset = 0;  // where the first stored row begins
    uint64_t pixels_end = 0;     // where the last stored row ends, were the file long enough

    // Where the bytes come from: a seekable file, read a window at a time; the caller's bytes in
    // memory; or the rows a stream delivered, from `pixels_offset` on, kept in `rows`.
    SourceFile file;
    platform::FileIdentity identity;
    const uint8_t* memory = nullptr;
    uint64_t memory_size = 0;
    Received rows;
    // A PNG's pixels, decoded whole at load (`memory` then points at them, and `alpha` at their
    // alpha where it is separate), or decoded as their rows are asked for (`png_rows`).
    CallocBytes decoded;
    CallocBytes alpha;
    std::unique_ptr<PngRows> png_rows;
    bool has_alpha = false;

    // The window: source bytes from `window_start` on, completed with zeros past the file's end;
    // made when first needed.
    std::unique_ptr<uint8_t[]> window;
    uint64_t window_start = 0;
    uint64_t window_size = 0;
    uint64_t file_end = UINT64_MAX;  // the file's length, once a read has met its end
};

void BitmapDeleter::operator()(Bitmap* bitmap) const {
    delete bitmap;
}

namespace {

[[noreturn]] void fail(std::string message) {
    throw BitmapError{std::move(message)};
}

[[noreturn]] void fail_stream_read() {
    fail("Stream read error");
}
[[noreturn]] void fail_not_valid() {
    fail("Bitmap image is not valid");
}
[[noreturn]] void fail_out_of_memory() {
    fail("Out of memory");
}

// The system's words as a message quotes them: without the trailing blanks, periods and control
// characters (a line end) that would spoil the text around them.
std::string quoted_description(platform::ErrorCode code) {
    std::string text = platform::error_description(code);
    while (!text.empty()) {
        unsigned char last = static_cast<unsigned char>(text.back());
        if (last != ' ' && last != '.' && last >= 0x20 && last != 0x7F) {
            break;
        }
        text.pop_back();
    }
    return text;
}

[[noreturn]] void fail_cannot_open(const std::string& path, platform::ErrorCode error) {
    fail("Cannot open file \"" + platform::full_path(path) + "\". " + quoted_description(error));
}

[[noreturn]] void fail_storage_refused(platform::StorageRefusal refusal) {
    const platform::ErrorCode code = platform::refusal_code(refusal);
    fail("System Error.  Code: " + std::to_string(code) + ".\r\n" + quoted_description(code));
}

// A count the loader has already bounded (by a window, a stream block, the headers' size or the
// 2 GiB limit on pixel storage), as the size_t that memory is measured in: it fits even where
// size_t has 32 bits.
size_t bounded_size(uint64_t count) {
    return static_cast<size_t>(count);
}

uint32_t read_u16(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}

uint32_t read_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

int32_t read_i32(const uint8_t* p) {
    return static_cast<int32_t>(read_u32(p));
}

bool is_known_depth(uint32_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 ||
           bits == 32;
}

PixelFormat format_of(uint32_t bits, uint32_t compression) {
    if (compression != kCompressionNone) {
        return PixelFormat::compressed;
    }
    switch (bits) {
        case 1:
            return PixelFormat::bits1;
        case 2:
            return PixelFormat::bits2;
        case 4:
            return PixelFormat::bits4;
        case 8:
            return PixelFormat::bits8;
        case 16:
            return PixelFormat::bits16;
        case 24:
            return PixelFormat::bits24;
        default:
            return PixelFormat::bits32;
    }
}

// The front of the file, read only as far as the headers need. From a file it is read in order,
// so that a FIFO or a device is judged by its first bytes as soon as they arrive.
struct Front {
    platform::FileHandle file = nullptr;  // null: the bytes are all in `memory`
    bool seekable = false;
    const uint8_t* memory = nullptr;
    uint64_t memory_size = 0;
    std::vector<uint8_t> bytes;  // what has been read from the file so far

    const uint8_t* data() const { return file ? bytes.data() : memory; }
    uint64_t size() const { return file ? bytes.size() : memory_size; }

    // True when the first `count` bytes are there, `count` at most the headers' and the colour
    // table's few kilobytes; false when the file ends before them.
    bool have(uint64_t count) {
        if (file == nullptr || size() >= count) {
            return size() >= count;
        }
        const size_t had = bytes.size();
        bytes.resize(bounded_size(count));
        uint8_t* into = bytes.data() + had;
        const size_t missing = bytes.size() - had;
        const int64_t got = seekable ? platform::read_at(file, had, into, missing)
                                     : platform::read_next(file, into, missing);
        if (got < 0) {
            fail_stream_read();
        }
        bytes.resize(had + static_cast<size_t>(got));
        return bytes.size() == count;
    }
};

// Where the headers say the rows may start.
struct RowPlaces {
    uint64_t after_tables = 0;  // right after the headers, the masks and the colour table
    uint64_t stated = 0;        // the file header's pixel offset
    // An optional colour table too long to read: the stated offset alone can place the rows.
    bool table_passed_over = false;
};

// The picture's geometry from its headers, which have shown the file to hold at least one byte;
// raises the loader's messages for a broken file. The front has been read to the end of the
// colour table, or to the end of the headers and masks when the table is passed over.
RowPlaces parse_headers(Bitmap& bitmap, Front& front) {
    if (!front.have(kFileHeaderSize)) {
        fail_stream_read();
    }
    if (front.data()[0] != 'B' || front.data()[1] != 'M') {
        fail_not_valid();
    }
    if (!front.have(kFileHeaderSize + 4)) {
        fail_stream_read();
    }
    const uint32_t header_size = read_u32(front.data() + kFileHeaderSize);
    const bool core = header_size == kCoreHeaderSize;
    if (!core && (header_size < kMinInfoHeaderSize || header_size > kMaxInfoHeaderSize)) {
        fail_not_valid();
    }
    if (!front.have(kFileHeaderSize + header_size)) {
        fail_stream_read();
    }
    const uint8_t* header = front.data() + kFileHeaderSize;

    // Core sizes are unsigned 16-bit, info sizes signed 32-bit: widen each on its own.
    int64_t width = core ? int64_t{read_u16(header + 4)} : int64_t{read_i32(header + 4)};
    int64_t stored_height = core ? int64_t{read_u16(header + 6)} : int64_t{read_i32(header + 8)};
    uint32_t planes = core ? read_u16(header + 8) : read_u16(header + 12);
    uint32_t bits = core ? read_u16(header + 10) : read_u16(header + 14);
    uint32_t compression = core ? kCompressionNone : read_u32(header + 16);
    uint64_t colours_used = core ? 0 : read_u32(header + 32);

    if (planes != 1 || !is_known_depth(bits) || compression > kLastCompression) {
        fail_not_valid();
    }
    uint64_t colours = colours_used;
    if (colours == 0 && bits <= 8) {
        colours = uint64_t{1} << bits;
    }
    RowPlaces places;
    places.stated = read_u32(front.data() + kPixelOffsetField);
    places.table_passed_over = colours > kMaxColours;
    if (places.table_passed_over && bits <= 8) {
        fail_not_valid();  // the pixels are indices into the table, which is refused
    }
    uint64_t masks = 0;
    if (header_size == kMinInfoHeaderSize && compression == kCompressionBitFields) {
        masks = 12;
    } else if (header_size == kMinInfoHeaderSize && compression == kCompressionAlphaBitFields) {
        masks = 16;
    }
    const uint64_t entry_size = core ? 3 : 4;
    const uint64_t tables_start = kFileHeaderSize + header_size + masks;
    places.after_tables = tables_start + colours * entry_size;
    if (!front.have(places.table_passed_over ? tables_start : places.after_tables)) {
        fail_stream_read();
    }

    const int64_t height = stored_height < 0 ? -stored_height : stored_height;
    if (width <= 0 || height == 0) {
        fail_storage_refused(platform::StorageRefusal::invalid_size);
    }
    bitmap.stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
    if (bitmap.stride * static_cast<uint64_t>(height) >= kMaxPixelStorage) {
        fail_storage_refused(platform::StorageRefusal::too_large);
    }
    if (places.table_passed_over && places.stated < places.after_tables) {
        fail_not_valid();
    }
    bitmap.width = static_cast<int32_t>(width);
    bitmap.height = static_cast<int32_t>(height);
    bitmap.top_down = stored_height < 0;
    bitmap.format = format_of(bits, compression);
    return places;
}

uint64_t pixel_storage(const Bitmap& bitmap) {
    return bitmap.stride * static_cast<uint64_t>(bitmap.height);
}

void place_rows(Bitmap& bitmap, uint64_t start) {
    bitmap.pixels_offset = start;
    bitmap.pixels_end = start + pixel_storage(bitmap);
}

// Where the rows of a seekable file or of bytes in memory start: at the stated offset when it
// lies at or after the end of the tables and before the end of the file, else right after the
// tables.
uint64_t rows_start(const Bitmap& bitmap, const RowPlaces& places) {
    bool stated_holds_a_byte = false;
    if (places.stated >= places.after_tables) {
        if (bitmap.file) {
            uint8_t byte = 0;
            const int64_t got = platform::read_at(bitmap.file.get(), places.stated, &byte, 1);
            if (got < 0) {
                fail_stream_read();
            }
            stated_holds_a_byte = got == 1;
        } else {
            stated_holds_a_byte = places.stated < bitmap.memory_size;
        }
    }
    if (stated_holds_a_byte) {
        return places.stated;
    }
    if (places.table_passed_over) {
        fail_not_valid();
    }
    return places.after_tables;
}

// Reads a stream's next bytes into `kept` until it holds `until` bytes or the stream ends, in
// blocks no bigger than `total` bytes need.
void receive(platform::FileHandle file, Received& kept, uint64_t until, uint64_t total) {
    while (kept.size < until) {
        const uint64_t within = kept.size % kStreamStep;
        if (within == 0) {
            kept.blocks.emplace_back(
                new uint8_t[bounded_size(std::min(kStreamStep, total - kept.size))]);
        }
        const size_t piece = bounded_size(std::min(kStreamStep - within, until - kept.size));
        const int64_t got = platform::read_next(file, kept.blocks.back().get() + within, piece);
        if (got < 0) {
            fail_stream_read();
        }
        kept.size += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < piece) {
            break;
        }
    }
}

// Reads past a stream's next `count` bytes; false when the stream ends first.
bool skip(platform::FileHandle file, uint64_t count) {
    std::vector<uint8_t> scrap(bounded_size(std::min(count, kSkipPiece)));
    while (count > 0) {
        const size_t piece = bounded_size(std::min<uint64_t>(count, scrap.size()));
        const int64_t got = platform::read_next(file, scrap.data(), piece);
        if (got < 0) {
            fail_stream_read();
        }
        if (static_cast<uint64_t>(got) < piece) {
            return false;
        }
        count -= piece;
    }
    return true;
}

// Reads a stream's pixel rows, as far as the picture goes or the stream ends; the stream's bytes
// after the last row are left unread. `position` is where the headers left the stream. Whether
// the stated offset lies before the end shows only when the stream gets there: the bytes before
// it are read past as they arrive, but those right after the tables, as many as the picture
// needs, are kept meanwhile, since they are the rows should the stream end first.
void receive_rows(Bitmap& bitmap, const RowPlaces& places, uint64_t position) {
    platform::FileHandle file = bitmap.file.get();
    const uint64_t wanted = pixel_storage(bitmap);
    uint64_t start = places.after_tables;
    Received rows;
    if (places.stated >= places.after_tables) {
        const uint64_t gap = places.stated - position;
        const uint64_t kept = places.table_passed_over ? 0 : std::min(gap, wanted);
        Received after_tables;
        receive(file, after_tables, kept, wanted);
        if (after_tables.size == kept && skip(file, gap - kept)) {
            receive(file, rows, 1, wanted);
        }
        if (rows.size > 0) {
            after_tables = {};
            start = places.stated;
            receive(file, rows, wanted, wanted);
        } else if (places.table_passed_over) {
            fail_not_valid();
        } else {
            rows = std::move(after_tables);
        }
    } else {
        receive(file, rows, wanted, wanted);
    }
    bitmap.rows = std::move(rows);
    place_rows(bitmap, start);
    bitmap.file.reset();
}

// Where the bytes of a stream from `offset` on lie, and how many lie there in one piece.
const uint8_t* received_bytes(const Bitmap& bitmap, uint64_t offset, uint64_t* in_block) {
    const uint64_t into_rows = offset - bitmap.pixels_offset;
    const uint64_t within = into_rows % kStreamStep;
    *in_block = std::min(kStreamStep - within, bitmap.rows.size - into_rows);
    return bitmap.rows.blocks[bounded_size(into_rows / kStreamStep)].get() + within;
}

bool is_stream(const Bitmap& bitmap) {
    return !bitmap.file && bitmap.memory == nullptr;
}

// The end of the bytes there are, as far as it is known; bytes from there on read as zeros.
uint64_t known_end(const Bitmap& bitmap) {
    if (bitmap.file) {
        return bitmap.file_end;
    }
    return is_stream(bitmap) ? bitmap.pixels_offset + bitmap.rows.size : bitmap.memory_size;
}

int64_t read_png_bytes(void* source, uint8_t* into, size_t count) {
    PngSource& png = *static_cast<PngSource*>(source);
    size_t given = 0;
    if (png.position < png.front_size) {
        given = bounded_size(std::min<uint64_t>(count, png.front_size - png.position));
        std::memcpy(into, png.front + png.position, given);
    }
    if (given < count && png.file) {
        const int64_t got =
            png.seekable
                ? platform::read_at(png.file, png.position + given, into + given, count - given)
                : platform::read_next(png.file, into + given, count - given);
        if (got < 0) {
            return -1;
        }
        given += static_cast<size_t>(got);
    }
    png.position += given;
    return static_cast<int64_t>(given);
}

[[noreturn]] void fail_png(PngStatus status) {
    switch (status) {
        case PngStatus::read_error:
            fail_stream_read();
        case PngStatus::out_of_memory:
            fail_out_of_memory();
        default:
            fail(png_status_reason(status));
    }
}

void check_png(PngStatus status) {
    if (status != PngStatus::ok) {
        fail_png(status);
    }
}

// A PNG is decoded whole here, so that each of its faults shows at load as the BMP's do, and the
// rows are then handed out from memory like a top-down 24-bit BMP's; or, when the caller reads
// the rows once from the top and the picture is not interlaced, only its header is read here,
// and its rows are decoded as they are asked for, a few kept, as a BMP's are read.
void load_png(Bitmap& bitmap, Front& front, const LoadOptions& options) {
    std::unique_ptr<PngRows> png(new PngRows);
    PngSource& source = png->source;
    if (front.file) {
        source.front_copy = front.bytes;
        source.front = source.front_copy.data();
        source.file = front.file;
        source.seekable = front.seekable;
    } else {
        source.front = front.memory;
    }
    source.front_size = front.size();
    PngHeader header;
    check_png(
        png_open(read_png_bytes, &source, !front.file || front.seekable, png->decoder, header));
    PngDecoder& decoder = *png->decoder;
    bitmap.format = PixelFormat::bits24;
    bitmap.width = static_cast<int32_t>(header.width);
    bitmap.height = static_cast<int32_t>(header.height);
    bitmap.top_down = true;
    bitmap.stride = (3 * uint64_t{header.width} + 3) / 4 * 4;
    const uint64_t width = header.width;
    if (options.rows_once_from_top && !header.interlaced) {
        check_png(png_start_rows(decoder, options.separate_alpha));
        bitmap.has_alpha = options.separate_alpha && png_has_alpha(decoder);
        png->rows.reset(new uint8_t[bounded_size(kRecentRows * bitmap.stride)]());
        if (bitmap.has_alpha) {
            png->alpha.reset(new uint8_t[bounded_size(kRecentRows * width)]);
        }
        bitmap.png_rows = std::move(png);
        return;
    }
    // The storage is bounded by the limit png_open checked. calloc, so that the pages of rows a
    // file never delivers are not touched (a file that ends early is a fault, found before those
    // rows), nor even cleared under the sanitizers.
    const uint64_t storage = bitmap.stride * static_cast<uint64_t>(bitmap.height);
    bitmap.decoded.reset(static_cast<uint8_t*>(std::calloc(bounded_size(storage), 1)));
    if (!bitmap.decoded) {
        fail_out_of_memory();
    }
    check_png(png_start_rows(decoder, options.separate_alpha));
    bitmap.has_alpha = options.separate_alpha && png_has_alpha(decoder);
    if (bitmap.has_alpha) {
        bitmap.alpha.reset(static_cast<uint8_t*>(
            std::calloc(bounded_size(width * static_cast<uint64_t>(bitmap.height)), 1)));
        if (!bitmap.alpha) {
            fail_out_of_memory();
        }
    }
    check_png(png_all_rows(decoder, bitmap.decoded.get(), bitmap.stride, bitmap.alpha.get()));
    check_png(png_finish(decoder));
    bitmap.memory = bitmap.decoded.get();
    bitmap.memory_size = storage;
    place_rows(bitmap, 0);
    bitmap.file.reset();
}

// The decoded row `row` of a PNG decoded as its rows are asked for, decoding the rows down to it.
void decode_rows_to(Bitmap& bitmap, int32_t row) {
    PngRows& png = *bitmap.png_rows;
    if (row < png.decoded - kRecentRows) {
        fail("Rows asked for out of order");  // the caller broke its promise; no file does this
    }
    while (png.decoded <= row) {
        const uint64_t slot = static_cast<uint64_t>(png.decoded % kRecentRows);
        uint8_t* alpha =
            png.alpha ? png.alpha.get() + slot * static_cast<uint64_t>(bitmap.width) : nullptr;
        check_png(png_next_row(*png.decoder, png.rows.get() + slot * bitmap.stride, alpha));
        ++png.decoded;
    }
}

uint64_t recent_slot(int32_t row) {
    return static_cast<uint64_t>(row % kRecentRows);
}

void load(Bitmap& bitmap, Front& front, const LoadOptions& options) {
    try {
        if (!front.have(1)) {
            return;  // an empty file is an empty picture, which no tool accepts as 24-bit
        }
        // A file is a PNG by its signature, whatever its name; files too short to hold a BMP's
        // file header stay a read error whatever they hold.
        if (front.have(kFileHeaderSize) && is_png_signature(front.data(), front.size())) {
            load_png(bitmap, front, options);
            return;
        }
        const RowPlaces places = parse_headers(bitmap, front);
        if (bitmap.file && !front.seekable) {
            receive_rows(bitmap, places, front.size());
        } else {
            place_rows(bitmap, rows_start(bitmap, places));
        }
    } catch (const std::bad_alloc&) {
        fail_out_of_memory();
    }
}

// Copies source bytes [offset, offset + count) into `into`, zeros where the source has none.
void read_source(Bitmap& bitmap, uint64_t offset, uint8_t* into, uint64_t count) {
    uint64_t got = 0;
    if (bitmap.file) {
        if (offset < bitmap.file_end) {
            int64_t read = platform::read_at(bitmap.file.get(), offset, into, bounded_size(count));
            if (read < 0) {
                fail_stream_read();
            }
            got = static_cast<uint64_t>(read);
            if (got < count) {
                bitmap.file_end = offset + got;
            }
        }
    } else if (is_stream(bitmap)) {
        while (got < count && offset + got < known_end(bitmap)) {
            uint64_t in_block = 0;
            const uint8_t* bytes = received_bytes(bitmap, offset + got, &in_block);
            const uint64_t piece = std::min(count - got, in_block);
            std::memcpy(into + got, bytes, bounded_size(piece));
            got += piece;
        }
    } else if (offset < bitmap.memory_size) {
        got = std::min(count, bitmap.memory_size - offset);
        std::memcpy(into, bitmap.memory + offset, bounded_size(got));
    }
    std::memset(into + got, 0, bounded_size(count - got));
}

// Moves the window so that it holds [offset, offset + count) of the stored row `stored_row`.
// Walking forwards, the window starts at the piece. Walking backwards (a bottom-up file read from
// its top row, or a row read from its right end), it ends where the old window began, or at the
// end of the piece's row, so that the next pieces of the walk are in it too.
void move_window(Bitmap& bitmap, uint64_t stored_row, uint64_t offset, uint64_t count) {
    uint64_t start = offset;
    if (offset < bitmap.window_start) {
        const uint64_t row_end = bitmap.pixels_offset + (stored_row + 1) * bitmap.stride;
        const uint64_t end =
            std::min(std::max(offset + count, std::min(row_end, bitmap.window_start)),
                     offset + kWindowBytes);
        start = end - std::min<uint64_t>(end - bitmap.pixels_offset, kWindowBytes);
    }
    if (!bitmap.window) {
        bitmap.window.reset(new (std::nothrow) uint8_t[kWindowBytes]);
        if (!bitmap.window) {
            fail_out_of_memory();
        }
    }
    bitmap.window_start = start;
    bitmap.window_size = std::min<uint64_t>(kWindowBytes, bitmap.pixels_end - start);
    read_source(bitmap, start, bitmap.window.get(), bitmap.window_size);
}

}  // namespace

BitmapPtr bitmap_create() {
    Bitmap* bitmap = new (std::nothrow) Bitmap;
    if (bitmap == nullptr) {
        fail_out_of_memory();
    }
    return BitmapPtr(bitmap);
}

void bitmap_load_from_file(Bitmap& bitmap, const std::string& path, const LoadOptions& options) {
    Bitmap loaded;
    platform::ErrorCode error = 0;
    loaded.file.reset(platform::open_source(path, &error));
    if (!loaded.file) {
        fail_cannot_open(path, error);
    }
    loaded.identity = platform::identity_of(loaded.file.get());
    Front front{loaded.file.get(), platform::source_is_seekable(loaded.file.get()), nullptr, 0, {}};
    load(loaded, front, options);
    bitmap = std::move(loaded);
}

void bitmap_load_from_memory(Bitmap& bitmap, const uint8_t* bytes, size_t size,
                             const LoadOptions& options) {
    Bitmap loaded;
    loaded.memory = bytes;
    loaded.memory_size = size;
    Front front{nullptr, false, bytes, size, {}};
    load(loaded, front, options);
    bitmap = std::move(loaded);
}

PixelFormat bitmap_pixel_format(const Bitmap& bitmap) {
    return bitmap.format;
}

int32_t bitmap_width(const Bitmap& bitmap) {
    return bitmap.width;
}

int32_t bitmap_height(const Bitmap& bitmap) {
    return bitmap.height;
}

uint64_t bitmap_stride(const Bitmap& bitmap) {
    return bitmap.stride;
}

const uint8_t* bitmap_row_bytes(Bitmap& bitmap, int32_t row, uint64_t first, size_t count) {
    if (bitmap.png_rows) {
        try {
            decode_rows_to(bitmap, row);
        } catch (const std::bad_alloc&) {
            fail_out_of_memory();
        }
        return bitmap.png_rows->rows.get() + recent_slot(row) * bitmap.stride + first;
    }
    const uint64_t stored_row =
        static_cast<uint64_t>(bitmap.top_down ? row : bitmap.height - 1 - row);
    const uint64_t offset = bitmap.pixels_offset + stored_row * bitmap.stride + first;
    // Bytes in memory are handed out where they lie, when all of them are there in one piece;
    // a piece past the end of the bytes there are is all zeros, and needs neither reading nor
    // filling.
    if (bitmap.memory != nullptr && offset + count <= bitmap.memory_size) {
        return bitmap.memory + offset;
    }
    if (offset >= known_end(bitmap)) {
        return kZeros;
    }
    if (is_stream(bitmap)) {
        uint64_t in_block = 0;
        const uint8_t* bytes = received_bytes(bitmap, offset, &in_block);
        if (in_block >= count) {
            return bytes;
        }
    }
    if (offset < bitmap.window_start || offset + count > bitmap.window_start + bitmap.window_size) {
        move_window(bitmap, stored_row, offset, count);
    }
    return bitmap.window.get() + (offset - bitmap.window_start);
}

bool bitmap_has_alpha(const Bitmap& bitmap) {
    return bitmap.has_alpha;
}

const uint8_t* bitmap_row_alpha(Bitmap& bitmap, int32_t row, uint64_t first, size_t count) {
    if (!bitmap.has_alpha) {
        return kOpaque.bytes;
    }
    const uint64_t width = static_cast<uint64_t>(bitmap.width);
    if (bitmap.png_rows) {
        bitmap_row_bytes(bitmap, row, 0, count);
        return bitmap.png_rows->alpha.get() + recent_slot(row) * width + first;
    }
    return bitmap.alpha.get() + static_cast<uint64_t>(row) * width + first;
}

void bitmap_read_to_end(Bitmap& bitmap) {
    if (!bitmap.png_rows) {
        return;
    }
    try {
        if (bitmap.height > 0) {
            decode_rows_to(bitmap, bitmap.height - 1);
        }
        check_png(png_finish(*bitmap.png_rows->decoder));
    } catch (const std::bad_alloc&) {
        fail_out_of_memory();
    }
}

platform::FileIdentity bitmap_source_identity(const Bitmap& bitmap) {
    return bitmap.identity;
}

}  // namespace bitmap
