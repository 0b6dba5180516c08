/*
 * Tests for pelvane, which turns a 24-bit BMP into a VHDL package whose functions give one branch
 * line per pixel. Unit tests pin down the argument parsers, package_identifier and bits_needed.
 * Writer tests load a BMP from memory, push write_vhdl_package through output_open and
 * output_finish into a scratch directory, and compare the bytes with stored reference packages or
 * with a body rebuilt by snprintf. On non-Windows systems, run tests start the built program,
 * check its exit status and console text, and read back the file it leaves. branch_lines keeps
 * only the "(col=" lines, so the snprintf comparisons ignore the header and footer.
 */
#include "pelvane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "bitmap.h"
#include "output_file.h"
#include "test_support.h"
#include "vhdl_package.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace test_support;

namespace {

// The package body as the format's own printf items give it, written independently of the
// writer's prepared pieces.
std::string reference_body(int width, int height, const Picture& picture, bool colour, int bits) {
    // Indexed by the bit count, so kMasks[bits] keeps the top `bits` bits of a channel byte;
    // kMasks[3] = 0xE0, for example.
    static const uint8_t kMasks[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
    // Each entry ties a channel byte, reached through the member pointer `byte`, to its VHDL
    // function name and its field width: 5 bits for red and blue, 6 for green.
    struct Function {
        const char* colour;
        const char* name;
        int width;
        uint8_t Pixel::*byte;
    };
    const std::vector<Function> functions = {{"red", "pix_r", 5, &Pixel::red},
                                             {"green", "pix_g", 6, &Pixel::green},
                                             {"blue", "pix_b", 5, &Pixel::blue}};
    std::string text;
    char line[200];
    auto branches = [&](auto value_of) {
        for (int row = 0; row < height; ++row) {
            for (int col = 0; col < width; ++col) {
                const Pixel& p = picture[static_cast<size_t>(row * width + col)];
                // %-3d left-pads col and row to three characters, so col=7 prints as "col=7  ";
                // values above 999 just widen the field. The first pixel's "   if" is padded to
                // line up with "elsif".
                std::snprintf(line, sizeof line, "\t\t%s (col=%-3d and row=%-3d) then pix := %s;\n",
                              row == 0 && col == 0 ? "   if" : "elsif", col, row,
                              value_of(p).c_str());
                text += line;
            }
        }
    };
    if (!colour) {
        // In monochrome mode a pixel is '1' only where its blue byte is zero, whatever its red and
        // green are.
        branches([](const Pixel& p) { return std::string(p.blue == 0 ? "'1'" : "'0'"); });
        return text;
    }
    // Colour mode emits three whole functions in turn (red, green, blue), each covering every
    // pixel in row-major order.
    for (const Function& f : functions) {
        branches([&](const Pixel& p) {
            // Worked example: green 183 with bits 3 gives 183 & 0xE0 = 160, and 160 >> 2 = 40. Red
            // 255 with bits 8 gives 255 >> 3 = 31, the top of a 5-bit field.
            return std::to_string((p.*f.byte & kMasks[bits]) >> (8 - f.width));
        });
    }
    return text;
}

// Only the branch lines of a package, in order.
std::string branch_lines(const std::string& text) {
    std::string lines;
    size_t at = 0;
    // Each line that starts with two tabs is examined, and only those holding "(col=" are kept, so
    // the "\t\telse pix := ..." lines and other indented text drop out.
    while ((at = text.find("\t\t", at)) != std::string::npos) {
        size_t end = text.find('\n', at) + 1;
        std::string line = text.substr(at, end - at);
        if (line.find("(col=") != std::string::npos) {
            lines += line;
        }
        at = end;
    }
    return lines;
}

// Picture sizes on both sides of the writer's batch of columns and its block of column texts.
struct BoundaryRow {
    int width, height;
    bool colour;
    int bits;
};
// Widths sit one below and one above powers of two (511/513, 4095/4097, 8193), where the writer's
// batches and blocks split. 3x1001 instead stresses many short rows.
const std::vector<BoundaryRow> kBoundaryRows = {
    {511, 3, false, 8}, {513, 2, true, 3},   {4095, 1, false, 8},
    {4097, 2, true, 8}, {8193, 1, false, 8}, {3, 1001, true, 1},
};

Picture boundary_picture(const BoundaryRow& row) {
    // A fixed seed keeps the picture the same for the writer and for reference_body within one
    // test.
    Picture picture = random_picture(row.width, row.height, 21);
    // Plenty of zero blue bytes, so that monochrome lines differ.
    for (size_t i = 0; i < picture.size(); i += 3) {
        picture[i].blue = 0;
    }
    return picture;
}

// Text as the system's text files hold it: on Windows every line ends with CR LF.
std::string system_line_ends(const std::string& text) {
#ifdef _WIN32
    return crlf(text);
#else
    return text;
#endif
}

// The text of a file with CR LF line ends read as "\n".
std::string lf_line_ends(const std::string& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A CR is dropped only when an LF follows it, so a lone CR survives. The check at the
        // writer test then fails if any line end is not in the system's form.
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
            text += bytes[i];
        }
    }
    return text;
}

// The bytes of the package the writer makes of the BMP file `bmp` through the output side, as
// pelvane writes it: loaded from memory, into the file named after `source_path` in `dir`.
std::string written_package(const ScratchDir& dir, const std::string& bmp,
                            const std::string& source_path, bool colour, int bits) {
    bitmap::BitmapPtr picture = bitmap::bitmap_create();
    bitmap::bitmap_load_from_memory(*picture, reinterpret_cast<const uint8_t*>(bmp.data()),
                                    bmp.size());
    // The output file's path and the package name both come from source_path, not from the BMP
    // bytes.
    const pelvane::OutputNames names = pelvane::derive_output_names(source_path);
    bitmap::OutputFile out;
    // Text mode is what makes the output side turn "\n" into the system's line end. On failure the
    // empty result makes every comparison in the caller fail.
    if (!bitmap::output_open(out, dir / names.path, bitmap::OutputMode::text, {})) {
        ADD_FAILURE() << "cannot create " << names.path;
        return "";
    }
    pelvane::write_vhdl_package(out,
                                {source_path, names.package_name, picture.get(), colour, bits});
    // The file is read back only after output_finish, so buffered text has reached it.
    EXPECT_TRUE(bitmap::output_finish(out));
    return read_file(dir / names.path);
}

}  // namespace

TEST(PelvaneArguments, BitsAreParsedAsDecimalAndClampedToOneToEight) {
    // Values below 1, including "0", "-3", text with no digits and the empty string, become 1.
    // Values above 8 become 8. Leading whitespace and one sign are accepted, and trailing
    // characters stop the number, as in "4x".
    const std::vector<std::pair<const char*, int>> rows = {
        {"8", 8},   {"1", 1},   {"5", 5},   {"0", 1},           {"-3", 1},
        {"abc", 1}, {"9", 8},   {"100", 8}, {"4x", 4},          {" 3", 3},
        {"+2", 2},  {"\t7", 7}, {"", 1},    {"99999999999", 8}, {"-99999999999", 1},
    };
    for (const auto& [text, bits] : rows) {
        EXPECT_EQ(pelvane::parse_bits(text), bits) << "'" << text << "'";
    }
}

TEST(PelvaneArguments, DecimalNumbersAreReadAsTheCommandLineGivesThemAndSaturate) {
    // Reading skips leading whitespace, takes at most one sign, then digits up to the first
    // non-digit. With no digits the result is 0, so "0x10" reads only its 0 and "+-3" gives 0.
    // Values outside int saturate at INT_MAX or INT_MIN.
    const std::vector<std::pair<const char*, int>> rows = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"-13", -13},
        {"+5", 5},
        {" \t\n\v\f\r9", 9},
        {"12abc", 12},
        {"3 4", 3},
        {"1e3", 1},
        {"0x10", 0},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"+-3", 0},
        {"- 3", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
    };
    for (const auto& [text, value] : rows) {
        EXPECT_EQ(pelvane::parse_decimal(text), value) << "'" << text << "'";
    }
}

// A name that is a basic identifier, and no word VHDL or the package text gives a meaning to,
// stays as it is; any other becomes one extended identifier, whatever bytes it holds.
TEST(PelvaneWriter, PackageNamesAreOneIdentifierWhateverThePictureIsCalled) {
    // Leading, trailing or doubled underscores, a leading digit, punctuation, and words such as
    // end, xor, integer, std_logic, IEEE or work in any letter case all force an extended
    // identifier. Inside it a backslash is doubled, and bytes below 0x20 or from 0x7F to 0x9F
    // become '?' while 0xA0 to 0xFF stay. An empty name gives "bitmap".
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"logo", "logo"},
        {"Logo_2", "Logo_2"},
        {"a", "a"},
        {"x1_y2_z3", "x1_y2_z3"},
        {"pixels", "pixels"},
        {"pix_r", "pix_r"},
        {"my logo", "\\my logo\\"},
        {"2logo", "\\2logo\\"},
        {"logo-1", "\\logo-1\\"},
        {"logo_", "\\logo_\\"},
        {"_logo", "\\_logo\\"},
        {"lo__go", "\\lo__go\\"},
        {"x.y.z", "\\x.y.z\\"},
        {"end", "\\end\\"},
        {"END", "\\END\\"},
        {"Package", "\\Package\\"},
        {"context", "\\context\\"},
        {"vunit", "\\vunit\\"},
        {"xor", "\\xor\\"},
        {"integer", "\\integer\\"},
        {"Std_Logic", "\\Std_Logic\\"},
        {"std_logic_vector", "\\std_logic_vector\\"},
        {"conv_std_logic_vector", "\\conv_std_logic_vector\\"},
        {"IEEE", "\\IEEE\\"},
        {"std", "\\std\\"},
        {"work", "\\work\\"},
        {"x is end; --", "\\x is end; --\\"},
        {"a\\b", "\\a\\\\b\\"},
        {"\\", "\\\\\\\\"},
        {"gr\xC3\xB6\xC3\x9F"
         "e",
         "\\gr\xC3\xB6\xC3?e\\"},
        {std::string("tab\tnul\0cr\r", 11), "\\tab?nul?cr?\\"},
        {"\x1F\x20\x7E\x7F\x80\x9F\xA0\xFF", "\\? ~???\xA0\xFF\\"},
        {"", "bitmap"},
    };
    for (const auto& [name, identifier] : rows) {
        EXPECT_EQ(pelvane::package_identifier(name), identifier) << name;
    }
}

TEST(PelvaneWriter, BitsNeeded) {
    // The result is the bit length of the value: 639 lies in [512, 1024) and needs 10 bits. Zero
    // and negatives give 0, and every value from 1 << 29 upward gives 30.
    const std::vector<std::pair<int32_t, int>> rows = {
        {-1, 0},       {INT32_MIN, 0},  {0, 0},    {1, 1},     {2, 2},     {3, 2},
        {255, 8},      {256, 9},        {639, 10}, {1023, 10}, {1024, 11}, {(1 << 29) - 1, 29},
        {1 << 29, 30}, {INT32_MAX, 30},
    };
    for (const auto& [value, bits] : rows) {
        EXPECT_EQ(pelvane::bits_needed(value), bits) << value;
    }
}

// The writer through the output side, as pelvane uses them: the worked example's packages byte
// for byte, each line ended as the system's text files end theirs.
TEST(PelvaneWriter, WorkedExampleInColourAndMonochromeModeByteForByte) {
    ScratchDir dir;
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    // The reference files hold "\n" line ends, so on Windows they are converted before being
    // compared with the text-mode output.
    EXPECT_TRUE(written_package(dir, logo, "logo.bmp", true, 8) ==
                system_line_ends(read_file(TEST_DATA_DIR "/logo_rgb8.vhd")));
    // Monochrome mode ignores the bits argument, so 3 here still matches logo_mono.vhd.
    EXPECT_TRUE(written_package(dir, logo, "logo.bmp", false, 3) ==
                system_line_ends(read_file(TEST_DATA_DIR "/logo_mono.vhd")));
}

// Lines are put together a batch of columns at a time from column texts prepared a block at a
// time, and leave through an output buffer that turns line ends into the system's: widths around
// both boundaries must give exactly the lines printf would, every one ended alike.
TEST(PelvaneWriter, BranchLinesAcrossColumnBatchesAndBlocksAreThoseOfPrintf) {
    ScratchDir dir;
    for (const BoundaryRow& row : kBoundaryRows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        const Picture picture = boundary_picture(row);
        const std::string bytes = written_package(dir, make_bmp(row.width, row.height, picture),
                                                  "p.bmp", row.colour, row.bits);
        // Writing the LF text back in system form must reproduce the bytes exactly, which holds
        // only if every line ends alike.
        const std::string text = lf_line_ends(bytes);
        EXPECT_TRUE(bytes == system_line_ends(text)) << "a line ends otherwise";
        EXPECT_TRUE(branch_lines(text) ==
                    reference_body(row.width, row.height, picture, row.colour, row.bits));
        // The text ends with its closing line, and nothing follows it.
        EXPECT_EQ(text.substr(text.size() - 8), "\nend p;\n");
    }
}

#ifndef _WIN32
// The Linux program, run as a user runs it; windows_programs_test runs the Windows programs.
namespace {

// The program path comes first and the scratch directory is the working directory, so relative
// picture names resolve there.
RunResult run_pelvane(const ScratchDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PELVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir.path);
}

// The branch values of one function, in pixel order, read back from the package text.
std::vector<int> branch_values(const std::string& text, const std::string& function) {
    std::vector<int> values;
    // Values are gathered between this function's header and its "end" line. Each number starts 12
    // characters after "then pix := " and is read by stoi up to the ';'.
    size_t at = text.find("\tfunction " + function +
                          "(col: std_logic_vector; row: "
                          "std_logic_vector) return std_logic_vector is\n");
    size_t end = text.find("\tend " + function + ";", at);
    while ((at = text.find("then pix := ", at)) < end) {
        at += 12;
        values.push_back(std::stoi(text.substr(at)));
    }
    return values;
}

}  // namespace

TEST(PelvaneRun, WorkedExampleInColourAndMonochromeModeByteForByte) {
    ScratchDir dir;
    write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    // "-rgb" with no bits argument gives the 8-bit colour package.
    RunResult colour = run_pelvane(dir, {"logo.bmp", "-rgb"});
    EXPECT_EQ(colour.status, 0);
    EXPECT_EQ(colour.output, kPelvaneBanner + "\ndone ...\n");
    EXPECT_EQ(read_file(dir / "logo.vhd"), read_file(TEST_DATA_DIR "/logo_rgb8.vhd"));

    // A second argument other than the colour switch leaves monochrome mode, and the 3 is then
    // ignored.
    RunResult mono = run_pelvane(dir, {"logo.bmp", "anything", "3"});
    EXPECT_EQ(mono.status, 0);
    EXPECT_EQ(read_file(dir / "logo.vhd"), read_file(TEST_DATA_DIR "/logo_mono.vhd"));
}

TEST(PelvaneRun, BitsQuantiseEveryChannelOnTheSameScale) {
    struct Row {
        const char* bits;
        std::vector<int> red, green, blue;
    };
    // Red and blue keep 5 bits, so masks of 6 or more bits leave them unchanged, and green only
    // changes from bits 5 down (63 to 62). With bits 1: 255 & 0x80 = 128, and 128 >> 3 = 16 for
    // red. "0" clamps to 1 and "42" to 8.
    const std::vector<Row> rows = {
        {"8", {31, 31, 0, 25}, {0, 63, 0, 25}, {0, 31, 0, 6}},
        {"7", {31, 31, 0, 25}, {0, 63, 0, 25}, {0, 31, 0, 6}},
        {"6", {31, 31, 0, 25}, {0, 63, 0, 25}, {0, 31, 0, 6}},
        {"5", {31, 31, 0, 25}, {0, 62, 0, 24}, {0, 31, 0, 6}},
        {"4", {30, 30, 0, 24}, {0, 60, 0, 24}, {0, 30, 0, 6}},
        {"3", {28, 28, 0, 24}, {0, 56, 0, 24}, {0, 28, 0, 4}},
        {"1", {16, 16, 0, 16}, {0, 32, 0, 0}, {0, 16, 0, 0}},
        {"0", {16, 16, 0, 16}, {0, 32, 0, 0}, {0, 16, 0, 0}},
        {"42", {31, 31, 0, 25}, {0, 63, 0, 25}, {0, 31, 0, 6}},
    };
    ScratchDir dir;
    write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bits);
        ASSERT_EQ(run_pelvane(dir, {"logo.bmp", "-RGB", row.bits}).status, 0);
        std::string text = read_file(dir / "logo.vhd");
        EXPECT_EQ(branch_values(text, "pix_r"), row.red);
        EXPECT_EQ(branch_values(text, "pix_g"), row.green);
        EXPECT_EQ(branch_values(text, "pix_b"), row.blue);
    }
}

TEST(PelvaneRun, ColourModeNeedsTheWholeSwitchInAnyCase) {
    ScratchDir dir;
    write_file(dir / "logo.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    for (const char* on : {"-rgb", "-RGB", "-Rgb"}) {
        ASSERT_EQ(run_pelvane(dir, {"logo.bmp", on}).status, 0);
        EXPECT_NE(read_file(dir / "logo.vhd").find("function pix_g"), std::string::npos) << on;
    }
    // A missing dash, extra or missing letters, or an empty argument all give the same file as
    // plain monochrome mode.
    for (const char* off : {"rgb", "-rgbx", "-rg", ""}) {
        ASSERT_EQ(run_pelvane(dir, {"logo.bmp", off}).status, 0);
        EXPECT_EQ(read_file(dir / "logo.vhd"), read_file(TEST_DATA_DIR "/logo_mono.vhd")) << off;
    }
}

TEST(PelvaneRun, LargeNumbersKeepAllTheirDigitsAndSizesGiveTheAddressBits) {
    ScratchDir dir;
    // Address widths come from the largest index: bits_needed(1024) = 11 for bitx and
    // bits_needed(1) = 1 for bity.
    Picture picture = random_picture(1025, 2, 5);
    write_file(dir / "wide.bmp", make_bmp(1025, 2, picture));
    ASSERT_EQ(run_pelvane(dir, {"wide.bmp"}).status, 0);
    std::string text = read_file(dir / "wide.vhd");
    EXPECT_NE(text.find("\tconstant bmpx: integer := 1025;\n\tconstant bmpy: integer := 2;\n"
                        "\tconstant bitx: integer := 11;\n\tconstant bity: integer := 1;\n"),
              std::string::npos);
    // Column 1024 overflows the three-character field, while column 99 is padded to "99 ".
    EXPECT_NE(text.find("\t\telsif (col=1024 and row=1  ) then pix := '"), std::string::npos);
    EXPECT_NE(text.find("\t\telsif (col=99  and row=0  ) then pix := '"), std::string::npos);
}

// Lines are put together a batch of columns at a time from column texts prepared a block at a
// time: widths around both boundaries must give exactly the lines printf would.
TEST(PelvaneRun, BranchLinesAcrossColumnBatchesAndBlocksAreThoseOfPrintf) {
    ScratchDir dir;
    for (const BoundaryRow& row : kBoundaryRows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
        const Picture picture = boundary_picture(row);
        write_file(dir / "p.bmp", make_bmp(row.width, row.height, picture));
        std::vector<std::string> args = {"p.bmp"};
        if (row.colour) {
            args.insert(args.end(), {"-rgb", std::to_string(row.bits)});
        }
        ASSERT_EQ(run_pelvane(dir, args).status, 0);
        const std::string text = read_file(dir / "p.vhd");
        EXPECT_TRUE(branch_lines(text) ==
                    reference_body(row.width, row.height, picture, row.colour, row.bits));
        // The text ends with its closing line, and nothing follows it.
        EXPECT_EQ(text.substr(text.size() - 8), "\nend p;\n");
    }
}

TEST(PelvaneRun, OnePixelPictureHasOneBranchAndZeroAddressBits) {
    ScratchDir dir;
    // One black pixel: its blue byte is zero, so the single branch gives '1'. Both address widths
    // come from bits_needed(0) = 0.
    write_file(dir / "dot.bmp", make_bmp(1, 1, {{0, 0, 0}}));
    ASSERT_EQ(run_pelvane(dir, {"dot.bmp"}).status, 0);
    std::string text = read_file(dir / "dot.vhd");
    EXPECT_NE(text.find("\tconstant bitx: integer := 0;\n\tconstant bity: integer := 0;\n"),
              std::string::npos);
    EXPECT_NE(text.find("\tbegin\n\t\t   if (col=0   and row=0  ) then pix := '1';\n"
                        "\t\telse pix := '0'; end if;\n"),
              std::string::npos);
}
TEST(PelvaneRun, SourcePathGoesIntoTheCommentWithoutControlCharacters) {
    ScratchDir dir;
    // The output file keeps the raw newline in its name, while the comment and the identifier show
    // '?'. The '?' then forces an extended identifier.
    write_file(dir / "a\nb.bmp", read_file(TEST_DATA_DIR "/logo.bmp"));
    ASSERT_EQ(run_pelvane(dir, {"a\nb.bmp"}).status, 0);
    std::string text = read_file(dir / "a\nb.vhd");
    // The first 51 characters are the 23-character banner line, the 26-character source line and
    // two empty lines.
    EXPECT_EQ(text.substr(0, 51), "-- BITMAP GENERATOR --\n-- Source bitmap: a?b.bmp\n\n\n");
    EXPECT_NE(text.find("package \\a?b\\ is\n"), std::string::npos);

    // 0x85 ends a line in ISO 8859-1, the character set of VHDL text.
    const std::string next_line = "c\x85";
    write_file(dir / (next_line + "d.bmp"), read_file(TEST_DATA_DIR "/logo.bmp"));
    ASSERT_EQ(run_pelvane(dir, {next_line + "d.bmp"}).status, 0);
    text = read_file(dir / (next_line + "d.vhd"));
    EXPECT_EQ(text.substr(0, 51), "-- BITMAP GENERATOR --\n-- Source bitmap: c?d.bmp\n\n\n");
    EXPECT_NE(text.find("package \\c?d\\ is\n"), std::string::npos);
}
TEST(PelvaneRun, FailuresPrintUsageAndMessageAndLeaveNoFile) {
    ScratchDir dir;
    write_file(dir / "empty.bmp", "");
    write_file(dir / "five.bmp", "BM\x01\x02\x03");
    // The 8-bit header is followed by 1024 + 16 zero bytes and the 32-bit one by 64, so these
    // files are rejected for their bit depth rather than for being short.
    write_file(dir / "eight.bmp", make_bmp_header(4, 4, 8) + std::string(1024 + 16, '\0'));
    write_file(dir / "t32.bmp", make_bmp_header(4, 4, 32) + std::string(64, '\0'));
    write_file(dir / "text.bmp", "this is not a picture at all");
    mkdir((dir / "folder.bmp").c_str(), 0755);
    const std::string kInvalid = "Error - invalid format, image must be 24-bit raster!\n\n";
    struct Row {
        std::vector<std::string> args;
        std::string message;
        std::string absent;
    };
    const std::vector<Row> rows = {
        {{}, "Error - missing parameter!\n\n", ""},
        {{"empty.bmp", "-rgb"}, kInvalid, "empty.vhd"},
        {{"eight.bmp"}, kInvalid, "eight.vhd"},
        {{"t32.bmp"}, kInvalid, "t32.vhd"},
        {{"five.bmp"},
         "Error - opening image failed with exception:\n\"Stream read error\"\n\n",
         "five.vhd"},
        {{"text.bmp"},
         "Error - opening image failed with exception:\n\"Bitmap image is not valid\"\n\n",
         "text.vhd"},
        {{"missing.bmp"},
         "Error - opening image failed with exception:\n\"Cannot open file \\\"" + dir.path +
             "/missing.bmp\\\". No such file or directory\"\n\n",
         "missing.vhd"},
        {{"folder.bmp"},
         "Error - opening image failed with exception:\n\"Cannot open file \\\"" + dir.path +
             "/folder.bmp\\\". Is a directory\"\n\n",
         "folder.vhd"},
        {{"../nowhere/x/logo.bmp"},
         "Error - opening image failed with exception:\n\"Cannot open file \\\"/tmp/nowhere/x/"
         "logo.bmp\\\". No such file or directory\"\n\n",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.empty() ? "(none)" : row.args[0]);
        RunResult result = run_pelvane(dir, row.args);
        // Every failure exits with status 1 and prints banner, usage and message, in that order.
        EXPECT_EQ(result.status, 1);
        std::string message = row.message;
        // The message quotes the component's text, which holds quotes of its own.
        size_t at;
        // Expected messages mark the component's own quotes as backslash-quote, and each is turned
        // into a plain quote before comparing.
        while ((at = message.find("\\\"")) != std::string::npos) {
            message.replace(at, 2, "\"");
        }
        EXPECT_EQ(result.output, kPelvaneBanner + kPelvaneUsage + message);
        if (!row.absent.empty()) {
            // A failed run must leave no package behind, not even an empty or partial one.
            EXPECT_FALSE(file_exists(dir / row.absent));
        }
    }
}

#endif
