// Converts a 24-bit BMP into a RAW 5-6-5 file: a headerless run of 16-bit pixel words (blue in
// bits 15..11, green in 10..5, red in 4..0), each stored low byte first, upright or turned by
// 180 degrees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bitmap.h"
#include "output_file.h"

namespace quorvet {

inline constexpr const char* kContactAddress = "orvandel@example.org";

// The source path with everything from its last "." replaced by ".raw" (or ".raw" appended).
std::string derive_raw_path(const std::string& source_path);

// The pixel word of one pixel given as its blue, green and red bytes.
inline uint16_t pixel_word(uint8_t blue, uint8_t green, uint8_t red) {
    return static_cast<uint16_t>((blue >> 3) << 11 | (green >> 2) << 5 | (red >> 3));
}

// Pixels a row is converted in at a time: a wide row is taken in pieces of this many.
inline constexpr size_t kPiecePixels = 16 * 1024;

// The pixel words of `count` pixels (blue, green, red bytes from `pixels` on), low byte first,
// left to right into `words`; or, `reversed`, the last pixel's word first.
void convert_pixels(const uint8_t* pixels, size_t count, bool reversed, uint8_t* words);

// Writes the pixel words of a loaded 24-bit picture, row by row in the mode's order.
void write_raw565(bitmap::OutputFile& out, bitmap::Bitmap& picture, int32_t width, int32_t height,
                  bool rotate);

// Loads the picture and writes its RAW 5-6-5 file, printing its own messages on `console`.
// Returns 0 on success, 1 on failure.
int convert_to_raw(const std::string& source_path, bool rotate, std::FILE* console);

// Runs the whole program; returns the exit status.
int run_quorvet(int argc, const char* const argv[], std::FILE* console);

}  // namespace quorvet
