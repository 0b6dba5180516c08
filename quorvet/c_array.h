// The text forms of the output: the C header, the same bytes as the RAW file as an array that
// firmware includes, with the picture's size and format beside it; and the X11 bitmap, whose
// array holds the 1-bit rows least significant bit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "output_file.h"
#include "pixel_formats.h"

namespace quorvet {

// A C identifier made of a file name without its extension: every character but an ASCII letter
// or digit becomes "_", a run of "_" one; a leading "_" becomes "img_", a leading digit gets
// "img_" before it, and an empty name is "img". A name the header cannot declare (see below)
// gets "_" after it.
std::string c_identifier(const std::string& stem);

// Why a name chosen for the array cannot be its identifier, as words that follow the name
// ("is a keyword of C or C++"), or "" when it can: it is no C identifier, or is reserved (a
// keyword of C23 or C++23, a leading "_", a "__" anywhere), or would clash with the C library
// ("main", a name its headers define, or a name whose NAME_WIDTH or NAME_HEIGHT they define).
std::string refused_identifier(std::string_view name);

enum class TextForm { c_header, xbm };

struct CArray {
    bitmap::OutputFile* file = nullptr;
    TextForm form = TextForm::c_header;
    unsigned on_line = 0;  // bytes on the current line
};

// The lines before the array's bytes: what it holds, the size macros, the declaration.
std::string c_array_head(const std::string& identifier, const FormatRow& format, uint64_t width,
                         uint64_t height);
// The lines of an X11 bitmap before its bytes; nothing may come before the first "#define"
// (readers look for it at the start).
std::string xbm_head(const std::string& identifier, uint64_t width, uint64_t height);
// Ends the last line and writes the lines after the bytes.
void c_array_end(CArray& array);

// Twelve bytes a line, each as 0x.. and a comma; in an X11 bitmap each byte's bits in the
// other order, the first pixel in bit 0.
void c_array_bytes(CArray& array, const uint8_t* bytes, size_t count);

}  // namespace quorvet
