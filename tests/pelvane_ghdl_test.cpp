// The generated package is real VHDL: GHDL analyses it, a generated testbench reads every pixel
// (or a sample of a larger picture) back through the package's functions, and a top entity that
// uses the package synthesises.
#include <gtest/gtest.h>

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

void check_in_ghdl(const ScratchDir& dir, const std::string& package, const std::string& bench) {
    write_file(dir / "tb.vhd", bench);
    RunResult analyse =
        run_program({"ghdl", "-a", "--ieee=synopsys", package + ".vhd", "tb.vhd"}, dir.path, 300);
    ASSERT_EQ(analyse.status, 0) << analyse.output;
    ASSERT_EQ(run_program({"ghdl", "-e", "--ieee=synopsys", "tb"}, dir.path, 300).status, 0);
    RunResult run =
        run_program({"ghdl", "-r", "--ieee=synopsys", "tb", "--assert-level=error"}, dir.path, 300);
    EXPECT_EQ(run.status, 0) << run.output;
}

void round_trip(int width, int height, int step) {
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
        check_in_ghdl(dir, "pic", testbench("pic", lines));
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
        check_in_ghdl(dir, "pic", testbench("pic", lines));
    }
}

}  // namespace

TEST(PelvaneGhdl, EveryPixelOfASmallPictureReadsBack) {
    round_trip(23, 17, 1);
}

TEST(PelvaneGhdl, SampledPixelsOfAPictureNeedingNineAndEightAddressBits) {
    round_trip(320, 240, 101);
}

TEST(PelvaneGhdl, PackageSynthesises) {
    if (!have_program("ghdl")) {
        GTEST_FAIL() << "ghdl is missing: apt-get install ghdl";
    }
    ScratchDir dir;
    write_file(dir / "pic.bmp", make_bmp(12, 5, random_picture(12, 5, 9)));
    ASSERT_EQ(run_program({PELVANE_EXE, "pic.bmp", "-rgb", "5"}, dir.path).status, 0);
    write_file(dir / "top.vhd",
               "library ieee;\nuse ieee.std_logic_1164.all;\nuse work.pic.all;\n"
               "entity top is\n  port (col: in std_logic_vector(bitx-1 downto 0);\n"
               "        row: in std_logic_vector(bity-1 downto 0);\n"
               "        rgb: out std_logic_vector(15 downto 0));\nend top;\n"
               "architecture rtl of top is\nbegin\n"
               "  rgb <= pix_b(col, row) & pix_g(col, row) & pix_r(col, row);\nend rtl;\n");
    ASSERT_EQ(run_program({"ghdl", "-a", "--ieee=synopsys", "pic.vhd", "top.vhd"}, dir.path).status,
              0);
    RunResult synth =
        run_program({"ghdl", "--synth", "--ieee=synopsys", "--out=none", "top"}, dir.path, 300);
    EXPECT_EQ(synth.status, 0) << synth.output;
}
