// pelvane --verilog, --packed and --palette as a user runs them: the module and its memory file
// simulated in iverilog at every address of its inputs, against the words computed here from the
// picture; the module's name and INIT_FILE for awkward picture names; and the open iCE40 flow
// (yosys, nextpnr, icepack) on the sample and on a picture of the size users want.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "test_support.h"

using namespace test_support;

namespace {

RunResult run_pelvane(const ScratchDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), PELVANE_EXE);
    return run_program(args, dir.path);
}

// A tool's run with its messages, which run_program does not capture, on its output.
RunResult run_tool(const ScratchDir& dir, const std::string& command, int timeout = 300) {
    return run_program({"sh", "-c", command + " 2>&1"}, dir.path, timeout);
}

// bitx or bity of a picture `size` pixels wide or high, at least 1 as the module's inputs are.
int input_bits(int size) {
    return size > 1 ? 32 - __builtin_clz(static_cast<unsigned>(size - 1)) : 1;
}

struct WordShape {
    bool colour = false;
    int bits = 8;
    bool packed = false;
};

// The word of a pixel from its definition: in colour the top `bits` bits of each byte, red in the
// top 5 bits of a 16-bit word, green in the next 6 and blue in the low 5; packed, only the top
// min(bits, 5), min(bits, 6) and min(bits, 5) of them side by side; in monochrome 1 where the
// blue byte is 0.
unsigned expected_word(const Pixel& p, const WordShape& shape) {
    if (!shape.colour) {
        return p.blue == 0 ? 1 : 0;
    }
    const unsigned kept = 0xFFu << (8 - shape.bits) & 0xFFu;
    const unsigned red = (p.red & kept) >> 3, green = (p.green & kept) >> 2,
                   blue = (p.blue & kept) >> 3;
    if (!shape.packed) {
        return red << 11 | green << 5 | blue;
    }
    const int r = std::min(shape.bits, 5), g = std::min(shape.bits, 6), b = std::min(shape.bits, 5);
    return (red >> (5 - r)) << (g + b) | (green >> (6 - g)) << b | blue >> (5 - b);
}

int expected_width(const WordShape& shape) {
    if (!shape.colour) {
        return 1;
    }
    return shape.packed ? 2 * std::min(shape.bits, 5) + std::min(shape.bits, 6) : 16;
}

// A picture of `colours` inks drawn at random; with `some_black_blue`, some of its pixels have a
// blue byte of 0, so that monochrome pictures hold both values (and up to twice the colours).
Picture few_colours(int width, int height, int colours, uint32_t seed,
                    bool some_black_blue = true) {
    const Picture inks = random_picture(colours, 1, seed);
    std::mt19937 random(seed);
    Picture picture;
    for (int i = 0; i < width * height; ++i) {
        Pixel p = inks[random() % inks.size()];
        if (some_black_blue && random() % 3 == 0) {
            p.blue = 0;
        }
        picture.push_back(p);
    }
    return picture;
}

// A testbench that sets every column and row the module's inputs can hold, one a clock, and
// prints the word it returns after the clock.
std::string readback_bench(const std::string& module, int width, int height, int word_width) {
    const int col_bits = input_bits(width), row_bits = input_bits(height);
    std::ostringstream tb;
    tb << "module tb;\n  reg clk = 0;\n  reg [" << col_bits - 1 << ":0] col;\n  reg ["
       << row_bits - 1 << ":0] row;\n  wire [" << word_width - 1 << ":0] pixel;\n  " << module
       << " dut (.clk(clk), .col(col), .row(row), .pixel(pixel));\n  integer x, y;\n"
       << "  initial begin\n    for (y = 0; y < " << (1 << row_bits) << "; y = y + 1)\n"
       << "      for (x = 0; x < " << (1 << col_bits) << "; x = x + 1) begin\n"
       << "        col = x; row = y; #1 clk = 1; #1 clk = 0;\n"
       << "        $display(\"%0d %0d %0d\", x, y, pixel);\n      end\n"
       << "    $finish;\n  end\nendmodule\n";
    return tb.str();
}

std::string expected_readback(const Picture& picture, int width, int height,
                              const WordShape& shape) {
    std::ostringstream want;
    for (int y = 0; y < 1 << input_bits(height); ++y) {
        for (int x = 0; x < 1 << input_bits(width); ++x) {
            const bool inside = x < width && y < height;
            want << x << " " << y << " "
                 << (inside ? expected_word(picture[static_cast<size_t>(y * width + x)], shape)
                            : 0u)
                 << "\n";
        }
    }
    return want.str();
}

void require_iverilog() {
    if (!have_program("iverilog") || !have_program("vvp")) {
        GTEST_FAIL() << "iverilog is missing: apt-get install iverilog";
    }
}

// Compiles `tb.v` with the module file and runs it in `dir`; the printed lines. The module file
// is compiled under a plain name (iverilog cannot take a file name holding a new-line), and
// loads its memory file by its own name.
std::string simulate(const ScratchDir& dir, const std::string& module_file) {
    write_file(dir / "under_test.v", read_file(dir / module_file));
    RunResult compile = run_tool(dir, "iverilog -o tb.vvp tb.v under_test.v");
    EXPECT_EQ(compile.status, 0) << compile.output;
    RunResult run = run_tool(dir, "vvp -n tb.vvp");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.find("WARNING"), std::string::npos) << run.output.substr(0, 2000);
    for (const char* file : {"tb.v", "tb.vvp", "under_test.v"}) {
        std::filesystem::remove(dir / file);
    }
    return run.output;
}

}  // namespace

// Every form of the module returns the picture's word at every address its inputs hold, 0
// outside the picture, one clock after the address: with and without --packed and --palette,
// monochrome and -rgb 1, 4, 5 and 8, from a single pixel to the sample's size.
TEST(PelvaneVerilog, EveryAddressReadsThePicturesWord) {
    require_iverilog();
    struct Size {
        int width, height;
    };
    // The sample's size takes most of the time: it runs in the plain suite.
#if defined(TOOLKIT_SANITIZE) || defined(TOOLKIT_QEMU_USER)
    const std::vector<Size> sizes = {{1, 1}, {7, 5}, {13, 6}};
#else
    const std::vector<Size> sizes = {{1, 1}, {7, 5}, {13, 6}, {64, 48}};
#endif
    const std::vector<WordShape> modes = {{false, 8}, {true, 1}, {true, 4}, {true, 5}, {true, 8}};
    for (const Size& size : sizes) {
        // At most 120 inks, each also with a blue byte of 0: every mode takes a palette.
        const Picture picture =
            few_colours(size.width, size.height, std::min(size.width * size.height, 120),
                        static_cast<uint32_t>(size.width * 31 + size.height));
        ScratchDir dir;
        write_file(dir / "pic.bmp", make_bmp(size.width, size.height, picture));
        for (WordShape mode : modes) {
            for (const bool packed : {false, true}) {
                for (const bool palette : {false, true}) {
                    mode.packed = packed;
                    std::vector<std::string> args = {"--verilog", "pic.bmp"};
                    if (mode.colour) {
                        args.insert(args.end(), {"-rgb", std::to_string(mode.bits)});
                    }
                    if (packed) {
                        args.push_back("--packed");
                    }
                    if (palette) {
                        args.push_back("--palette");
                    }
                    std::string trace;
                    for (const std::string& arg : args) {
                        trace += " " + arg;
                    }
                    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 trace);
                    RunResult result = run_pelvane(dir, args);
                    ASSERT_EQ(result.status, 0) << result.output;
                    EXPECT_EQ(files_below(dir.path),
                              (std::vector<std::string>{"pic.bmp", "pic.mem", "pic.v"}));
                    const int width = expected_width(mode);
                    write_file(dir / "tb.v", readback_bench("pic", size.width, size.height, width));
                    EXPECT_EQ(simulate(dir, "pic.v"),
                              expected_readback(picture, size.width, size.height, mode));
                    // The output is exactly a word wide.
                    EXPECT_NE(read_file(dir / "pic.v")
                                  .find(width == 1 ? "output wire pixel\n"
                                                   : "output wire [" + std::to_string(width - 1) +
                                                         ":0] pixel\n"),
                              std::string::npos);
                }
            }
        }
    }
}

// The module is named as the package is, after the picture, as a Verilog identifier: the name
// itself where it is one and no keyword, else an escaped identifier with every byte outside
// 0x21-0x7E as "_"; INIT_FILE names the memory file byte for byte, whatever it holds. Each
// module, instantiated under that name, loads its own file: in iverilog, whose runtime takes
// file names of printable ASCII only, and in yosys, which reads the others.
TEST(PelvaneVerilog, EveryPictureNameGivesAModuleThatLoadsItsFile) {
    require_iverilog();
    if (!have_program("yosys")) {
        GTEST_FAIL() << "yosys is missing: apt-get install yosys";
    }
    struct Row {
        std::string name;
        std::string identifier;
        std::string init_file;  // as the module's text spells it
    };
    const std::vector<Row> rows = {
        {"pic", "pic", "pic.mem"},
        {"x$y_2", "x$y_2", "x$y_2.mem"},
        {"_x", "_x", "_x.mem"},
        {"my logo", "\\my_logo ", "my logo.mem"},
        {"module", "\\module ", "module.mem"},
        {"logic", "\\logic ", "logic.mem"},
        {"2x", "\\2x ", "2x.mem"},
        {"a\\b", "\\a\\b ", "a\\\\b.mem"},
        {"say \"x\"", "\\say_\"x\" ", "say \\\"x\\\".mem"},
        {"100%", "\\100% ", "100%.mem"},
        {"", "bitmap", ".mem"},
        {"new\nline", "\\new_line ", "new\\012line.mem"},
        {"gr\xC3\xB6\xC3\x9F"
         "e",
         "\\gr____e ", "gr\\303\\266\\303\\237e.mem"},
    };
    const Picture picture = random_picture(2, 1, 3);
    const WordShape shape = {true, 8, false};
    for (const Row& row : rows) {
        SCOPED_TRACE("\"" + row.name + "\"");
        ScratchDir dir;
        write_file(dir / (row.name + ".bmp"), make_bmp(2, 1, picture));
        RunResult result = run_pelvane(dir, {"--verilog", row.name + ".bmp", "-rgb"});
        ASSERT_EQ(result.status, 0) << result.output;
        const std::string text = read_file(dir / (row.name + ".v"));
        EXPECT_NE(text.find("\nmodule " + row.identifier + " #(\n    parameter INIT_FILE = \"" +
                            row.init_file + "\"\n"),
                  std::string::npos)
            << text;
        const bool printable = std::all_of(row.name.begin(), row.name.end(),
                                           [](char c) { return c >= 0x20 && c <= 0x7E; });
        // iverilog's runtime cannot take a '"' in a module's name either.
        if (printable && row.name.find('"') == std::string::npos) {
            write_file(dir / "tb.v", readback_bench(row.identifier, 2, 1, 16));
            EXPECT_EQ(simulate(dir, row.name + ".v"), expected_readback(picture, 2, 1, shape));
        }
        // yosys stops when $readmemh finds no file.
        write_file(dir / "under_test.v", text);
        RunResult yosys = run_tool(
            dir,
            "yosys -q -p 'read_verilog under_test.v; hierarchy -auto-top; proc; memory -nomap'");
        EXPECT_EQ(yosys.status, 0) << yosys.output;
    }
}

// INIT_FILE, set where the module is used, loads the words from another folder, as the header
// comment says.
TEST(PelvaneVerilog, InitFileLoadsFromElsewhere) {
    require_iverilog();
    ScratchDir dir;
    const Picture picture = random_picture(3, 2, 8);
    std::filesystem::create_directories(dir / "images");
    write_file(dir / "images/pic.bmp", make_bmp(3, 2, picture));
    ASSERT_EQ(run_pelvane(dir, {"--verilog", "images/pic.bmp", "-rgb", "5", "--packed"}).status, 0);
    const std::string text = read_file(dir / "images/pic.v");
    const std::string example =
        "//     pic #(.INIT_FILE(\"images/pic.mem\")) image (.clk(clk), .col(col), .row(row), "
        ".pixel(pixel));\n";
    ASSERT_NE(text.find(example), std::string::npos) << text;
    std::string bench = readback_bench("pic", 3, 2, 15);
    const std::string dut = "pic dut";
    bench.replace(bench.find(dut), dut.size(), "pic #(.INIT_FILE(\"images/pic.mem\")) dut");
    write_file(dir / "tb.v", bench);
    EXPECT_EQ(simulate(dir, "images/pic.v"), expected_readback(picture, 3, 2, {true, 5, true}));
}

namespace {

std::vector<std::string> missing_open_flow_tools() {
    std::vector<std::string> missing;
    for (const char* tool : {"yosys", "nextpnr-ice40", "icepack", "iverilog", "vvp"}) {
        if (!have_program(tool)) {
            missing.push_back(tool);
        }
    }
    return missing;
}

// yosys, nextpnr for an HX8K and icepack on `top.v` and the files beside it; the block RAMs the
// design takes, or -1 when a step failed.
int open_flow(const ScratchDir& dir, const std::string& sources) {
    RunResult yosys =
        run_tool(dir,
                 "yosys -q -p 'read_verilog " + sources +
                     "; synth_ice40 -top top -json top.json; write_verilog -noattr post.v; "
                     "tee -q -o stat.txt stat'",
                 900);
    EXPECT_EQ(yosys.status, 0) << yosys.output;
    if (yosys.status != 0) {
        return -1;
    }
    const std::string stat = read_file(dir / "stat.txt");
    const size_t at = stat.find("SB_RAM40_4K");
    RunResult place = run_tool(
        dir,
        "nextpnr-ice40 --hx8k --package ct256 --pcf-allow-unconstrained --json top.json --asc "
        "top.asc",
        900);
    EXPECT_EQ(place.status, 0) << place.output.substr(
        place.output.size() > 3000 ? place.output.size() - 3000 : 0);
    RunResult pack = run_tool(dir, "icepack top.asc top.bin");
    EXPECT_EQ(pack.status, 0) << pack.output;
    EXPECT_GT(read_file(dir / "top.bin").size(), 100000u);
    if (place.status != 0 || pack.status != 0 || at == std::string::npos) {
        return -1;
    }
    return std::atoi(stat.c_str() + at + std::string("SB_RAM40_4K").size());
}

}  // namespace

// The sample's module through the open flow an iCE40 user has: yosys maps its memory to block
// RAM, at most 12 blocks (its 49,152 bits), nextpnr places and routes it on an HX8K and icepack
// makes a bitstream; the netlist yosys wrote, simulated with yosys' models of the iCE40 cells,
// returns every pixel. Then a picture of the size users want, 160x120 in 16 colours, as a
// palette module: it fits an HX8K. The flow takes a minute or two, so it runs in the plain suite
// only.
TEST(PelvaneVerilog, ModulesThroughTheOpenFlow) {
#if defined(TOOLKIT_SANITIZE) || defined(TOOLKIT_QEMU_USER)
    GTEST_SKIP() << "the open flow runs in the plain suite";
#endif
    const std::string cells = "/usr/share/yosys/ice40/cells_sim.v";
    std::vector<std::string> missing = missing_open_flow_tools();
    if (!file_exists(cells)) {
        missing.push_back(cells);
    }
    if (!missing.empty()) {
        std::string list;
        for (const std::string& tool : missing) {
            list += " " + tool;
        }
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            GTEST_FAIL() << "missing:" << list << " (tools/install-test-deps installs them)";
        }
        GTEST_SKIP() << "the open FPGA flow is not installed, missing:" << list
                     << " (apt-get install yosys nextpnr-ice40 fpga-icestorm iverilog)";
    }
    {
        SCOPED_TRACE("the sample, --verilog -rgb");
        ScratchDir dir;
        write_file(dir / "logo.bmp", read_file(TOOLS_DIR "/../samples/logo.bmp"));
        ASSERT_EQ(run_pelvane(dir, {"--verilog", "logo.bmp", "-rgb"}).status, 0);
        write_file(dir / "top.v",
                   "module top (input wire clk, input wire [5:0] col, input wire [5:0] row,\n"
                   "            output wire [15:0] rgb);\n"
                   "    logo image (.clk(clk), .col(col), .row(row), .pixel(rgb));\n"
                   "endmodule\n");
        const int blocks = open_flow(dir, "top.v logo.v");
        EXPECT_GE(blocks, 1);
        EXPECT_LE(blocks, 12);
        // The module's words are the sample's: the same memory file read by iverilog's
        // $readmemh is the reference here, checked against the picture by the tests above.
        std::string bench = readback_bench("top", 64, 48, 16);
        const std::string dut = "dut (.clk(clk), .col(col), .row(row), .pixel(pixel))";
        bench.replace(bench.find(dut), dut.size(),
                      "dut (.clk(clk), .col(col), .row(row), .rgb(pixel))");
        write_file(dir / "tb.v", bench);
        RunResult compile = run_tool(
            dir, "iverilog -DNO_ICE40_DEFAULT_ASSIGNMENTS -o net.vvp tb.v post.v " + cells);
        ASSERT_EQ(compile.status, 0) << compile.output;
        RunResult netlist = run_tool(dir, "vvp -n net.vvp");
        ASSERT_EQ(netlist.status, 0) << netlist.output;
        RunResult behaviour =
            run_tool(dir, "iverilog -o beh.vvp tb.v top.v logo.v && vvp -n beh.vvp");
        ASSERT_EQ(behaviour.status, 0) << behaviour.output;
        EXPECT_EQ(netlist.output, behaviour.output);
        EXPECT_NE(netlist.output.find("63 47 "), std::string::npos);
    }
    {
        SCOPED_TRACE("160x120 of 16 colours, --verilog --palette -rgb 4");
        ScratchDir dir;
        write_file(dir / "scene.bmp", make_bmp(160, 120, few_colours(160, 120, 16, 42, false)));
        ASSERT_EQ(run_pelvane(dir, {"--verilog", "scene.bmp", "-rgb", "4", "--palette"}).status, 0);
        write_file(dir / "top.v",
                   "module top (input wire clk, input wire [7:0] col, input wire [6:0] row,\n"
                   "            output wire [15:0] rgb);\n"
                   "    scene image (.clk(clk), .col(col), .row(row), .pixel(rgb));\n"
                   "endmodule\n");
        const int blocks = open_flow(dir, "top.v scene.v");
        // 19,200 indices of 4 bits: 19 blocks of 4 kbit, where the 16-bit words take 57.
        EXPECT_EQ(blocks, 19);
    }
}

namespace {

// The block the README marks with "<!-- test: NAME -->", as printed.
std::string readme_block(const std::string& name) {
    const std::string text = read_file(TOOLS_DIR "/../README.md");
    const size_t mark = text.find("<!-- test: " + name + " -->\n```");
    if (mark == std::string::npos) {
        ADD_FAILURE() << "README.md has no block " << name;
        return "";
    }
    const size_t start = text.find('\n', text.find("```", mark)) + 1;
    return text.substr(start, text.find("```\n", start) - start);
}

// The block the man page marks with '.\" test: NAME', as man prints it: its escapes read.
std::string man_block(const std::string& name) {
    const std::string text = read_file(TOOLS_DIR "/../pelvane/pelvane.1");
    const size_t mark = text.find(".\\\" test: " + name + "\n.nf\n.RS\n");
    if (mark == std::string::npos) {
        ADD_FAILURE() << "pelvane.1 has no block " << name;
        return "";
    }
    const size_t start = text.find(".RS\n", mark) + 4;
    const std::string roff = text.substr(start, text.find(".RE\n.fi\n", start) - start);
    std::string plain;
    for (size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] != '\\' || i + 1 == roff.size()) {
            plain += roff[i];
        } else if (roff[i + 1] == 'e') {
            plain += '\\';
            ++i;
        } else if (roff[i + 1] == '-') {
            plain += '-';
            ++i;
        } else if (roff[i + 1] == '&') {
            ++i;
        } else if (roff.compare(i + 1, 3, "(aq") == 0) {
            plain += '\'';
            i += 3;
        } else if (roff.compare(i + 1, 3, "(dq") == 0) {
            plain += '"';
            i += 3;
        } else {
            ADD_FAILURE() << "pelvane.1, block " << name << ": unread escape at " << roff.substr(i);
            return "";
        }
    }
    return plain;
}

}  // namespace

// The loaders of the README and the man page, as printed, load the sample's .mem: a testbench
// reads every address through each and writes the words, which must be the file's lines.
TEST(PelvaneVerilog, LoadersRunAsPrinted) {
    require_iverilog();
    if (!have_program("ghdl")) {
        GTEST_FAIL() << "ghdl is missing: apt-get install ghdl";
    }
    ScratchDir dir;
    write_file(dir / "logo.bmp", read_file(TOOLS_DIR "/../samples/logo.bmp"));
    ASSERT_EQ(run_pelvane(dir, {"--mem", "logo.bmp", "-rgb"}).status, 0);
    const std::string words = read_file(dir / "logo.mem");
    write_file(dir / "tb.v",
               "module tb;\n  reg clk = 0;\n  reg [5:0] col, row;\n  wire [15:0] rgb;\n"
               "  show_logo dut (.clk(clk), .col(col), .row(row), .rgb(rgb));\n  integer a;\n"
               "  initial begin\n    for (a = 0; a < 64 * 48; a = a + 1) begin\n"
               "      col = a % 64; row = a / 64; #1 clk = 1; #1 clk = 0;\n"
               "      $display(\"%h\", rgb);\n    end\n    $finish;\n  end\nendmodule\n");
    write_file(dir / "tb.vhd",
               "library ieee;\nuse ieee.std_logic_1164.all;\nuse std.textio.all;\n"
               "entity tb is\nend tb;\narchitecture sim of tb is\n"
               "  signal clk: std_logic := '0';\n"
               "  signal address: natural range 0 to 64*48-1 := 0;\n"
               "  signal rgb: std_logic_vector(15 downto 0);\nbegin\n"
               "  dut: entity work.show_logo port map (clk, address, rgb);\n"
               "  process\n    variable l: line;\n  begin\n"
               "    for i in 0 to 64*48-1 loop\n"
               "      address <= i; wait for 1 ns; clk <= '1'; wait for 1 ns; clk <= '0';\n"
               "      hwrite(l, rgb); writeline(output, l);\n    end loop;\n    wait;\n"
               "  end process;\nend sim;\n");
    for (const bool man : {false, true}) {
        SCOPED_TRACE(man ? "pelvane.1" : "README.md");
        write_file(dir / "show_logo.v",
                   man ? man_block("verilog-loader") : readme_block("verilog-loader"));
        RunResult verilog = run_tool(dir, "iverilog -o tb.vvp tb.v show_logo.v && vvp -n tb.vvp");
        ASSERT_EQ(verilog.status, 0) << verilog.output;
        EXPECT_EQ(verilog.output, words);

        write_file(dir / "show_logo.vhd",
                   man ? man_block("vhdl-loader") : readme_block("vhdl-loader"));
        std::filesystem::remove_all(dir / "lib");
        std::filesystem::create_directories(dir / "lib");
        RunResult vhdl = run_tool(dir,
                                  "ghdl -a --std=08 --workdir=lib show_logo.vhd tb.vhd && "
                                  "ghdl -e --std=08 --workdir=lib tb && "
                                  "ghdl -r --std=08 --workdir=lib tb",
                                  300);
        ASSERT_EQ(vhdl.status, 0) << vhdl.output.substr(0, 2000);
        std::string lower = vhdl.output;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(lower, words);
    }
}

// The README's two recipes from picture to bitstream, run as printed in a folder holding the
// sample and the top level the README gives, with pelvane on the PATH: each ends in a bitstream.
// They take a minute, so they run in the plain suite only.
TEST(PelvaneVerilog, RecipesRunAsPrinted) {
#if defined(TOOLKIT_SANITIZE) || defined(TOOLKIT_QEMU_USER)
    GTEST_SKIP() << "the open flow runs in the plain suite";
#endif
    std::vector<std::string> missing = missing_open_flow_tools();
    if (!have_program("ghdl")) {
        missing.push_back("ghdl");
    }
    if (!missing.empty()) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            GTEST_FAIL() << "the open FPGA flow is missing (tools/install-test-deps installs it)";
        }
        GTEST_SKIP() << "the open FPGA flow is not installed";
    }
    const std::string programs = std::filesystem::path(PELVANE_EXE).parent_path().string();
    struct Recipe {
        const char* top;
        const char* commands;
    };
    for (const Recipe& recipe : {Recipe{"top.v", "verilog-flow"}, Recipe{"top.vhd", "vhdl-flow"}}) {
        SCOPED_TRACE(recipe.commands);
        ScratchDir dir;
        write_file(dir / "logo.bmp", read_file(TOOLS_DIR "/../samples/logo.bmp"));
        write_file(dir / recipe.top, readme_block(recipe.top));
        write_file(dir / "recipe.sh", readme_block(recipe.commands));
        RunResult run = run_tool(dir, "PATH='" + programs + "':\"$PATH\" sh -e recipe.sh", 900);
        ASSERT_EQ(run.status, 0) << run.output.substr(
            run.output.size() > 3000 ? run.output.size() - 3000 : 0);
        EXPECT_GT(read_file(dir / "top.bin").size(), 100000u);
    }
}
