// quorvet's command line: options first, each spelled exactly as listed; the first argument that
// is not one is the picture, and the one after it may turn the picture by 180 degrees (-r).
#pragma once

#include <cstddef>
#include <string>

#include "orientation.h"
#include "pixel_formats.h"

namespace quorvet {

struct Settings {
    size_t format = kDefaultFormat;
    Turn turn;
    bool c_array = false;  // NAME.h in place of NAME.raw
    bool preview = false;  // NAME.preview.bmp as well
};

struct CommandLine {
    Settings settings;
    int picture = 0;    // the picture's argument, 0 when there is none
    std::string error;  // what is wrong with the options, empty when nothing is
};

CommandLine read_command_line(int argc, const char* const argv[]);

// The options, one a line, for --help.
extern const char* const kOptionsHelp;

}  // namespace quorvet
