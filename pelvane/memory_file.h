// Writes a picture as a memory-initialisation file: one word a pixel, row by row from the top,
// each row left to right, so that the word of the pixel at col and row is at row * width + col.
#pragma once

#include <string>

#include "bitmap.h"
#include "output_file.h"
#include "palette.h"
#include "pixel_words.h"

namespace pelvane {

// What the file says around its words. Each format is one row of a table: a header, the text
// of one word at its address, and a footer.
enum class MemoryFormat {
    mem,  // the words alone, one a line: what Verilog's $readmemh and a VHDL textio loop read
    mif,  // a Memory Initialization File, as Intel's memory IP takes it
    coe,  // a coefficient file, as Xilinx's block-memory IP takes it
};

struct MemoryFileRequest {
    std::string source_path;  // goes into the header comment
    bitmap::Bitmap* picture = nullptr;
    MemoryFormat format = MemoryFormat::mem;
    WordRule rule;
    const Palette* palette = nullptr;  // given: the file holds each pixel's index in it
};

// The extension of a format's files: ".mem", ".mif" or ".coe".
const char* memory_file_extension(MemoryFormat format);

// Streams the file into `out`; a failed write shows in output_finish.
void write_memory_file(bitmap::OutputFile& out, const MemoryFileRequest& request);

// The palette's colour words, `width` bits each, the colour of index i at address i: what the
// indices of a memory file of the same picture point into.
void write_palette_file(bitmap::OutputFile& out, const MemoryFileRequest& request, int width);

}  // namespace pelvane
