#include "bitmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The file's bytes live in an anonymous mapping of their own, never in a mapping of the file:
// the tools may truncate the very file they loaded when they write their output.
struct Unmapper {
    size_t size = 0;
    void operator()(uint8_t* bytes) const { munmap(bytes, size); }
};
using FileBytes = std::unique_ptr<uint8_t, Unmapper>;

// Rows the file lacks are anonymous mappings too: pages that are never written cost no memory,
// and reading them reads the kernel's one shared page of zeros.
using ZeroedBuffer = std::unique_ptr<uint8_t, Unmapper>;

}  // namespace

struct Bitmap {
    PixelFormat format = PixelFormat::device;
    int32_t width = 0;
    int32_t height = 0;
    bool top_down = false;
    uint64_t stride = 0;

    // The whole file, read once; complete rows are handed out from here.
    FileBytes file;
    uint64_t file_size = 0;
    uint64_t pixels_offset = 0;

    // Rows the file cuts short: the one row it holds in part, completed with zeros, and one row
    // of zeros for every row it does not hold at all. Only the bytes copied from the file are
    // ever written, so a small file claiming a big picture costs no memory.
    uint64_t complete_rows = 0;
    ZeroedBuffer partial_row;
    ZeroedBuffer zero_row;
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

[[noreturn]] void fail_system(int code) {
    fail("System Error.  Code: " + std::to_string(code) + ".\r\n" + std::strerror(code));
}

// The system's description of an error, without the trailing blanks, periods and control
// characters that would spoil the quoted message around it.
std::string error_description(int code) {
    std::string text = std::strerror(code);
    while (!text.empty()) {
        unsigned char last = static_cast<unsigned char>(text.back());
        if (last != ' ' && last != '.' && last >= 0x20 && last != 0x7F) {
            break;
        }
        text.pop_back();
    }
    return text;
}

// The absolute form of a path with "." and ".." resolved as text; links are not followed, so the
// user sees the path as they named it.
std::string absolute_normal_path(const std::string& path) {
    std::string joined = path;
    if (path.empty() || path[0] != '/') {
        std::vector<char> cwd(4096);
        while (getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) {
            cwd.resize(cwd.size() * 2);
        }
        joined = std::string(cwd.data()) + "/" + path;
    }
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) {
            end = joined.size();
        }
        std::string segment = joined.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(std::move(segment));
        }
        start = end + 1;
    }
    std::string normal;
    for (const std::string& segment : segments) {
        normal += "/" + segment;
    }
    return normal.empty() ? "/" : normal;
}

[[noreturn]] void fail_open(const std::string& path, int code) {
    fail("Cannot open file \"" + absolute_normal_path(path) + "\". " + error_description(code));
}

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

FileBytes allocate_bytes(uint64_t size) {
    const size_t length = size == 0 ? 1 : static_cast<size_t>(size);
    void* bytes = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) {
        fail_out_of_memory();
    }
    // Big pages: filling a picture of tens of megabytes page by page of 4 KiB costs more than
    // reading it.
    madvise(bytes, length, MADV_HUGEPAGE);
    return FileBytes(static_cast<uint8_t*>(bytes), Unmapper{length});
}

// Reads up to `capacity` bytes; returns how many arrived before the end of the file.
uint64_t read_fully(int fd, uint8_t* into, uint64_t capacity) {
    uint64_t done = 0;
    while (done < capacity) {
        ssize_t got = read(fd, into + done, capacity - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fail_stream_read();
        }
        if (got == 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    return done;
}

// Reads the whole file into one buffer. Regular files are read at their size in one pass; pipes
// and devices are read until their end.
void read_whole_file(const std::string& path, Bitmap& bitmap) {
    FileDescriptor file;
    // Non-blocking, so that opening a FIFO without a writer cannot hang the tool.
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) {
        fail_open(path, errno);
    }
    struct stat info {};
    if (fstat(file.fd, &info) != 0) {
        fail_open(path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        fail_open(path, EISDIR);
    }
    fcntl(file.fd, F_SETFL, fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);

    if (S_ISREG(info.st_mode)) {
        uint64_t size = static_cast<uint64_t>(info.st_size);
        bitmap.file = allocate_bytes(size);
        bitmap.file_size = read_fully(file.fd, bitmap.file.get(), size);
        return;
    }
    std::vector<uint8_t> bytes;
    uint64_t used = 0;
    for (;;) {
        try {
            bytes.resize(used + 65536);
        } catch (const std::bad_alloc&) {
            fail_out_of_memory();
        }
        uint64_t got = read_fully(file.fd, bytes.data() + used, 65536);
        used += got;
        if (got < 65536) {
            break;
        }
    }
    bitmap.file = allocate_bytes(used);
    std::memcpy(bitmap.file.get(), bytes.data(), used);
    bitmap.file_size = used;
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

ZeroedBuffer allocate_zeroed(uint64_t size) {
    void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) {
        fail_out_of_memory();
    }
    return ZeroedBuffer(static_cast<uint8_t*>(bytes), Unmapper{size});
}

// Prepares what the rows beyond the end of the file read: the cut row completed with zeros, and
// zeros for the rows that are missing altogether.
void prepare_missing_rows(Bitmap& bitmap, uint64_t rows) {
    uint64_t available = bitmap.file_size - bitmap.pixels_offset;
    bitmap.complete_rows = available / bitmap.stride;
    if (bitmap.complete_rows >= rows) {
        return;
    }
    uint64_t partial = available % bitmap.stride;
    if (partial > 0) {
        bitmap.partial_row = allocate_zeroed(bitmap.stride);
        std::memcpy(bitmap.partial_row.get(),
                    bitmap.file.get() + bitmap.pixels_offset + bitmap.complete_rows * bitmap.stride,
                    partial);
    }
    bitmap.zero_row = allocate_zeroed(bitmap.stride);
    mprotect(bitmap.zero_row.get(), bitmap.stride, PROT_READ);
}

void parse_headers(Bitmap& bitmap) {
    const uint8_t* bytes = bitmap.file.get();
    const uint64_t size = bitmap.file_size;
    if (size == 0) {
        return;  // an empty file is an empty picture, which no tool accepts as 24-bit
    }
    if (size < kFileHeaderSize) {
        fail_stream_read();
    }
    if (bytes[0] != 'B' || bytes[1] != 'M') {
        fail_not_valid();
    }
    if (size < kFileHeaderSize + 4) {
        fail_stream_read();
    }
    const uint32_t header_size = read_u32(bytes + kFileHeaderSize);
    const bool core = header_size == kCoreHeaderSize;
    if (!core && (header_size < kMinInfoHeaderSize || header_size > kMaxInfoHeaderSize)) {
        fail_not_valid();
    }
    if (size < kFileHeaderSize + header_size) {
        fail_stream_read();
    }
    const uint8_t* header = bytes + kFileHeaderSize;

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
    if (bitmap.pixels_offset > size) {
        fail_stream_read();
    }

    const int64_t height = stored_height < 0 ? -stored_height : stored_height;
    if (width <= 0 || height == 0) {
        fail_system(EINVAL);
    }
    bitmap.stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
    if (bitmap.stride * static_cast<uint64_t>(height) >= kMaxPixelStorage) {
        fail_system(ENOMEM);
    }
    bitmap.width = static_cast<int32_t>(width);
    bitmap.height = static_cast<int32_t>(height);
    bitmap.top_down = stored_height < 0;
    bitmap.format = format_of(bits, compression);
    prepare_missing_rows(bitmap, static_cast<uint64_t>(height));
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
    read_whole_file(path, loaded);
    parse_headers(loaded);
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

const uint8_t* bitmap_row(const Bitmap& bitmap, int32_t row) {
    uint64_t stored_row = static_cast<uint64_t>(bitmap.top_down ? row : bitmap.height - 1 - row);
    if (stored_row < bitmap.complete_rows) {
        return bitmap.file.get() + bitmap.pixels_offset + stored_row * bitmap.stride;
    }
    if (stored_row == bitmap.complete_rows && bitmap.partial_row) {
        return bitmap.partial_row.get();
    }
    return bitmap.zero_row.get();
}

void bitmap_release(BitmapPtr& bitmap) {
    bitmap.reset();
}

}  // namespace bitmap
