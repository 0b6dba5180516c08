// Writes a picture as a Verilog-2001 module: a read-only memory of its words, loaded with
// $readmemh from the memory file written beside it, read on a clock. Synthesis tools read one
// $readmemh far faster than the one assignment per word that a ROM package becomes through
// VHDL synthesis, and map the memory to block RAM by its form alone.
#pragma once

#include <string>

#include "bitmap.h"
#include "output_file.h"
#include "palette.h"

namespace pelvane {

struct VerilogRequest {
    std::string source_path;            // goes into the header comment
    std::string module_name;            // a Verilog identifier: verilog_identifier
    std::string memory_file;            // the memory file's name without folders: INIT_FILE
    bitmap::Bitmap* picture = nullptr;  // its size
    int word_width = 16;                // bits of the output word
    // Given: the memory holds each pixel's index into it, and the module turns the index into
    // the colour in logic.
    const Palette* palette = nullptr;
};

// The module's name for a picture whose file name, without folders and extension, is `name`: the
// name itself where it is a Verilog identifier and no keyword of Verilog or SystemVerilog, else
// an escaped identifier ("\my_logo ", ended by its blank) in which every byte outside 0x21-0x7E
// has become "_". An empty name gives "bitmap", as it names the package.
std::string verilog_identifier(const std::string& name);

// `text` as a Verilog string literal's contents: '"' and '\' escaped, and every byte outside the
// printable ASCII range as an octal escape, so that the literal holds the same bytes.
std::string verilog_string(const std::string& text);

// Streams the module into `out`; a failed write shows in output_finish.
void write_verilog_module(bitmap::OutputFile& out, const VerilogRequest& request);

}  // namespace pelvane
