// quorvet's pixel formats, turns and flips, C arrays and previews: each format's bytes against a
// formula of its own written here (not the program's table), and against ffmpeg for every format
// ffmpeg has; the program run as a user runs it for the options, the header and the preview.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "bitmap.h"
#include "c_array.h"
#include "dither.h"
#include "output_file.h"
#include "pixel_formats.h"
#include "pixel_pack.h"
#include "quorvet.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace test_support;

namespace {

// ffmpeg's grey and monochrome are not the rule quorvet follows (ffmpeg rounds its own way and
// dithers 1 bit), so those three are held to the formulas alone.
const std::vector<std::string> kFfmpegFormats = {"bgr565le", "bgr565be", "rgb565le", "rgb565be",
                                                 "rgb8",     "rgb24",    "bgr24"};
const std::vector<std::string> kAllFormats = {"bgr565le", "bgr565be", "rgb565le",  "rgb565be",
                                              "rgb8",     "rgb24",    "bgr24",     "gray",
                                              "monob",    "monow",    "mono-pages"};

unsigned grey(const Pixel& p) {
    return (77u * p.red + 150u * p.green + 29u * p.blue + 128u) >> 8;
}

void put16(std::string& out, unsigned word, bool big_endian) {
    const char low = static_cast<char>(word & 0xFF), high = static_cast<char>(word >> 8);
    out += big_endian ? std::string{high, low} : std::string{low, high};
}

// The bytes of one pixel in a byte-aligned format.
std::string pixel_bytes(const std::string& format, const Pixel& p) {
    std::string out;
    const unsigned bgr = (p.blue >> 3) << 11 | (p.green >> 2) << 5 | p.red >> 3;
    const unsigned rgb = (p.red >> 3) << 11 | (p.green >> 2) << 5 | p.blue >> 3;
    if (format == "bgr565le" || format == "bgr565be") {
        put16(out, bgr, format == "bgr565be");
    } else if (format == "rgb565le" || format == "rgb565be") {
        put16(out, rgb, format == "rgb565be");
    } else if (format == "rgb8") {
        out += static_cast<char>((p.red >> 5) << 5 | (p.green >> 5) << 2 | p.blue >> 6);
    } else if (format == "rgb24") {
        out += {static_cast<char>(p.red), static_cast<char>(p.green), static_cast<char>(p.blue)};
    } else if (format == "bgr24") {
        out += {static_cast<char>(p.blue), static_cast<char>(p.green), static_cast<char>(p.red)};
    } else if (format == "gray") {
        out += static_cast<char>(grey(p));
    }
    return out;
}

// A picture in the test's own terms: pixels, top row first.
struct Image {
    int width = 0, height = 0;
    Picture pixels;
    const Pixel& at(int x, int y) const {
        return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
};

// The picture turned clockwise by `degrees`, then mirrored: where each output pixel comes from,
// written out for each turn.
Image turned(const Image& in, int degrees, bool hflip, bool vflip) {
    Image out;
    const bool sideways = degrees == 90 || degrees == 270;
    out.width = sideways ? in.height : in.width;
    out.height = sideways ? in.width : in.height;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            const int tx = hflip ? out.width - 1 - x : x, ty = vflip ? out.height - 1 - y : y;
            switch (degrees) {
                case 90:  // the first row is the left column read upwards
                    out.pixels.push_back(in.at(ty, in.height - 1 - tx));
                    break;
                case 180:
                    out.pixels.push_back(in.at(in.width - 1 - tx, in.height - 1 - ty));
                    break;
                case 270:  // the first row is the right column read downwards
                    out.pixels.push_back(in.at(in.width - 1 - ty, tx));
                    break;
                default:
                    out.pixels.push_back(in.at(tx, ty));
            }
        }
    }
    return out;
}

bool white(const Pixel& p) {
    return grey(p) >= 128;
}

// The whole output of a picture in a format, from the formulas above.
std::string expected_bytes(const std::string& format, const Image& image) {
    std::string out;
    if (format == "monob" || format == "monow") {
        for (int y = 0; y < image.height; ++y) {
            for (int x0 = 0; x0 < image.width; x0 += 8) {
                unsigned byte = 0;
                for (int k = 0; k < 8 && x0 + k < image.width; ++k) {
                    const bool one = white(image.at(x0 + k, y)) == (format == "monob");
                    byte |= (one ? 1u : 0u) << (7 - k);
                }
                out += static_cast<char>(byte);
            }
        }
    } else if (format == "mono-pages") {
        for (int y0 = 0; y0 < image.height; y0 += 8) {
            for (int x = 0; x < image.width; ++x) {
                unsigned byte = 0;
                for (int k = 0; k < 8 && y0 + k < image.height; ++k) {
                    byte |= (white(image.at(x, y0 + k)) ? 1u : 0u) << k;
                }
                out += static_cast<char>(byte);
            }
        }
    } else {
        for (const Pixel& p : image.pixels) {
            out += pixel_bytes(format, p);
        }
    }
    return out;
}

// What the preview shows of a pixel after the format's loss: bits widened by repeating them.
Pixel after_loss(const std::string& format, const Pixel& p) {
    auto five = [](unsigned v) { return static_cast<uint8_t>((v >> 3) << 3 | (v >> 3) >> 2); };
    auto six = [](unsigned v) { return static_cast<uint8_t>((v >> 2) << 2 | (v >> 2) >> 4); };
    auto three = [](unsigned v) {
        const unsigned t = v >> 5;
        return static_cast<uint8_t>(t << 5 | t << 2 | t >> 1);
    };
    if (format.rfind("bgr565", 0) == 0 || format.rfind("rgb565", 0) == 0) {
        return {five(p.blue), six(p.green), five(p.red)};
    }
    if (format == "rgb8") {
        return {static_cast<uint8_t>((p.blue >> 6) * 0x55), three(p.green), three(p.red)};
    }
    if (format == "gray") {
        const auto g = static_cast<uint8_t>(grey(p));
        return {g, g, g};
    }
    if (format == "monob" || format == "monow" || format == "mono-pages") {
        const uint8_t v = white(p) ? 255 : 0;
        return {v, v, v};
    }
    return p;
}

struct TurnCase {
    int degrees;
    bool hflip, vflip;
    std::vector<std::string> options;
    std::string ffmpeg_filter;  // empty: none
};

// Every turn, each alone and with each flip, and a turn with both flips.
const std::vector<TurnCase> kTurns = {
    {0, false, false, {}, ""},
    {90, false, false, {"--rotate=90"}, "transpose=1"},
    {180, false, false, {"--rotate=180"}, "hflip,vflip"},
    {270, false, false, {"--rotate=270"}, "transpose=2"},
    {0, true, false, {"--hflip"}, "hflip"},
    {0, false, true, {"--vflip"}, "vflip"},
    {90, true, false, {"--rotate=90", "--hflip"}, "transpose=1,hflip"},
    {90, false, true, {"--rotate=90", "--vflip"}, "transpose=1,vflip"},
    {180, true, false, {"--rotate=180", "--hflip"}, "hflip,vflip,hflip"},
    {180, false, true, {"--rotate=180", "--vflip"}, "hflip,vflip,vflip"},
    {270, true, false, {"--rotate=270", "--hflip"}, "transpose=2,hflip"},
    {270, false, true, {"--rotate=270", "--vflip"}, "transpose=2,vflip"},
    {90, true, true, {"--rotate=90", "--hflip", "--vflip"}, "transpose=1,hflip,vflip"},
};

std::string turn_name(const TurnCase& turn) {
    std::string name;
    for (const std::string& option : turn.options) {
        name += option + " ";
    }
    return name.empty() ? "upright" : name;
}

quorvet::Settings settings_for(const std::string& format, const TurnCase& turn) {
    quorvet::Settings settings;
    settings.format = quorvet::find_format(format);
    settings.turn = {turn.degrees, turn.hflip, turn.vflip};
    return settings;
}

// What the writer makes of the BMP bytes, through the output side into a file in `dir`.
std::string written(const ScratchDir& dir, const std::string& bmp,
                    const quorvet::Settings& settings, const std::string& identifier = "pic") {
    bitmap::BitmapPtr picture = bitmap::bitmap_create();
    bitmap::bitmap_load_from_memory(*picture, reinterpret_cast<const uint8_t*>(bmp.data()),
                                    bmp.size());
    bitmap::OutputFile out;
    if (!bitmap::output_open(
            out, dir / "out.bin",
            settings.c_array ? bitmap::OutputMode::text : bitmap::OutputMode::binary, {})) {
        ADD_FAILURE() << "cannot create out.bin";
        return "";
    }
    quorvet::write_picture(out, *picture, settings, identifier);
    EXPECT_TRUE(bitmap::output_finish(out));
    return read_file(dir / "out.bin");
}

Image random_image(int width, int height, uint32_t seed) {
    return {width, height, random_picture(width, height, seed)};
}

// The odd sizes of the proof, and sizes around the conversion's pieces and a page's 8 rows.
const std::vector<std::pair<int, int>> kSizes = {{1, 1}, {7, 5}, {13, 7}, {61, 19}};

}  // namespace

// Each format's packing against the test's formula, for lengths around the vector widths and up
// to a whole piece, in both orders: a row of one pixel a row, packed as the program packs it.
TEST(QuorvetFormats, PackingMatchesEachFormatsFormulaInBothOrders) {
    const std::string bytes = random_bytes(3 * quorvet::kPiecePixels + 1, 7);
    const auto* pixels = reinterpret_cast<const uint8_t*>(bytes.data()) + 1;  // unaligned
    std::vector<size_t> lengths = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1000};
    lengths.push_back(quorvet::kPiecePixels - 1);
    lengths.push_back(quorvet::kPiecePixels);
    for (const std::string& format : kAllFormats) {
        if (format == "mono-pages") {
            continue;  // pages below
        }
        const size_t index = quorvet::find_format(format);
        ASSERT_LT(index, quorvet::kFormatCount) << format;
        for (size_t count : lengths) {
            for (bool reversed : {false, true}) {
                SCOPED_TRACE(format + " " + std::to_string(count) + (reversed ? " reversed" : ""));
                Image row{static_cast<int>(count), 1, {}};
                for (size_t i = 0; i < count; ++i) {
                    const uint8_t* p = pixels + 3 * (reversed ? count - 1 - i : i);
                    row.pixels.push_back({p[0], p[1], p[2]});
                }
                const std::string want = expected_bytes(format, row);
                std::string got(want.size() + 4, '\xAA');
                quorvet::pack_row(index, pixels, count, reversed,
                                  reinterpret_cast<uint8_t*>(got.data()));
                EXPECT_EQ(got.substr(want.size()), std::string(4, '\xAA')) << "wrote past the end";
                ASSERT_TRUE(got.substr(0, want.size()) == want);
            }
        }
    }
}

// The page layout of a display that takes 8 rows of a column in a byte, drawn by hand: 3 columns
// of 10 rows, so the second page holds 2 rows and 6 bits of padding.
//   column 0: white all the way down; column 1: white in rows 0 and 9;
//   column 2: white in row 8 only, and a grey of exactly 128 in row 3 (white).
TEST(QuorvetFormats, PagesOfAHandDrawnPicture) {
    const Pixel black{0, 0, 0}, whites{255, 255, 255}, edge{128, 128, 128};
    Picture picture;
    for (int y = 0; y < 10; ++y) {
        picture.push_back(whites);
        picture.push_back(y == 0 || y == 9 ? whites : black);
        picture.push_back(y == 8 ? whites : y == 3 ? edge : black);
    }
    ScratchDir dir;
    const std::string bmp = make_bmp(3, 10, picture);
    quorvet::Settings settings;
    settings.format = quorvet::find_format("mono-pages");
    EXPECT_EQ(written(dir, bmp, settings), std::string("\xFF\x01\x08\x03\x02\x01", 6));
    // Turned by 90 degrees: 10 columns of 3 rows, one page; column x' is row 9 - x' read
    // left to right into bits 0 to 2.
    settings.turn.degrees = 90;
    EXPECT_EQ(written(dir, bmp, settings),
              std::string("\x03\x05\x01\x01\x01\x01\x05\x01\x01\x03", 10));
}

// Every format, turn and flip of random pictures of odd sizes, and of pictures wider than a piece
// and taller than a page, against the formulas.
TEST(QuorvetFormats, EveryFormatTurnAndFlipMatchesTheFormulas) {
    ScratchDir dir;
    struct Size {
        int width, height;
        bool every_turn;  // or only the turns and flips that walk the rows differently
    };
    std::vector<Size> sizes;
    for (const auto& [width, height] : kSizes) {
        sizes.push_back({width, height, true});
    }
    // Rows wider than a piece, upright and after a turn on the diagonal.
    sizes.push_back({static_cast<int>(quorvet::kPiecePixels) + 9, 3, false});
    sizes.push_back({3, static_cast<int>(quorvet::kPiecePixels) + 11, false});
    for (const Size& size : sizes) {
        const Image image = random_image(size.width, size.height,
                                         static_cast<uint32_t>(size.width * 7 + size.height));
        const std::string bmp = make_bmp(size.width, size.height, image.pixels);
        for (size_t t = 0; t < kTurns.size(); ++t) {
            const TurnCase& turn = kTurns[t];
            if (!size.every_turn && t != 0 && t != 1 && t != 3 && t != 4 && t != 8 && t != 11) {
                continue;
            }
            const Image out = turned(image, turn.degrees, turn.hflip, turn.vflip);
            for (const std::string& format : kAllFormats) {
                SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " " +
                             format + " " + turn_name(turn));
                ASSERT_TRUE(written(dir, bmp, settings_for(format, turn)) ==
                            expected_bytes(format, out));
            }
        }
    }
}

// A file name gives an identifier that is neither reserved nor taken by the C library.
TEST(QuorvetFormats, IdentifiersAreCNamesOfTheFileName) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"logo", "logo"},
        {"my logo-2", "my_logo_2"},
        {"2logo", "img_2logo"},
        {"2nd logo", "img_2nd_logo"},
        {"Logo_A9", "Logo_A9"},
        {"лого", "img_"},
        {"", "img"},
        {"ünïcødé", "img_n_c_d_"},
        {"_Bool", "img_Bool"},
        {"a__b", "a_b"},
        {"my  -logo", "my_logo"},
        {"int", "int_"},
        {"new", "new_"},
        {"typeof", "typeof_"},
        {"main", "main_"},
        {"my.logo", "my_logo"},
        {"NULL", "NULL_"},
        {"errno", "errno_"},
        {"stdout", "stdout_"},
        {"FILE", "FILE_"},
        {"size_t", "size_t_"},
        {"complex", "complex_"},
        {"INT", "INT_"},
        {"UINT_LEAST16", "UINT_LEAST16_"},
        {"Int", "Int"},
        {"PROGMEM", "PROGMEM_"},
    };
    for (const auto& [stem, identifier] : rows) {
        EXPECT_EQ(quorvet::c_identifier(stem), identifier) << stem;
    }
}

// The C header holds the RAW file's bytes, twelve a line, after the size macros.
TEST(QuorvetFormats, CArrayHoldsTheRawBytesTwelveALine) {
    ScratchDir dir;
    const Image image = random_image(7, 5, 3);
    const std::string bmp = make_bmp(7, 5, image.pixels);
    quorvet::Settings settings = settings_for("rgb565be", kTurns[1]);
    const std::string raw = written(dir, bmp, settings);
    settings.c_array = true;
    std::string header = written(dir, bmp, settings, "logo");
#ifdef _WIN32
    EXPECT_NE(header.find("\r\n"), std::string::npos) << "a text file of the system";
    header.erase(std::remove(header.begin(), header.end(), '\r'), header.end());
#endif
    EXPECT_NE(header.find("#define logo_WIDTH 5\n#define logo_HEIGHT 7\n"), std::string::npos)
        << header;
    EXPECT_NE(header.find("rgb565be"), std::string::npos);
    // Aligned for word reads, and in flash on AVR.
    const size_t start = header.find(
        "#if defined(__AVR__)\n#include <avr/pgmspace.h>\n#endif\n\n"
        "#if defined(__GNUC__)\n__attribute__((unused, aligned(4)))\n#endif\n"
        "static const unsigned char logo[70]\n#if defined(__AVR__)\n    PROGMEM\n#endif\n"
        "    = {\n");
    ASSERT_NE(start, std::string::npos) << header;
    std::string lines;
    for (size_t i = 0; i < raw.size(); ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x,", static_cast<uint8_t>(raw[i]));
        lines += (i % 12 == 0 ? "    " : " ") + std::string(text) + (i % 12 == 11 ? "\n" : "");
    }
    lines += raw.size() % 12 == 0 ? "" : "\n";
    EXPECT_EQ(header.substr(header.find("= {\n", start) + 4), lines + "};\n\n#endif\n");
}

// Dithering, by the rules written out here in the plainest form: a picture of levels, each
// channel's error spread over a whole picture of sums (or compared with the Bayer matrix made
// from its bits), visited in the output's order.
namespace {

// The levels a channel of `depth` bits keeps: each code widened by repeating its bits.
std::vector<int> levels_of(unsigned depth) {
    std::vector<int> levels;
    for (unsigned v = 0; v < (1u << depth); ++v) {
        switch (depth) {
            case 1:
                levels.push_back(static_cast<int>(v * 255));
                break;
            case 2:
                levels.push_back(static_cast<int>(v * 0x55));
                break;
            case 3:
                levels.push_back(static_cast<int>(v << 5 | v << 2 | v >> 1));
                break;
            case 5:
                levels.push_back(static_cast<int>(v << 3 | v >> 2));
                break;
            default:  // 6
                levels.push_back(static_cast<int>(v << 2 | v >> 4));
        }
    }
    return levels;
}

// The highest level at or below `v`, and the next one (itself at the top).
std::pair<int, int> around(const std::vector<int>& levels, int v) {
    size_t i = 0;
    while (i + 1 < levels.size() && levels[i + 1] <= v) {
        ++i;
    }
    if (levels[i] == v || i + 1 == levels.size()) {
        return {levels[i], levels[i]};
    }
    return {levels[i], levels[i + 1]};
}

// Element (row, column) of the 8x8 Bayer matrix: the bits of the column XOR the row and of the
// row, interleaved from the lowest up into the highest bits.
int bayer(int row, int column) {
    int m = 0;
    for (int bit = 0; bit < 3; ++bit) {
        m |= ((row ^ column) >> bit & 1) << (5 - 2 * bit);
        m |= (row >> bit & 1) << (4 - 2 * bit);
    }
    return m;
}

struct Spread {
    int dx, dy, weight;
};
const std::vector<Spread> kFloydSteinberg = {{1, 0, 7}, {-1, 1, 3}, {0, 1, 5}, {1, 1, 1}};
const std::vector<Spread> kAtkinson = {{1, 0, 1}, {2, 0, 1}, {-1, 1, 1},
                                       {0, 1, 1}, {1, 1, 1}, {0, 2, 1}};

// One channel of values (row after row), reduced to `levels` by `dither`.
std::vector<int> reduce(std::vector<int> values, int width, int height,
                        const std::vector<int>& levels, const std::string& dither) {
    std::vector<int> sums(values.size(), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int& v = values[static_cast<size_t>(y * width + x)];
            if (dither == "bayer") {
                const auto [lower, upper] = around(levels, v);
                v = 64 * (v - lower) > bayer(y % 8, x % 8) * (upper - lower) ? upper : lower;
                continue;
            }
            const bool floyd = dither == "floyd-steinberg";
            const int sum = sums[static_cast<size_t>(y * width + x)];
            const int value = std::clamp(v + sum / (floyd ? 16 : 8), 0, 255);
            const auto [lower, upper] = around(levels, value);
            v = 2 * (value - lower) > upper - lower + 1 ? upper : lower;
            for (const Spread& s : floyd ? kFloydSteinberg : kAtkinson) {
                if (x + s.dx >= 0 && x + s.dx < width && y + s.dy < height) {
                    sums[static_cast<size_t>((y + s.dy) * width + x + s.dx)] +=
                        s.weight * (value - v);
                }
            }
        }
    }
    return values;
}

// The picture reduced as `format` and `dither` (or, for "threshold N", cut at N) ask.
Image reduced(const Image& in, const std::string& format, const std::string& dither) {
    Image out = in;
    const size_t count = in.pixels.size();
    if (format == "monob" || format == "monow" || format == "mono-pages") {
        std::vector<int> grey_values;
        for (const Pixel& p : in.pixels) {
            grey_values.push_back(static_cast<int>(grey(p)));
        }
        if (dither.rfind("threshold ", 0) == 0) {
            const int threshold = std::stoi(dither.substr(10));
            for (int& g : grey_values) {
                g = g >= threshold ? 255 : 0;
            }
        } else {
            grey_values = reduce(grey_values, in.width, in.height, levels_of(1), dither);
        }
        for (size_t i = 0; i < count; ++i) {
            const auto g = static_cast<uint8_t>(grey_values[i]);
            out.pixels[i] = {g, g, g};
        }
        return out;
    }
    const bool is565 = format.find("565") != std::string::npos;
    const unsigned depths[3] = {is565 ? 5u : 2u, is565 ? 6u : 3u, is565 ? 5u : 3u};
    for (int c = 0; c < 3; ++c) {
        std::vector<int> values;
        for (const Pixel& p : in.pixels) {
            values.push_back(c == 0 ? p.blue : c == 1 ? p.green : p.red);
        }
        values = reduce(values, in.width, in.height, levels_of(depths[c]), dither);
        for (size_t i = 0; i < count; ++i) {
            uint8_t& to = c == 0   ? out.pixels[i].blue
                          : c == 1 ? out.pixels[i].green
                                   : out.pixels[i].red;
            to = static_cast<uint8_t>(values[i]);
        }
    }
    return out;
}

quorvet::Settings dithered_settings(const std::string& format, const TurnCase& turn,
                                    const std::string& dither) {
    quorvet::Settings settings = settings_for(format, turn);
    if (dither.rfind("threshold ", 0) == 0) {
        settings.threshold = static_cast<unsigned>(std::stoi(dither.substr(10)));
    } else {
        EXPECT_TRUE(quorvet::find_dither(dither, &settings.dither));
    }
    return settings;
}

const std::vector<std::string> kLossyFormats = {"bgr565le", "rgb565be", "rgb8",
                                                "monob",    "monow",    "mono-pages"};
const std::vector<std::string> kDithers = {"floyd-steinberg", "atkinson", "bayer"};

}  // namespace

// Each dither and threshold, in every format that loses levels, turn and flip, on random
// pictures of odd sizes; and rows wider than a piece, upright and turned.
TEST(QuorvetDither, EveryDitherFormatTurnAndFlipMatchesTheRules) {
    ScratchDir dir;
    std::vector<std::string> reductions = kDithers;
    for (const char* threshold : {"threshold 0", "threshold 1", "threshold 200", "threshold 255"}) {
        reductions.push_back(threshold);
    }
    struct Size {
        int width, height;
        bool every_case;  // or a few turns, formats and reductions, for the long rows
        bool every_turn;
    };
    std::vector<Size> sizes;
    for (const auto& [width, height] : kSizes) {
        // The largest of them, where the spread has room to go wrong, walks every turn.
        sizes.push_back({width, height, true, width * height > 100});
    }
    sizes.push_back({static_cast<int>(quorvet::kPiecePixels) + 9, 2, false, false});
    sizes.push_back({2, static_cast<int>(quorvet::kPiecePixels) + 11, false, false});
    const std::vector<std::string> few = {"bgr565le", "mono-pages", "floyd-steinberg", "bayer",
                                          "threshold 200"};
    auto chosen = [&](const Size& size, const std::string& name) {
        return size.every_case || std::find(few.begin(), few.end(), name) != few.end();
    };
    for (const Size& size : sizes) {
        const Image image = random_image(size.width, size.height,
                                         static_cast<uint32_t>(size.width * 3 + size.height));
        const std::string bmp = make_bmp(size.width, size.height, image.pixels);
        for (size_t t = 0; t < kTurns.size(); ++t) {
            if (!size.every_turn && t != 0 && t != 1 && t != 11) {
                continue;
            }
            const TurnCase& turn = kTurns[t];
            const Image out = turned(image, turn.degrees, turn.hflip, turn.vflip);
            for (const std::string& format : kLossyFormats) {
                const bool one_bit = format.rfind("mono", 0) == 0;
                for (const std::string& reduction : reductions) {
                    if ((!one_bit && reduction.rfind("threshold", 0) == 0) ||
                        !chosen(size, format) || !chosen(size, reduction)) {
                        continue;
                    }
                    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 " " + format + " " + reduction + " " + turn_name(turn));
                    ASSERT_TRUE(written(dir, bmp, dithered_settings(format, turn, reduction)) ==
                                expected_bytes(format, reduced(out, format, reduction)));
                }
            }
        }
    }
}

// A dither leaves alone the formats that keep every level.
TEST(QuorvetDither, FormatsThatKeepEveryLevelAreUnchanged) {
    ScratchDir dir;
    const Image image = random_image(13, 7, 21);
    const std::string bmp = make_bmp(13, 7, image.pixels);
    for (const char* format : {"rgb24", "bgr24", "gray"}) {
        for (const std::string& dither : kDithers) {
            SCOPED_TRACE(std::string(format) + " " + dither);
            EXPECT_TRUE(written(dir, bmp, dithered_settings(format, kTurns[1], dither)) ==
                        written(dir, bmp, settings_for(format, kTurns[1])));
        }
    }
}

// A 256x64 grey ramp keeps each 16x16 block's mean within 8 levels of the source's once
// dithered (1-bit Atkinson passes on only 6/8 of its error and keeps the ends flat); cut at
// the threshold, it misses by far more, which shows the measure can fail.
TEST(QuorvetDither, DitheredGreyRampKeepsItsBlockMeans) {
    ScratchDir dir;
    constexpr int kWidth = 256, kHeight = 64, kBlock = 16;
    Picture ramp;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const auto v = static_cast<uint8_t>(x);
            ramp.push_back({v, v, v});
        }
    }
    const std::string bmp = make_bmp(kWidth, kHeight, ramp);
    struct Row {
        std::string format, dither;
    };
    std::vector<Row> rows = {{"monob", "none"}};
    for (const char* format : {"monob", "monow", "mono-pages", "bgr565le", "rgb565be"}) {
        for (const std::string& dither : kDithers) {
            if (!(dither == "atkinson" && std::string(format).rfind("mono", 0) == 0)) {
                rows.push_back({format, dither});
            }
        }
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format + " " + row.dither);
        quorvet::Settings settings = settings_for(row.format, kTurns[0]);
        ASSERT_TRUE(quorvet::find_dither(row.dither, &settings.dither));
        const std::string bytes = written(dir, bmp, settings);
        const quorvet::FormatRow& format = quorvet::kFormats[settings.format];
        // The decoded level of each channel of each pixel.
        auto level = [&](int x, int y, int channel) -> int {
            uint32_t word = 0;
            if (format.layout == quorvet::Layout::pages) {
                word = static_cast<uint8_t>(bytes[static_cast<size_t>(y / 8 * kWidth + x)]) >>
                           (y % 8) &
                       1u;
            } else if (format.bits == 1) {
                word = static_cast<uint8_t>(bytes[static_cast<size_t>(y * kWidth / 8 + x / 8)]) >>
                           (7 - x % 8) &
                       1u;
            } else {
                const auto a =
                    static_cast<uint8_t>(bytes[static_cast<size_t>(2 * (y * kWidth + x))]);
                const auto b =
                    static_cast<uint8_t>(bytes[static_cast<size_t>(2 * (y * kWidth + x) + 1)]);
                word = format.big_endian ? a << 8 | b : b << 8 | a;
            }
            const quorvet::Colour colour = quorvet::unpack_word(format, word);
            return channel == 0 ? colour.blue : channel == 1 ? colour.green : colour.red;
        };
        int worst = 0;
        for (int by = 0; by < kHeight; by += kBlock) {
            for (int bx = 0; bx < kWidth; bx += kBlock) {
                for (int channel = 0; channel < 3; ++channel) {
                    int sum = 0, source = 0;
                    for (int y = by; y < by + kBlock; ++y) {
                        for (int x = bx; x < bx + kBlock; ++x) {
                            sum += level(x, y, channel);
                            source += x;
                        }
                    }
                    worst = std::max(worst, std::abs(sum - source) / (kBlock * kBlock));
                }
            }
        }
        if (row.dither == "none") {
            EXPECT_GT(worst, 100);
        } else {
            EXPECT_LE(worst, 8);
        }
    }
}

#ifndef _WIN32
namespace {

RunResult run_quorvet(const ScratchDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUORVET_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir.path);
}

// ffmpeg's conversions of `source` in one run (one output a turn and format, as quorvet's
// options ask, without dithering), named peer-TURN-FORMAT.raw after the turn's index in
// `turns`: one run with many outputs costs little more than one with one.
void ffmpeg_outputs(const ScratchDir& dir, const std::string& source,
                    const std::vector<size_t>& turns, const std::vector<std::string>& formats) {
    std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", source};
    for (size_t turn : turns) {
        for (const std::string& format : formats) {
            if (!kTurns[turn].ffmpeg_filter.empty()) {
                argv.insert(argv.end(), {"-vf", kTurns[turn].ffmpeg_filter});
            }
            argv.insert(argv.end(), {"-sws_flags", "neighbor", "-sws_dither", "none", "-f",
                                     "rawvideo", "-pix_fmt", format,
                                     "peer-" + std::to_string(turn) + "-" + format + ".raw"});
        }
    }
    RunResult peer = run_program(argv, dir.path, 300);
    ASSERT_EQ(peer.status, 0) << peer.output;
}

std::string peer_bytes(const ScratchDir& dir, size_t turn, const std::string& format) {
    return read_file(dir / ("peer-" + std::to_string(turn) + "-" + format + ".raw"));
}

void require_ffmpeg() {
    if (!have_program("ffmpeg")) {
        GTEST_FAIL() << "ffmpeg is missing: apt-get install ffmpeg";
    }
}

// quorvet's bytes of `bmp` for every format ffmpeg has and every turn, against ffmpeg's.
void compare_with_ffmpeg(const ScratchDir& dir, const std::string& bmp, const std::string& name) {
    write_file(dir / "in.bmp", bmp);
    std::vector<size_t> all_turns;
    for (size_t turn = 0; turn < kTurns.size(); ++turn) {
        all_turns.push_back(turn);
    }
    ffmpeg_outputs(dir, "in.bmp", all_turns, kFfmpegFormats);
    for (size_t turn : all_turns) {
        for (const std::string& format : kFfmpegFormats) {
            SCOPED_TRACE(name + " " + format + " " + turn_name(kTurns[turn]));
            const std::string peer = peer_bytes(dir, turn, format);
            ASSERT_FALSE(peer.empty());
            EXPECT_TRUE(written(dir, bmp, settings_for(format, kTurns[turn])) == peer);
        }
    }
}

}  // namespace

TEST(QuorvetFormatsPeer, RandomPicturesMatchFfmpegInEveryFormatAndTurn) {
    require_ffmpeg();
    ScratchDir dir;
    for (const auto& [width, height] : kSizes) {
        const Image image = random_image(width, height, static_cast<uint32_t>(width + 31 * height));
        compare_with_ffmpeg(dir, make_bmp(width, height, image.pixels),
                            std::to_string(width) + "x" + std::to_string(height));
    }
}

TEST(QuorvetFormatsPeer, BmpSuitePicturesMatchFfmpegInEveryFormatAndTurn) {
    require_ffmpeg();
    ScratchDir dir;
    for (const char* name : {"g/rgb24.bmp", "g/rgb24pal.bmp"}) {
        compare_with_ffmpeg(dir, read_file(std::string(BMPSUITE_DIR "/") + name), name);
    }
}

#if !defined(TOOLKIT_SANITIZE) && !defined(TOOLKIT_QEMU_USER)
// One large picture through the program itself, turned on its diagonal (the picture held in
// memory) and mirrored: each ffmpeg run of it takes most of a second, so the plain suite alone
// runs it.
TEST(QuorvetFormatsPeer, LargePictureMatchesFfmpegTurned) {
    require_ffmpeg();
    ScratchDir dir;
    const Image image = random_image(4000, 3000, 4000);
    write_file(dir / "big.bmp", make_bmp(4000, 3000, image.pixels));
    const std::vector<size_t> turns = {6, 11};
    ffmpeg_outputs(dir, "big.bmp", turns, kFfmpegFormats);
    for (size_t turn : turns) {
        for (const std::string& format : kFfmpegFormats) {
            SCOPED_TRACE(format + " " + turn_name(kTurns[turn]));
            std::vector<std::string> args = {"--pix-fmt=" + format};
            args.insert(args.end(), kTurns[turn].options.begin(), kTurns[turn].options.end());
            args.push_back("big.bmp");
            ASSERT_EQ(run_quorvet(dir, args).status, 0);
            EXPECT_TRUE(read_file(dir / "big.raw") == peer_bytes(dir, turn, format));
        }
    }
}
#endif

// The options, each spelled exactly, stand anywhere; the first argument that is not one is the
// picture. A wrong value, an option given twice, or -r beside --rotate= ends the run with one
// message, status 1 and no file.
TEST(QuorvetOptions, OptionsAndTheirErrors) {
    ScratchDir dir;
    const std::string pic = read_file(TEST_DATA_DIR "/pic.bmp");
    write_file(dir / "pic.bmp", pic);
    write_file(dir / "--x.bmp", pic);
    const std::string upright("\x1F\x00\xE0\x07\x00\xF8\x39\x33", 8);
    const std::string be("\x00\x1F\x07\xE0\xF8\x00\x33\x39", 8);
    struct Row {
        std::vector<std::string> args;
        std::string raw_file;  // written by the run, with `raw`; empty: nothing is written
        std::string raw;
    };
    const std::vector<Row> good = {
        {{"--pix-fmt=bgr565be", "pic.bmp"}, "pic.raw", be},
        {{"--pix-fmt=bgr565be", "pic.bmp", "-R"},
         "pic.raw",
         std::string("\x33\x39\xF8\x00\x07\xE0\x00\x1F", 8)},
        {{"--x.bmp"}, "--x.raw", upright},
        {{"pic.bmp", "--pix-fmt=bgr565be"}, "pic.raw", be},
        {{"--hflip", "--vflip", "pic.bmp"},
         "pic.raw",
         std::string("\x39\x33\x00\xF8\xE0\x07\x1F\x00", 8)},
        {{"--rotate=90", "pic.bmp"}, "pic.raw", std::string("\x00\xF8\x1F\x00\x39\x33\xE0\x07", 8)},
        {{"--rotate=90", "--hflip", "pic.bmp", "-x"},
         "pic.raw",
         std::string("\x1F\x00\x00\xF8\xE0\x07\x39\x33", 8)},
        {{"--dither=none", "pic.bmp"}, "pic.raw", upright},
        {{"--dither=bayer", "--pix-fmt=gray", "pic.bmp"}, "pic.raw", "\x4D\x95\x1D\x7C"},
        // Greys 77, 149 / 29, 124: black below the threshold, as 1 bits from bit 0 on.
        {{"pic.bmp", "--threshold=100", "--xbm"},
         "pic.xbm",
         "#define pic_width 2\n#define pic_height 2\nstatic unsigned char pic_bits[] = {\n"
         "    0x01, 0x01,\n};\n"},
        {{"--xbm", "--name=logo", "--dither=floyd-steinberg", "pic.bmp"},
         "pic.xbm",
         "#define logo_width 2\n#define logo_height 2\nstatic unsigned char logo_bits[] = {\n"
         "    0x01, 0x03,\n};\n"},
        {{"--pix-fmt=monob", "--threshold=0", "pic.bmp"}, "pic.raw", "\xC0\xC0"},
        // A picture without alpha: its colours, opaque; a background changes nothing.
        {{"--pix-fmt=argb", "pic.bmp"},
         "pic.raw",
         std::string("\xFF\xFF\x00\x00\xFF\x00\xFF\x00\xFF\x00\x00\xFF\xFF\xC8\x64\x32", 16)},
        {{"--background=#A0b0C0", "pic.bmp"}, "pic.raw", upright},
        {{"--pix-fmt=monob", "--threshold=255", "pic.bmp"},
         std::string("pic.raw"),
         std::string("\x00\x00", 2)},
    };
    for (const Row& row : good) {
        SCOPED_TRACE(row.args[0] + " " + row.args.back());
        RunResult result = run_quorvet(dir, row.args);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(read_file(dir / row.raw_file), row.raw);
        std::filesystem::remove(dir / row.raw_file);
    }
    const std::string names =
        "bgr565le, bgr565be, rgb565le, rgb565be, rgb8, rgb24, bgr24, gray, monob, monow, "
        "mono-pages, rgba, bgra, argb, abgr";
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--pix-fmt=rgb565", "pic.bmp"}, "--pix-fmt= takes " + names + ", not \"rgb565\""},
        {{"--pix-fmt=", "pic.bmp"}, "--pix-fmt= takes " + names + ", not \"\""},
        {{"--pix-fmt=RGB24", "pic.bmp"}, "--pix-fmt= takes " + names + ", not \"RGB24\""},
        {{"--rotate=45", "pic.bmp"}, "--rotate= takes 90, 180 or 270, not \"45\""},
        {{"--rotate=0", "pic.bmp"}, "--rotate= takes 90, 180 or 270, not \"0\""},
        {{"--rotate=-90", "pic.bmp"}, "--rotate= takes 90, 180 or 270, not \"-90\""},
        {{"--hflip", "--hflip", "pic.bmp"}, "--hflip may be given only once"},
        {{"--pix-fmt=rgb8", "--preview", "--pix-fmt=rgb8", "pic.bmp"},
         "--pix-fmt= may be given only once"},
        {{"--rotate=90", "--rotate=180", "pic.bmp"}, "--rotate= may be given only once"},
        {{"--c-array", "--c-array", "pic.bmp"}, "--c-array may be given only once"},
        {{"--rotate=90", "pic.bmp", "-r"}, "-r and --rotate= both turn the picture: give one"},
        {{"--rotate=180", "pic.bmp", "-ROTATE"},
         "-ROTATE and --rotate= both turn the picture: give one"},
        {{"--rotate=45"}, "--rotate= takes 90, 180 or 270, not \"45\""},
        {{"--dither=ordered", "pic.bmp"},
         "--dither= takes none, floyd-steinberg, atkinson or bayer, not \"ordered\""},
        {{"--dither=Bayer", "pic.bmp"},
         "--dither= takes none, floyd-steinberg, atkinson or bayer, not \"Bayer\""},
        {{"--dither=bayer", "--dither=bayer", "pic.bmp"}, "--dither= may be given only once"},
        {{"--pix-fmt=monob", "--threshold=256", "pic.bmp"},
         "--threshold= takes a whole number from 0 to 255, not \"256\""},
        {{"--pix-fmt=monob", "--threshold=-1", "pic.bmp"},
         "--threshold= takes a whole number from 0 to 255, not \"-1\""},
        {{"--pix-fmt=monob", "--threshold=", "pic.bmp"},
         "--threshold= takes a whole number from 0 to 255, not \"\""},
        {{"--pix-fmt=monob", "--threshold=1e2", "pic.bmp"},
         "--threshold= takes a whole number from 0 to 255, not \"1e2\""},
        {{"--threshold=100", "pic.bmp"},
         "--threshold= applies to the 1-bit formats (monob, monow, mono-pages, --xbm), not to "
         "bgr565le"},
        {{"--threshold=100", "--pix-fmt=gray", "pic.bmp"},
         "--threshold= applies to the 1-bit formats (monob, monow, mono-pages, --xbm), not to "
         "gray"},
        {{"--threshold=100", "--pix-fmt=monob", "--dither=bayer", "pic.bmp"},
         "--threshold= and --dither= both choose the 1-bit pixels: give one"},
        {{"--xbm", "--threshold=100", "--dither=atkinson", "pic.bmp"},
         "--threshold= and --dither= both choose the 1-bit pixels: give one"},
        {{"--xbm", "--pix-fmt=monow", "pic.bmp"},
         "--xbm and --pix-fmt= both choose the format: give one"},
        {{"pic.bmp", "--c-array", "--xbm"},
         "--xbm and --c-array both choose the file written: give one"},
        {{"--xbm", "--xbm", "pic.bmp"}, "--xbm may be given only once"},
        {{"--name=logo", "pic.bmp"},
         "--name= names the array of --c-array or --xbm: give one of them"},
        {{"--name=logo", "--preview", "pic.bmp"},
         "--name= names the array of --c-array or --xbm: give one of them"},
        {{"--c-array", "--name=logo", "--name=logo", "pic.bmp"}, "--name= may be given only once"},
        {{"--c-array", "--name=_logo", "pic.bmp"},
         "--name=_logo is reserved in C and C++ (a leading _ or a __)"},
        {{"--xbm", "--name=my__logo", "pic.bmp"},
         "--name=my__logo is reserved in C and C++ (a leading _ or a __)"},
        {{"--c-array", "--name=2nd", "pic.bmp"},
         "--name=2nd is no C identifier (ASCII letters, digits and _, not a digit first)"},
        {{"--c-array", "--name=my-logo", "pic.bmp"},
         "--name=my-logo is no C identifier (ASCII letters, digits and _, not a digit first)"},
        {{"--c-array", "--name=", "pic.bmp"},
         "--name= is no C identifier (ASCII letters, digits and _, not a digit first)"},
        {{"--c-array", "--name=l\xC3\xB6go", "pic.bmp"},
         "--name=l\xC3\xB6go is no C identifier (ASCII letters, digits and _, not a digit first)"},
        {{"--c-array", "--name=int", "pic.bmp"}, "--name=int is a keyword of C or C++"},
        {{"--c-array", "--name=typeof_unqual", "pic.bmp"},
         "--name=typeof_unqual is a keyword of C or C++"},
        {{"--c-array", "--name=co_await", "pic.bmp"}, "--name=co_await is a keyword of C or C++"},
        {{"--c-array", "--name=errno", "pic.bmp"}, "--name=errno is a name the C library defines"},
        {{"--xbm", "--name=main", "pic.bmp"}, "--name=main is a name the C library defines"},
        {{"--c-array", "--name=stdout", "pic.bmp"},
         "--name=stdout is a name the C library defines"},
        {{"--c-array", "--name=LONG", "pic.bmp"},
         "--name=LONG would define LONG_WIDTH, a macro of the C library"},
        {{"--c-array", "--name=UINT_FAST16", "pic.bmp"},
         "--name=UINT_FAST16 would define UINT_FAST16_WIDTH, a macro of the C library"},
        {{"--background=12345", "pic.bmp"},
         "--background= takes a colour as six hex digits, RRGGBB (# before them if you like), "
         "not \"12345\""},
        {{"--background=##123456", "pic.bmp"},
         "--background= takes a colour as six hex digits, RRGGBB (# before them if you like), "
         "not \"##123456\""},
        {{"--background=12345g", "pic.bmp"},
         "--background= takes a colour as six hex digits, RRGGBB (# before them if you like), "
         "not \"12345g\""},
        {{"--background=ffffff", "--background=ffffff", "pic.bmp"},
         "--background= may be given only once"},
        {{"--background=ffffff", "--pix-fmt=rgba", "pic.bmp"},
         "--background= and --pix-fmt=rgba: rgba keeps the picture's alpha, drawn over nothing: "
         "give one"},
        {{"--pix-fmt=abgr", "--dither=bayer", "pic.bmp"},
         "--dither= and --pix-fmt=abgr: abgr keeps every level: give one"},
    };
    for (const auto& [args, message] : bad) {
        SCOPED_TRACE(args[0] + " " + args.back());
        const std::vector<std::string> before = files_below(dir.path);
        RunResult result = run_quorvet(dir, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kQuorvetBanner + "\nError - " + message + "!\n\n");
        EXPECT_EQ(files_below(dir.path), before);
    }
    // Options and no picture: as with no argument at all.
    RunResult none = run_quorvet(dir, {"--hflip", "--preview"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.output,
              kQuorvetBanner +
                  "usage: quorvet.exe bmp_path [-r/rotate]\n\nError - missing parameters!\n\n");
}

TEST(QuorvetOptions, HelpListsEveryOption) {
    ScratchDir dir;
    RunResult help = run_quorvet(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--pix-fmt=", "--rotate=90|180|270", "--hflip", "--vflip", "--c-array", "--preview",
          "mono-pages", "rgb565be", "--dither=none|floyd-steinberg|atkinson|bayer", "--threshold=N",
          "--xbm", "--name=IDENT", "--background=RRGGBB", "rgba", "abgr"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
}

// The header, compiled as C and as C++ with every warning an error, included in two files of one
// program, gives back the RAW file's bytes.
TEST(QuorvetOptions, CArrayCompilesAsCAndCxxAndHoldsTheRawBytes) {
    ScratchDir dir;
    const Image image = random_image(13, 7, 5);
    write_file(dir / "2nd logo.bmp", make_bmp(13, 7, image.pixels));
    ASSERT_EQ(run_quorvet(dir, {"--pix-fmt=monob", "--rotate=270", "2nd logo.bmp"}).status, 0);
    RunResult result =
        run_quorvet(dir, {"--pix-fmt=monob", "--rotate=270", "--c-array", "2nd logo.bmp"});
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kQuorvetBanner + "\nsource: 2nd logo.bmp\ndest.:  2nd logo.h\n\n");
    // The RAW file is not written beside the header.
    EXPECT_EQ(files_below(dir.path),
              (std::vector<std::string>{"2nd logo.bmp", "2nd logo.h", "2nd logo.raw"}));
    write_file(dir / "other.c",
               "#include \"2nd logo.h\"\n"
               "unsigned long other_size(void) { return sizeof img_2nd_logo; }\n");
    write_file(dir / "unused.c", "#include \"2nd logo.h\"\nint unused(void) { return 0; }\n");
    write_file(dir / "main.c",
               "#include <stdio.h>\n#include \"2nd logo.h\"\n#include \"2nd logo.h\"\n"
               "unsigned long other_size(void);\n"
               "int main(void) {\n"
               "    if (img_2nd_logo_WIDTH != 7 || img_2nd_logo_HEIGHT != 13 ||\n"
               "        other_size() != sizeof img_2nd_logo) return 2;\n"
               "    fwrite(img_2nd_logo, 1, sizeof img_2nd_logo, stdout);\n"
               "    return 0;\n}\n");
    const std::string raw = read_file(dir / "2nd logo.raw");
    ASSERT_EQ(raw.size(), 13u);  // 13 rows of 7 bits
    for (const char* compiler : {"cc", "c++"}) {
        SCOPED_TRACE(compiler);
        if (!have_program(compiler)) {
            GTEST_FAIL() << compiler << " is missing";
        }
        const std::string language = std::string(compiler) == "cc" ? "c" : "c++";
        RunResult build = run_program({"sh", "-c",
                                       std::string(compiler) + " -x " + language +
                                           " -Wall -Wextra -Werror -pedantic -o prog main.c "
                                           "other.c unused.c 2>&1"},
                                      dir.path, 120);
        ASSERT_EQ(build.status, 0) << build.output;
        RunResult prog = run_program({dir / "prog"}, dir.path);
        EXPECT_EQ(prog.status, 0);
        EXPECT_TRUE(prog.output == raw);
    }
}

// The C header fits the toolchains: avr-gcc puts the array in flash and leaves .data without it,
// arm-none-eabi-gcc puts it in .rodata, and in both the section's bytes are the RAW file's (the
// array read through an index the compiler cannot know, so that it is kept whole). Natively gcc
// and clang, as C and as C++ with every warning an error, take the headers of names that the
// file names alone would make reserved or taken (all of them beside the C library's headers in
// one program), which writes the arrays back as the RAW files hold them.
TEST(QuorvetOptions, CArrayFitsTheToolchains) {
    ScratchDir dir;
    const Image image = random_image(13, 7, 33);
    const std::string bmp = make_bmp(13, 7, image.pixels);
    const std::vector<std::pair<std::string, std::string>> pictures = {{"_Bool", "img_Bool"},
                                                                       {"NULL", "NULL_"},
                                                                       {"errno", "errno_"},
                                                                       {"INT", "INT_"},
                                                                       {"2nd logo", "img_2nd_logo"},
                                                                       {"\xC3\xBCn\xC3\xAF"
                                                                        "c\xC3\xB8"
                                                                        "d\xC3\xA9",
                                                                        "img_n_c_d_"},
                                                                       {"and", "and_"},
                                                                       {"size_t", "size_t_"}};
    std::string includes, writes, raws;
    for (const auto& [stem, identifier] : pictures) {
        write_file(dir / (stem + ".bmp"), bmp);
        // Each its own format, so that the arrays differ.
        const std::string format = kAllFormats[raws.size() % kAllFormats.size()];
        ASSERT_EQ(run_quorvet(dir, {"--pix-fmt=" + format, stem + ".bmp"}).status, 0);
        ASSERT_EQ(run_quorvet(dir, {"--pix-fmt=" + format, "--c-array", stem + ".bmp"}).status, 0);
        raws += read_file(dir / (stem + ".raw"));
        includes += "#include \"" + stem + ".h\"\n";
        writes += "    fwrite(" + identifier + ", 1, sizeof " + identifier + ", stdout);\n";
    }
    const std::string library =
        "#include <assert.h>\n#include <ctype.h>\n#include <errno.h>\n#include <float.h>\n"
        "#include <inttypes.h>\n#include <iso646.h>\n#include <limits.h>\n#include <locale.h>\n"
        "#include <math.h>\n#include <setjmp.h>\n#include <signal.h>\n#include <stdarg.h>\n"
        "#include <stdbool.h>\n#include <stddef.h>\n#include <stdint.h>\n#include <stdio.h>\n"
        "#include <stdlib.h>\n#include <string.h>\n#include <time.h>\n#include <wchar.h>\n";
    write_file(dir / "all.c", library + includes + includes + "int main(void) {\n" + writes +
                                  "    return 0;\n}\n");
    for (const char* compiler : {"gcc", "g++", "clang-14", "clang++-14"}) {
        SCOPED_TRACE(compiler);
        ASSERT_TRUE(have_program(compiler)) << "apt-get install gcc g++ clang-14";
        const bool cxx = std::string(compiler).find("++") != std::string::npos;
        RunResult build = run_program({"sh", "-c",
                                       std::string(compiler) + " -x " + (cxx ? "c++" : "c") +
                                           " -Wall -Wextra -Werror -pedantic -o all all.c 2>&1"},
                                      dir.path, 120);
        ASSERT_EQ(build.status, 0) << build.output;
        RunResult prog = run_program({dir / "all"}, dir.path);
        EXPECT_EQ(prog.status, 0);
        EXPECT_TRUE(prog.output == raws);
    }

    // One picture of a 128x64 OLED's size for the firmware toolchains.
    const Image oled = random_image(128, 64, 64);
    write_file(dir / "oled.bmp", make_bmp(128, 64, oled.pixels));
    ASSERT_EQ(run_quorvet(dir, {"--pix-fmt=mono-pages", "oled.bmp"}).status, 0);
    ASSERT_EQ(run_quorvet(dir, {"--pix-fmt=mono-pages", "--c-array", "oled.bmp"}).status, 0);
    const std::string oled_raw = read_file(dir / "oled.raw");
    ASSERT_EQ(oled_raw.size(), 1024u);
    struct Target {
        std::string prefix, flags, read, section;
    };
    const std::vector<Target> targets = {
        {"avr-", "-mmcu=atmega328p -Os", "pgm_read_byte(&oled[where])", ".progmem.data"},
        {"arm-none-eabi-", "-mcpu=cortex-m0 -mthumb -Os", "oled[where]", ".rodata"},
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.prefix);
        ASSERT_TRUE(have_program(target.prefix + "gcc"))
            << "apt-get install gcc-avr avr-libc gcc-arm-none-eabi";
        write_file(dir / "firmware.c",
                   "#include \"oled.h\"\nvolatile unsigned where;\n"
                   "unsigned char pixel_byte(void) { return " +
                       target.read + "; }\n");
        RunResult build = run_program(
            {"sh", "-c",
             target.prefix + "gcc " + target.flags +
                 " -Wall -Wextra -Werror -pedantic -c -o firmware.o firmware.c 2>&1 && " +
                 target.prefix + "objcopy -O binary -j " + target.section +
                 " firmware.o section.bin 2>&1 && " + target.prefix +
                 "objcopy -O binary -j .data firmware.o data.bin 2>&1"},
            dir.path, 120);
        ASSERT_EQ(build.status, 0) << build.output;
        EXPECT_TRUE(read_file(dir / "section.bin") == oled_raw);
        EXPECT_EQ(read_file(dir / "data.bin").size(), 0u);
    }
}

// The preview is the output decoded: read back by ffmpeg, it is the picture after the format's
// loss, turned as the output is; the console names it after the RAW file.
TEST(QuorvetOptions, PreviewShowsThePictureAfterTheFormatsLoss) {
    require_ffmpeg();
    ScratchDir dir;
    const Image image = random_image(13, 7, 9);
    write_file(dir / "pic.bmp", make_bmp(13, 7, image.pixels));
    // Each preview is kept under a name of its own, and ffmpeg reads them all back in one run.
    std::vector<std::string> back = {"ffmpeg", "-loglevel", "error", "-y"};
    std::vector<std::string> outputs;
    std::vector<std::string> expected;
    for (const std::string& format : kAllFormats) {
        for (const TurnCase& turn : {kTurns[0], kTurns[1], kTurns[10]}) {
            SCOPED_TRACE(format + " " + turn_name(turn));
            std::vector<std::string> args = {"--preview", "--pix-fmt=" + format};
            args.insert(args.end(), turn.options.begin(), turn.options.end());
            args.push_back("pic.bmp");
            RunResult result = run_quorvet(dir, args);
            ASSERT_EQ(result.status, 0);
            EXPECT_EQ(result.output, kQuorvetBanner +
                                         "\nsource: pic.bmp\ndest.:  pic.raw\n"
                                         "dest.:  pic.preview.bmp\n\n");
            const Image out = turned(image, turn.degrees, turn.hflip, turn.vflip);
            EXPECT_TRUE(read_file(dir / "pic.raw") == expected_bytes(format, out));
            const std::string name = std::to_string(expected.size());
            std::filesystem::rename(dir / "pic.preview.bmp", dir / ("preview" + name + ".bmp"));
            back.insert(back.end(), {"-i", "preview" + name + ".bmp"});
            outputs.insert(outputs.end(), {"-map", name + ":v", "-f", "rawvideo", "-pix_fmt",
                                           "bgr24", "back" + name + ".raw"});
            std::string want;
            for (const Pixel& p : out.pixels) {
                const Pixel q = after_loss(format, p);
                want += {static_cast<char>(q.blue), static_cast<char>(q.green),
                         static_cast<char>(q.red)};
            }
            expected.push_back(want);
        }
    }
    back.insert(back.end(), outputs.begin(), outputs.end());
    RunResult read_back = run_program(back, dir.path, 300);
    ASSERT_EQ(read_back.status, 0) << read_back.output;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::string(kAllFormats[i / 3]) + " case " + std::to_string(i % 3));
        EXPECT_TRUE(read_file(dir / ("back" + std::to_string(i) + ".raw")) == expected[i]);
    }
}

// One run, one set of outputs: when the preview cannot be written, the RAW file is not left, and
// the other way round; a picture that is its own C header is replaced by it.
TEST(QuorvetOptions, AFailedOutputTakesTheOthersWithIt) {
    ScratchDir dir;
    write_file(dir / "pic.bmp", read_file(TEST_DATA_DIR "/pic.bmp"));
    struct Row {
        const char* full;  // the output that is /dev/full
        const char* other;
    };
    for (const Row& row : {Row{"pic.preview.bmp", "pic.raw"}, Row{"pic.raw", "pic.preview.bmp"}}) {
        SCOPED_TRACE(row.full);
        ASSERT_EQ(symlink("/dev/full", (dir / row.full).c_str()), 0);
        RunResult result = run_quorvet(dir, {"--preview", "pic.bmp"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output,
                  kQuorvetBanner + "\nsource: pic.bmp\nError - can't write destination file!\n\n");
        EXPECT_FALSE(file_exists(dir / row.other));
        std::filesystem::remove(dir / row.full);
    }
    // The preview cannot be created: nothing is written.
    ASSERT_EQ(mkdir((dir / "pic.preview.bmp").c_str(), 0755), 0);
    RunResult cannot = run_quorvet(dir, {"--preview", "pic.bmp"});
    EXPECT_EQ(cannot.status, 1);
    EXPECT_EQ(cannot.output, kQuorvetBanner + "\nError - can't create destination file!\n\n");
    EXPECT_FALSE(file_exists(dir / "pic.raw"));
    std::filesystem::remove(dir / "pic.preview.bmp");

    write_file(dir / "self.h", read_file(TEST_DATA_DIR "/pic.bmp"));
    ASSERT_EQ(chmod((dir / "self.h").c_str(), 0640), 0);
    RunResult self = run_quorvet(dir, {"--c-array", "self.h"});
    EXPECT_EQ(self.status, 0);
    EXPECT_NE(read_file(dir / "self.h")
                  .find("static const unsigned char self[8]\n#if defined(__AVR__)\n    PROGMEM\n"
                        "#endif\n    = {\n"
                        "    0x1f, 0x00, 0xe0, 0x07, 0x00, 0xf8, 0x39, 0x33,\n"
                        "};\n"),
              std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat((dir / "self.h").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}
#endif
