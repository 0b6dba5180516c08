// The generated package is real VHDL, in both the VHDL-93 and VHDL-2008 forms GHDL reads: it
// analyses whatever the picture is called, a generated testbench reads every pixel (or a sample
// of a larger picture) back through the package's functions, and a top entity that uses the
// package synthesises into a netlist that, simulated, returns every pixel. The packages use
// std_logic_arith, so GHDL needs -fsynopsys for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "test_support.h"

using namespace test_support;

namespace {

struct Probe {
    int col, row;
};

std::vector<Probe> probes_for(int width, int height, int step) {
    std::vector<Probe> probes;
    for (int row = 0; row < height; row += step) {
        for (int col = row % step; col < width; col += step) {
            probes.push_back({col, row});
        }
    }
    probes.push_back({width - 1, height - 1});
    return probes;
}

// bitx or bity of a picture `size` pixels wide or high.
int bits_of(int size) {
    return size > 1 ? 32 - __builtin_clz(static_cast<unsigned>(size - 1)) : 0;
}

std::string vector_literal(int value, int width) {
    return "conv_std_logic_vector(" + std::to_string(value) + ", " + std::to_string(width) + ")";
}

std::string testbench(const std::string& package, const std::vector<std::string>& assertions) {
    std::ostringstream tb;
    // Without std_logic_unsigned, "=" on vectors has one meaning: equal width and bits.
    tb << "library ieee;\nuse ieee.std_logic_1164.all;\nuse ieee.std_logic_arith.all;\n"
          "use work."
       << package
       << ".all;\nentity tb is\nend tb;\narchitecture sim of tb is\nbegin\n"
          "  process\n  begin\n";
    for (const std::string& line : assertions) {
        tb << line;
    }
    tb << "    report \"all pixels checked\";\n    wait;\n  end process;\nend sim;\n";
    return tb.str();
}

// The expected value of one channel, from its own definition: keep the top `bits` bits of the
// byte, then scale down to the channel's width.
int channel_value(uint8_t byte, int bits, int width) {
    int kept = byte & (0xFF << (8 - bits)) & 0xFF;
    return kept >> (8 - width);
}

// The language versions the packages are checked in: GHDL's default, VHDL-93 with its common
// relaxations, and VHDL-2008.
const std::vector<std::string> kStandards = {"--std=93c", "--std=08"};

// Analyses, elaborates and runs the testbench `bench` beside the package file `package`, each
// standard in a library folder of its own.
void check_in_ghdl(const ScratchDir& dir, const std::string& package, const std::string& bench,
                   const std::vector<std::string>& standards = kStandards) {
    write_file(dir / "tb.vhd", bench);
    for (const std::string& standard : standards) {
        SCOPED_TRACE(standard);
        const std::string workdir = "--workdir=" + standard.substr(6);
        std::filesystem::create_directories(dir / standard.substr(6));
        RunResult analyse =
            run_program({"ghdl", "-a", standard, "-fsynopsys", workdir, package + ".vhd", "tb.vhd"},
                        dir.path, 300);
        ASSERT_EQ(analyse.status, 0) << analyse.output;
        RunResult elaborate =
            run_program({"ghdl", "-e", standard, "-fsynopsys", workdir, "tb"}, dir.path, 300);
        ASSERT_EQ(elaborate.status, 0) << elaborate.output;
        RunResult run = run_program(
            {"ghdl", "-r", standard, "-fsynopsys", workdir, "tb", "--assert-level=error"}, dir.path,
            300);
        EXPECT_EQ(run.status, 0) << run.output;
    }
}

void round_trip(int width, int height, int step, const std::vector<std::string>& standards) {
    if (!have_program("ghdl")) {
        GTEST_FAIL() << "ghdl is missing: apt-get install ghdl";
    }
    ScratchDir dir;
    Picture picture = random_picture(width, height, static_cast<uint32_t>(width + height));
    // Make some blue bytes 0, so that monochrome pictures hold both values.
    for (size_t i = 0; i < picture.size(); i += 3) {
        picture[i].blue = 0;
    }
    write_file(dir / "pic.bmp", make_bmp(width, height, picture));
    const std::vector<Probe> probes = probes_for(width, height, step);
    const int bitx = width > 1 ? 32 - __builtin_clz(static_cast<unsigned>(width - 1)) : 0;
    const int bity = height > 1 ? 32 - __builtin_clz(static_cast<unsigned>(height - 1)) : 0;

    for (int bits : {8, 3}) {
        SCOPED_TRACE("colour, bits " + std::to_string(bits));
        ASSERT_EQ(
            run_program({PELVANE_EXE, "pic.bmp", "-rgb", std::to_string(bits)}, dir.path).status,
            0);
        std::vector<std::string> lines;
        for (const Probe& p : probes) {
            const Pixel& px = picture[static_cast<size_t>(p.row * width + p.col)];
            const std::string at =
                "(" + vector_literal(p.col, bitx) + ", " + vector_literal(p.row, bity) + ")";
            const std::string where = std::to_string(p.col) + "," + std::to_string(p.row);
            lines.push_back("    assert pix_r" + at + " = " +
                            vector_literal(channel_value(px.red, bits, 5), 5) + " report \"red " +
                            where + "\" severity error;\n");
            lines.push_back("    assert pix_g" + at + " = " +
                            vector_literal(channel_value(px.green, bits, 6), 6) +
                            " report \"green " + where + "\" severity error;\n");
            lines.push_back("    assert pix_b" + at + " = " +
                            vector_literal(channel_value(px.blue, bits, 5), 5) + " report \"blue " +
                            where + "\" severity error;\n");
        }
        check_in_ghdl(dir, "pic", testbench("pic", lines), standards);
    }
    {
        SCOPED_TRACE("monochrome");
        ASSERT_EQ(run_program({PELVANE_EXE, "pic.bmp"}, dir.path).status, 0);
        std::vector<std::string> lines;
        for (const Probe& p : probes) {
            const Pixel& px = picture[static_cast<size_t>(p.row * width + p.col)];
            lines.push_back("    assert pixels(" + vector_literal(p.col, bitx) + ", " +
                            vector_literal(p.row, bity) + ") = '" + (px.blue == 0 ? "1" : "0") +
                            "' report \"pixel " + std::to_string(p.col) + "," +
                            std::to_string(p.row) + "\" severity error;\n");
        }
        check_in_ghdl(dir, "pic", testbench("pic", lines), standards);
    }
}

}  // namespace

TEST(PelvaneGhdl, EveryPixelOfASmallPictureReadsBack) {
    round_trip(23, 17, 1, kStandards);
}

// Its testbench takes the most time of these tests, so it runs in one standard.
TEST(PelvaneGhdl, SampledPixelsOfAPictureNeedingNineAndEightAddressBits) {
    round_trip(320, 240, 101, {"--std=93c"});
}

namespace {

// The identifier a package file names its package with, from its declaration line.
std::string declared_name(const std::string& text) {
    const size_t start = text.find("\npackage ") + 9;
    return text.substr(start, text.find(" is\n", start) - start);
}

// The bits of a vector as a VHDL string literal, most significant first.
std::string bit_string(unsigned value, int width) {
    std::string bits = "\"";
    for (int i = width - 1; i >= 0; --i) {
        bits += (value >> i & 1) ? '1' : '0';
    }
    return bits + "\"";
}

}  // namespace

// Names that gave packages GHDL rejects, or put code into them, and every word the package text
// holds (the names of its functions, constants, types and libraries, and VHDL's words): named
// after any of them, a picture gives a package that analyses in both standards, declared and
// ended under one name that a design unit can use it by.
TEST(PelvaneGhdl, EveryPictureNameGivesAPackageThatAnalyses) {
    if (!have_program("ghdl")) {
        GTEST_FAIL() << "ghdl is missing: apt-get install ghdl";
    }
    ScratchDir dir;
    const std::string bmp = make_bmp(3, 2, random_picture(3, 2, 4));
    std::vector<std::string> names = {
        "my logo",
        "2logo",
        "logo-1",
        "end",
        "logo_",
        "x.y.z",
        "gr\xC3\xB6\xC3\x9F"
        "e",
        "",
        "x is end; --",
        "context",
        "VUnit",
        "a\\b",
        "\\",
        "tab\tand\x01",
        "_x",
        "a__b",
        "Integer",
        "STD",
        "\x7F\x80\x9F\xA0\xFF",
        "logo",
    };
    // Every word of both kinds of package, once in any letter case.
    write_file(dir / "words.bmp", bmp);
    std::set<std::string> seen = {"logo", "end", "integer", "std"};
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"-rgb"}}) {
        std::vector<std::string> argv = {PELVANE_EXE, "words.bmp"};
        argv.insert(argv.end(), mode.begin(), mode.end());
        ASSERT_EQ(run_program(argv, dir.path).status, 0);
        const std::string text = read_file(dir / "words.vhd");
        for (size_t at = 0; at < text.size();) {
            const size_t start =
                text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", at);
            if (start == std::string::npos) {
                break;
            }
            at = text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_", start);
            std::string word = text.substr(start, at - start);
            std::string lower = word;
            for (char& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (seen.insert(lower).second) {
                names.push_back(word);
            }
        }
    }
    for (const std::string& name : names) {
        write_file(dir / (name + ".bmp"), bmp);
        for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"-rgb"}}) {
            SCOPED_TRACE("\"" + name + "\"" + (mode.empty() ? "" : " -rgb"));
            std::vector<std::string> argv = {PELVANE_EXE, name + ".bmp"};
            argv.insert(argv.end(), mode.begin(), mode.end());
            ASSERT_EQ(run_program(argv, dir.path).status, 0);
            // GHDL keeps the file names it analyses in its library: give it a plain one.
            const std::string text = read_file(dir / (name + ".vhd"));
            write_file(dir / "pkg.vhd", text);
            const std::string identifier = declared_name(text);
            EXPECT_NE(text.find("end " + identifier + ";\n\npackage body " + identifier + " is\n"),
                      std::string::npos);
            EXPECT_EQ(text.substr(text.size() - identifier.size() - 7),
                      "\nend " + identifier + ";\n");
            write_file(dir / "user.vhd", "use work." + identifier +
                                             ".all;\nentity uses_package is\n  constant size: "
                                             "integer := bmpx * bmpy;\nend uses_package;\n");
            for (const std::string& standard : kStandards) {
                RunResult analyse = run_program(
                    {"ghdl", "-a", standard, "-fsynopsys", "pkg.vhd", "user.vhd"}, dir.path, 300);
                EXPECT_EQ(analyse.status, 0) << standard << "\n" << analyse.output;
            }
        }
    }
}

// What a package is for: logic. A top entity that calls its functions synthesises, and the
// netlist GHDL writes of it, simulated beside the package, returns every pixel of the picture.
TEST(PelvaneGhdl, SynthesisedNetlistReturnsEveryPixel) {
    if (!have_program("ghdl")) {
        GTEST_FAIL() << "ghdl is missing: apt-get install ghdl";
    }
    struct Row {
        std::string name;  // the picture's file name, without ".bmp"
        int width, height;
        bool colour;
        int bits;
    };
    const std::vector<Row> rows = {{"my logo", 7, 5, true, 5}, {"sprite", 6, 3, false, 8}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        Picture picture = random_picture(row.width, row.height, 17);
        for (size_t i = 0; i < picture.size(); i += 2) {
            picture[i].blue = 0;
        }
        write_file(dir / (row.name + ".bmp"), make_bmp(row.width, row.height, picture));
        std::vector<std::string> argv = {PELVANE_EXE, row.name + ".bmp"};
        if (row.colour) {
            argv.insert(argv.end(), {"-rgb", std::to_string(row.bits)});
        }
        ASSERT_EQ(run_program(argv, dir.path).status, 0);
        const std::string package = read_file(dir / (row.name + ".vhd"));
        write_file(dir / "pkg.vhd", package);
        const std::string use = "use work." + declared_name(package) + ".all;\n";
        const std::string ports =
            "  port (col: in std_logic_vector(bitx-1 downto 0);\n"
            "        row: in std_logic_vector(bity-1 downto 0);\n" +
            std::string(row.colour ? "        rgb: out std_logic_vector(15 "
                                     "downto 0));\n"
                                   : "        pix: out std_logic);\n");
        write_file(dir / "top.vhd",
                   "library ieee;\nuse ieee.std_logic_1164.all;\n" + use + "entity top is\n" +
                       ports + "end top;\narchitecture rtl of top is\nbegin\n" +
                       (row.colour ? "  rgb <= pix_b(col, row) & pix_g(col, row) & pix_r(col, "
                                     "row);\n"
                                   : "  pix <= pixels(col, row);\n") +
                       "end rtl;\n");
        std::ostringstream tb;
        tb << "library ieee;\nuse ieee.std_logic_1164.all;\nuse ieee.std_logic_arith.all;\n"
           << use << "entity tb is\nend tb;\narchitecture sim of tb is\n"
           << "  signal col: std_logic_vector(bitx-1 downto 0);\n"
           << "  signal row: std_logic_vector(bity-1 downto 0);\n"
           << (row.colour ? "  signal rgb: std_logic_vector(15 downto 0);\n"
                          : "  signal pix: std_logic;\n")
           << "begin\n  netlist: entity work.top port map (col, row, "
           << (row.colour ? "rgb" : "pix") << ");\n  process\n  begin\n";
        const int kept = 0xFF << (8 - row.bits) & 0xFF;
        for (int y = 0; y < row.height; ++y) {
            for (int x = 0; x < row.width; ++x) {
                const Pixel& p = picture[static_cast<size_t>(y * row.width + x)];
                const std::string want =
                    row.colour ? bit_string(static_cast<unsigned>((p.blue & kept) >> 3 << 11 |
                                                                  (p.green & kept) >> 2 << 5 |
                                                                  (p.red & kept) >> 3),
                                            16)
                               : (p.blue == 0 ? "'1'" : "'0'");
                tb << "    col <= conv_std_logic_vector(" << x << ", bitx);\n"
                   << "    row <= conv_std_logic_vector(" << y << ", bity);\n"
                   << "    wait for 1 ns;\n    assert " << (row.colour ? "rgb" : "pix") << " = "
                   << want << " report \"pixel " << x << "," << y << "\" severity error;\n";
            }
        }
        tb << "    report \"all pixels checked\";\n    wait;\n  end process;\nend sim;\n";
        write_file(dir / "tb.vhd", tb.str());

        for (const std::string& standard : kStandards) {
            SCOPED_TRACE(standard);
            const std::string synth_dir = "--workdir=synth" + standard.substr(6);
            const std::string sim_dir = "--workdir=sim" + standard.substr(6);
            std::filesystem::create_directories(dir / ("synth" + standard.substr(6)));
            std::filesystem::create_directories(dir / ("sim" + standard.substr(6)));
            RunResult analyse =
                run_program({"ghdl", "-a", standard, "-fsynopsys", synth_dir, "pkg.vhd", "top.vhd"},
                            dir.path, 300);
            ASSERT_EQ(analyse.status, 0) << analyse.output;
            RunResult synth = run_program(
                {"ghdl", "--synth", standard, "-fsynopsys", synth_dir, "--out=vhdl", "top"},
                dir.path, 300);
            ASSERT_EQ(synth.status, 0) << synth.output;
            ASSERT_NE(synth.output.find("architecture rtl of top is"), std::string::npos);
            write_file(dir / "netlist.vhd", synth.output);
            RunResult sim_analyse = run_program(
                {"ghdl", "-a", standard, "-fsynopsys", sim_dir, "pkg.vhd", "netlist.vhd", "tb.vhd"},
                dir.path, 300);
            ASSERT_EQ(sim_analyse.status, 0) << sim_analyse.output;
            ASSERT_EQ(
                run_program({"ghdl", "-e", standard, "-fsynopsys", sim_dir, "tb"}, dir.path, 300)
                    .status,
                0);
            RunResult run = run_program(
                {"ghdl", "-r", standard, "-fsynopsys", sim_dir, "tb", "--assert-level=error"},
                dir.path, 300);
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_NE(run.output.find("all pixels checked"), std::string::npos) << run.output;
        }
    }
}

// The ROM form (--rom) against the branch form of the same picture: both packages, under the same
// name, are compiled into two libraries, and a testbench calls every function of both at every
// address of vectors two bits wider than bitx and bity, so that the columns and rows beyond the
// picture, in bits the picture does not need, are read too. pix_rgb, which only the ROM has,
// returns the branch form's three channels side by side.
namespace {

struct RomCase {
    std::string name;  // the picture's file name, without ".bmp"
    int width, height;
    bool colour;
    int bits;
};

// The testbench comparing library `rom` with library `branches`, both holding `package`.
std::string equivalence_bench(const std::string& package, const RomCase& c) {
    const int bitx = bits_of(c.width);
    const int bity = bits_of(c.height);
    const std::string rom = "rom." + package + ".";
    const std::string branches = "branches." + package + ".";
    std::ostringstream tb;
    tb << "library ieee;\nuse ieee.std_logic_1164.all;\nuse ieee.std_logic_arith.all;\n"
          "library rom, branches;\n"
          "entity tb is\nend tb;\narchitecture sim of tb is\nbegin\n  process\n"
       << "    variable col: std_logic_vector(" << bitx + 1 << " downto 0);\n"
       << "    variable row: std_logic_vector(" << bity + 1 << " downto 0);\n"
       << "    variable checked: integer := 0;\n"
       << "    variable pix_r_branches, pix_b_branches: std_logic_vector(4 downto 0);\n"
       << "    variable pix_g_branches: std_logic_vector(5 downto 0);\n  begin\n"
       << "    for y in 0 to " << (4 << bity) - 1 << " loop\n"
       << "      for x in 0 to " << (4 << bitx) - 1 << " loop\n"
       << "        col := conv_std_logic_vector(x, " << bitx + 2 << ");\n"
       << "        row := conv_std_logic_vector(y, " << bity + 2 << ");\n";
    const std::string where =
        " report \"differs at \" & integer'image(x) & \",\" & "
        "integer'image(y) severity error;\n";
    if (c.colour) {
        // Each branch function is called once an address: they are what takes the time.
        for (const char* f : {"pix_r", "pix_g", "pix_b"}) {
            tb << "        " << f << "_branches := " << branches << f << "(col, row);\n"
               << "        assert " << rom << f << "(col, row) = " << f << "_branches" << where;
        }
        tb << "        assert " << rom
           << "pix_rgb(col, row) = pix_r_branches & pix_g_branches & pix_b_branches" << where;
    } else {
        tb << "        assert " << rom << "pixels(col, row) = " << branches << "pixels(col, row)"
           << where;
    }
    tb << "        checked := checked + 1;\n      end loop;\n    end loop;\n"
       << "    report \"checked \" & integer'image(checked);\n    wait;\n  end process;\nend "
          "sim;\n";
    return tb.str();
}

void check_rom_matches_branches(const RomCase& c,
                                const std::vector<std::string>& standards = kStandards,
                                bool palette = false) {
    ScratchDir dir;
    Picture picture =
        random_picture(c.width, c.height, static_cast<uint32_t>(c.width * 7 + c.height));
    for (size_t i = 0; i < picture.size(); i += 3) {
        picture[i].blue = 0;
    }
    write_file(dir / (c.name + ".bmp"), make_bmp(c.width, c.height, picture));
    std::vector<std::string> args = {c.name + ".bmp"};
    if (c.colour) {
        args.insert(args.end(), {"-rgb", std::to_string(c.bits)});
    }
    std::vector<std::string> argv = {PELVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(run_program(argv, dir.path).status, 0);
    const std::string branch_text = read_file(dir / (c.name + ".vhd"));
    write_file(dir / "branches.vhd", branch_text);
    argv = {PELVANE_EXE, "--rom"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (palette) {
        argv.push_back("--palette");
    }
    ASSERT_EQ(run_program(argv, dir.path).status, 0);
    write_file(dir / "rom.vhd", read_file(dir / (c.name + ".vhd")));
    const std::string package = declared_name(branch_text);
    write_file(dir / "tb.vhd", equivalence_bench(package, c));
    const long expected = (4L << bits_of(c.width)) * (4L << bits_of(c.height));
    for (const std::string& standard : standards) {
        SCOPED_TRACE(standard);
        const std::string lib = standard.substr(6);
        std::filesystem::create_directories(dir / lib);
        const std::string workdir = "--workdir=" + lib;
        for (const char* unit : {"branches", "rom"}) {
            RunResult analyse =
                run_program({"ghdl", "-a", standard, "-fsynopsys", workdir,
                             std::string("--work=") + unit, unit + std::string(".vhd")},
                            dir.path, 300);
            ASSERT_EQ(analyse.status, 0) << analyse.output;
        }
        RunResult analyse = run_program(
            {"ghdl", "-a", standard, "-fsynopsys", workdir, "-P" + lib, "tb.vhd"}, dir.path, 300);
        ASSERT_EQ(analyse.status, 0) << analyse.output;
        RunResult elaborate = run_program(
            {"ghdl", "-e", standard, "-fsynopsys", workdir, "-P" + lib, "tb"}, dir.path, 300);
        ASSERT_EQ(elaborate.status, 0) << elaborate.output;
        RunResult run = run_program({"ghdl", "-r", standard, "-fsynopsys", workdir, "-P" + lib,
                                     "tb", "--assert-level=error"},
                                    dir.path, 1800);
        EXPECT_EQ(run.status, 0) << run.output.substr(0, 2000);
        EXPECT_NE(run.output.find("checked " + std::to_string(expected)), std::string::npos)
            << run.output.substr(0, 2000);
    }
}

}  // namespace

TEST(PelvaneGhdl, RomReturnsWhatTheBranchesReturnAtEveryAddress) {
    if (!have_program("ghdl")) {
        GTEST_FAIL() << "ghdl is missing: apt-get install ghdl";
    }
    const std::vector<RomCase> cases = {
        {"dot", 1, 1, true, 8},      {"dot", 1, 1, false, 8},  {"my logo", 7, 5, true, 3},
        {"my logo", 7, 5, false, 8}, {"wide", 13, 6, true, 5}, {"tall", 3, 11, false, 8},
    };
    for (const RomCase& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.colour ? " -rgb " + std::to_string(c.bits) : ""));
        check_rom_matches_branches(c);
    }
}

// With --palette the ROM holds an index array and a palette behind the same functions: from a
// palette of one colour (1x1) to one of 78, monochrome's two levels and the colours left by 3
// bits.
TEST(PelvaneGhdl, RomWithAPaletteReturnsWhatTheBranchesReturnAtEveryAddress) {
    if (!have_program("ghdl")) {
        GTEST_FAIL() << "ghdl is missing: apt-get install ghdl";
    }
    const std::vector<RomCase> cases = {
        {"dot", 1, 1, true, 8},
        {"my logo", 7, 5, true, 3},
        {"wide", 13, 6, true, 8},
        {"tall", 3, 11, false, 8},
    };
    for (const RomCase& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.colour ? " -rgb " + std::to_string(c.bits) : ""));
        check_rom_matches_branches(c, kStandards, true);
    }
}

// The sample's size: 65,536 addresses, each through up to 3,072 branches a function call. That
// takes GHDL a minute and a half of processor time for the monochrome package, three times as
// long in colour, so this is the monochrome package in VHDL-93 (the colour ROM of the sample is
// checked pixel by pixel through synthesis below, and both standards and colour at every address
// on the smaller pictures above), and it runs in the plain suite only.
TEST(PelvaneGhdl, RomOfTheSamplesSizeReturnsWhatTheBranchesReturnAtEveryAddress) {
#if defined(TOOLKIT_SANITIZE) || defined(TOOLKIT_QEMU_USER)
    GTEST_SKIP() << "runs in the plain suite";
#endif
    if (!have_program("ghdl")) {
        GTEST_FAIL() << "ghdl is missing: apt-get install ghdl";
    }
    check_rom_matches_branches({"sprite", 64, 48, false, 8}, {"--std=93c"});
}

// The ROM form of the bundled sample through the open flow an iCE40 user has: GHDL synthesises a
// top entity that registers pix_r, pix_g and pix_b, finding ROMs; yosys maps them to block RAM
// for an iCE40; nextpnr places and routes that on an HX8K and icepack makes a bitstream of it.
// Then the netlist yosys wrote, simulated with yosys' own models of the iCE40 cells, returns every
// pixel of the picture. It takes a minute, so it runs in the plain suite only.
TEST(PelvaneGhdl, RomOfTheSampleThroughTheOpenFlowReturnsEveryPixel) {
#if defined(TOOLKIT_SANITIZE) || defined(TOOLKIT_QEMU_USER)
    GTEST_SKIP() << "the open flow runs in the plain suite";
#endif
    const std::string cells = "/usr/share/yosys/ice40/cells_sim.v";
    std::vector<std::string> missing;
    for (const char* tool : {"ghdl", "yosys", "nextpnr-ice40", "icepack", "iverilog", "vvp"}) {
        if (!have_program(tool)) {
            missing.push_back(tool);
        }
    }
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
                     << " (apt-get install ghdl yosys nextpnr-ice40 fpga-icestorm iverilog)";
    }
    ScratchDir dir;
    const std::string bmp = read_file(TOOLS_DIR "/../samples/logo.bmp");
    write_file(dir / "sample.bmp", bmp);
    ASSERT_EQ(run_program({PELVANE_EXE, "--rom", "sample.bmp", "-rgb", "5"}, dir.path).status, 0);

    // The picture's pixels, read here: a plain 24-bit BMP, rows bottom-up, each padded to 4 bytes.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(
            static_cast<uint8_t>(bmp[at]) | static_cast<uint8_t>(bmp[at + 1]) << 8 |
            static_cast<uint8_t>(bmp[at + 2]) << 16 |
            static_cast<uint32_t>(static_cast<uint8_t>(bmp[at + 3])) << 24);
    };
    const int width = static_cast<int>(u32(18)), height = static_cast<int>(u32(22));
    ASSERT_EQ(width, 64);
    ASSERT_EQ(height, 48);
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    auto byte_at = [&](int col, int row, int channel) {
        return static_cast<unsigned>(
            static_cast<uint8_t>(bmp[u32(10) + static_cast<size_t>(height - 1 - row) * stride +
                                     static_cast<size_t>(col) * 3 + static_cast<size_t>(channel)]));
    };

    write_file(dir / "top.vhd",
               "library ieee;\nuse ieee.std_logic_1164.all;\nuse work.sample.all;\n"
               "entity top is\n"
               "  port (clk: in std_logic;\n"
               "        col: in std_logic_vector(bitx-1 downto 0);\n"
               "        row: in std_logic_vector(bity-1 downto 0);\n"
               "        r: out std_logic_vector(4 downto 0);\n"
               "        g: out std_logic_vector(5 downto 0);\n"
               "        b: out std_logic_vector(4 downto 0));\n"
               "end top;\narchitecture rtl of top is\nbegin\n"
               "  process (clk)\n  begin\n    if rising_edge(clk) then\n"
               "      r <= pix_r(col, row);\n      g <= pix_g(col, row);\n"
               "      b <= pix_b(col, row);\n    end if;\n  end process;\nend rtl;\n");
    std::filesystem::create_directories(dir / "lib");
    RunResult analyse = run_program(
        {"ghdl", "-a", "--std=08", "-fsynopsys", "--workdir=lib", "sample.vhd", "top.vhd"},
        dir.path, 300);
    ASSERT_EQ(analyse.status, 0) << analyse.output;
    // GHDL writes the netlist on its standard output and its notes beside it: they go apart.
    RunResult synth = run_program(
        {"sh", "-c",
         "ghdl --synth --std=08 -fsynopsys --workdir=lib --out=verilog top > net.v 2> ghdl.log; "
         "status=$?; cat ghdl.log; exit $status"},
        dir.path, 300);
    ASSERT_EQ(synth.status, 0) << synth.output;
    EXPECT_NE(synth.output.find("found ROM"), std::string::npos) << synth.output;

    RunResult yosys = run_program({"yosys", "-q", "-p",
                                   "read_verilog net.v; synth_ice40 -top top -json top.json; "
                                   "write_verilog -noattr post.v; tee -o stat.txt stat"},
                                  dir.path, 900);
    ASSERT_EQ(yosys.status, 0) << yosys.output;
    const std::string stat = read_file(dir / "stat.txt");
    EXPECT_NE(stat.find("SB_RAM40_4K"), std::string::npos) << "no block RAM:\n" << stat;

    RunResult place = run_program(
        {"nextpnr-ice40", "--hx8k", "--package", "ct256", "--json", "top.json", "--asc", "top.asc"},
        dir.path, 900);
    ASSERT_EQ(place.status, 0) << place.output.substr(
        place.output.size() > 3000 ? place.output.size() - 3000 : 0);
    RunResult pack = run_program({"icepack", "top.asc", "top.bin"}, dir.path, 300);
    ASSERT_EQ(pack.status, 0) << pack.output;
    EXPECT_GT(read_file(dir / "top.bin").size(), 100000u);

    // Each pixel's address is set, the clock rises, and the registered channels are printed.
    std::ostringstream tb;
    tb << "`timescale 1ns/1ps\nmodule tb;\n  reg clk = 0;\n  reg [5:0] col, row;\n"
          "  wire [4:0] r, b;\n  wire [5:0] g;\n"
          "  top netlist (.clk(clk), .col(col), .row(row), .r(r), .g(g), .b(b));\n"
          "  integer x, y;\n  initial begin\n"
       << "    for (y = 0; y < " << height << "; y = y + 1)\n"
       << "      for (x = 0; x < " << width << "; x = x + 1) begin\n"
       << "        col = x; row = y; #5 clk = 1; #5 clk = 0;\n"
          "        $display(\"%0d %0d %0d %0d %0d\", x, y, r, g, b);\n"
          "      end\n    $finish;\n  end\nendmodule\n";
    write_file(dir / "tb.v", tb.str());
    RunResult compile = run_program(
        {"iverilog", "-DNO_ICE40_DEFAULT_ASSIGNMENTS", "-o", "tb.vvp", "tb.v", "post.v", cells},
        dir.path, 300);
    ASSERT_EQ(compile.status, 0) << compile.output;
    RunResult run = run_program({"vvp", "-n", "tb.vvp"}, dir.path, 300);
    ASSERT_EQ(run.status, 0) << run.output;
    std::ostringstream want;
    const unsigned kept = 0xF8;  // -rgb 5
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            want << x << " " << y << " " << ((byte_at(x, y, 2) & kept) >> 3) << " "
                 << ((byte_at(x, y, 1) & kept) >> 2) << " " << ((byte_at(x, y, 0) & kept) >> 3)
                 << "\n";
        }
    }
    EXPECT_EQ(run.output.substr(0, want.str().size()), want.str());
}
