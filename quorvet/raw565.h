// Converts a 24-bit BMP into a RAW file: by default a headerless run of 16-bit pixel words (blue
// in bits 15..11, green in 10..5, red in 4..0), each stored low byte first, upright or turned by
// 180 degrees; on request in another pixel format, turned or mirrored, as a C header, and with a
// preview picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bitmap.h"
#include "options.h"
#include "output_file.h"
#include "output_path.h"
#include "pixel_words.h"

namespace quorvet {

inline constexpr const char* kContactAddress = "orvandel@example.org";

// Beside the picture: the source path with its file name's extension, if any, replaced by
// ".raw".
std::string derive_raw_path(const std::string& source_path,
                            bitmap::PathRules rules = bitmap::kSystemPathRules);

// Writes the pixel words of a loaded 24-bit picture, row by row in the mode's order.
void write_raw565(bitmap::OutputFile& out, bitmap::Bitmap& picture, bool rotate);

// Writes a loaded 24-bit picture's pixels as `settings` ask into `out`: RAW bytes, or, with
// settings.c_array, the C header named `identifier`. Raises BitmapError when the picture can no
// longer be read, and std::bad_alloc when a turn cannot have its memory.
void write_picture(bitmap::OutputFile& out, bitmap::Bitmap& picture, const Settings& settings,
                   const std::string& identifier = "picture");

// Loads the picture and writes its outputs, printing its own messages on `console`.
// Returns 0 on success, 1 on failure.
int convert_to_raw(const std::string& source_path, const Settings& settings, std::FILE* console);

// Runs the whole program; returns the exit status.
int run_quorvet(int argc, const char* const argv[], std::FILE* console);

}  // namespace quorvet
