// quorvet's command line, read by the toolkit's one rule (command_line.h): the options stand
// anywhere, each spelled exactly as listed and given at most once; of the other arguments the
// first is the picture, and the one after it may turn the picture by 180 degrees (-r).
#pragma once

#include <cstddef>
#include <string>

#include "dither.h"
#include "orientation.h"
#include "pixel_formats.h"

namespace quorvet {

struct Settings {
    size_t format = kDefaultFormat;
    Turn turn;
    bool c_array = false;  // NAME.h in place of NAME.raw
    bool xbm = false;      // NAME.xbm in place of NAME.raw, the format then kXbmFormat
    bool preview = false;  // NAME.preview.bmp as well
    Dither dither = Dither::none;
    unsigned threshold = kDefaultThreshold;  // of the 1-bit formats without dithering
    std::string name;  // the array's identifier; empty: made from the file name
    // What a picture with alpha is drawn over; without it, black by the loader's own rule.
    bool has_background = false;
    Colour background = {0, 0, 0};
};

struct CommandLine {
    Settings settings;
    const char* picture = nullptr;  // null when there is none
    bool help = false;
    bool version = false;
    std::string error;              // what is wrong, empty when nothing is
    bool error_with_usage = false;  // the line cannot be read: the usage line goes before it
};

CommandLine read_command_line(int argc, const char* const argv[]);

// The options, one a line, for --help.
extern const char* const kOptionsHelp;

}  // namespace quorvet
