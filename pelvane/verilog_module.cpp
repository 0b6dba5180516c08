/*
 * Writes the picture as a Verilog module whose pixels sit in a memory loaded by $readmemh from the
 * file named by the INIT_FILE parameter. The read and an inside-the-picture flag are registered on
 * the clock, and with a palette a case block maps each registered index to its colour.
 * verilog_identifier turns a name that is not a plain identifier, or that is a Verilog or
 * SystemVerilog keyword, into an escaped identifier. verilog_string escapes text for a string
 * literal.
 */
#include "verilog_module.h"

#include <algorithm>
#include <string_view>

#include "vhdl_package.h"

namespace pelvane {

namespace {

// The keywords of Verilog (IEEE 1364-2005) and SystemVerilog (IEEE 1800-2017), each between
// blanks: a module named after one could not be read by a tool that takes the file as either.
constexpr std::string_view kKeywords =
    " accept_on alias always always_comb always_ff always_latch and assert assign assume automatic "
    "before begin bind bins binsof bit break buf bufif0 bufif1 byte case casex casez cell chandle "
    "checker class clocking cmos config const constraint context continue cover covergroup "
    "coverpoint cross deassign default defparam design disable dist do edge else end endcase "
    "endchecker endclass endclocking endconfig endfunction endgenerate endgroup endinterface "
    "endmodule endpackage endprimitive endprogram endproperty endspecify endsequence endtable "
    "endtask enum event eventually expect export extends extern final first_match for force "
    "foreach forever fork forkjoin function generate genvar global highz0 highz1 if iff ifnone "
    "ignore_bins illegal_bins implements implies import incdir include initial inout input "
    "inside instance int integer interconnect interface intersect join join_any join_none large "
    "let liblist library local localparam logic longint macromodule matches medium modport "
    "module nand negedge nettype new nexttime nmos nor noshowcancelled not notif0 notif1 null or "
    "output package packed parameter pmos posedge primitive priority program property protected "
    "pull0 pull1 pulldown pullup pulsestyle_ondetect pulsestyle_onevent pure rand randc randcase "
    "randsequence rcmos real realtime ref reg reject_on release repeat restrict return rnmos "
    "rpmos rtran rtranif0 rtranif1 s_always s_eventually s_nexttime s_until s_until_with "
    "scalared sequence shortint shortreal showcancelled signed small soft solve specify "
    "specparam static string strong strong0 strong1 struct super supply0 supply1 "
    "sync_accept_on sync_reject_on table tagged task this throughout time timeprecision timeunit "
    "tran tranif0 tranif1 tri tri0 tri1 triand trior trireg type typedef union unique unique0 "
    "unsigned until until_with untyped use uwire var vectored virtual void wait wait_order wand "
    "weak weak0 weak1 while wildcard wire with within wor xnor xor ";

bool is_identifier_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A simple identifier may go on with digits and $, but must start with a letter or underscore.
bool is_identifier_part(char c) {
    return is_identifier_start(c) || (c >= '0' && c <= '9') || c == '$';
}

bool is_simple_identifier(const std::string& name) {
    return !name.empty() && is_identifier_start(name.front()) &&
           std::all_of(name.begin(), name.end(), is_identifier_part);
}

// "[11:0] " for a vector, "" for one bit.
std::string range(int width) {
    return width == 1 ? "" : "[" + std::to_string(width - 1) + ":0] ";
}

// The literal has at least one digit and no leading zeros, under the given width: width 16 and
// 0xF800 give 16'hf800, and 0 gives 16'h0.
std::string hex_literal(int width, uint16_t value) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kHex[value & 0xF]);
        value = static_cast<uint16_t>(value >> 4);
    } while (value != 0);
    return std::to_string(width) + "'h" + digits;
}

std::string header_comment(const VerilogRequest& request, int32_t width, int32_t height) {
    const std::string& name = request.module_name;
    // The comment names what the memory file holds and shows an instantiation that overrides
    // INIT_FILE, with a folder put in front of the file name.
    const std::string words = request.palette != nullptr ? "indices into its palette" : "words";
    return "// pelvane: " + comment_safe(request.source_path) + ", " + std::to_string(width) +
           " x " + std::to_string(height) + " pixels, a read-only memory of " +
           std::to_string(request.word_width) +
           "-bit words.\n"
           "//\n"
           "// pixel is the word of the pixel at col and row (column 0 at the left, row 0 at the\n"
           "// top), 0 outside the picture, one clock after col and row. The memory's " +
           words +
           "\n"
           "// are loaded from the file INIT_FILE names, written beside this module; a tool looks\n"
           "// for a name without folders in the folder it runs in. To load it from elsewhere,\n"
           "// set the parameter where the module is used:\n"
           "//     " +
           name + " #(.INIT_FILE(\"images/" + verilog_string(request.memory_file) +
           "\")) image (.clk(clk), .col(col), .row(row), .pixel(pixel));\n";
}

// The palette as logic: a case on the registered index.
std::string palette_logic(const VerilogRequest& request, int index_bits) {
    // Labels are sized decimals of the index width, for example 2'd1 for the second colour of a
    // 2-bit index; default gives 0 for index values past the last colour.
    const std::vector<uint16_t>& colours = request.palette->colours;
    std::string text =
        "\n"
        "    // The palette, in logic rather than block RAM: the colours in order of their first\n"
        "    // appearance in the picture, row by row from the top.\n"
        "    reg " +
        range(request.word_width) + "colour;\n    always @* begin\n        case (index)\n";
    for (size_t i = 0; i < colours.size(); ++i) {
        text += "        " + std::to_string(index_bits) + "'d" + std::to_string(i) +
                ": colour = " + hex_literal(request.word_width, colours[i]) + ";\n";
    }
    return text + "        default: colour = " + hex_literal(request.word_width, 0) +
           ";\n        endcase\n    end\n";
}

}  // namespace

std::string verilog_identifier(const std::string& name) {
    if (name.empty()) {
        return kUnnamedPackage;
    }
    // Blanks around the name make the search match whole keywords only: "wire" is found as " wire
    // ", while "wir" is not.
    if (is_simple_identifier(name) && kKeywords.find(" " + name + " ") == std::string_view::npos) {
        return name;
    }
    // An escaped identifier runs from the backslash to the next white space. Blanks and other
    // bytes outside printable ASCII therefore become '_', and a trailing blank ends the
    // identifier: "my image" gives \my_image followed by a space.
    std::string escaped = "\\";
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        escaped += u >= 0x21 && u <= 0x7E ? c : '_';
    }
    return escaped + " ";
}

std::string verilog_string(const std::string& text) {
    std::string literal;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Quote and backslash are escaped by a backslash, so a path cannot close the literal
        // early.
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (u < 0x20 || u > 0x7E) {
            literal += '\\';
            literal += static_cast<char>('0' + (u >> 6));
            literal += static_cast<char>('0' + (u >> 3 & 7));
            literal += static_cast<char>('0' + (u & 7));
        } else {
            literal += c;
        }
    }
    return literal;
}

void write_verilog_module(bitmap::OutputFile& out, const VerilogRequest& request) {
    const int32_t width = bitmap::bitmap_width(*request.picture);
    const int32_t height = bitmap::bitmap_height(*request.picture);
    const bool indexed = request.palette != nullptr;
    // The memory is as wide as what it stores: an index with a palette, otherwise the full word.
    // The output port keeps the word width.
    const int stored = indexed ? index_width(*request.palette) : request.word_width;
    const std::string word = range(request.word_width);
    const std::string memory_word = range(stored);
    const std::string memory = indexed ? "indices" : "words";
    const std::string value = indexed ? "index" : "word";
    std::string text = header_comment(request, width, height);
    // col and row are as wide as the largest column and row need, at least one bit. The memory
    // read and the inside test sit in one clocked block, so both change on the same edge and pixel
    // follows the address by one clock.
    text += "module " + request.module_name + " #(\n    parameter INIT_FILE = \"" +
            verilog_string(request.memory_file) +
            "\"\n) (\n"
            "    input wire clk,\n"
            "    input wire " +
            range(std::max(bits_needed(width - 1), 1)) +
            "col,\n"
            "    input wire " +
            range(std::max(bits_needed(height - 1), 1)) +
            "row,\n"
            "    output wire " +
            word +
            "pixel\n"
            ");\n"
            "    localparam WIDTH = " +
            std::to_string(width) +
            ";\n"
            "    localparam HEIGHT = " +
            std::to_string(height) +
            ";\n"
            "\n"
            "    // Row by row from the top, each row left to right: the pixel at col and row is\n"
            "    // at row * WIDTH + col.\n"
            "    reg " +
            memory_word + memory + " [0:WIDTH * HEIGHT - 1];\n    initial $readmemh(INIT_FILE, " +
            memory +
            ");\n"
            "\n"
            "    // Only the memory's read is registered, which is what synthesis makes block RAM\n"
            "    // of; whether the address lies inside the picture is registered beside it.\n"
            "    reg " +
            memory_word + value +
            ";\n"
            "    reg inside;\n"
            "    always @(posedge clk) begin\n"
            "        " +
            value + " <= " + memory +
            "[row * WIDTH + col];\n"
            "        inside <= col < WIDTH && row < HEIGHT;\n"
            "    end\n";
    // The palette's case reads the registered index, so the colour follows it combinationally
    // within the same cycle.
    if (indexed) {
        text += palette_logic(request, stored);
    }
    // Outside the picture, the registered flag forces a zero of the word width onto pixel.
    text += "    assign pixel = inside ? " + std::string(indexed ? "colour" : "word") + " : " +
            hex_literal(request.word_width, 0) + ";\nendmodule\n";
    bitmap::output_write(out, text);
}

}  // namespace pelvane
