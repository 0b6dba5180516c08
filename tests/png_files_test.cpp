// The image tools run on PNG files as a user runs them: every sound picture of the PngSuite
// converts exactly as the 24-bit BMP of its stored samples does (tests/png_expected.py), whatever
// the file's name; ancillary chunks of any number and size change nothing; damaged files end with
// their reason and nothing written; huge claims end in "Out of memory" within a small address
// space where the picture is held, and go on to the rows where it is read row by row; a PNG
// through a FIFO converts as from a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "png_fixture.h"
#include "test_support.h"

using namespace test_support;

namespace {

#ifdef TOOLKIT_QEMU_USER
constexpr int kTimeLimitSeconds = 300;
#else
constexpr int kTimeLimitSeconds = 60;
#endif

// The address space a run on a huge claim gets: a picture that claimed as much as it says would
// need gigabytes. As in image_files_test, qemu-user gives it to the program itself (an rlimit
// would bind QEMU), and the sanitizer builds and 32-bit ARM under qemu-user run without it.
// Under qemu-user the program does not start with less than 64 MB of it (its loader and QEMU's
// own mappings take part of what it gives).
#ifdef TOOLKIT_QEMU_USER
constexpr long long kAddressSpaceLimit = 64ll << 20;
#else
constexpr long long kAddressSpaceLimit = 32ll << 20;
#endif
#if defined(TOOLKIT_SANITIZE) || (defined(TOOLKIT_QEMU_USER) && defined(__arm__))
constexpr bool kRunsWithinAddressLimit = false;
#else
constexpr bool kRunsWithinAddressLimit = true;
#endif

std::vector<std::string> within_address_limit(const std::vector<std::string>& argv) {
#ifdef TOOLKIT_QEMU_USER
    return run_through({"env", "QEMU_RESERVED_VA=" + std::to_string(kAddressSpaceLimit)}, argv);
#else
    return run_through({"prlimit", "--as=" + std::to_string(kAddressSpaceLimit), "--"}, argv);
#endif
}

// Under qemu-user, and with the sanitizers, each run costs a tenth of a second or more: those
// suites run the tools on every sixth picture of the suite (all kinds are spread through it),
// while png_test still checks every picture's pixels there in one process.
#if defined(TOOLKIT_QEMU_USER) || defined(TOOLKIT_SANITIZE)
constexpr size_t kEveryNthPicture = 6;
#else
constexpr size_t kEveryNthPicture = 1;
#endif

struct Tool {
    std::string exe;
    std::vector<std::string> options;
    std::string extension;
    // Arguments before the picture, and whether the run reads the picture once from the top
    // (row by row, so that a fault past the header shows after the outputs were opened).
    std::vector<std::string> before = {};
    bool row_by_row = false;
    // The console of a load failure with `message`.
    std::string load_error(const std::string& message) const {
        if (exe == PELVANE_EXE) {
            return kPelvaneBanner + kPelvaneUsage +
                   "Error - opening image failed with exception:\n\"" + message + "\"\n\n";
        }
        return kQuorvetBanner + "\nError - opening bitmap failed with exception:\n\"" + message +
               "\"\n\n";
    }
    // The console of a fault of `source` found past its header: where the run reads the rows
    // as it writes, quorvet has named its source by then.
    std::string fault_error(const std::string& message, const std::string& source) const {
        std::string console = load_error(message);
        if (row_by_row && exe == QUORVET_EXE) {
            console.insert(kQuorvetBanner.size() + 1, "source: " + source + "\n");
        }
        return console;
    }
};

// pelvane in colour mode, whose package holds every pixel's three channels, and quorvet.
std::vector<Tool> tools() {
    return {{PELVANE_EXE, {"-rgb", "8"}, ".vhd"}, {QUORVET_EXE, {}, ".raw", {}, true}};
}

// The tools again, each in the other way of reading: pelvane's memory file, read row by row,
// and quorvet turning the picture, which holds it.
std::vector<Tool> other_readings() {
    return {{PELVANE_EXE, {"-rgb"}, ".mem", {"--mem"}, true}, {QUORVET_EXE, {"-r"}, ".raw"}};
}

std::vector<std::string> command(const Tool& tool, const std::string& source) {
    std::vector<std::string> argv = {tool.exe};
    argv.insert(argv.end(), tool.before.begin(), tool.before.end());
    argv.push_back(source);
    argv.insert(argv.end(), tool.options.begin(), tool.options.end());
    return argv;
}

std::string suite_file(const std::string& name) {
    return read_file(std::string(PNGSUITE_DIR) + "/" + name);
}

// A run's console and the output it wrote, or "(none)".
struct Outcome {
    RunResult run;
    std::string output;
};

Outcome convert(const Tool& tool, const ScratchDir& dir, const std::string& source) {
    Outcome outcome;
    outcome.run = run_program(command(tool, source), dir.path, kTimeLimitSeconds);
    const std::string output = dir / (source.substr(0, source.rfind('.')) + tool.extension);
    outcome.output = file_exists(output) ? read_file(output) : "(none)";
    return outcome;
}

}  // namespace

// Each sound picture of the suite, stored as pic.bmp, converts to the very console and bytes
// that the 24-bit BMP of its expected pixels, stored under the same name, converts to.
TEST(PngFiles, ConvertAsThe24BitBmpOfTheirPixels) {
    std::vector<std::string> stems;
    for (const std::string& name : names_in(PNG_EXPECTED_DIR)) {
        stems.push_back(name.substr(0, name.size() - 4));
    }
    ASSERT_GE(stems.size(), 160u);
    for (size_t i = 0; i < stems.size(); i += kEveryNthPicture) {
        const std::string& stem = stems[i];
        SCOPED_TRACE(stem);
        ScratchDir png_dir, bmp_dir;
        write_file(png_dir / "pic.bmp", suite_file(stem + ".png"));
        write_file(bmp_dir / "pic.bmp",
                   read_file(std::string(PNG_EXPECTED_DIR) + "/" + stem + ".bmp"));
        for (const Tool& tool : tools()) {
            SCOPED_TRACE(tool.exe);
            const Outcome from_png = convert(tool, png_dir, "pic.bmp");
            const Outcome from_bmp = convert(tool, bmp_dir, "pic.bmp");
            EXPECT_EQ(from_png.run.status, 0);
            EXPECT_EQ(from_png.run.output, from_bmp.run.output);
            EXPECT_TRUE(from_png.output == from_bmp.output);
        }
    }
}

// The name plays no part: a PNG named .png converts, with the names the console shows derived
// from it, and so does a BMP named .png.
TEST(PngFiles, RecognisedByContentNotByName) {
    const std::string png = suite_file("basn2c08.png");
    const std::string bmp = read_file(std::string(PNG_EXPECTED_DIR) + "/basn2c08.bmp");
    for (const Tool& tool : tools()) {
        SCOPED_TRACE(tool.exe);
        ScratchDir reference, as_png, bmp_as_png;
        write_file(reference / "logo.bmp", bmp);
        write_file(as_png / "logo.png", png);
        write_file(bmp_as_png / "logo.png", bmp);
        const Outcome expected = convert(tool, reference, "logo.bmp");
        ASSERT_EQ(expected.run.status, 0);
        for (const ScratchDir* dir : {&as_png, &bmp_as_png}) {
            const Outcome outcome = convert(tool, *dir, "logo.png");
            EXPECT_EQ(outcome.run.status, 0);
            std::string console = expected.run.output;
            const size_t source = console.find("logo.bmp");
            if (source != std::string::npos) {
                console.replace(source, 8, "logo.png");  // quorvet names its source
            }
            EXPECT_EQ(outcome.run.output, console);
            // pelvane's package names its source file: the one difference there may be.
            std::string output = outcome.output;
            for (size_t at = output.find("logo.png"); at != std::string::npos;
                 at = output.find("logo.png", at)) {
                output.replace(at, 8, "logo.bmp");
            }
            EXPECT_TRUE(output == expected.output);
            EXPECT_EQ(names_in(dir->path),
                      (std::vector<std::string>{"logo.png", "logo" + tool.extension}));
        }
    }
}

// A damaged PNG ends the run with the reason, status 1, and nothing written: the suite's damaged
// files, a file cut after its rows, one whose pixels name a missing palette entry, which shows only
// in the last row, after the others were decoded, and one whose fault (IEND's CRC) lies after the
// rows. A fault in the header (through the chunks before the image data) is the load error it
// always was; one past it shows, where the run reads the rows as it writes, once quorvet has named
// its source.
TEST(PngFiles, FaultsEndTheRunWithTheirReasonAndNothingWritten) {
    using namespace png_fixture;
    const std::string sound = suite_file("basn0g08.png");
    std::string bad_end = sound;
    bad_end.back() ^= 1;
    struct Row {
        std::string file;
        std::string message;
        bool past_header;
    };
    const std::vector<Row> rows = {
        {suite_file("xcsn0g01.png"),
         "PNG image is not valid: a chunk's CRC does not match its bytes", true},
        {suite_file("xhdn0g08.png"),
         "PNG image is not valid: a chunk's CRC does not match its bytes", false},
        {suite_file("xdtn0g01.png"),
         "PNG image is not valid: a critical chunk is missing, repeated, out of place or of the "
         "wrong size",
         false},
        {suite_file("xd9n2c08.png"),
         "PNG image is not valid: its header chunk is missing or holds a value PNG does not "
         "allow",
         false},
        {suite_file("xs2n0g01.png"), "Bitmap image is not valid", false},
        {sound.substr(0, sound.size() - 2),  // inside IEND's CRC
         "PNG image is not valid: the file ends before its last chunk", true},
        {sound.substr(0, 10), "Stream read error", false},
        {png_file(ihdr(3, 2, 8, 3), chunk("PLTE", std::string(6, '\x40')),
                  std::string("\0\0\1\0\0\1\1\2", 8)),
         "PNG image is not valid: a pixel names a colour its palette lacks", true},
        {bad_end, "PNG image is not valid: a chunk's CRC does not match its bytes", true},
    };
    std::vector<Tool> every = tools();
    for (const Tool& tool : other_readings()) {
        every.push_back(tool);
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        for (const Tool& tool : every) {
            SCOPED_TRACE(tool.exe + (tool.row_by_row ? " row by row" : " held"));
            ScratchDir dir;
            write_file(dir / "bad.png", row.file);
            const Outcome outcome = convert(tool, dir, "bad.png");
            EXPECT_EQ(outcome.run.status, 1);
            EXPECT_EQ(outcome.run.output, row.past_header ? tool.fault_error(row.message, "bad.png")
                                                          : tool.load_error(row.message));
            EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"bad.png"});
        }
    }
}

// Ancillary chunks of any number and size (1,001 of them, 17 MiB of text, 20 MiB inflated from
// zTXt, iTXt and iCCP) change nothing: each tool, in each way of reading, writes what it writes
// for the file without them.
TEST(PngFiles, AncillaryChunksOfAnySizeChangeNothing) {
    using namespace png_fixture;
    const std::string plain = suite_file("tbrn2c08.png");
    const std::string heavy = with_chunks(plain, heavy_ancillary_chunks(), "");
    std::vector<Tool> every = tools();
    for (const Tool& tool : other_readings()) {
        every.push_back(tool);
    }
    for (const Tool& tool : every) {
        SCOPED_TRACE(tool.exe + (tool.row_by_row ? " row by row" : " held"));
        ScratchDir plain_dir, heavy_dir;
        write_file(plain_dir / "pic.png", plain);
        write_file(heavy_dir / "pic.png", heavy);
        const Outcome expected = convert(tool, plain_dir, "pic.png");
        ASSERT_EQ(expected.run.status, 0);
        const Outcome outcome = convert(tool, heavy_dir, "pic.png");
        EXPECT_EQ(outcome.run.status, 0);
        EXPECT_EQ(outcome.run.output, expected.run.output);
        EXPECT_TRUE(outcome.output == expected.output);
    }
}

// A small file claiming 100000 x 100000 pixels ends in "Out of memory" from its header, whatever
// the run; one claiming 25000 x 25000 (under the 2 GiB the loader takes at all, far over the
// address space) does so where the run holds the picture, within 32 MB (64 MB under qemu-user),
// and where the run reads it row by row goes on in that space to the rows, whose data ends
// after the first.
TEST(PngFiles, HugeClaimsEndInOutOfMemoryWithinLittleAddressSpace) {
    if (!kRunsWithinAddressLimit) {
        GTEST_SKIP() << "this build cannot run under an address-space limit";
    }
    using namespace png_fixture;
    for (uint32_t side : {100000u, 25000u}) {
        SCOPED_TRACE(side);
        const std::string file =
            png_file(ihdr(side, side, 8, 2), "", std::string(3 * side + 1, '\0'));
        std::vector<Tool> every = tools();
        for (const Tool& tool : other_readings()) {
            every.push_back(tool);
        }
        for (const Tool& tool : every) {
            SCOPED_TRACE(tool.exe + (tool.row_by_row ? " row by row" : " held"));
            ScratchDir dir;
            write_file(dir / "huge.png", file);
            const RunResult run = run_program(within_address_limit(command(tool, "huge.png")),
                                              dir.path, kTimeLimitSeconds);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output,
                      tool.row_by_row && side < 100000
                          ? tool.fault_error(
                                "PNG image is not valid: its compressed image data is damaged",
                                "huge.png")
                          : tool.load_error("Out of memory"));
            EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"huge.png"});
        }
    }
}

// A PNG read through a FIFO, once from the front, converts as the same file does.
TEST(PngFiles, ThroughAFifoAsFromAFile) {
    for (const char* name : {"basn6a08.png", "basi0g04.png", "tbbn0g04.png"}) {
        SCOPED_TRACE(name);
        const std::string png = suite_file(name);
        for (const Tool& tool : tools()) {
            SCOPED_TRACE(tool.exe);
            ScratchDir file_dir, fifo_dir;
            write_file(file_dir / "pic.png", png);
            const Outcome from_file = convert(tool, file_dir, "pic.png");
            ASSERT_EQ(from_file.run.status, 0);
            ASSERT_EQ(mkfifo((fifo_dir / "pic.png").c_str(), 0600), 0);
            SideProcess writer(
                [&](int) { return write_fifo_when_opened(fifo_dir / "pic.png", png); });
            const Outcome from_fifo = convert(tool, fifo_dir, "pic.png");
            EXPECT_EQ(writer.finish(), 0) << "the tool never opened its source, or read too little";
            EXPECT_EQ(from_fifo.run.status, 0);
            EXPECT_EQ(from_fifo.run.output, from_file.run.output);
            EXPECT_TRUE(from_fifo.output == from_file.output);
        }
    }
}
