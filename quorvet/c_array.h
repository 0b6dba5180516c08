// The C header form of the output: the same bytes as the RAW file, as an array that firmware
// includes, with the picture's size and format beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "output_file.h"
#include "pixel_formats.h"

namespace quorvet {

// A C identifier made of a file name without its extension: every character but an ASCII letter
// or digit becomes "_", a leading digit gets "_" before it, a C or C++ keyword "_" after it, and
// an empty name is "_".
std::string c_identifier(const std::string& stem);

struct CArray {
    bitmap::OutputFile* file = nullptr;
    unsigned on_line = 0;  // bytes on the current line
};

// The lines before the array's bytes: what it holds, the size macros, the declaration.
std::string c_array_head(const std::string& identifier, const FormatRow& format, uint64_t width,
                         uint64_t height);
// Ends the last line and writes the lines after the bytes.
void c_array_end(CArray& array);

// Twelve bytes a line, each as 0x.. and a comma.
void c_array_bytes(CArray& array, const uint8_t* bytes, size_t count);

}  // namespace quorvet
