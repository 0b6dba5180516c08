#include "options.h"

#include <strings.h>

#include <cstring>
#include <string_view>

namespace quorvet {

namespace {

enum class Option { pix_fmt, rotate, hflip, vflip, c_array, preview, count };

struct OptionForm {
    const char* text;  // the whole argument, or up to its value after "="
    bool takes_value;
};

constexpr OptionForm kOptionForms[] = {
    {"--pix-fmt=", true}, {"--rotate=", true},  {"--hflip", false},
    {"--vflip", false},   {"--c-array", false}, {"--preview", false},
};
static_assert(sizeof kOptionForms / sizeof kOptionForms[0] == static_cast<size_t>(Option::count));

// The option an argument is, or Option::count.
Option option_of(std::string_view argument, std::string_view* value) {
    for (size_t i = 0; i < static_cast<size_t>(Option::count); ++i) {
        const std::string_view text = kOptionForms[i].text;
        if (kOptionForms[i].takes_value ? argument.substr(0, text.size()) == text
                                        : argument == text) {
            *value = argument.substr(text.size());
            return static_cast<Option>(i);
        }
    }
    return Option::count;
}

// Applies one option; what is wrong with its value, or "".
std::string apply(Settings& settings, Option option, std::string_view value) {
    switch (option) {
        case Option::pix_fmt:
            settings.format = find_format(value);
            if (settings.format == kFormatCount) {
                return "--pix-fmt= takes " + format_names() + ", not \"" + std::string(value) +
                       "\"";
            }
            return "";
        case Option::rotate:
            if (value == "90" || value == "180" || value == "270") {
                settings.turn.degrees = value == "90" ? 90 : value == "180" ? 180 : 270;
                return "";
            }
            return "--rotate= takes 90, 180 or 270, not \"" + std::string(value) + "\"";
        case Option::hflip:
            settings.turn.hflip = true;
            return "";
        case Option::vflip:
            settings.turn.vflip = true;
            return "";
        case Option::c_array:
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
    bool given[static_cast<size_t>(Option::count)] = {};
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view value;
        const Option option = option_of(argv[i], &value);
        if (option == Option::count) {
            break;
        }
        const size_t index = static_cast<size_t>(option);
        if (given[index]) {
            line.error = std::string(kOptionForms[index].text) + " may be given only once";
            return line;
        }
        given[index] = true;
        line.error = apply(line.settings, option, value);
        if (!line.error.empty()) {
            return line;
        }
    }
    if (i == argc) {
        return line;
    }
    line.picture = i;
    if (i + 1 < argc && is_rotate_switch(argv[i + 1])) {
        if (given[static_cast<size_t>(Option::rotate)]) {
            line.error =
                std::string(argv[i + 1]) + " and --rotate= both turn the picture: give one";
            return line;
        }
        line.settings.turn.degrees = 180;
    }
    return line;
}

}  // namespace quorvet
