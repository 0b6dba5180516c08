/*
 * Writes the ROM form of the VHDL package in a fixed text order. First comes the package
 * declaration, then a head declaring the address widths and the word array (preceded, with a
 * palette, by a palette constant). The array's words follow, streamed from the picture in batches,
 * then the helper functions low_bits and below, the reading function and, in colour, the three
 * channel functions. WordKind carries what separates colour from monochrome, and the request's
 * palette pointer switches every stage between literal words and decimal indices.
 */
#include "rom_package.h"

#include <algorithm>
#include <cstring>

#include "decimal.h"
#include "palette.h"
#include "pixel_words.h"

namespace pelvane {

namespace {

// The words of a picture, kWordsPerLine to a line and each row of the picture from a new line,
// so that a reader finds a row by its line.
constexpr size_t kWordsPerLine = 16;
// The longest word: "\t\t", then x"ffff" (or an index of at most 3 digits), then ");\n" after the
// last.
constexpr size_t kLongestWord = 2 + 7 + 3;
// A batch of kWordBatch words at their longest must fit in the room that output_room hands out,
// since write_words asks for count * kLongestWord in one piece.
static_assert(kWordBatch * kLongestWord <= bitmap::kOutputRoomBytes);

// What differs between the colour and the monochrome package: the function that reads a
// word, what a word is, and how it is written.
struct WordKind {
    const char* function;  // pix_rgb or pixels
    const char* type;      // the type of a word
    const char* zero;      // the word outside the picture
};

// The first character of the zero literal also picks the return type in word_function: a quote
// means std_logic, anything else means a vector.
constexpr WordKind kColourWord = {"pix_rgb", "std_logic_vector(15 downto 0)", "x\"0000\""};
constexpr WordKind kMonochromeWord = {"pixels", "std_logic", "'0'"};

// Monochrome writes '1' for any nonzero word, 3 characters. Colour writes four hex digits between
// x and quotes, 7 characters; for example 0xF800 gives x"f800".
size_t put_word(char* into, uint16_t word, bool colour_mode) {
    if (!colour_mode) {
        std::memcpy(into, word ? "'1'" : "'0'", 3);
        return 3;
    }
    into[0] = 'x';
    into[1] = '"';
    put_word_digits(into + 2, word, 16);
    into[6] = '"';
    return 7;
}

// A word as a VHDL literal, or with a palette the index of its colour as a decimal number.
size_t put_value(char* into, uint16_t value, bool colour_mode, bool indexed) {
    return indexed ? put_decimal(into, value) : put_word(into, value, colour_mode);
}

void write_words(bitmap::OutputFile& out, const PackageRequest& request) {
    bitmap::Bitmap& picture = *request.picture;
    // packed is left false, so colour words keep the 5-6-5 bit positions that the channel
    // functions slice; the palette travels with the rule to row_values.
    const PixelRule rule = {word_tables({request.colour_mode, request.bits}), request.palette};
    const bool indexed = request.palette != nullptr;
    // A negative width reads as 0 columns and a negative height leaves the row loop empty, so then
    // no words are written.
    const size_t width = static_cast<size_t>(std::max(bitmap::bitmap_width(picture), 0));
    const int32_t height = bitmap::bitmap_height(picture);
    // An aggregate of one element must name it: "(x)" is a parenthesised word, not an array.
    if (width * static_cast<size_t>(std::max(height, 0)) == 1) {
        bitmap::output_write(out, std::string("\t\t0 => "));
    }
    uint16_t words[kWordBatch];
    // Once the output has failed, the remaining rows are skipped; the failure itself shows when
    // the output is finished.
    for (int32_t row = 0; row < height && !out.failed; ++row) {
        // Columns go in batches of at most kWordBatch. Line breaks depend on the absolute column,
        // so a batch boundary never changes the layout.
        for (size_t first = 0; first < width; first += kWordBatch) {
            const size_t count = std::min(kWordBatch, width - first);
            row_values(picture, row, first, count, rule, words);
            // Room is asked for at the worst case, and output_advance commits only the bytes
            // actually written.
            char* const start = bitmap::output_room(out, count * kLongestWord);
            char* p = start;
            for (size_t i = 0; i < count; ++i) {
                const size_t col = first + i;
                if (col % kWordsPerLine == 0 && !(width == 1 && height == 1)) {
                    std::memcpy(p, "\t\t", 2);
                    p += 2;
                }
                p += put_value(p, words[i], request.colour_mode, indexed);
                // Example, width 20: columns 0 to 15 fill one line and column 15 ends it with a
                // comma and newline. Columns 16 to 19 fill the next line, and column 19 closes the
                // row, so each row starts on a new line. The very last word of the picture closes
                // the aggregate instead.
                const bool last_in_line =
                    col % kWordsPerLine == kWordsPerLine - 1 || col + 1 == width;
                if (row + 1 == height && col + 1 == width) {
                    std::memcpy(p, ");\n", 3);
                    p += 3;
                } else if (last_in_line) {
                    std::memcpy(p, ",\n", 2);
                    p += 2;
                } else {
                    std::memcpy(p, ", ", 2);
                    p += 2;
                }
            }
            bitmap::output_advance(out, static_cast<size_t>(p - start));
        }
    }
}

// col_bits and row_bits are the widths of the address that low_bits keeps, at least one bit even
// for a picture one pixel wide or high. The array has one element per pixel.
std::string table_head(const PackageRequest& request, const WordKind& kind) {
    const int32_t width = bitmap::bitmap_width(*request.picture);
    const int32_t height = bitmap::bitmap_height(*request.picture);
    return std::string(
               "\t-- The pixels as words, row by row from the top, each row left to right: the "
               "word\n"
               "\t-- of the pixel at col and row is at row * bmpx + col. Read at one address, a "
               "constant\n"
               "\t-- array is what synthesis makes a ROM of, and a block RAM when the caller "
               "registers\n"
               "\t-- what it reads.\n") +
           "\tconstant col_bits: integer := " +
           std::to_string(std::max(bits_needed(width - 1), 1)) + ";\n" +
           "\tconstant row_bits: integer := " +
           std::to_string(std::max(bits_needed(height - 1), 1)) + ";\n" +
           "\ttype word_table is array (0 to bmpx * bmpy - 1) of " + kind.type + ";\n" +
           "\tconstant words: word_table := (\n";
}

// With a palette the array holds each pixel's index, and the palette the words: the picture's
// colours in order of first appearance.
std::string indexed_table_head(const PackageRequest& request, const WordKind& kind) {
    // The palette constant puts 16 colours on a line, with continuation lines indented by two
    // tabs. The words array then holds integers ranged over the palette's indices.
    const std::vector<uint16_t>& colours = request.palette->colours;
    const int32_t width = bitmap::bitmap_width(*request.picture);
    const int32_t height = bitmap::bitmap_height(*request.picture);
    std::string text =
        "\t-- The pixels as indices into the palette, row by row from the top, each row left to\n"
        "\t-- right: the index of the pixel at col and row is at row * bmpx + col. Read at one\n"
        "\t-- address, a constant array is what synthesis makes a ROM of, and a block RAM when "
        "the\n"
        "\t-- caller registers what it reads.\n"
        "\tconstant col_bits: integer := " +
        std::to_string(std::max(bits_needed(width - 1), 1)) + ";\n" +
        "\tconstant row_bits: integer := " + std::to_string(std::max(bits_needed(height - 1), 1)) +
        ";\n" + "\ttype palette_table is array (0 to " + std::to_string(colours.size() - 1) +
        ") of " + kind.type + ";\n" + "\tconstant palette: palette_table := (";
    // An aggregate of one element must name it.
    if (colours.size() == 1) {
        text += "0 => ";
    }
    for (size_t i = 0; i < colours.size(); ++i) {
        char word[8];
        // Palette entries use the same literals as unindexed words, so the reading function
        // returns the same type either way.
        text += std::string(word, put_word(word, colours[i], request.colour_mode));
        text += i + 1 == colours.size()                  ? ");\n"
                : i % kWordsPerLine == kWordsPerLine - 1 ? ",\n\t\t"
                                                         : ", ";
    }
    return text + "\ttype word_table is array (0 to bmpx * bmpy - 1) of integer range 0 to " +
           std::to_string(colours.size() - 1) + ";\n" + "\tconstant words: word_table := (\n";
}

// Reading a column and a row of any width: the functions take whatever vectors a design has,
// its screen counters included, and a pixel beyond the picture in any bit reads as 0.
constexpr const char* kAddressFunctions =
    "\n"
    "\t-- The low `bits` bits of a column or row of any width and direction (the leftmost bit is\n"
    "\t-- the most significant), with zeros above a narrower one.\n"
    "\tfunction low_bits(v: std_logic_vector; bits: integer) return std_logic_vector is\n"
    "\t\tconstant given: std_logic_vector(v'length - 1 downto 0) := v;\n"
    "\t\tvariable low: std_logic_vector(bits - 1 downto 0) := (others => '0');\n"
    "\tbegin\n"
    "\t\tfor i in given'range loop\n"
    "\t\t\tif i < bits then\n"
    "\t\t\t\tlow(i) := given(i);\n"
    "\t\t\tend if;\n"
    "\t\tend loop;\n"
    "\t\treturn low;\n"
    "\tend low_bits;\n"
    "\n"
    "\t-- Whether the column or row v is below `size`, which `bits` bits hold: every bit above\n"
    "\t-- them is 0, and they make a smaller number.\n"
    "\tfunction below(v: std_logic_vector; bits: integer; size: integer) return "
    "std.standard.boolean is\n"
    "\t\tconstant given: std_logic_vector(v'length - 1 downto 0) := v;\n"
    "\t\tvariable clear: std.standard.boolean := std.standard.true;\n"
    "\tbegin\n"
    "\t\tfor i in given'range loop\n"
    "\t\t\tif i >= bits and given(i) /= '0' then\n"
    "\t\t\t\tclear := std.standard.false;\n"
    "\t\t\tend if;\n"
    "\t\tend loop;\n"
    "\t\treturn clear and ieee.std_logic_unsigned.conv_integer(low_bits(v, bits)) < size;\n"
    "\tend below;\n";

// The address is computed only from the low col_bits and row_bits of col and row. below then
// decides whether the stored word or the zero literal is returned, and with a palette the array's
// entry is looked up in the palette.
std::string word_function(const WordKind& kind, bool indexed) {
    const std::string name = kind.function;
    return "\n"
           "\t-- The word of the pixel at col and row, 0 outside the picture. The address is "
           "only\n"
           "\t-- used inside it, so that it needs no choice of its own.\n"
           "\tfunction " +
           name + "(col: std_logic_vector; row: std_logic_vector) return " +
           (kind.zero[0] == '\'' ? "std_logic" : "std_logic_vector") +
           " is\n"
           "\t\tvariable address: integer;\n"
           "\tbegin\n"
           "\t\taddress := ieee.std_logic_unsigned.conv_integer(low_bits(row, row_bits)) * bmpx\n"
           "\t\t\t+ ieee.std_logic_unsigned.conv_integer(low_bits(col, col_bits));\n"
           "\t\tif below(col, col_bits, bmpx) and below(row, row_bits, bmpy) then\n"
           "\t\t\treturn " +
           (indexed ? "palette(words(address))" : "words(address)") +
           ";\n"
           "\t\tend if;\n"
           "\t\treturn " +
           kind.zero + ";\n\tend " + name + ";\n";
}

// Slices pix_rgb's word from bit 15 down in kChannels order: red is 15 downto 11, then high
// becomes 10 and green is 10 downto 5, then blue is 4 downto 0.
std::string channel_functions() {
    std::string text;
    int high = 15;
    for (const Channel& channel : kChannels) {
        const int low = high + 1 - channel.width;
        text += std::string("\n\tfunction ") + channel.function +
                "(col: std_logic_vector; row: std_logic_vector) return std_logic_vector is\n"
                "\t\tconstant rgb: std_logic_vector(15 downto 0) := pix_rgb(col, row);\n"
                "\tbegin\n"
                "\t\treturn rgb(" +
                std::to_string(high) + " downto " + std::to_string(low) + ");\n\tend " +
                channel.function + ";\n";
        high = low - 1;
    }
    return text;
}

}  // namespace

// The stages write in the package's text order. The functions refer to words, palette, col_bits,
// row_bits, low_bits and below, so those must be written before them.
void write_rom_package(bitmap::OutputFile& out, const PackageRequest& request) {
    write_package_declaration(out, request, true);
    const WordKind& kind = request.colour_mode ? kColourWord : kMonochromeWord;
    const bool indexed = request.palette != nullptr;
    bitmap::output_write(out,
                         indexed ? indexed_table_head(request, kind) : table_head(request, kind));
    write_words(out, request);
    bitmap::output_write(out, std::string(kAddressFunctions));
    bitmap::output_write(out, word_function(kind, indexed));
    // The channel functions call pix_rgb, which only the colour kind declares.
    if (request.colour_mode) {
        bitmap::output_write(out, channel_functions());
    }
    bitmap::output_write(out, "end " + request.package_name + ";\n");
}

}  // namespace pelvane
