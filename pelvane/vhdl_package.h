// Writes a picture as a VHDL package whose functions return the value of the pixel at a column
// and row: one if/elsif branch per pixel.
#pragma once

#include <cstdint>
#include <string>

#include "bitmap.h"
#include "output_file.h"

namespace pelvane {

struct Palette;

struct PackageRequest {
    std::string source_path;            // goes into the header comment
    std::string package_name;           // a VHDL identifier, written wherever the package is named
    bitmap::Bitmap* picture = nullptr;  // its size and its rows
    bool colour_mode = false;           // off: one std_logic per pixel; on: 5-6-5 channels
    int bits = 8;                       // significant bits kept per colour channel, 1..8
    const Palette* palette = nullptr;   // the ROM's: given, it holds indices into this
};

// The package of a picture whose file name, without extension, leaves nothing: ".bmp".
inline constexpr const char* kUnnamedPackage = "bitmap";

// The identifier that names the package of the picture whose file name, without folders and
// extension, is `name`. A name that is a basic identifier (a letter, then letters, digits and
// single underscores, not ending in one) is kept as it is, unless VHDL or the package's own text
// gives it a meaning (a reserved word of VHDL-2008, a library, a type or function the package
// uses). Any other name becomes an extended identifier: \my logo\, with each "\" doubled and each
// byte that VHDL text may not hold as "?", so that whatever the file is called, its name is one
// identifier and can neither end the declaration nor add code to it.
std::string package_identifier(const std::string& name);

// The number of bits needed to hold v as an unsigned number: 0 for v <= 0, 30 at most.
int bits_needed(int32_t v);

// The text a comment line may hold of `text`: each byte that VHDL text may not hold as "?".
std::string comment_safe(const std::string& text);

// Writes the header comment, the package declaration (its functions, with pix_rgb too when
// `with_word_function` in colour, and its four constants) and the line that opens the body.
void write_package_declaration(bitmap::OutputFile& out, const PackageRequest& request,
                               bool with_word_function);

// Streams the package text into `out`; a failed write shows in output_finish.
void write_vhdl_package(bitmap::OutputFile& out, const PackageRequest& request);

}  // namespace pelvane
