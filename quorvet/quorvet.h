// quorvet: converts a 24-bit BMP into a RAW file: by default a headerless run of 16-bit pixel words
// (blue in bits 15..11, green in 10..5, red in 4..0), each stored low byte first, upright or turned
// by 180 degrees; on request in another pixel format, turned or mirrored, as a C header, and with a
// preview picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bitmap.h"
#include "options.h"
#include "output_file.h"
#include "pixel_words.h"
#include "preview.h"
#include "write_pixels.h"

namespace quorvet {

inline constexpr const char* kContactAddress = "orvandel@example.org";

// The conversion the program runs, in two steps that its tests and fuzz target take as well:
// prepared first, every allocation made (a turn by 90 or 270 degrees reads the whole picture
// here), then written once the outputs are open.
struct Conversion {
    PixelSource source;
    TurnedWords turned;
    Walk walk;
    Dithering dithering;
    Colour background = {};
    std::vector<uint8_t> turned_bgra;

    Conversion() = default;
    // The source points into the conversion itself.
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;
};

// What the conversion asks of the picture's load: its rows once from the top where the walk
// reads them so, its alpha beside its colours where it is drawn over a colour or kept.
bitmap::LoadOptions load_options(const Settings& settings);

// Raises BitmapError when the picture cannot be read, and std::bad_alloc when there is not
// memory enough.
void prepare_conversion(Conversion& conversion, bitmap::Bitmap& picture, const Settings& settings);

// Writes the picture's pixels as `settings` ask into `out`: RAW bytes, or the C header or XBM
// file whose array is named `identifier`; and the preview if there is one. Raises BitmapError
// when the picture can no longer be read.
void write_conversion(Conversion& conversion, const Settings& settings, bitmap::OutputFile& out,
                      const std::string& identifier, Preview* preview);

// Both steps, into one output.
void write_picture(bitmap::OutputFile& out, bitmap::Bitmap& picture, const Settings& settings,
                   const std::string& identifier = "picture");

// Loads the picture and writes its outputs, printing its own messages on `console`.
// Returns 0 on success, 1 on failure.
int convert_to_raw(const std::string& source_path, const Settings& settings, std::FILE* console);

// Runs the whole program; returns the exit status.
int run_quorvet(int argc, const char* const argv[], std::FILE* console);

}  // namespace quorvet
