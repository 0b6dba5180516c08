#include "bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#endif

using namespace test_support;
using bitmap::PixelFormat;

namespace {

// What the loader says of a picture whose size the system refuses: the system's own code for
// the refusal, and its words for it.
#ifdef _WIN32
const std::string kInvalidSize =
    "System Error.  Code: 87.\r\n" + system_text(ERROR_INVALID_PARAMETER);
const std::string kTooLarge = "System Error.  Code: 8.\r\n" + system_text(ERROR_NOT_ENOUGH_MEMORY);
#else
const std::string kInvalidSize = "System Error.  Code: 22.\r\nInvalid argument";
const std::string kTooLarge = "System Error.  Code: 12.\r\nCannot allocate memory";
#endif

const std::string kInvalid = "Bitmap image is not valid";

struct Loaded {
    bool ok = false;
    std::string error;
    bitmap::BitmapPtr picture;
};

Loaded load(const std::string& path) {
    Loaded result;
    result.picture = bitmap::bitmap_create();
    try {
        bitmap::bitmap_load_from_file(*result.picture, path);
        result.ok = true;
    } catch (const bitmap::BitmapError& error) {
        result.error = error.message;
    }
    return result;
}

Loaded load_bytes(const ScratchDir& dir, const std::string& bytes) {
    write_file(dir / "in.bmp", bytes);
    return load(dir / "in.bmp");
}

// The same bytes through the loader's memory entry; they must outlive the picture.
Loaded load_memory(const std::string& bytes) {
    Loaded result;
    result.picture = bitmap::bitmap_create();
    try {
        bitmap::bitmap_load_from_memory(
            *result.picture, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        result.ok = true;
    } catch (const bitmap::BitmapError& error) {
        result.error = error.message;
    }
    return result;
}

#ifndef _WIN32
// The same bytes from an unnamed pipe (a shell's pipe reached as /dev/stdin), whose writer has
// sent them all and gone: they must fit in the pipe.
Loaded load_pipe(const std::string& bytes) {
    int ends[2];
    if (pipe(ends) != 0 || bytes.size() > 65536 ||
        write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return {false, "the test could not fill a pipe", nullptr};
    }
    close(ends[1]);
    Loaded loaded = load("/proc/self/fd/" + std::to_string(ends[0]));
    close(ends[0]);
    return loaded;
}
#endif

Pixel pixel_at(bitmap::Bitmap& picture, int x, int y) {
    const uint8_t* bytes = bitmap::bitmap_row_bytes(picture, y, 3 * static_cast<uint64_t>(x), 3);
    return {bytes[0], bytes[1], bytes[2]};
}

uint8_t byte_at(bitmap::Bitmap& picture, int y, uint64_t at) {
    return *bitmap::bitmap_row_bytes(picture, y, at, 1);
}

void expect_picture(bitmap::Bitmap& loaded, int width, int height, const Picture& expected) {
    ASSERT_EQ(bitmap::bitmap_pixel_format(loaded), PixelFormat::bits24);
    ASSERT_EQ(bitmap::bitmap_width(loaded), width);
    ASSERT_EQ(bitmap::bitmap_height(loaded), height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            ASSERT_EQ(pixel_at(loaded, x, y), expected[static_cast<size_t>(y * width + x)])
                << "pixel " << x << "," << y;
        }
    }
}

}  // namespace

TEST(BitmapLoad, TwentyFourBitLayoutsGiveTheSamePixelsTopRowFirst) {
    struct Row {
        const char* name;
        int width, height;
        BmpLayout layout;
    };
    const std::vector<Row> rows = {
        {"bottom-up", 5, 3, {}},
        {"top-down", 5, 3, {.top_down = true}},
        {"core header", 3, 4, {.core_header = true}},
        {"v2 header", 2, 2, {.info_header_size = 52}},
        {"v3 header", 2, 2, {.info_header_size = 56}},
        {"v4 header", 6, 2, {.info_header_size = 108}},
        {"v5 header top-down", 7, 3, {.top_down = true, .info_header_size = 124}},
        {"colour table skipped", 4, 4, {.colours = 16}},
        {"one pixel", 1, 1, {}},
        {"one row", 9, 1, {}},
        {"one column", 1, 9, {}},
    };
    ScratchDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Picture picture = random_picture(row.width, row.height, 7);
        Loaded loaded = load_bytes(dir, make_bmp(row.width, row.height, picture, row.layout));
        ASSERT_TRUE(loaded.ok) << loaded.error;
        expect_picture(*loaded.picture, row.width, row.height, picture);
    }
}

// Rows are read from the file a window at a time; whichever way the writers walk a picture bigger
// than a window (top row first in a bottom-up file, bottom row first, a row from its right end in
// small pieces), every byte must be the picture's.
TEST(BitmapLoad, RowsReadInAnyOrderAndPieceFromAPictureBiggerThanTheReadWindow) {
    const int width = 301, height = 700;  // stride 904 bytes, 633 kB of rows
    const Picture picture = random_picture(width, height, 11);
    enum class Walk { top_first, bottom_first, right_to_left_in_pieces };
    ScratchDir dir;
    for (bool top_down : {false, true}) {
        const std::string bytes = make_bmp(width, height, picture, {.top_down = top_down});
        for (bool from_file : {true, false}) {
            for (Walk walk : {Walk::top_first, Walk::bottom_first, Walk::right_to_left_in_pieces}) {
                SCOPED_TRACE(std::string(top_down ? "top-down" : "bottom-up") +
                             (from_file ? " file" : " memory") + " walk " +
                             std::to_string(static_cast<int>(walk)));
                Loaded loaded = from_file ? load_bytes(dir, bytes) : load_memory(bytes);
                ASSERT_TRUE(loaded.ok) << loaded.error;
                std::vector<uint8_t> row(3 * width);
                for (int i = 0; i < height; ++i) {
                    const int y = walk == Walk::bottom_first ? height - 1 - i : i;
                    if (walk == Walk::right_to_left_in_pieces) {
                        for (int end = width; end > 0; end -= 7) {
                            const int first = std::max(0, end - 7);
                            const uint8_t* piece = bitmap::bitmap_row_bytes(
                                *loaded.picture, y, 3 * static_cast<uint64_t>(first),
                                3 * static_cast<size_t>(end - first));
                            std::memcpy(&row[3 * static_cast<size_t>(first)], piece,
                                        3 * static_cast<size_t>(end - first));
                        }
                    } else {
                        std::memcpy(row.data(),
                                    bitmap::bitmap_row_bytes(*loaded.picture, y, 0, row.size()),
                                    row.size());
                    }
                    for (int x = 0; x < width; ++x) {
                        const Pixel& want = picture[static_cast<size_t>(y * width + x)];
                        ASSERT_EQ((Pixel{row[3 * x], row[3 * x + 1], row[3 * x + 2]}), want)
                            << "pixel " << x << "," << y;
                    }
                }
            }
        }
    }
}

#ifndef _WIN32
// Devices and endless sources are judged by their first bytes, as soon as those arrive. (Windows
// has no endless device files.)
TEST(BitmapLoad, EndlessDevicesAreRefusedByTheirFirstBytes) {
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        SCOPED_TRACE(device);
        Loaded loaded = load(device);
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.error, "Bitmap image is not valid");
    }
}
#endif

// A file far longer than its picture: the bytes after the last row are never read, so a sparse
// tail of any size costs neither time nor memory.
TEST(BitmapLoad, BytesAfterTheLastRowAreNeverRead) {
    ScratchDir dir;
    const Picture picture = random_picture(2, 2, 5);
    write_file(dir / "tail.bmp", make_bmp(2, 2, picture));
    std::filesystem::resize_file(dir / "tail.bmp", uintmax_t{30} << 30);
    const int64_t before = peak_memory_kilobytes();
    Loaded loaded = load(dir / "tail.bmp");
    ASSERT_TRUE(loaded.ok) << loaded.error;
    expect_picture(*loaded.picture, 2, 2, picture);
    EXPECT_LT(peak_memory_kilobytes() - before, 16 * 1024) << "kilobytes";
}

// The rows start where the file header's pixel offset says, when that lies at or after the end of
// the headers, masks and colour table and before the end of the file: writers may leave a gap
// before the rows. Any other offset is not trusted, and the rows start right after the table. An
// optional colour table of more than 256 entries is passed over, never read: only an offset past
// it can place the rows. The gap bytes are 0xAA, so rows read from the wrong place show. A pipe,
// read once from the front, must place the rows as a file does.
TEST(BitmapLoad, RowsStartAtThePixelOffsetWhenItLiesBetweenTheTablesAndTheEnd) {
    const int width = 3, height = 2;  // 24 bytes of rows
    const uint32_t rows_size = 24;
    struct Row {
        const char* name;
        BmpLayout layout;
        std::string error;  // empty: the picture loads whole
    };
    const std::vector<Row> rows = {
        {"gap of 2 bytes", {.gap = 2}, ""},
        {"gap of 4 bytes", {.gap = 4}, ""},
        {"gap of 16 bytes", {.gap = 16}, ""},
        {"gap longer than the rows", {.gap = 100}, ""},
        {"core header with a table", {.core_header = true, .colours = 5}, ""},
        {"core header, table and gap", {.core_header = true, .colours = 5, .gap = 4}, ""},
        {"v5 header, table and gap", {.info_header_size = 124, .colours = 2, .gap = 8}, ""},
        {"table of 256 colours and a gap", {.colours = 256, .gap = 3}, ""},
        {"optional table of 300 colours", {.colours = 300}, ""},
        {"300 colours and a gap", {.colours = 300, .gap = 6}, ""},
        {"offset 0", {.pixel_offset = 0}, ""},
        {"offset inside the file header", {.pixel_offset = 10}, ""},
        {"offset inside the info header", {.pixel_offset = 20}, ""},
        {"offset inside the table", {.colours = 4, .pixel_offset = 60}, ""},
        {"offset at the end of the file", {.pixel_offset = 54 + rows_size}, ""},
        {"offset past the end", {.pixel_offset = 1000}, ""},
        {"offset at 4 GiB - 1", {.pixel_offset = 0xFFFFFFFF}, ""},
        {"300 colours, offset inside the table", {.colours = 300, .pixel_offset = 1000}, kInvalid},
        {"300 colours, offset 0", {.colours = 300, .pixel_offset = 0}, kInvalid},
        {"300 colours, offset at the end",
         {.colours = 300, .pixel_offset = 54 + 1200 + rows_size},
         kInvalid},
        {"300 colours, offset past the end", {.colours = 300, .pixel_offset = 5000}, kInvalid},
    };
    const Picture picture = random_picture(width, height, 17);
    ScratchDir dir;
    for (const Row& row : rows) {
        const std::string bytes = make_bmp(width, height, picture, row.layout);
        std::vector<std::pair<const char*, Loaded>> sources;
        sources.emplace_back("file", load_bytes(dir, bytes));
        sources.emplace_back("memory", load_memory(bytes));
#ifndef _WIN32
        sources.emplace_back("pipe", load_pipe(bytes));
#endif
        for (auto& [source, loaded] : sources) {
            SCOPED_TRACE(std::string(row.name) + " from " + source);
            if (!row.error.empty()) {
                EXPECT_FALSE(loaded.ok);
                EXPECT_EQ(loaded.error, row.error);
            } else if (loaded.ok) {
                expect_picture(*loaded.picture, width, height, picture);
            } else {
                ADD_FAILURE() << loaded.error;
            }
        }
    }
}

#ifndef _WIN32
// A pipe's bytes before its rows are read past as they arrive, and of the bytes after its tables
// only as many as the picture needs are kept meanwhile: memory follows the picture, not the gap.
// Both ways a gap of 256 MiB can end: with the rows at the stated offset, or with the end of the
// stream, when the rows are those right after the table.
TEST(BitmapLoad, PipeReadsPastTheGapBeforeItsRowsInLittleMemory) {
    signal(SIGPIPE, SIG_IGN);
    const int width = 5, height = 3;
    const Picture picture = random_picture(width, height, 19);
    const std::string plain = make_bmp(width, height, picture);
    const uint32_t gap = 256u << 20;
    struct Row {
        const char* name;
        std::string before_gap;
        std::string after_gap;
    };
    const std::vector<Row> rows = {
        {"rows at the offset after the gap",
         make_bmp(width, height, picture, {.pixel_offset = 54 + gap}).substr(0, 54),
         plain.substr(54)},
        {"offset past the end, rows after the table",
         make_bmp(width, height, picture, {.pixel_offset = 0xFFFFFFFF}), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::thread writer([&, in = ends[1]] {
            const uint32_t piece = 1 << 20;
            const std::string junk(piece, '\xAA');
            bool open_end = write(in, row.before_gap.data(), row.before_gap.size()) > 0;
            for (uint32_t sent = 0; open_end && sent < gap; sent += piece) {
                open_end = write(in, junk.data(), piece) == static_cast<ssize_t>(piece);
            }
            if (open_end && !row.after_gap.empty()) {
                open_end = write(in, row.after_gap.data(), row.after_gap.size()) > 0;
            }
            close(in);
        });
        const int64_t before = peak_memory_kilobytes();
        alarm(120);
        Loaded loaded = load("/proc/self/fd/" + std::to_string(ends[0]));
        alarm(0);
        close(ends[0]);  // a writer still sending gets EPIPE and ends
        writer.join();
        EXPECT_LT(peak_memory_kilobytes() - before, 16 * 1024) << "kilobytes";
        ASSERT_TRUE(loaded.ok) << loaded.error;
        expect_picture(*loaded.picture, width, height, picture);
    }
}
#endif

// Offsets past 4 GiB are read as such, also where size_t and the system's file offsets have 32
// bits: a sparse file whose rows start just before 4 GiB and end after it.
TEST(BitmapLoad, RowsAcrossTheFourGibibyteMarkOfASparseFile) {
    const int width = 8, height = 4;  // 96 bytes of rows, from 16 bytes before 4 GiB
    const Picture picture = random_picture(width, height, 23);
    const uint32_t offset = 0xFFFFFFF0u;
    const std::string bytes = make_bmp(width, height, picture, {.pixel_offset = offset});
    ScratchDir dir;
    {
        std::ofstream out(dir / "far.bmp", std::ios::binary);
        out.write(bytes.data(), 54);
        out.seekp(std::streamoff{offset});
        out.write(bytes.data() + 54, static_cast<std::streamsize>(bytes.size() - 54));
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(std::filesystem::file_size(dir / "far.bmp"), uintmax_t{offset} + 96);
    Loaded loaded = load(dir / "far.bmp");
    ASSERT_TRUE(loaded.ok) << loaded.error;
    expect_picture(*loaded.picture, width, height, picture);
}

TEST(BitmapLoad, RowsCutShortByTheEndOfTheFileReadAsZeros) {
    ScratchDir dir;
    const int width = 3, height = 4;  // stride 12 bytes
    Picture picture = random_picture(width, height, 3);
    std::string bytes = make_bmp(width, height, picture);
    // Keep the bottom row whole (stored first) and 4 bytes of the row above it.
    bytes.resize(54 + 12 + 4);
    Loaded loaded = load_bytes(dir, bytes);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    Picture expected(picture.size(), Pixel{0, 0, 0});
    for (int x = 0; x < width; ++x) {
        expected[static_cast<size_t>(3 * width + x)] = picture[static_cast<size_t>(3 * width + x)];
    }
    expected[2 * width + 0] = picture[2 * width + 0];
    expected[2 * width + 1].blue = picture[2 * width + 1].blue;
    expect_picture(*loaded.picture, width, height, expected);
}

TEST(BitmapLoad, EmptyFileLoadsAsAnEmptyPictureOfNoPixelFormat) {
    ScratchDir dir;
    Loaded loaded = load_bytes(dir, "");
    ASSERT_TRUE(loaded.ok);
    EXPECT_EQ(bitmap::bitmap_pixel_format(*loaded.picture), PixelFormat::device);
    EXPECT_EQ(bitmap::bitmap_width(*loaded.picture), 0);
    EXPECT_EQ(bitmap::bitmap_height(*loaded.picture), 0);
}

TEST(BitmapLoad, OtherDepthsLoadButAreNotTwentyFourBit) {
    const std::vector<std::pair<std::string, PixelFormat>> rows = {
        {make_bmp_header(4, 4, 1) + std::string(8 + 16, '\0'), PixelFormat::bits1},
        {make_bmp_header(4, 4, 8) + std::string(1024 + 16, '\0'), PixelFormat::bits8},
        {make_bmp_header(4, 4, 16) + std::string(32, '\0'), PixelFormat::bits16},
        {make_bmp_header(4, 4, 32) + std::string(64, '\0'), PixelFormat::bits32},
        {make_bmp_header(4, 4, 24, 1) + std::string(64, '\0'), PixelFormat::compressed},
        {make_bmp_header(4, 4, 24, 3) + std::string(12 + 48, '\0'), PixelFormat::compressed},
    };
    ScratchDir dir;
    for (const auto& [bytes, format] : rows) {
        Loaded loaded = load_bytes(dir, bytes);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        EXPECT_EQ(bitmap::bitmap_pixel_format(*loaded.picture), format);
    }
}

TEST(BitmapLoad, BrokenFilesRaiseTheirMessages) {
    const std::string kStream = "Stream read error";
    const std::string good = make_bmp_header(2, 2, 24);
    std::string header_16 = good;
    header_16[14] = 16;
    std::string header_huge = good;
    header_huge[15] = 0x20;  // 8208 bytes
    struct Row {
        const char* name;
        std::string bytes;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"1 byte", "B", kStream},
        {"5 bytes", "BM\x01\x02\x03", kStream},
        {"13 bytes", good.substr(0, 13), kStream},
        {"14 bytes not BM", "PK" + good.substr(2, 12), kInvalid},
        {"not BM", "BA" + good.substr(2), kInvalid},
        {"ends inside header size", good.substr(0, 16), kStream},
        {"ends inside info header", good.substr(0, 40), kStream},
        {"header size 16", header_16, kInvalid},
        {"header size 8208", header_huge, kInvalid},
        {"planes 2", make_bmp_header(2, 2, 24, 0, 2), kInvalid},
        {"planes 0", make_bmp_header(2, 2, 24, 0, 0), kInvalid},
        {"30000 bits", make_bmp_header(2, 2, 30000), kInvalid},
        {"0 bits", make_bmp_header(2, 2, 0, 4), kInvalid},
        {"64 bits", make_bmp_header(2, 2, 64), kInvalid},
        {"compression 99", make_bmp_header(2, 2, 24, 99), kInvalid},
        {"300 colours", make_bmp_header(2, 2, 8, 0, 1, 300) + std::string(1200, '\0'), kInvalid},
        {"4 billion colours", make_bmp_header(2, 2, 24, 0, 1, 0xFFFFFFFF), kInvalid},
        {"ends inside colour table", make_bmp_header(2, 2, 8) + std::string(1000, '\0'), kStream},
        {"ends inside masks", make_bmp_header(2, 2, 16, 3) + std::string(8, '\0'), kStream},
        {"width 0", make_bmp_header(0, 2, 24), kInvalidSize},
        {"height 0", make_bmp_header(2, 0, 24), kInvalidSize},
        {"negative width", make_bmp_header(-2, 2, 24), kInvalidSize},
        {"2 GiB of pixels", make_bmp_header(32768, 21846, 24), kTooLarge},
        {"most negative height", make_bmp_header(1, INT32_MIN, 24), kTooLarge},
        {"huge", make_bmp_header(3000000, 2000000, 24), kTooLarge},
    };
    ScratchDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Loaded loaded = load_bytes(dir, row.bytes);
        EXPECT_FALSE(loaded.ok);
        EXPECT_EQ(loaded.error, row.message);
        Loaded from_memory = load_memory(row.bytes);
        EXPECT_FALSE(from_memory.ok);
        EXPECT_EQ(from_memory.error, row.message) << "from memory";
    }
}

TEST(BitmapLoad, JustBelowTwoGibibytesLoadsFromASmallFileWithoutTouchingMemory) {
    // 32768 x 21845 pixels at 24 bits is 2 GiB minus one row: it loads, with every row zero.
    ScratchDir dir;
    const int64_t before = peak_memory_kilobytes();
    Loaded loaded = load_bytes(dir, make_bmp_header(32768, 21845, 24));
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(byte_at(*loaded.picture, 0, 0), 0);
    EXPECT_EQ(byte_at(*loaded.picture, 21844, 3 * 32767 + 2), 0);
    EXPECT_LT(peak_memory_kilobytes() - before, 64 * 1024) << "kilobytes";
}

TEST(BitmapLoad, OneVeryWideRowCutShortCostsOnlyWhatTheFileHolds) {
    // A single row of 600 million pixels (1.8 GB) of which the file holds two pixels: the row
    // reads as those two pixels and zeros after them, without memory for the rest.
    ScratchDir dir;
    const int64_t before = peak_memory_kilobytes();
    Loaded loaded =
        load_bytes(dir, make_bmp_header(600000000, -1, 24) + "\x10\x20\x30\x40\x50\x60");
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(byte_at(*loaded.picture, 0, 0), 0x10);
    EXPECT_EQ(byte_at(*loaded.picture, 0, 5), 0x60);
    EXPECT_EQ(byte_at(*loaded.picture, 0, 6), 0);
    EXPECT_EQ(byte_at(*loaded.picture, 0, 1800000000 - 1), 0);
    EXPECT_LT(peak_memory_kilobytes() - before, 64 * 1024) << "kilobytes";
}

TEST(BitmapLoad, FilesThatCannotBeOpenedNameTheirNormalisedAbsolutePath) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "sub");
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    Loaded missing = load("./sub/../sub/./missing.bmp");
    Loaded directory = load("sub/");
    std::filesystem::current_path(cwd);
#ifdef _WIN32
    // Windows' full path has its own separators and keeps a folder's last one; a folder is
    // refused as a file the user may not read.
    EXPECT_EQ(missing.error, "Cannot open file \"" + dir.path + "\\sub\\missing.bmp\". " +
                                 system_text(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(directory.error,
              "Cannot open file \"" + dir.path + "\\sub\\\". " + system_text(ERROR_ACCESS_DENIED));
#else
    EXPECT_EQ(missing.error,
              "Cannot open file \"" + dir.path + "/sub/missing.bmp\". No such file or directory");
    EXPECT_EQ(directory.error, "Cannot open file \"" + dir.path + "/sub\". Is a directory");
#endif
}

#ifndef _WIN32
// With the current folder removed there is no full path to show: the path is shown as given.
// (Windows removes no folder that is a process's current folder.)
TEST(BitmapLoad, CannotOpenInARemovedFolderShowsThePathAsGiven) {
    ScratchDir dir;
    mkdir((dir / "gone").c_str(), 0755);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir((dir / "gone").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
    Loaded missing = load("missing.bmp");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(missing.error, "Cannot open file \"missing.bmp\". No such file or directory");
}

// Named pipes in a folder are Linux's alone. A tool started before the pipe's writer waits for
// it, as any reader of a named pipe does, instead of finding the pipe empty.
TEST(BitmapLoad, NamedPipeOpenedBeforeItsWriterWaitsForIt) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
    const Picture picture = random_picture(2, 3, 13);
    const std::string loading_thread = "/proc/self/task/" + std::to_string(gettid());
    std::atomic<bool> load_returned{false};
    std::thread writer([&] {
        // A loader that found the pipe empty has returned, and waits only in the join below.
        EXPECT_TRUE(wait_until_blocked(loading_thread) && !load_returned)
            << "the loader never waited for a writer";
        int fd = open_pipe_writer(dir / "pipe.bmp");
        ASSERT_GE(fd, 0) << "the loader never opened the pipe";
        const std::string bytes = make_bmp(2, 3, picture);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    });
    Loaded loaded = load(dir / "pipe.bmp");
    load_returned = true;
    writer.join();
    ASSERT_TRUE(loaded.ok) << loaded.error;
    expect_picture(*loaded.picture, 2, 3, picture);
}

// An unnamed pipe (a shell's pipe reached as /dev/stdin) whose writer has gone can never get
// another: it reads as empty at once. The alarm ends the test run if the loader waits instead.
TEST(BitmapLoad, UnnamedPipeWhoseWriterHasGoneReadsAsEmpty) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[1]);
    alarm(20);
    Loaded loaded = load("/proc/self/fd/" + std::to_string(ends[0]));
    alarm(0);
    close(ends[0]);
    ASSERT_TRUE(loaded.ok) << loaded.error;
    EXPECT_EQ(bitmap::bitmap_pixel_format(*loaded.picture), PixelFormat::device);
}
#endif

// Every public test image gets the outcome the loader's rules give it. The suite's own verdict
// does not decide it: the loader ignores the stored file size, and a pixel offset it does not
// trust.
TEST(BitmapLoad, PublicTestSuiteImages) {
    const std::string k24 = "24";
    const std::string kOther = "other";
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"b/badbitcount.bmp", kInvalid},
        {"b/badbitssize.bmp", kOther},
        {"b/baddens1.bmp", kOther},
        {"b/baddens2.bmp", kOther},
        {"b/badfilesize.bmp", kOther},
        {"b/badheadersize.bmp", kOther},
        {"b/badpalettesize.bmp", kInvalid},
        {"b/badplanes.bmp", kInvalid},
        {"b/badrle.bmp", kOther},
        {"b/badrle4.bmp", kOther},
        {"b/badrle4bis.bmp", kOther},
        {"b/badrle4ter.bmp", kOther},
        {"b/badrlebis.bmp", kOther},
        {"b/badrleter.bmp", kOther},
        {"b/badwidth.bmp", kInvalidSize},
        {"b/pal8badindex.bmp", kOther},
        {"b/reallybig.bmp", kTooLarge},
        {"b/rgb16-880.bmp", kOther},
        {"b/rletopdown.bmp", kOther},
        {"b/shortfile.bmp", kOther},
        {"g/pal1.bmp", kOther},
        {"g/pal1bg.bmp", kOther},
        {"g/pal1wb.bmp", kOther},
        {"g/pal4.bmp", kOther},
        {"g/pal4gs.bmp", kOther},
        {"g/pal4rle.bmp", kOther},
        {"g/pal8-0.bmp", kOther},
        {"g/pal8.bmp", kOther},
        {"g/pal8gs.bmp", kOther},
        {"g/pal8nonsquare.bmp", kOther},
        {"g/pal8os2.bmp", kOther},
        {"g/pal8rle.bmp", kOther},
        {"g/pal8topdown.bmp", kOther},
        {"g/pal8v4.bmp", kOther},
        {"g/pal8v5.bmp", kOther},
        {"g/pal8w124.bmp", kOther},
        {"g/pal8w125.bmp", kOther},
        {"g/pal8w126.bmp", kOther},
        {"g/rgb16-565.bmp", kOther},
        {"g/rgb16-565pal.bmp", kOther},
        {"g/rgb16.bmp", kOther},
        {"g/rgb16bfdef.bmp", kOther},
        {"g/rgb24.bmp", k24},
        {"g/rgb24pal.bmp", k24},
        {"g/rgb32.bmp", kOther},
        {"g/rgb32bf.bmp", kOther},
        {"g/rgb32bfdef.bmp", kOther},
        {"q/pal1huffmsb.bmp", kOther},
        {"q/pal1p1.bmp", kOther},
        {"q/pal2.bmp", kOther},
        {"q/pal2color.bmp", kOther},
        {"q/pal4rlecut.bmp", kOther},
        {"q/pal4rletrns.bmp", kOther},
        {"q/pal8offs.bmp", kOther},
        {"q/pal8os2-hs.bmp", kOther},
        {"q/pal8os2-sz.bmp", kOther},
        {"q/pal8os2sp.bmp", kOther},
        {"q/pal8os2v2-16.bmp", kInvalid},
        {"q/pal8os2v2-40sz.bmp", kOther},
        {"q/pal8os2v2-sz.bmp", kOther},
        {"q/pal8os2v2.bmp", kOther},
        {"q/pal8oversizepal.bmp", kInvalid},
        {"q/pal8rlecut.bmp", kOther},
        {"q/pal8rletrns.bmp", kOther},
        {"q/rgb16-231.bmp", kOther},
        {"q/rgb16-3103.bmp", kOther},
        {"q/rgb16faketrns.bmp", kOther},
        {"q/rgb24jpeg.bmp", kInvalid},
        {"q/rgb24largepal.bmp", k24},
        {"q/rgb24lprof.bmp", k24},
        {"q/rgb24png.bmp", kInvalid},
        {"q/rgb24rle24.bmp", kOther},
        {"q/rgb32-111110.bmp", kOther},
        {"q/rgb32-7187.bmp", kOther},
        {"q/rgb32-xbgr.bmp", kOther},
        {"q/rgb32fakealpha.bmp", kOther},
        {"q/rgb32h52.bmp", kOther},
        {"q/rgba16-1924.bmp", kOther},
        {"q/rgba16-4444.bmp", kOther},
        {"q/rgba16-5551.bmp", kOther},
        {"q/rgba32-1.bmp", kOther},
        {"q/rgba32-1010102.bmp", kOther},
        {"q/rgba32-2.bmp", kOther},
        {"q/rgba32-61754.bmp", kOther},
        {"q/rgba32-81284.bmp", kOther},
        {"q/rgba32abf.bmp", kOther},
        {"q/rgba32h56.bmp", kOther},
        {"q/rgba64.bmp", kInvalid},
        {"x/ba-bm.bmp", kInvalid},
    };
    for (const auto& [name, outcome] : rows) {
        SCOPED_TRACE(name);
        const std::string path = std::string(BMPSUITE_DIR) + "/" + name;
        ASSERT_TRUE(file_exists(path));
        Loaded loaded = load(path);
        if (outcome == k24 || outcome == kOther) {
            ASSERT_TRUE(loaded.ok) << loaded.error;
            EXPECT_EQ(bitmap::bitmap_pixel_format(*loaded.picture) == PixelFormat::bits24,
                      outcome == k24);
            // Every row the loader offers can be read in full.
            const uint64_t stride = bitmap::bitmap_stride(*loaded.picture);
            for (int y = 0; y < bitmap::bitmap_height(*loaded.picture); ++y) {
                volatile uint8_t last = byte_at(*loaded.picture, y, stride - 1);
                (void)last;
            }
        } else {
            EXPECT_FALSE(loaded.ok);
            EXPECT_EQ(loaded.error, outcome);
        }
    }
}

// The 24-bit suite images hold the same picture; their pixels must match what the stored pixel
// offset of the plain one says, decoded here independently of the loader.
TEST(BitmapLoad, PublicTwentyFourBitImagesDecodeToTheReferencePixels) {
    const std::string plain = read_file(std::string(BMPSUITE_DIR) + "/g/rgb24.bmp");
    auto u32 = [&](size_t at) {
        return uint32_t{static_cast<uint8_t>(plain[at])} |
               uint32_t{static_cast<uint8_t>(plain[at + 1])} << 8 |
               uint32_t{static_cast<uint8_t>(plain[at + 2])} << 16 |
               uint32_t{static_cast<uint8_t>(plain[at + 3])} << 24;
    };
    const size_t offset = u32(10);
    const int width = static_cast<int>(u32(18)), height = static_cast<int>(u32(22));
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    Picture reference;
    for (int y = 0; y < height; ++y) {
        size_t row = offset + static_cast<size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            size_t at = row + 3 * static_cast<size_t>(x);
            reference.push_back({static_cast<uint8_t>(plain[at]),
                                 static_cast<uint8_t>(plain[at + 1]),
                                 static_cast<uint8_t>(plain[at + 2])});
        }
    }
    for (const char* name :
         {"g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24lprof.bmp", "q/rgb24largepal.bmp"}) {
        SCOPED_TRACE(name);
        Loaded loaded = load(std::string(BMPSUITE_DIR) + "/" + name);
        ASSERT_TRUE(loaded.ok) << loaded.error;
        expect_picture(*loaded.picture, width, height, reference);
    }
}
