#include "options.h"

#include <strings.h>

#include <iterator>
#include <string_view>

#include "command_line.h"

namespace quorvet {

namespace {

enum Option : size_t { pix_fmt, rotate, hflip, vflip, c_array, preview, kOptionCount };

constexpr startup::OptionForm kOptionForms[] = {
    {.name = "--pix-fmt", .value = "NAME"},
    {.name = "--rotate", .value = "90|180|270"},
    {.name = "--hflip"},
    {.name = "--vflip"},
    {.name = "--c-array"},
    {.name = "--preview"},
};
static_assert(std::size(kOptionForms) == kOptionCount);

// Applies one option; what is wrong with its value, or "".
std::string apply(Settings& settings, size_t option, std::string_view value) {
    switch (option) {
        case pix_fmt:
            settings.format = find_format(value);
            if (settings.format == kFormatCount) {
                return "--pix-fmt= takes " + format_names() + ", not \"" + std::string(value) +
                       "\"";
            }
            return "";
        case rotate:
            if (value == "90" || value == "180" || value == "270") {
                settings.turn.degrees = value == "90" ? 90 : value == "180" ? 180 : 270;
                return "";
            }
            return "--rotate= takes 90, 180 or 270, not \"" + std::string(value) + "\"";
        case hflip:
            settings.turn.hflip = true;
            return "";
        case vflip:
            settings.turn.vflip = true;
            return "";
        case c_array:
            settings.c_array = true;
            return "";
        default:
            settings.preview = true;
            return "";
    }
}

bool is_rotate_switch(const char* argument) {
    return strcasecmp(argument, "-r") == 0 || strcasecmp(argument, "-rotate") == 0;
}

}  // namespace

const char* const kOptionsHelp =
    "  --pix-fmt=NAME  the format of the pixels, by ffmpeg's name: bgr565le (the default),\n"
    "                  bgr565be, rgb565le, rgb565be, rgb8, rgb24, bgr24, gray, monob, monow,\n"
    "                  or mono-pages (bytes of 8 rows of one column, as SSD1306 displays take)\n"
    "  --rotate=90|180|270  turn the picture clockwise\n"
    "  --hflip, --vflip     mirror it left-right or top-bottom, after any turn\n"
    "  --c-array       write the bytes as a C header, NAME.h, in place of NAME.raw\n"
    "  --preview       also write NAME.preview.bmp, the picture decoded from the bytes written\n";

CommandLine read_command_line(int argc, const char* const argv[]) {
    CommandLine line;
    const startup::ReadLine read = startup::read_command_line(argc, argv, kOptionForms);
    line.help = read.help;
    line.version = read.version;
    if (read.fault != startup::LineFault::none) {
        line.error = read.error;
        line.error_with_usage = read.fault == startup::LineFault::unknown_option ||
                                read.fault == startup::LineFault::bare_option;
        return line;
    }
    for (const startup::GivenOption& option : read.options) {
        line.error = apply(line.settings, option.form, option.value);
        if (!line.error.empty()) {
            return line;
        }
    }
    if (read.positionals.empty()) {
        return line;
    }
    line.picture = read.positionals[0];
    if (read.positionals.size() >= 2 && is_rotate_switch(read.positionals[1])) {
        if (startup::given(read, rotate) != nullptr) {
            line.error =
                std::string(read.positionals[1]) + " and --rotate= both turn the picture: give one";
            return line;
        }
        line.settings.turn.degrees = 180;
    }
    return line;
}

}  // namespace quorvet
