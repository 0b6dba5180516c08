#include "vhdl_package.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace pelvane {

namespace {

// A colour picture of 1000x1000 pixels is about 140 MB of text. Formatting each branch line with
// printf would take twice as long as copying the file, so lines are assembled from prepared
// pieces into a large buffer that is written in big blocks.
constexpr size_t kOutputBlock = 1 << 20;
constexpr size_t kLongestLine = 128;

struct TextSink {
    std::FILE* out;
    std::vector<char> buffer = std::vector<char>(kOutputBlock + kLongestLine);
    size_t used = 0;
    bool failed = false;

    void flush() {
        if (used > 0 && !failed && std::fwrite(buffer.data(), 1, used, out) != used) {
            failed = true;
        }
        used = 0;
    }
    // Makes sure the next line fits, so the hot path can copy without checking.
    void reserve_line() {
        if (used >= kOutputBlock) {
            flush();
        }
    }
    void append(std::string_view text) {
        if (used + text.size() > buffer.size()) {
            flush();
        }
        if (text.size() > buffer.size()) {
            failed = failed || std::fwrite(text.data(), 1, text.size(), out) != text.size();
            return;
        }
        std::memcpy(buffer.data() + used, text.data(), text.size());
        used += text.size();
    }
    void append_unchecked(std::string_view text) {
        std::memcpy(buffer.data() + used, text.data(), text.size());
        used += text.size();
    }
};

struct Channel {
    const char* colour;
    const char* function;
    int width;
    int byte_index;  // pixels are stored blue, green, red
};

constexpr Channel kChannels[] = {
    {"red", "pix_r", 5, 2},
    {"green", "pix_g", 6, 1},
    {"blue", "pix_b", 5, 0},
};

constexpr uint8_t kMasks[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

// Decimal text of a number, left-aligned and padded with blanks to three characters, as "%-3d".
std::string padded_decimal(int32_t value) {
    std::string text = std::to_string(value);
    if (text.size() < 3) {
        text.append(3 - text.size(), ' ');
    }
    return text;
}

// A file name may hold new-lines; they must not end the comment and start VHDL code.
std::string comment_safe(const std::string& text) {
    std::string safe = text;
    for (char& c : safe) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = '?';
        }
    }
    return safe;
}

void write_declaration(TextSink& sink, const PackageRequest& request) {
    const std::string& name = request.package_name;
    sink.append("-- BITMAP GENERATOR --\n");
    sink.append("-- Source bitmap: " + comment_safe(request.source_path) + "\n\n\n");
    sink.append("library ieee;\n");
    sink.append("use ieee.std_logic_1164.all;\n");
    sink.append("use ieee.std_logic_arith.all;\n");
    sink.append("use ieee.std_logic_unsigned.all;\n\n");
    sink.append("package " + name + " is\n");
    sink.append("\t--- bitmap pixels ---\n");
    if (request.colour_mode) {
        for (const Channel& channel : kChannels) {
            sink.append(
                std::string("\tfunction ") + channel.function +
                "(col: std_logic_vector; row: std_logic_vector) return std_logic_vector;\n");
        }
        sink.append("\n");
    } else {
        sink.append(
            "\tfunction pixels (col: std_logic_vector; row: std_logic_vector) return "
            "std_logic;\n\n");
    }
    sink.append("\t--- bitmap size ---\n");
    sink.append("\tconstant bmpx: integer := " + std::to_string(request.width) + ";\n");
    sink.append("\tconstant bmpy: integer := " + std::to_string(request.height) + ";\n");
    sink.append("\tconstant bitx: integer := " + std::to_string(bits_needed(request.width - 1)) +
                ";\n");
    sink.append("\tconstant bity: integer := " + std::to_string(bits_needed(request.height - 1)) +
                ";\n");
    sink.append("end " + name + ";\n\n");
    sink.append("package body " + name + " is\n");
}

// Writes one branch line per pixel, rows from the top, columns from the left. `values` holds the
// text that follows "pix := " for each possible byte value of the pixel's chosen byte.
void write_branches(TextSink& sink, const PackageRequest& request, int byte_index,
                    const std::vector<std::string>& values) {
    std::vector<std::string> columns(static_cast<size_t>(request.width > 0 ? request.width : 0));
    for (int32_t col = 0; col < request.width; ++col) {
        columns[static_cast<size_t>(col)] = padded_decimal(col);
    }
    for (int32_t row = 0; row < request.height; ++row) {
        const uint8_t* pixels = bitmap::bitmap_row(*request.picture, row);
        const std::string row_part = " and row=" + padded_decimal(row) + ") then pix := ";
        for (int32_t col = 0; col < request.width; ++col) {
            sink.reserve_line();
            sink.append_unchecked(row == 0 && col == 0 ? "\t\t   if (col=" : "\t\telsif (col=");
            sink.append_unchecked(columns[static_cast<size_t>(col)]);
            sink.append_unchecked(row_part);
            sink.append_unchecked(values[pixels[3 * col + byte_index]]);
        }
        if (sink.failed) {
            return;
        }
    }
}

void write_colour_body(TextSink& sink, const PackageRequest& request) {
    for (const Channel& channel : kChannels) {
        const std::string width = std::to_string(channel.width);
        std::vector<std::string> values(256);
        for (int b = 0; b < 256; ++b) {
            int value = (b & kMasks[request.bits]) >> (8 - channel.width);
            values[static_cast<size_t>(b)] = std::to_string(value) + ";\n";
        }
        sink.append(std::string("\t--- bitmap ") + channel.colour + " pixels ---\n");
        sink.append(std::string("\tfunction ") + channel.function +
                    "(col: std_logic_vector; row: std_logic_vector) return std_logic_vector is\n");
        sink.append("\t\tvariable pix: integer range 0 to 2**" + width + "-1;\n");
        sink.append("\tbegin\n");
        write_branches(sink, request, channel.byte_index, values);
        sink.append("\t\telse pix := 0; end if;\n\n");
        sink.append("\t\treturn conv_std_logic_vector(pix," + width + ");\n");
        sink.append(std::string("\tend ") + channel.function + ";\n\n");
    }
}

void write_monochrome_body(TextSink& sink, const PackageRequest& request) {
    // A pixel is set exactly when its blue byte is 0.
    std::vector<std::string> values(256, "'0';\n");
    values[0] = "'1';\n";
    sink.append("\t--- bitmap pixels ---\n");
    sink.append(
        "\tfunction pixels (col: std_logic_vector; row: std_logic_vector) return std_logic is\n");
    sink.append("\t\tvariable pix: std_logic;\n");
    sink.append("\tbegin\n");
    write_branches(sink, request, 0, values);
    sink.append("\t\telse pix := '0'; end if;\n\n");
    sink.append("\t\treturn pix;\n");
    sink.append("\tend pixels;\n");
}

}  // namespace

int bits_needed(int32_t v) {
    for (int i = 0; i < 30; ++i) {
        if (v < (int32_t{1} << i)) {
            return i;
        }
    }
    return 30;
}

bool write_vhdl_package(std::FILE* out, const PackageRequest& request) {
    TextSink sink{out};
    write_declaration(sink, request);
    if (request.colour_mode) {
        write_colour_body(sink, request);
    } else {
        write_monochrome_body(sink, request);
    }
    sink.append("end " + request.package_name + ";\n");
    sink.flush();
    return !sink.failed;
}

}  // namespace pelvane
