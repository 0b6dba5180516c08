// The forms of a picture for block RAM, as a user runs them: pelvane --rom, --mem, --mif and
// --coe. The worked example's memory files byte for byte; each file read back by a real reader
// (Verilog's $readmemh in iverilog, srec_cat for a .mif, a small reader here for a .coe) gives
// the words computed here from the picture; the options are exact words; and a memory file is
// written by the package's rules (failures, own output).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "test_support.h"

using namespace test_support;

namespace {

const std::string kDone = "\ndone ...\n";

RunResult run_pelvane(const ScratchDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), PELVANE_EXE);
    return run_program(args, dir.path);
}

// The word of each pixel, from its definition: in colour the top `bits` bits of each byte,
// scaled to 5, 6 and 5 bits, red first; in monochrome 1 where the blue byte is 0.
std::vector<unsigned> expected_words(const Picture& picture, bool colour, int bits) {
    std::vector<unsigned> words;
    const unsigned kept = 0xFFu << (8 - bits) & 0xFFu;
    for (const Pixel& p : picture) {
        words.push_back(colour ? ((p.red & kept) >> 3) << 11 | ((p.green & kept) >> 2) << 5 |
                                     (p.blue & kept) >> 3
                               : (p.blue == 0 ? 1u : 0u));
    }
    return words;
}

// The packed word: only the top min(bits, 5), min(bits, 6) and min(bits, 5) bits of the 5-6-5
// channels, red highest.
unsigned packed_word(unsigned word, int bits) {
    const int r = std::min(bits, 5), g = std::min(bits, 6), b = std::min(bits, 5);
    return (word >> 11 >> (5 - r)) << (g + b) | (word >> 5 & 0x3F) >> (6 - g) << b |
           (word & 0x1F) >> (5 - b);
}

// A picture whose monochrome words hold both values.
Picture test_picture(int width, int height, uint32_t seed) {
    Picture picture = random_picture(width, height, seed);
    for (size_t i = 0; i < picture.size(); i += 3) {
        picture[i].blue = 0;
    }
    return picture;
}

}  // namespace

// logo.bmp: red, white / black, (red 200, green 100, blue 50).
TEST(PelvaneMemoryFiles, WorkedExampleByteForByte) {
    struct Row {
        std::string option;
        bool colour;
        std::string file;
        std::string text;
    };
    const std::string comment = "logo.bmp: 2 x 2 pixels, address = row * 2 + col\n";
    const std::vector<Row> rows = {
        {"--mem", true, "logo.mem", "f800\nffff\n0000\ncb26\n"},
        {"--mem", false, "logo.mem", "1\n0\n1\n0\n"},
        {"--mif", true, "logo.mif",
         "-- " + comment +
             "WIDTH=16;\nDEPTH=4;\nADDRESS_RADIX=UNS;\nDATA_RADIX=HEX;\nCONTENT BEGIN\n"
             "0 : f800;\n1 : ffff;\n2 : 0000;\n3 : cb26;\nEND;\n"},
        {"--mif", false, "logo.mif",
         "-- " + comment +
             "WIDTH=1;\nDEPTH=4;\nADDRESS_RADIX=UNS;\nDATA_RADIX=BIN;\nCONTENT BEGIN\n"
             "0 : 1;\n1 : 0;\n2 : 1;\n3 : 0;\nEND;\n"},
        {"--coe", true, "logo.coe",
         "; " + comment +
             "memory_initialization_radix=16;\nmemory_initialization_vector=\n"
             "f800,\nffff,\n0000,\ncb26;\n"},
        {"--coe", false, "logo.coe",
         "; " + comment +
             "memory_initialization_radix=2;\nmemory_initialization_vector=\n1,\n0,\n1,\n0;\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option + (row.colour ? " -rgb" : ""));
        ScratchDir dir;
        write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
        std::vector<std::string> args = {row.option, "logo.bmp"};
        if (row.colour) {
            args.push_back("-rgb");
        }
        RunResult result = run_pelvane(dir, args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, kPelvaneBanner + kDone);
        EXPECT_EQ(read_file(dir / row.file), row.text);
        // One file instead of the package, never both.
        EXPECT_EQ(files_below(dir.path), (std::vector<std::string>{"logo.bmp", row.file}));
    }
}

// The header comment names the picture as the command line does, with the bytes that would end
// the comment line as "?"; other folders' pictures get their file beside them.
TEST(PelvaneMemoryFiles, CommentAndPathFollowThePackageRules) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "john.doe");
    const std::string bmp = read_file(TEST_DATA_DIR "/logo.bmp");
    write_file(dir / "john.doe/new\nline.bmp", bmp);
    ASSERT_EQ(run_pelvane(dir, {"--mif", "john.doe/new\nline.bmp"}).status, 0);
    const std::string mif = read_file(dir / "john.doe/new\nline.mif");
    EXPECT_EQ(mif.substr(0, mif.find('\n')),
              "-- john.doe/new?line.bmp: 2 x 2 pixels, address = row * 2 + col");
    write_file(dir / "john.doe/logo", bmp);
    ASSERT_EQ(run_pelvane(dir, {"--coe", "john.doe/logo", "-RGB", "2"}).status, 0);
    // Two bits kept of each byte: white is c0 c0 c0, 200 100 50 is c0 40 00.
    EXPECT_NE(read_file(dir / "john.doe/logo.coe").find("c000,\nc618,\n0000,\nc200;\n"),
              std::string::npos);
}

// Only these exact words choose a form, wherever they stand; an argument that only looks like
// one is the picture as the first argument, and the errors are the package's own.
TEST(PelvaneMemoryFiles, OptionsAreExactWords) {
    ScratchDir dir;
    const std::string bmp = read_file(TEST_DATA_DIR "/logo.bmp");
    write_file(dir / "--x.bmp", bmp);
    write_file(dir / "logo.bmp", bmp);
    const std::string usage = kPelvaneBanner + kPelvaneUsage;
    auto cannot_open = [&](const std::string& name) {
        return usage + "Error - opening image failed with exception:\n\"Cannot open file \"" +
               dir.path + "/" + name + "\". No such file or directory\"\n\n";
    };
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string output;
        std::vector<std::string> files;  // besides the pictures
    };
    const std::vector<Row> rows = {
        {{"--x.bmp"}, 0, kPelvaneBanner + kDone, {"--x.vhd"}},
        {{"--ROM", "logo.bmp"}, 1, cannot_open("--ROM"), {}},
        {{"--mem "}, 1, cannot_open("--mem "), {}},
        {{"--coe"}, 1, usage + "Error - missing parameter!\n\n", {}},
        {{"logo.bmp", "--mif"}, 0, kPelvaneBanner + kDone, {"logo.mif"}},
        {{"--rom", "logo.bmp", "-rgb", "4"}, 0, kPelvaneBanner + kDone, {"logo.vhd"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
        RunResult result = run_pelvane(dir, row.args);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.output, row.output);
        std::vector<std::string> expected = {"--x.bmp", "logo.bmp"};
        expected.insert(expected.end(), row.files.begin(), row.files.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_below(dir.path), expected);
        for (const std::string& file : row.files) {
            std::filesystem::remove(dir / file);
        }
    }
}

// The same messages where the same thing goes wrong, and nothing half-written left behind.
TEST(PelvaneMemoryFiles, FailuresAreThePackagesFailures) {
    ScratchDir dir;
    const std::string usage = kPelvaneBanner + kPelvaneUsage;
    write_file(dir / "eight.bmp", make_bmp_header(4, 4, 8) + std::string(1024 + 16, '\0'));
    write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    ASSERT_EQ(mkdir((dir / "logo.mif").c_str(), 0755), 0);
    for (const char* option : {"--rom", "--mem", "--mif", "--coe"}) {
        SCOPED_TRACE(option);
        RunResult invalid = run_pelvane(dir, {option, "eight.bmp", "-rgb"});
        EXPECT_EQ(invalid.status, 1);
        EXPECT_EQ(invalid.output,
                  usage + "Error - invalid format, image must be 24-bit raster!\n\n");
    }
    RunResult folder = run_pelvane(dir, {"--mif", "logo.bmp"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.output, usage + "Error - creating destination file failed!\n\n");
    EXPECT_EQ(files_below(dir.path), (std::vector<std::string>{"eight.bmp", "logo.bmp"}));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "logo.mif"));
}

// A picture named like its own memory file is replaced by that file only once it is complete,
// with its access rights kept.
TEST(PelvaneMemoryFiles, PictureThatIsItsOwnOutput) {
    ScratchDir dir;
    write_file(dir / "logo.mem", read_file(TEST_DATA_DIR "/logo.bmp"));
    ASSERT_EQ(chmod((dir / "logo.mem").c_str(), 0640), 0);
    RunResult result = run_pelvane(dir, {"--mem", "logo.mem", "-rgb"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_file(dir / "logo.mem"), "f800\nffff\n0000\ncb26\n");
    struct stat info {};
    ASSERT_EQ(stat((dir / "logo.mem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Verilog reads a .mem as it is: a testbench loads it with $readmemh into a memory as deep as
// the picture and prints every word, which must be the picture's.
TEST(PelvaneMemoryFiles, VerilogReadmemhReadsEveryPixel) {
    if (!have_program("iverilog")) {
        GTEST_FAIL() << "iverilog is missing: apt-get install iverilog";
    }
    const int width = 37, height = 9;
    const Picture picture = test_picture(width, height, 5);
    for (const bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "-rgb 6" : "monochrome");
        ScratchDir dir;
        write_file(dir / "pic.bmp", make_bmp(width, height, picture));
        std::vector<std::string> args = {"--mem", "pic.bmp"};
        if (colour) {
            args.insert(args.end(), {"-rgb", "6"});
        }
        ASSERT_EQ(run_pelvane(dir, args).status, 0);
        const int depth = width * height;
        std::ostringstream tb;
        tb << "module tb;\n  reg [" << (colour ? 15 : 0) << ":0] image [0:" << depth - 1
           << "];\n  integer i;\n  initial begin\n    $readmemh(\"pic.mem\", image);\n"
           << "    for (i = 0; i < " << depth
           << "; i = i + 1) $display(\"%0d %0d\", i, image[i]);\n"
           << "    $finish;\n  end\nendmodule\n";
        write_file(dir / "tb.v", tb.str());
        RunResult compile = run_program({"iverilog", "-o", "tb.vvp", "tb.v"}, dir.path, 120);
        ASSERT_EQ(compile.status, 0) << compile.output;
        RunResult run = run_program({"vvp", "-n", "tb.vvp"}, dir.path, 120);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output;
        std::ostringstream want;
        const std::vector<unsigned> words = expected_words(picture, colour, colour ? 6 : 8);
        for (size_t i = 0; i < words.size(); ++i) {
            want << i << " " << words[i] << "\n";
        }
        EXPECT_EQ(run.output.substr(0, want.str().size()), want.str());
    }
}

// srec_cat reads a .mif into bytes: a 16-bit word low byte first, a 1-bit word a byte of its own.
TEST(PelvaneMemoryFiles, SrecCatReadsTheMif) {
    if (!have_program("srec_cat")) {
        GTEST_FAIL() << "srec_cat is missing: apt-get install srecord";
    }
    const int width = 21, height = 13;
    const Picture picture = test_picture(width, height, 9);
    for (const bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "-rgb 7" : "monochrome");
        ScratchDir dir;
        write_file(dir / "pic.bmp", make_bmp(width, height, picture));
        std::vector<std::string> args = {"--mif", "pic.bmp"};
        if (colour) {
            args.insert(args.end(), {"-rgb", "7"});
        }
        ASSERT_EQ(run_pelvane(dir, args).status, 0);
        RunResult read = run_program(
            {"srec_cat", "pic.mif", "-Memory_Initialization_File", "-o", "pic.bin", "-binary"},
            dir.path, 120);
        ASSERT_EQ(read.status, 0) << read.output;
        std::string want;
        for (unsigned word : expected_words(picture, colour, colour ? 7 : 8)) {
            want += static_cast<char>(word & 0xFF);
            if (colour) {
                want += static_cast<char>(word >> 8);
            }
        }
        EXPECT_EQ(read_file(dir / "pic.bin"), want);
    }
}

namespace {

// A .coe as a block-memory generator reads it: "key=value;" statements, "; " comments to the
// end of the line, the vector's words separated by commas or white space and ended by ";".
struct Coe {
    int radix = 0;
    std::vector<unsigned> words;
    bool ended = false;
};

Coe read_coe(const std::string& text) {
    std::string clean;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t comment = line.find(';');
        // A comment is a line that starts with ";"; elsewhere ";" ends a statement.
        if (comment == 0) {
            continue;
        }
        clean += line + "\n";
    }
    Coe coe;
    size_t at = 0;
    while (at < clean.size()) {
        const size_t equals = clean.find('=', at);
        if (equals == std::string::npos) {
            break;
        }
        std::string key = clean.substr(at, equals - at);
        key.erase(0, key.find_first_not_of(" \n"));
        const size_t end = clean.find(';', equals);
        const std::string value = clean.substr(equals + 1, end - equals - 1);
        if (key == "memory_initialization_radix") {
            coe.radix = std::stoi(value);
        } else if (key == "memory_initialization_vector") {
            std::string word;
            for (const char c : value + ",") {
                if (c == ',' || c == ' ' || c == '\n') {
                    if (!word.empty()) {
                        coe.words.push_back(
                            static_cast<unsigned>(std::stoul(word, nullptr, coe.radix)));
                    }
                    word.clear();
                } else {
                    word += c;
                }
            }
            coe.ended = end != std::string::npos;
        }
        at = end == std::string::npos ? clean.size() : end + 1;
    }
    return coe;
}

}  // namespace

TEST(PelvaneMemoryFiles, CoeReadsBackAsThePicturesWords) {
    const int width = 17, height = 6;
    const Picture picture = test_picture(width, height, 11);
    for (const bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "-rgb" : "monochrome");
        ScratchDir dir;
        write_file(dir / "pic.bmp", make_bmp(width, height, picture));
        std::vector<std::string> args = {"--coe", "pic.bmp"};
        if (colour) {
            args.push_back("-rgb");
        }
        ASSERT_EQ(run_pelvane(dir, args).status, 0);
        const Coe coe = read_coe(read_file(dir / "pic.coe"));
        EXPECT_EQ(coe.radix, colour ? 16 : 2);
        EXPECT_TRUE(coe.ended);
        EXPECT_EQ(coe.words, expected_words(picture, colour, 8));
    }
}

// The ROM package is declared as the branch package is, with pix_rgb beside the channels, so
// that a design switches forms without a change.
TEST(PelvaneMemoryFiles, RomPackageDeclaresWhatTheBranchPackageDoes) {
    ScratchDir dir;
    write_file(dir / "my logo.bmp", make_bmp(5, 3, test_picture(5, 3, 2)));
    for (const bool colour : {true, false}) {
        SCOPED_TRACE(colour ? "-rgb" : "monochrome");
        std::vector<std::string> args = {"my logo.bmp"};
        if (colour) {
            args.insert(args.end(), {"-rgb", "5"});
        }
        ASSERT_EQ(run_pelvane(dir, args).status, 0);
        std::string branches = read_file(dir / "my logo.vhd");
        args.insert(args.begin(), "--rom");
        ASSERT_EQ(run_pelvane(dir, args).status, 0);
        const std::string rom = read_file(dir / "my logo.vhd");
        const std::string body = "package body \\my logo\\ is\n";
        branches = branches.substr(0, branches.find(body) + body.size());
        if (colour) {
            const std::string blue =
                "\tfunction pix_b(col: std_logic_vector; row: std_logic_vector) return "
                "std_logic_vector;\n";
            branches.insert(branches.find(blue) + blue.size(),
                            "\tfunction pix_rgb(col: std_logic_vector; row: std_logic_vector) "
                            "return std_logic_vector;\n");
        }
        EXPECT_EQ(rom.substr(0, branches.size()), branches);
        EXPECT_EQ(rom.substr(rom.size() - 15), "end \\my logo\\;\n");
    }
}

TEST(PelvaneMemoryFiles, HelpListsEveryForm) {
    ScratchDir dir;
    RunResult help = run_pelvane(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--rom", "--mem", "--mif", "--coe", "--verilog", "--packed",
                               "--palette", "pix_rgb", "row * width + col"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
}

// The packed and palette forms of the worked example, byte for byte: -rgb 4 keeps four bits of
// each channel, three hexadecimal digits a word; the palette's indices are the fewest bits that
// hold them, its colours in order of first appearance.
TEST(PelvaneMemoryFiles, PackedAndPaletteWorkedExampleByteForByte) {
    struct Row {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files;
    };
    const std::string comment = "logo.bmp: 2 x 2 pixels, address = row * 2 + col";
    const std::string indices = comment + ", words are palette indices\n";
    const std::string mif = "ADDRESS_RADIX=UNS;\nDATA_RADIX=";
    const std::vector<Row> rows = {
        {{"--mem", "--packed", "-rgb", "4"}, {{"logo.mem", "f00\nfff\n000\nc63\n"}}},
        {{"--mif", "--packed", "-rgb", "5"},
         {{"logo.mif",
           "-- " + comment + "\nWIDTH=15;\nDEPTH=4;\n" + mif +
               "HEX;\nCONTENT BEGIN\n0 : 7c00;\n1 : 7fff;\n2 : 0000;\n3 : 6586;\nEND;\n"}}},
        {{"--mem", "--packed"}, {{"logo.mem", "1\n0\n1\n0\n"}}},
        {{"--mif", "--palette", "-rgb"},
         {{"logo.mif", "-- " + indices + "WIDTH=2;\nDEPTH=4;\n" + mif +
                           "HEX;\nCONTENT BEGIN\n0 : 0;\n1 : 1;\n2 : 2;\n3 : 3;\nEND;\n"},
          {"logo.palette.mif",
           "-- logo.bmp: palette of 4 colours, address = index\nWIDTH=16;\nDEPTH=4;\n" + mif +
               "HEX;\nCONTENT BEGIN\n0 : f800;\n1 : ffff;\n2 : 0000;\n3 : cb26;\nEND;\n"}}},
        {{"--coe", "--palette"},
         {{"logo.coe", "; " + indices +
                           "memory_initialization_radix=2;\nmemory_initialization_vector=\n"
                           "0,\n1,\n0,\n1;\n"},
          {"logo.palette.coe",
           "; logo.bmp: palette of 2 colours, address = index\nmemory_initialization_radix=2;\n"
           "memory_initialization_vector=\n1,\n0;\n"}}},
        {{"--mem", "--palette", "--packed", "-rgb", "1"},
         {{"logo.mem", "0\n1\n2\n0\n"}, {"logo.palette.mem", "4\n7\n0\n"}}},
    };
    for (const Row& row : rows) {
        std::string trace;
        for (const std::string& arg : row.args) {
            trace += " " + arg;
        }
        SCOPED_TRACE(trace);
        ScratchDir dir;
        write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
        std::vector<std::string> args = row.args;
        args.insert(args.begin() + 1, "logo.bmp");
        RunResult result = run_pelvane(dir, args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, kPelvaneBanner + kDone);
        std::vector<std::string> files = {"logo.bmp"};
        for (const auto& [file, text] : row.files) {
            EXPECT_EQ(read_file(dir / file), text) << file;
            files.push_back(file);
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files_below(dir.path), files);
    }
}

// "%" opens a comment in a .mif: in the comment line it becomes "?", as control characters do.
// A .coe's comment keeps it.
TEST(PelvaneMemoryFiles, PercentInTheNameLeavesTheMifComment) {
    ScratchDir dir;
    write_file(dir / "100%\n.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    ASSERT_EQ(run_pelvane(dir, {"--mif", "100%\n.bmp"}).status, 0);
    ASSERT_EQ(run_pelvane(dir, {"--coe", "100%\n.bmp"}).status, 0);
    const std::string mif = read_file(dir / "100%\n.mif");
    EXPECT_EQ(mif.substr(0, mif.find('\n')), "-- 100??.bmp: 2 x 2 pixels, address = row * 2 + col");
    const std::string coe = read_file(dir / "100%\n.coe");
    EXPECT_EQ(coe.substr(0, coe.find('\n')), "; 100%?.bmp: 2 x 2 pixels, address = row * 2 + col");
}

// --packed and --palette go with the forms that hold words, each refused with the others before
// anything is read or written; a picture of more than 256 colours is refused with its count;
// --verilog chooses the output as the other forms do.
TEST(PelvaneMemoryFiles, PackedAndPaletteOnlyWhereTheyApply) {
    ScratchDir dir;
    write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    // 257 colours of 5-6-5: every pixel its own.
    Picture many;
    for (int i = 0; i < 257; ++i) {
        many.push_back({static_cast<uint8_t>(i % 32 << 3), static_cast<uint8_t>(i / 32 << 2), 7});
    }
    write_file(dir / "many.bmp", make_bmp(257, 1, many));
    Picture exactly(many.begin(), many.end() - 1);
    write_file(dir / "exactly.bmp", make_bmp(256, 1, exactly));
    const std::string usage = kPelvaneBanner + kPelvaneUsage;
    const std::string packed =
        usage + "Error - --packed goes with --mem, --mif, --coe or --verilog only!\n\n";
    const std::string palette =
        usage + "Error - --palette goes with --rom, --mem, --mif, --coe or --verilog only!\n\n";
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string output;
        std::vector<std::string> files;  // besides the pictures
    };
    const std::vector<Row> rows = {
        {{"logo.bmp", "--packed"}, 1, packed, {}},
        {{"--packed", "--rom", "logo.bmp", "-rgb"}, 1, packed, {}},
        {{"--packed"}, 1, packed, {}},
        {{"logo.bmp", "-rgb", "--palette"}, 1, palette, {}},
        {{"--verilog", "--rom", "logo.bmp"},
         1,
         usage + "Error - --verilog and --rom both choose the output!\n\n",
         {}},
        {{"--mif", "logo.bmp", "--verilog"},
         1,
         usage + "Error - --mif and --verilog both choose the output!\n\n",
         {}},
        {{"--palette", "--palette", "--mem", "logo.bmp"},
         1,
         usage + "Error - --palette may be given only once!\n\n",
         {}},
        {{"--mem", "many.bmp", "-rgb", "--palette"},
         1,
         usage + "Error - 257 colours: --palette takes at most 256!\n\n",
         {}},
        {{"--verilog", "many.bmp", "-rgb", "--palette"},
         1,
         usage + "Error - 257 colours: --palette takes at most 256!\n\n",
         {}},
        // Without -rgb its pixels are two levels; with 4 bits, 16 colours at most.
        {{"--mem", "many.bmp", "--palette"},
         0,
         kPelvaneBanner + kDone,
         {"many.mem", "many.palette.mem"}},
        {{"--coe", "many.bmp", "-rgb", "4", "--palette"},
         0,
         kPelvaneBanner + kDone,
         {"many.coe", "many.palette.coe"}},
        {{"--rom", "exactly.bmp", "-rgb", "--palette"}, 0, kPelvaneBanner + kDone, {"exactly.vhd"}},
        {{"logo.bmp", "--verilog", "--packed", "-rgb", "--palette"},
         0,
         kPelvaneBanner + kDone,
         {"logo.mem", "logo.v"}},
    };
    for (const Row& row : rows) {
        std::string trace;
        for (const std::string& arg : row.args) {
            trace += " " + arg;
        }
        SCOPED_TRACE(trace);
        RunResult result = run_pelvane(dir, row.args);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.output, row.output);
        std::vector<std::string> expected = {"exactly.bmp", "logo.bmp", "many.bmp"};
        expected.insert(expected.end(), row.files.begin(), row.files.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files_below(dir.path), expected);
        for (const std::string& file : row.files) {
            std::filesystem::remove(dir / file);
        }
    }
    // 256 colours take 8-bit indices.
    ASSERT_EQ(run_pelvane(dir, {"--mif", "exactly.bmp", "-rgb", "--palette"}).status, 0);
    EXPECT_NE(read_file(dir / "exactly.mif").find("WIDTH=8;\nDEPTH=256;\n"), std::string::npos);
    EXPECT_NE(read_file(dir / "exactly.palette.mif").find("WIDTH=16;\nDEPTH=256;\n"),
              std::string::npos);
}

// A run of two files writes both or neither: when the second cannot be made, the first is not
// left behind either.
TEST(PelvaneMemoryFiles, TwoFilesOrNone) {
    ScratchDir dir;
    write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    ASSERT_EQ(mkdir((dir / "logo.mem").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "logo.palette.coe").c_str(), 0755), 0);
    const std::string usage = kPelvaneBanner + kPelvaneUsage;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--verilog", "logo.bmp", "-rgb"},
          std::vector<std::string>{"--coe", "logo.bmp", "--palette"}}) {
        SCOPED_TRACE(args[0]);
        RunResult result = run_pelvane(dir, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, usage + "Error - creating destination file failed!\n\n");
        EXPECT_EQ(files_below(dir.path), (std::vector<std::string>{"logo.bmp"}));
    }
}

// srec_cat reads a packed .mif, words of 12 and 15 bits each as two bytes, low byte first; the
// reader here reads a packed .coe and a palette's pair of files; all give the words computed
// from the picture.
TEST(PelvaneMemoryFiles, PackedFilesReadBackAsThePicturesWords) {
    if (!have_program("srec_cat")) {
        GTEST_FAIL() << "srec_cat is missing: apt-get install srecord";
    }
    const int width = 19, height = 7;
    const Picture picture = test_picture(width, height, 21);
    for (const int bits : {4, 5, 8}) {
        SCOPED_TRACE("-rgb " + std::to_string(bits));
        ScratchDir dir;
        write_file(dir / "pic.bmp", make_bmp(width, height, picture));
        std::vector<unsigned> words;
        for (unsigned word : expected_words(picture, true, bits)) {
            words.push_back(packed_word(word, bits));
        }
        const std::vector<std::string> args = {"pic.bmp", "-rgb", std::to_string(bits), "--packed"};
        std::vector<std::string> mif_args = args;
        mif_args.push_back("--mif");
        ASSERT_EQ(run_pelvane(dir, mif_args).status, 0);
        const int word_width = bits >= 6 ? 16 : 3 * bits;
        EXPECT_NE(read_file(dir / "pic.mif").find("WIDTH=" + std::to_string(word_width) + ";"),
                  std::string::npos);
        RunResult read = run_program(
            {"srec_cat", "pic.mif", "-Memory_Initialization_File", "-o", "pic.bin", "-binary"},
            dir.path, 120);
        ASSERT_EQ(read.status, 0) << read.output;
        std::string want;
        for (unsigned word : words) {
            want += static_cast<char>(word & 0xFF);
            want += static_cast<char>(word >> 8);
        }
        EXPECT_EQ(read_file(dir / "pic.bin"), want);

        std::vector<std::string> coe_args = args;
        coe_args.push_back("--coe");
        ASSERT_EQ(run_pelvane(dir, coe_args).status, 0);
        const Coe coe = read_coe(read_file(dir / "pic.coe"));
        EXPECT_EQ(coe.radix, 16);
        EXPECT_TRUE(coe.ended);
        EXPECT_EQ(coe.words, words);

        // The palette's colours at the indices give the same words.
        coe_args.push_back("--palette");
        ASSERT_EQ(run_pelvane(dir, coe_args).status, 0);
        const Coe indices = read_coe(read_file(dir / "pic.coe"));
        const Coe colours = read_coe(read_file(dir / "pic.palette.coe"));
        std::vector<unsigned> looked_up;
        for (const unsigned index : indices.words) {
            looked_up.push_back(index < colours.words.size() ? colours.words[index] : ~0u);
        }
        EXPECT_EQ(looked_up, words);
        // In order of first appearance, each once.
        std::vector<unsigned> first_seen;
        for (const unsigned word : words) {
            if (std::find(first_seen.begin(), first_seen.end(), word) == first_seen.end()) {
                first_seen.push_back(word);
            }
        }
        EXPECT_EQ(colours.words, first_seen);
    }
}
