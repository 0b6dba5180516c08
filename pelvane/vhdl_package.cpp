#include "vhdl_package.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "decimal.h"
#include "pixel_words.h"

namespace pelvane {

namespace {

// A colour picture of 1000x1000 pixels is about 140 MB of text, one branch line a pixel and
// channel. Formatting each line with printf would cost several times what writing it does, so a
// line is put together from three prepared pieces, one for its column, one for its row and one
// for its value, each copied with a fixed-size copy that the compiler turns into a few moves; a
// copy may run past its piece, and the next piece overwrites that.
//
//   \t\telsif (col=<col, at least 3 wide>| and row=<row, at least 3 wide>) then pix := |<value>;\n
//
// A picture has fewer than 2^29 rows and columns (its pixels take less than 2 GiB), so a
// number has 9 digits at most: the column piece is at most 22 characters, the row piece 32.

struct ColumnText {
    char text[31];  // "\t\telsif (col=<digits>" padded with blanks to 3 digits, as "%-3d"
    uint8_t size;   // copied along with the text, and overwritten by the row piece
};
static_assert(sizeof(ColumnText) == 32);

struct RowText {
    char text[32];  // " and row=<digits>) then pix := "
    size_t size;
};

struct ValueText {
    char text[7];  // "<value>;\n"
    uint8_t size;
};
static_assert(sizeof(ValueText) == 8);

// Column pieces are prepared for a block of columns at a time, so that a wide picture costs no
// table that grows with its width; lines are put together a batch at a time.
constexpr size_t kColumnBlock = 2048;
constexpr size_t kBatch = 512;
constexpr size_t kLongestLine = sizeof(ColumnText) + sizeof(RowText::text) + sizeof(ValueText);
static_assert(kBatch * kLongestLine <= bitmap::kOutputRoomBytes);
static_assert(3 * kBatch <= bitmap::kRowPieceBytes);
static_assert(kColumnBlock % kBatch == 0);
using ValueTable = std::array<ValueText, 256>;

// The fixed text around the column and the row in a branch line.
constexpr std::string_view kColumnHead = "\t\telsif (col=";
constexpr std::string_view kRowHead = " and row=";
constexpr std::string_view kRowTail = ") then pix := ";

// Writes the decimal digits of a non-negative number at `into`, left-aligned and padded with
// blanks to three characters, as "%-3d" does; returns the characters written.
size_t put_padded_decimal(char* into, uint32_t value) {
    const size_t count = put_decimal(into, value);
    for (size_t i = count; i < 3; ++i) {
        into[i] = ' ';
    }
    return std::max<size_t>(count, 3);
}

RowText row_text(int32_t row) {
    RowText piece{};
    std::memcpy(piece.text, kRowHead.data(), kRowHead.size());
    size_t size = kRowHead.size() +
                  put_padded_decimal(piece.text + kRowHead.size(), static_cast<uint32_t>(row));
    std::memcpy(piece.text + size, kRowTail.data(), kRowTail.size());
    piece.size = size + kRowTail.size();
    return piece;
}

void fill_columns(std::array<ColumnText, kColumnBlock>& columns, size_t first, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(columns[i].text, kColumnHead.data(), kColumnHead.size());
        columns[i].size = static_cast<uint8_t>(
            kColumnHead.size() + put_padded_decimal(columns[i].text + kColumnHead.size(),
                                                    static_cast<uint32_t>(first + i)));
    }
}

ValueText value_text(const char* text) {
    ValueText value{};
    value.size = static_cast<uint8_t>(std::strlen(text));
    std::memcpy(value.text, text, value.size);
    return value;
}

// Words a basic identifier naming the package must not be, each between blanks: the reserved
// words of VHDL-2008, which include those of every earlier version; then the names that the
// package text itself uses, since a package named after one would hide it from its own
// declarations (a package "integer" has no type integer for its constants) or clash with a
// library its context clause names.
constexpr std::string_view kTakenWords =
    " abs access after alias all and architecture array assert assume assume_guarantee "
    "attribute begin block body buffer bus case component configuration constant context cover "
    "default disconnect downto else elsif end entity exit fairness file for force function "
    "generate generic group guarded if impure in inertial inout is label library linkage "
    "literal loop map mod nand new next nor not null of on open or others out package "
    "parameter port postponed procedure process property protected pure range record register "
    "reject release rem report restrict restrict_guarantee return rol ror select sequence "
    "severity shared signal sla sll sra srl strong subtype then to transport type unaffected "
    "units until use variable vmode vprop vunit wait when while with xnor xor ieee std work "
    "std_logic std_logic_vector integer conv_std_logic_vector ";

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A letter, then letters, digits and underscores, never two underscores together nor one at the
// end. Only ASCII letters count: the file holds the name's bytes, and the letters of other
// scripts that VHDL knows are those of Latin-1, not of UTF-8.
bool is_basic_identifier(const std::string& name) {
    if (name.empty() || !is_letter(name.front()) || name.back() == '_') {
        return false;
    }
    for (size_t i = 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!(is_letter(c) || is_digit(c) || (c == '_' && name[i - 1] != '_'))) {
            return false;
        }
    }
    return true;
}

// Basic identifiers are the same in any letter case.
bool is_taken(const std::string& name) {
    std::string word = " " + name + " ";
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return kTakenWords.find(word) != std::string_view::npos;
}

// Format effectors and the other control characters of ISO 8859-1 (0x00-0x1F, 0x7F-0x9F) are the
// bytes that no VHDL text may hold, comments included.
bool is_control_byte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

}  // namespace

// A file name may hold new-lines (and 0x85, a line end in ISO 8859-1 too); they must not end
// the comment and start VHDL code.
std::string comment_safe(const std::string& text) {
    std::string safe = text;
    for (char& c : safe) {
        if (is_control_byte(c)) {
            c = '?';
        }
    }
    return safe;
}

void write_package_declaration(bitmap::OutputFile& out, const PackageRequest& request,
                               bool with_word_function) {
    const std::string& name = request.package_name;
    std::string text = "-- BITMAP GENERATOR --\n";
    text += "-- Source bitmap: " + comment_safe(request.source_path) + "\n\n\n";
    text += "library ieee;\n";
    text += "use ieee.std_logic_1164.all;\n";
    text += "use ieee.std_logic_arith.all;\n";
    text += "use ieee.std_logic_unsigned.all;\n\n";
    text += "package " + name + " is\n";
    text += "\t--- bitmap pixels ---\n";
    if (request.colour_mode) {
        for (const Channel& channel : kChannels) {
            text += std::string("\tfunction ") + channel.function +
                    "(col: std_logic_vector; row: std_logic_vector) return std_logic_vector;\n";
        }
        if (with_word_function) {
            text +=
                "\tfunction pix_rgb(col: std_logic_vector; row: std_logic_vector) return "
                "std_logic_vector;\n";
        }
        text += "\n";
    } else {
        text +=
            "\tfunction pixels (col: std_logic_vector; row: std_logic_vector) return "
            "std_logic;\n\n";
    }
    text += "\t--- bitmap size ---\n";
    const int32_t width = bitmap::bitmap_width(*request.picture);
    const int32_t height = bitmap::bitmap_height(*request.picture);
    text += "\tconstant bmpx: integer := " + std::to_string(width) + ";\n";
    text += "\tconstant bmpy: integer := " + std::to_string(height) + ";\n";
    text += "\tconstant bitx: integer := " + std::to_string(bits_needed(width - 1)) + ";\n";
    text += "\tconstant bity: integer := " + std::to_string(bits_needed(height - 1)) + ";\n";
    text += "end " + name + ";\n\n";
    text += "package body " + name + " is\n";
    bitmap::output_write(out, text);
}

namespace {

// Writes one branch line per pixel, rows from the top, columns from the left; `values` holds
// what follows "pix := " for each value of the pixel's byte number `byte_index`.
void write_branches(bitmap::OutputFile& out, const PackageRequest& request, int byte_index,
                    const ValueTable& values) {
    std::array<ColumnText, kColumnBlock> columns;
    size_t columns_first = SIZE_MAX;
    const size_t width = static_cast<size_t>(std::max(bitmap::bitmap_width(*request.picture), 0));
    const int32_t height = bitmap::bitmap_height(*request.picture);
    for (int32_t row = 0; row < height && !out.failed; ++row) {
        const RowText tail = row_text(row);
        for (size_t first = 0; first < width; first += kBatch) {
            const size_t count = std::min(kBatch, width - first);
            const size_t block = first - first % kColumnBlock;
            if (columns_first != block) {
                fill_columns(columns, block, std::min(kColumnBlock, width - block));
                columns_first = block;
            }
            const ColumnText* column = columns.data() + (first - block);
            const uint8_t* pixels =
                bitmap::bitmap_row_bytes(*request.picture, row, 3 * first, 3 * count) + byte_index;
            char* const start = bitmap::output_room(out, count * kLongestLine);
            char* p = start;
            for (size_t i = 0; i < count; ++i) {
                std::memcpy(p, column[i].text, sizeof(ColumnText));
                p += column[i].size;
                std::memcpy(p, tail.text, sizeof tail.text);
                p += tail.size;
                const ValueText& value = values[pixels[3 * i]];
                std::memcpy(p, value.text, sizeof(ValueText));
                p += value.size;
            }
            // The first branch of a body opens the chain: "   if", as wide as "elsif".
            if (row == 0 && first == 0) {
                std::memcpy(start + 2, "   if", 5);
            }
            bitmap::output_advance(out, static_cast<size_t>(p - start));
        }
    }
}

void write_colour_body(bitmap::OutputFile& out, const PackageRequest& request) {
    for (const Channel& channel : kChannels) {
        const std::string width = std::to_string(channel.width);
        ValueTable values;
        for (int b = 0; b < 256; ++b) {
            const unsigned value =
                channel_value(static_cast<uint8_t>(b), request.bits, channel.width);
            values[static_cast<size_t>(b)] = value_text((std::to_string(value) + ";\n").c_str());
        }
        bitmap::output_write(out, std::string("\t--- bitmap ") + channel.colour + " pixels ---\n");
        bitmap::output_write(
            out, std::string("\tfunction ") + channel.function +
                     "(col: std_logic_vector; row: std_logic_vector) return std_logic_vector is\n");
        bitmap::output_write(out, "\t\tvariable pix: integer range 0 to 2**" + width + "-1;\n");
        bitmap::output_write(out, std::string("\tbegin\n"));
        write_branches(out, request, channel.byte_index, values);
        bitmap::output_write(out, std::string("\t\telse pix := 0; end if;\n\n"));
        bitmap::output_write(out, "\t\treturn conv_std_logic_vector(pix," + width + ");\n");
        bitmap::output_write(out, std::string("\tend ") + channel.function + ";\n\n");
    }
}

void write_monochrome_body(bitmap::OutputFile& out, const PackageRequest& request) {
    // A pixel is set exactly when its blue byte is 0.
    ValueTable values;
    values.fill(value_text("'0';\n"));
    values[0] = value_text("'1';\n");
    bitmap::output_write(out, std::string("\t--- bitmap pixels ---\n"
                                          "\tfunction pixels (col: std_logic_vector; row: "
                                          "std_logic_vector) return std_logic is\n"
                                          "\t\tvariable pix: std_logic;\n"
                                          "\tbegin\n"));
    write_branches(out, request, 0, values);
    bitmap::output_write(out, std::string("\t\telse pix := '0'; end if;\n\n"
                                          "\t\treturn pix;\n"
                                          "\tend pixels;\n"));
}

}  // namespace

std::string package_identifier(const std::string& name) {
    if (name.empty()) {
        return kUnnamedPackage;
    }
    if (is_basic_identifier(name) && !is_taken(name)) {
        return name;
    }
    std::string extended = "\\";
    for (const char c : name) {
        if (c == '\\') {
            extended += "\\\\";
        } else {
            extended += is_control_byte(c) ? '?' : c;
        }
    }
    return extended + "\\";
}

int bits_needed(int32_t v) {
    for (int i = 0; i < 30; ++i) {
        if (v < (int32_t{1} << i)) {
            return i;
        }
    }
    return 30;
}

void write_vhdl_package(bitmap::OutputFile& out, const PackageRequest& request) {
    write_package_declaration(out, request, false);
    if (request.colour_mode) {
        write_colour_body(out, request);
    } else {
        write_monochrome_body(out, request);
    }
    bitmap::output_write(out, "end " + request.package_name + ";\n");
}

}  // namespace pelvane
