/*
 * Tests for quorvet, which turns 24-bit BMP pictures into files of 16-bit words with 5 bits of
 * red, 6 of green and 5 of blue, written low byte first and optionally turned 180 degrees.
 * expected_raw builds the reference bytes from the formula, and the in-process tests check each
 * conversion form and the writer against it. On systems other than Windows, the built program also
 * runs as a child process in a scratch directory, where its exit status, console text and files
 * are checked, and its output is compared with ffmpeg's. The raw565_to_image viewer script is
 * tested on the same files. The last test swaps the attribute-setting hook so that replacing an
 * output fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "bitmap.h"
#include "output_file.h"
#include "quorvet.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "replace_linux.h"
#endif

using namespace test_support;

namespace {

// The expected file, from the format's own definition: words low byte first, blue on top.
std::string expected_raw(int width, int height, const Picture& picture, bool rotate) {
    // Two bytes per pixel, so the result is always 2 * width * height bytes long.
    std::string out;
    for (int i = 0; i < width * height; ++i) {
        // A 180-degree turn of a row-major picture is the same as reading every pixel from last to
        // first, so the rotated form only reverses the index.
        const Pixel& p = picture[static_cast<size_t>(rotate ? width * height - 1 - i : i)];
        // The top 5 bits of blue go to bits 11-15, the top 6 of green to bits 5-10 and the top 5
        // of red to bits 0-4. For example, white gives 0xF800 | 0x07E0 | 0x1F = 0xFFFF, and any
        // channel value below 8 (below 4 for green) adds nothing.
        unsigned word = (p.blue & 0xF8u) << 8 | (p.green & 0xFCu) << 3 | p.red >> 3;
        out.push_back(static_cast<char>(word & 0xFF));
        out.push_back(static_cast<char>(word >> 8));
    }
    return out;
}

// Rows wider than a piece of the conversion, and a picture bigger than the output buffer and the
// loader's read window.
constexpr int kPiece = static_cast<int>(quorvet::kPiecePixels);
// The last size gives 401 * 402 = 161,202 pixels, or 322,404 output bytes.
const std::vector<std::pair<int, int>> kBoundarySizes = {
    {kPiece + 5, 3}, {2 * kPiece + 1, 2}, {401, 402}};

// The bytes the writer makes of the BMP file `bmp` through the output side, as quorvet writes
// them: loaded from memory, into a binary file in `dir`.
std::string written_raw(const ScratchDir& dir, const std::string& bmp, bool rotate) {
    bitmap::BitmapPtr picture = bitmap::bitmap_create();
    bitmap::bitmap_load_from_memory(*picture, reinterpret_cast<const uint8_t*>(bmp.data()),
                                    bmp.size());
    bitmap::OutputFile out;
    if (!bitmap::output_open(out, dir / "out.raw", bitmap::OutputMode::binary, {})) {
        ADD_FAILURE() << "cannot create out.raw";
        // The empty result also makes the caller's comparison fail, so the size still shows up as
        // failing.
        return "";
    }
    quorvet::Settings settings;
    // Turning by 180 degrees is the setting behind the program's -r switch.
    settings.turn.degrees = rotate ? 180 : 0;
    quorvet::write_picture(out, *picture, settings);
    // The file is read only after output_finish, so any bytes still held in the buffer are on disk
    // by then.
    EXPECT_TRUE(bitmap::output_finish(out));
    return read_file(dir / "out.raw");
}

}  // namespace

// Each form of the conversion (the plain loop and each vector form this processor runs) against
// the word's formula, for lengths around the vector widths and up to a whole piece, both orders.
TEST(QuorvetConversion, EveryFormMatchesTheFormulaInBothOrders) {
    const quorvet::ConversionForm* forms = nullptr;
    // conversion_forms fills in the array pointer and returns its length. Forms this processor
    // cannot run are still listed, marked as not usable.
    const size_t form_count = quorvet::conversion_forms(&forms);
    const std::string bytes = random_bytes(3 * quorvet::kPiecePixels + 1, 99);
    // The random buffer has one spare byte, so after this offset there are still 3 * kPiecePixels
    // bytes, enough for the longest length tried.
    const auto* pixels = reinterpret_cast<const uint8_t*>(bytes.data()) + 1;  // unaligned
    std::vector<size_t> lengths = {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000};
    lengths.push_back(quorvet::kPiecePixels - 1);
    lengths.push_back(quorvet::kPiecePixels);
    for (size_t f = 0; f < form_count; ++f) {
        if (!forms[f].usable) {
            continue;
        }
        for (size_t count : lengths) {
            for (bool reversed : {false, true}) {
                SCOPED_TRACE(std::string(forms[f].name) + " " + std::to_string(count) +
                             (reversed ? " reversed" : ""));
                // The two bytes past the last word are guard bytes set to 0xAA; a form that writes
                // too far changes the first of them.
                std::vector<uint8_t> words(2 * count + 2, 0xAA);
                forms[f].convert(pixels, count, reversed, words.data());
                for (size_t i = 0; i < count; ++i) {
                    const uint8_t* p = pixels + 3 * (reversed ? count - 1 - i : i);
                    const uint16_t want = quorvet::pixel_word(p[0], p[1], p[2]);
                    // The word is rebuilt low byte first before it is compared.
                    ASSERT_EQ(words[2 * i] | words[2 * i + 1] << 8, want) << "pixel " << i;
                }
                EXPECT_EQ(words[2 * count], 0xAA) << "wrote past the end";
            }
        }
    }
}

// The writer through the output side, for rows converted in pieces and a file written through
// its buffer in blocks, in both orders. Random pixels give words with the bytes of CR and LF,
// which the binary file keeps as they are on every system.
TEST(QuorvetWriter, PiecesAndBlocksGiveTheFormulasBytesInBothOrders) {
    ScratchDir dir;
    for (const auto& [width, height] : kBoundarySizes) {
        const Picture picture =
            random_picture(width, height, static_cast<uint32_t>(width + height));
        const std::string bmp = make_bmp(width, height, picture);
        for (bool rotate : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) +
                         (rotate ? " rotated" : ""));
            // Comparing with == keeps a failure from printing both long binary strings.
            EXPECT_TRUE(written_raw(dir, bmp, rotate) ==
                        expected_raw(width, height, picture, rotate));
        }
    }
}

#ifndef _WIN32
// The Linux program, run as a user runs it, and against its peers; windows_programs_test runs the
// Windows programs.
namespace {

RunResult run_quorvet(const std::string& cwd, const std::vector<std::string>& args) {
    // The program's own path goes first, as argv[0], followed by the caller's arguments.
    std::vector<std::string> argv = {QUORVET_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd);
}

RunResult run_quorvet(const ScratchDir& dir, const std::vector<std::string>& args) {
    return run_quorvet(dir.path, args);
}

std::string ffmpeg_raw565(const ScratchDir& dir, const std::string& source, bool rotate,
                          const std::string& output) {
    // Flipping both ways is the same 180-degree turn as quorvet's -r. The filters ask for
    // nearest-neighbour scaling without dithering and end in little-endian BGR565, the same word
    // layout as expected_raw.
    const std::string filters = std::string(rotate ? "hflip,vflip," : "") +
                                "scale=flags=neighbor+full_chroma_int+accurate_rnd:sws_dither=none,"
                                "format=bgr565le";
    RunResult peer = run_program({"ffmpeg", "-loglevel", "error", "-y", "-i", source, "-vf",
                                  filters, "-f", "rawvideo", output},
                                 dir.path);
    EXPECT_EQ(peer.status, 0);
    return read_file(dir / output);
}

}  // namespace

// Rows are converted in pieces and written through a buffer: a row wider than a piece, and a
// picture bigger than the buffer and the read window, in both orders, bit for bit as ffmpeg
// makes them.
TEST(QuorvetPeer, BlockBoundariesMatchFfmpegInBothOrders) {
    // A missing ffmpeg fails the test rather than skipping it, unlike the python3 tests below.
    if (!have_program("ffmpeg")) {
        GTEST_FAIL() << "ffmpeg is missing: apt-get install ffmpeg";
    }
    ScratchDir dir;
    for (const auto& [width, height] : kBoundarySizes) {
        Picture picture = random_picture(width, height, static_cast<uint32_t>(width + height));
        write_file(dir / "in.bmp", make_bmp(width, height, picture));
        for (bool rotate : {false, true}) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) +
                         (rotate ? " rotated" : ""));
            std::vector<std::string> args = {"in.bmp"};
            if (rotate) {
                args.push_back("-r");
            }
            ASSERT_EQ(run_quorvet(dir, args).status, 0);
            // The output takes the input's name with a .raw extension, next to it in the working
            // directory.
            const std::string ours = read_file(dir / "in.raw");
            ASSERT_EQ(ours.size(), 2 * static_cast<size_t>(width) * static_cast<size_t>(height));
            // The output must match both ffmpeg and the formula, so a disagreement shows which
            // side differs.
            EXPECT_TRUE(ours == ffmpeg_raw565(dir, "in.bmp", rotate, "peer.raw"));
            EXPECT_TRUE(ours == expected_raw(width, height, picture, rotate));
        }
    }
}

TEST(QuorvetRun, WorkedExampleInBothOrders) {
    ScratchDir dir;
    write_file(dir / "pic.bmp", read_file(TEST_DATA_DIR "/pic.bmp"));
    // Both runs print the same text; the -r switch does not change what is shown.
    const std::string console = kQuorvetBanner + "\nsource: pic.bmp\ndest.:  pic.raw\n\n";
    RunResult upright = run_quorvet(dir, {"pic.bmp"});
    EXPECT_EQ(upright.status, 0);
    EXPECT_EQ(upright.output, console);
    EXPECT_EQ(read_file(dir / "pic.raw"), std::string("\x1F\x00\xE0\x07\x00\xF8\x39\x33", 8));
    RunResult rotated = run_quorvet(dir, {"pic.bmp", "-r"});
    EXPECT_EQ(rotated.status, 0);
    EXPECT_EQ(rotated.output, console);
    // The rotated file holds the same four words as the upright one, in reverse order.
    EXPECT_EQ(read_file(dir / "pic.raw"), std::string("\x39\x33\x00\xF8\xE0\x07\x1F\x00", 8));
}

// The viewer script widens 5 and 6 bits back to 8 by repeating their top bits: full channels
// come back as 255, and 0x3339 (red 25, green 25, blue 6) as 206, 101, 49.
TEST(QuorvetViewer, TurnsTheWorkedExampleBackIntoAPicture) {
    if (!have_program("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    ScratchDir dir;
    write_file(dir / "pic.bmp", read_file(TEST_DATA_DIR "/pic.bmp"));
    ASSERT_EQ(run_quorvet(dir, {"pic.bmp"}).status, 0);
    RunResult viewer = run_program(
        {TOOLS_DIR "/raw565_to_image", "pic.raw", "2", "pic.ppm", "--scale", "2"}, dir.path);
    ASSERT_EQ(viewer.status, 0);
    const std::string red("\xFF\x00\x00", 3), green("\x00\xFF\x00", 3), blue("\x00\x00\xFF", 3);
    const std::string other("\xCE\x65\x31", 3);
    // Each row of the picture appears twice, because scaling also doubles the rows.
    const std::string top = red + red + green + green, bottom = blue + blue + other + other;
    EXPECT_EQ(read_file(dir / "pic.ppm"),
              std::string("P6\n4 4\n255\n") + top + top + bottom + bottom);
}

// What is wrong with a file given to the viewer script is said in one line, with status 1, and
// no picture is left that looks whole.
TEST(QuorvetViewer, SaysInOneLineWhatIsWrong) {
    if (!have_program("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    ScratchDir dir;
    write_file(dir / "empty.raw", "");
    write_file(dir / "short.raw", "abc");
    write_file(dir / "odd.raw", "abcdef");
    write_file(dir / "ok.raw", "abcd");
    // The cases cover a missing file, an empty file, three bytes (not a whole word), six bytes
    // (three words, which do not fill rows of two), a directory, a width of 0, an output folder
    // that does not exist, and /dev/full, where every write fails with no space left.
    const std::vector<std::vector<std::string>> rows = {
        {"missing.raw", "2", "out.ppm"}, {"empty.raw", "2", "out.ppm"},
        {"short.raw", "2", "out.png"},   {"odd.raw", "2", "out.ppm"},
        {".", "2", "out.ppm"},           {"ok.raw", "0", "out.ppm"},
        {"ok.raw", "2", "no/out.ppm"},   {"ok.raw", "2", "/dev/full"},
    };
    for (const std::vector<std::string>& args : rows) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        // The script's messages go to standard error; the shell brings them to the pipe.
        std::vector<std::string> argv = {"sh", "-c", "\"$0\" \"$@\" 2>&1",
                                         TOOLS_DIR "/raw565_to_image"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult result = run_program(argv, dir.path);
        EXPECT_EQ(result.status, 1);
        // rfind with a start position of 0 checks only for the prefix at the very beginning.
        EXPECT_EQ(result.output.rfind("raw565_to_image: ", 0), 0u) << result.output;
        EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
        // Only out.ppm and out.png in the scratch directory are checked. The no/ and /dev/full
        // cases cannot leave a file there.
        EXPECT_FALSE(file_exists(dir / "out.ppm") || file_exists(dir / "out.png"));
    }
}

TEST(QuorvetRun, RotateSwitchIsTheWholeWordInAnyCase) {
    ScratchDir dir;
    write_file(dir / "pic.bmp", read_file(TEST_DATA_DIR "/pic.bmp"));
    const std::string upright("\x1F\x00\xE0\x07\x00\xF8\x39\x33", 8);
    // Only -r or -rotate, in any letter case, turns the picture. A near miss is not an error: the
    // run still succeeds, upright. The switch counts only as the second argument, so "-r x"
    // rotates but "x -r" does not.
    const std::vector<std::pair<std::vector<std::string>, bool>> rows = {
        {{"-r"}, true},      {{"-R"}, true},      {{"-rotate"}, true},   {{"-ROTATE"}, true},
        {{"-Rotate"}, true}, {{"-rot"}, false},   {{"-rotated"}, false}, {{"/r"}, false},
        {{"r"}, false},      {{"-r", "x"}, true}, {{"x", "-r"}, false},
    };
    for (const auto& [args, rotated] : rows) {
        std::vector<std::string> argv = {"pic.bmp"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(run_quorvet(dir, argv).status, 0);
        std::string raw = read_file(dir / "pic.raw");
        // Each run overwrites pic.raw, so every row is judged by its own output alone.
        EXPECT_EQ(raw == upright, !rotated) << args[0];
    }
}

TEST(QuorvetRun, ShapesAndLayoutsGiveTheFormatsBytes) {
    struct Row {
        const char* name;
        int width, height;
        BmpLayout layout;
    };
    // A width of 3 gives 9 bytes of pixels per row, padded to 12 in the BMP. 124 bytes is the size
    // of the V5 info header.
    const std::vector<Row> rows = {
        {"1x1", 1, 1, {}},
        {"one row", 7, 1, {}},
        {"one column", 1, 7, {}},
        {"3 wide padded", 3, 5, {}},
        {"top-down", 5, 4, {.top_down = true}},
        {"core header", 6, 3, {.core_header = true}},
        {"v5 header", 4, 4, {.info_header_size = 124}},
    };
    ScratchDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Picture picture = random_picture(row.width, row.height, 11);
        write_file(dir / "in.bmp", make_bmp(row.width, row.height, picture, row.layout));
        for (bool rotate : {false, true}) {
            ASSERT_EQ(run_quorvet(dir, rotate ? std::vector<std::string>{"in.bmp", "-rotate"}
                                              : std::vector<std::string>{"in.bmp"})
                          .status,
                      0);
            EXPECT_EQ(read_file(dir / "in.raw"),
                      expected_raw(row.width, row.height, picture, rotate));
        }
    }
}

TEST(QuorvetRun, PureColoursAndCutOffLowBits) {
    const std::vector<std::pair<Pixel, std::string>> rows = {
        {{255, 255, 255}, std::string("\xFF\xFF", 2)}, {{0, 0, 0}, std::string("\x00\x00", 2)},
        {{0, 0, 255}, std::string("\x1F\x00", 2)},     {{0, 255, 0}, std::string("\xE0\x07", 2)},
        {{255, 0, 0}, std::string("\x00\xF8", 2)},     {{7, 3, 7}, std::string("\x00\x00", 2)},
    };
    ScratchDir dir;
    for (const auto& [pixel, bytes] : rows) {
        write_file(dir / "p.bmp", make_bmp(1, 1, {pixel}));
        ASSERT_EQ(run_quorvet(dir, {"p.bmp"}).status, 0);
        EXPECT_EQ(read_file(dir / "p.raw"), bytes);
    }
}
TEST(QuorvetRun, FailuresPrintTheirMessageAndTouchNoFile) {
    ScratchDir dir;
    write_file(dir / "empty.bmp", "");
    write_file(dir / "five.bmp", "BM\x01\x02\x03");
    // The 8-bit file carries a 256-entry palette of 4 bytes each (1024 bytes) and 16 one-byte
    // pixels. The 32-bit file carries 4 * 4 * 4 bytes. Both are refused as not 24-bit.
    write_file(dir / "eight.bmp", make_bmp_header(4, 4, 8) + std::string(1024 + 16, '\0'));
    write_file(dir / "t32.bmp", make_bmp_header(4, 4, 32) + std::string(64, '\0'));
    const std::string kInvalid = "\nError - invalid format, image must be 24-bit raster!\n\n";
    struct Row {
        std::vector<std::string> args;
        std::string after_banner;
        std::string absent;
    };
    // The first argument is always taken as the path, even when it looks like the switch, so "-r
    // pic.bmp" looks for a file named -r. The message shows that name joined to the working
    // directory.
    const std::vector<Row> rows = {
        {{}, "usage: quorvet.exe bmp_path [-r/rotate]\n\nError - missing parameters!\n\n", ""},
        {{"empty.bmp"}, kInvalid, "empty.raw"},
        {{"eight.bmp", "-r"}, kInvalid, "eight.raw"},
        {{"t32.bmp"}, kInvalid, "t32.raw"},
        {{"five.bmp"},
         "\nError - opening bitmap failed with exception:\n\"Stream read error\"\n\n",
         "five.raw"},
        {{"missing.bmp"},
         "\nError - opening bitmap failed with exception:\n\"Cannot open file \"" + dir.path +
             "/missing.bmp\". No such file or directory\"\n\n",
         "missing.raw"},
        {{"-r", "pic.bmp"},
         "\nError - opening bitmap failed with exception:\n\"Cannot open file \"" + dir.path +
             "/-r\". No such file or directory\"\n\n",
         "-r.raw"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.empty() ? "(none)" : row.args[0]);
        RunResult result = run_quorvet(dir, row.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kQuorvetBanner + row.after_banner);
        // With no arguments there is no output name to check.
        if (!row.absent.empty()) {
            EXPECT_FALSE(file_exists(dir / row.absent));
        }
    }
}
// ffmpeg's nearest-neighbour conversion without dithering or rounding writes exactly these bytes.
TEST(QuorvetPeer, MatchesFfmpegBitForBit) {
    if (!have_program("ffmpeg")) {
        GTEST_FAIL() << "ffmpeg is missing: apt-get install ffmpeg";
    }
    ScratchDir dir;
    const std::vector<std::pair<int, int>> sizes = {{1, 1}, {3, 5}, {17, 9}, {64, 48}, {321, 239}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        // The seed differs per size, so each picture is new.
        Picture picture = random_picture(width, height, static_cast<uint32_t>(width * 31 + height));
        write_file(dir / "in.bmp", make_bmp(width, height, picture));
        RunResult peer = run_program(
            {"ffmpeg", "-loglevel", "error", "-y", "-i", "in.bmp", "-vf",
             "scale=flags=neighbor+full_chroma_int+accurate_rnd:sws_dither=none,format=bgr565le",
             "-f", "rawvideo", "peer.raw"},
            dir.path);
        ASSERT_EQ(peer.status, 0);
        ASSERT_EQ(run_quorvet(dir, {"in.bmp"}).status, 0);
        const std::string ours = read_file(dir / "in.raw");
        EXPECT_EQ(ours, read_file(dir / "peer.raw"));
        ASSERT_EQ(run_quorvet(dir, {"in.bmp", "-r"}).status, 0);
        std::string reversed;
        // Rebuilds the upright bytes two at a time from the end, giving the word order a rotated
        // run must write. Each size has at least one pixel, so i starts at 2 or more.
        for (size_t i = ours.size(); i >= 2; i -= 2) {
            reversed += ours.substr(i - 2, 2);
        }
        EXPECT_EQ(read_file(dir / "in.raw"), reversed);
    }
}

#endif

#ifndef _WIN32
namespace {

// Fails with ENOTSUP for names in the user. namespace only, and passes every other name to the
// real fsetxattr.
int refuse_user_attributes(int fd, const char* name, const void* value, size_t size, int flags) {
    if (std::strncmp(name, "user.", 5) == 0) {
        errno = ENOTSUP;
        return -1;
    }
    return fsetxattr(fd, name, value, size, flags);
}

}  // namespace

// An attribute the replacement must keep but cannot (a fault put in the system's place) ends the
// run with its own message and status 1, the picture and an older output as they were.
TEST(QuorvetRun, AttributesThatCannotBeKeptFailWithTheirOwnMessage) {
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    for (const bool own_picture : {true, false}) {
        SCOPED_TRACE(own_picture ? "the picture itself" : "an older output");
        ScratchDir dir;
        // For the picture itself, the source is named pic.raw, so the output would replace its own
        // input.
        const std::string source = dir / (own_picture ? "pic.raw" : "pic.bmp");
        write_file(source, logo);
        if (!own_picture) {
            write_file(dir / "pic.raw", "old output");
        }
        // The attribute goes on whichever file the run would replace, which is the one the
        // replacement must carry it over to.
        ASSERT_EQ(setxattr((dir / "pic.raw").c_str(), "user.origin", "camera", 6, 0), 0);
        const std::string kept = read_file(dir / "pic.raw");
        const std::vector<std::string> before = names_in(dir.path);
        // set_attribute is the hook the bitmap library calls to set attributes. It is swapped only
        // for this run and put back right after, so later code uses the real call.
        bitmap::platform::set_attribute = refuse_user_attributes;
        MemoryConsole console;
        const char* argv[] = {"quorvet", source.c_str()};
        // The program runs in process so the swapped hook takes effect. Its console text goes to
        // the in-memory stream.
        const int status = quorvet::run_quorvet(2, argv, console.stream);
        bitmap::platform::set_attribute = fsetxattr;
        EXPECT_EQ(status, 1);
        // The run stops after the source line; no dest. line is printed.
        EXPECT_EQ(console.text(),
                  kQuorvetBanner + "\nsource: " + source +
                      "\nError - can't keep the attributes of destination file!\n\n");
        EXPECT_TRUE(read_file(dir / "pic.raw") == kept);
        // An unchanged list of names shows that no partial or temporary file was left behind.
        EXPECT_EQ(names_in(dir.path), before);
    }
}

#endif
