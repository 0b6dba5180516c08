#include "bitmap.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace bitmap {

// File layout, all integers little-endian:
//
//   offset  file header (14 bytes)     info header (40 bytes or more)     core header (12 bytes)
//    0      "BM"
//    2      file size (not used)
//   10      pixel offset (not used)
//   14                                 header size                        header size (12)
//   18                                 width   int32                      width   uint16
//   22                                 height  int32, < 0: top-down       height  uint16
//   26                                 planes  (must be 1)                (22) planes
//   28                                 bits per pixel                     (24) bits per pixel
//   30                                 compression
//   46                                 colours used (0: all 2^bpp)
//
// A 40-byte info header with bit-field compression is followed by its channel masks; then comes
// the colour table (3 bytes an entry after a core header, 4 after an info header), and the pixel
// rows start right after it. Rows are stored bottom-up unless an info header's height is
// negative, and every row is padded to a multiple of 4 bytes.
namespace {

constexpr uint64_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kMinInfoHeaderSize = 40;
// The largest header in use is 124 bytes; anything far beyond that is not a BMP.
constexpr uint32_t kMaxInfoHeaderSize = 1024;
constexpr uint64_t kMaxColours = 256;
// Pixel storage of 2 GiB or more is refused, as the system refused it where these tools began.
constexpr uint64_t kMaxPixelStorage = uint64_t{1} << 31;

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
constexpr size_t kStreamStep = 1 << 20;

// What a row piece beyond the end of the file reads.
constexpr uint8_t kZeros[kRowPieceBytes] = {};

struct SourceCloser {
    void operator()(platform::File* file) const { platform::close_file(file); }
};
using SourceFile = std::unique_ptr<platform::File, SourceCloser>;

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
    // memory; or the rows a stream delivered, kept in `row_blocks`.
    SourceFile file;
    platform::FileIdentity identity;
    const uint8_t* memory = nullptr;
    uint64_t memory_size = 0;
    // A stream's pixel rows, in blocks of kStreamStep bytes from `pixels_offset` on; a block of
    // its own each, so that holding them never needs a second copy while they grow.
    std::vector<std::unique_ptr<uint8_t[]>> row_blocks;
    uint64_t rows_received = 0;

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
    const uint8_t* memory = nullptr;
    uint64_t memory_size = 0;
    std::vector<uint8_t> bytes;  // what has been read from the file so far

    const uint8_t* data() const { return file ? bytes.data() : memory; }
    uint64_t size() const { return file ? bytes.size() : memory_size; }

    // True when the first `count` bytes are there; false when the file ends before them.
    bool have(uint64_t count) {
        if (file == nullptr || size() >= count) {
            return size() >= count;
        }
        const uint64_t had = bytes.size();
        bytes.resize(count);
        int64_t got = platform::read_at(file, had, bytes.data() + had, count - had);
        if (got < 0) {
            fail_stream_read();
        }
        bytes.resize(had + static_cast<uint64_t>(got));
        return bytes.size() == count;
    }
};

// The picture's geometry from its headers; raises the loader's messages for a broken file.
void parse_headers(Bitmap& bitmap, Front& front) {
    if (!front.have(1)) {
        return;  // an empty file is an empty picture, which no tool accepts as 24-bit
    }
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
    if (colours > kMaxColours) {
        fail_not_valid();
    }
    uint64_t masks = 0;
    if (header_size == kMinInfoHeaderSize && compression == kCompressionBitFields) {
        masks = 12;
    } else if (header_size == kMinInfoHeaderSize && compression == kCompressionAlphaBitFields) {
        masks = 16;
    }
    const uint64_t entry_size = core ? 3 : 4;
    bitmap.pixels_offset = kFileHeaderSize + header_size + masks + colours * entry_size;
    if (!front.have(bitmap.pixels_offset)) {
        fail_stream_read();
    }

    const int64_t height = stored_height < 0 ? -stored_height : stored_height;
    if (width <= 0 || height == 0) {
        fail(platform::storage_refused_message(platform::StorageRefusal::invalid_size));
    }
    bitmap.stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
    if (bitmap.stride * static_cast<uint64_t>(height) >= kMaxPixelStorage) {
        fail(platform::storage_refused_message(platform::StorageRefusal::too_large));
    }
    bitmap.width = static_cast<int32_t>(width);
    bitmap.height = static_cast<int32_t>(height);
    bitmap.top_down = stored_height < 0;
    bitmap.format = format_of(bits, compression);
    bitmap.pixels_end = bitmap.pixels_offset + bitmap.stride * static_cast<uint64_t>(height);
}

// Reads the rest of a stream's pixel rows, as far as the picture goes or the stream ends; the
// stream's bytes after the last row are left unread.
void receive_rows(Bitmap& bitmap) {
    const uint64_t wanted = bitmap.pixels_end - bitmap.pixels_offset;
    while (bitmap.rows_received < wanted) {
        const uint64_t step = std::min<uint64_t>(kStreamStep, wanted - bitmap.rows_received);
        bitmap.row_blocks.emplace_back(new uint8_t[step]);
        int64_t got = platform::read_at(bitmap.file.get(), 0, bitmap.row_blocks.back().get(), step);
        if (got < 0) {
            fail_stream_read();
        }
        bitmap.rows_received += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < step) {
            break;
        }
    }
    bitmap.file.reset();
}

// Where the bytes of a stream from `offset` on lie, and how many lie there in one piece.
const uint8_t* received_bytes(const Bitmap& bitmap, uint64_t offset, uint64_t* in_block) {
    const uint64_t into_rows = offset - bitmap.pixels_offset;
    const uint64_t within = into_rows % kStreamStep;
    *in_block = std::min(kStreamStep - within, bitmap.rows_received - into_rows);
    return bitmap.row_blocks[into_rows / kStreamStep].get() + within;
}

bool is_stream(const Bitmap& bitmap) {
    return !bitmap.file && bitmap.memory == nullptr;
}

// The end of the bytes there are, as far as it is known; bytes from there on read as zeros.
uint64_t known_end(const Bitmap& bitmap) {
    if (bitmap.file) {
        return bitmap.file_end;
    }
    return is_stream(bitmap) ? bitmap.pixels_offset + bitmap.rows_received : bitmap.memory_size;
}

void load(Bitmap& bitmap, Front& front) {
    try {
        parse_headers(bitmap, front);
        if (bitmap.file && !platform::source_is_seekable(bitmap.file.get())) {
            receive_rows(bitmap);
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
            int64_t read = platform::read_at(bitmap.file.get(), offset, into, count);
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
            std::memcpy(into + got, bytes, piece);
            got += piece;
        }
    } else if (offset < bitmap.memory_size) {
        got = std::min(count, bitmap.memory_size - offset);
        std::memcpy(into, bitmap.memory + offset, got);
    }
    std::memset(into + got, 0, count - got);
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

void bitmap_load_from_file(Bitmap& bitmap, const std::string& path) {
    Bitmap loaded;
    platform::ErrorCode error = 0;
    loaded.file.reset(platform::open_source(path, &error));
    if (!loaded.file) {
        fail(platform::cannot_open_message(path, error));
    }
    loaded.identity = platform::identity_of(loaded.file.get());
    Front front{loaded.file.get(), nullptr, 0, {}};
    load(loaded, front);
    bitmap = std::move(loaded);
}

void bitmap_load_from_memory(Bitmap& bitmap, const uint8_t* bytes, size_t size) {
    Bitmap loaded;
    loaded.memory = bytes;
    loaded.memory_size = size;
    Front front{nullptr, bytes, size, {}};
    load(loaded, front);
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

platform::FileIdentity bitmap_source_identity(const Bitmap& bitmap) {
    return bitmap.identity;
}

}  // namespace bitmap
