/*
 * Reads quorvet's command line in three passes. The toolkit reader matches the arguments against
 * kOptionForms, then apply turns each given option into a field of Settings, then
 * combination_fault refuses options that contradict each other. The first fault found ends the
 * reading with its message in CommandLine::error. Only after every check passes does --xbm replace
 * the format, and the positionals give the picture and the optional -r turn.
 */
#include "options.h"

#include <strings.h>

#include <iterator>
#include <string>
#include <string_view>

#include "c_array.h"
#include "command_line.h"

namespace quorvet {

namespace {

// The index of each option's form in kOptionForms, in the same order: apply switches on a given
// option's form index and startup::given looks options up by it, so the two lists must stay
// aligned.
enum Option : size_t {
    pix_fmt,
    rotate,
    hflip,
    vflip,
    c_array,
    preview,
    dither,
    threshold,
    xbm,
    name,
    background,
    kOptionCount
};

constexpr startup::OptionForm kOptionForms[] = {
    {.name = "--pix-fmt", .value = "NAME"},
    {.name = "--rotate", .value = "90|180|270"},
    {.name = "--hflip"},
    {.name = "--vflip"},
    {.name = "--c-array"},
    {.name = "--preview"},
    {.name = "--dither", .value = "none|floyd-steinberg|atkinson|bayer"},
    {.name = "--threshold", .value = "N"},
    {.name = "--xbm"},
    {.name = "--name", .value = "IDENT"},
    {.name = "--background", .value = "RRGGBB"},
};
// A form added without its enum entry, or the reverse, fails to compile here, though a wrong order
// is not caught.
static_assert(std::size(kOptionForms) == kOptionCount);

// Digits alone, 0 to 255.
bool read_threshold(std::string_view text, unsigned* value) {
    // Three digits at most keeps the sum far from overflow; leading zeros are allowed ("007" gives
    // 7), while signs, spaces and an empty value are refused.
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    unsigned number = 0;
    for (char digit : text) {
        number = 10 * number + static_cast<unsigned>(digit - '0');
    }
    // "256" to "999" pass the digit test and are refused here; *value is left as it was on any
    // refusal.
    if (number > 255) {
        return false;
    }
    *value = number;
    return true;
}

// RRGGBB in hex digits of either case, after an optional "#".
bool read_colour(std::string_view text, Colour* colour) {
    // Only one "#" is removed, so "##" before the digits fails the length test.
    if (!text.empty() && text[0] == '#') {
        text.remove_prefix(1);
    }
    if (text.size() != 6 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return false;
    }
    // The six characters are already checked as hex digits, so each two-digit stoul succeeds and
    // fits a byte.
    auto byte = [&](size_t at) {
        return static_cast<uint8_t>(std::stoul(std::string(text.substr(at, 2)), nullptr, 16));
    };
    *colour = {byte(4), byte(2), byte(0)};
    return true;
}

// Applies one option; what is wrong with its value, or "".
std::string apply(Settings& settings, size_t option, std::string_view value) {
    // An empty string means the value was taken. On a refusal the field may already have been
    // changed, as the format is set to kFormatCount before its message is returned.
    switch (option) {
        case pix_fmt:
            settings.format = find_format(value);
            // kFormatCount is find_format's answer for an unknown name.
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
        case preview:
            settings.preview = true;
            return "";
        case dither:
            // On an unknown name, find_dither leaves settings.dither unchanged.
            if (!find_dither(value, &settings.dither)) {
                return "--dither= takes none, floyd-steinberg, atkinson or bayer, not \"" +
                       std::string(value) + "\"";
            }
            return "";
        case threshold:
            if (!read_threshold(value, &settings.threshold)) {
                return "--threshold= takes a whole number from 0 to 255, not \"" +
                       std::string(value) + "\"";
            }
            return "";
        case xbm:
            settings.xbm = true;
            return "";
        case background:
            if (!read_colour(value, &settings.background)) {
                return "--background= takes a colour as six hex digits, RRGGBB (# before them "
                       "if you like), not \"" +
                       std::string(value) + "\"";
            }
            settings.has_background = true;
            return "";
        // The only form left is --name=. A non-empty answer from refused_identifier is its reason,
        // added after the rejected value.
        default: {
            const std::string refusal = refused_identifier(value);
            if (!refusal.empty()) {
                return "--name=" + std::string(value) + " " + refusal;
            }
            settings.name = value;
            return "";
        }
    }
}

// What is wrong with the options together, or "".
std::string combination_fault(const startup::ReadLine& read, const Settings& settings) {
    // startup::given tells whether an option appeared on the line, so --pix-fmt= naming the
    // default format, or --threshold=128, still counts as given.
    if (settings.xbm && startup::given(read, pix_fmt) != nullptr) {
        return "--xbm and --pix-fmt= both choose the format: give one";
    }
    if (settings.xbm && settings.c_array) {
        return "--xbm and --c-array both choose the file written: give one";
    }
    if (startup::given(read, name) != nullptr && !settings.xbm && !settings.c_array) {
        return "--name= names the array of --c-array or --xbm: give one of them";
    }
    // The format is still the one from --pix-fmt= or the default here; --xbm replaces it only
    // after these checks pass.
    const FormatRow& format = kFormats[settings.format];
    if (has_alpha(format) && settings.has_background) {
        return "--background= and --pix-fmt=" + std::string(format.name) + ": " + format.name +
               " keeps the picture's alpha, drawn over nothing: give one";
    }
    if (has_alpha(format) && settings.dither != Dither::none) {
        return "--dither= and --pix-fmt=" + std::string(format.name) + ": " + format.name +
               " keeps every level: give one";
    }
    if (startup::given(read, threshold) != nullptr) {
        if (settings.dither != Dither::none) {
            return "--threshold= and --dither= both choose the 1-bit pixels: give one";
        }
        // Tested on settings.xbm directly, since the format is not yet kXbmFormat when --xbm is
        // given.
        if (!settings.xbm && kFormats[settings.format].bits != 1) {
            return "--threshold= applies to the 1-bit formats (monob, monow, mono-pages, --xbm), "
                   "not to " +
                   std::string(kFormats[settings.format].name);
        }
    }
    return "";
}

// strcasecmp makes "-R" and "-ROTATE" match as well.
bool is_rotate_switch(const char* argument) {
    return strcasecmp(argument, "-r") == 0 || strcasecmp(argument, "-rotate") == 0;
}

}  // namespace

const char* const kOptionsHelp =
    "  --pix-fmt=NAME  the format of the pixels, by ffmpeg's name: bgr565le (the default),\n"
    "                  bgr565be, rgb565le, rgb565be, rgb8, rgb24, bgr24, gray, monob, monow,\n"
    "                  mono-pages (bytes of 8 rows of one column, as SSD1306 displays take),\n"
    "                  or rgba, bgra, argb, abgr (8 bits a channel, the picture's own alpha)\n"
    "  --rotate=90|180|270  turn the picture clockwise\n"
    "  --hflip, --vflip     mirror it left-right or top-bottom, after any turn\n"
    "  --c-array       write the bytes as a C header, NAME.h, in place of NAME.raw\n"
    "  --preview       also write NAME.preview.bmp, the picture decoded from the bytes written\n"
    "  --dither=none|floyd-steinberg|atkinson|bayer  spread the error of the levels a format\n"
    "                  loses (5-6-5, rgb8 and the 1-bit formats), in the output's order\n"
    "  --threshold=N   the 1-bit formats without dithering: white where the grey is N or more\n"
    "                  (0 to 255; 128 by default)\n"
    "  --xbm           write NAME.xbm, an X11 bitmap (1 bit a pixel, black 1, least\n"
    "                  significant bit first), in place of NAME.raw\n"
    "  --name=IDENT    the C identifier of the array of --c-array or --xbm (by default made\n"
    "                  of the file's name)\n"
    "  --background=RRGGBB  draw a picture with alpha over this colour (black by default); the\n"
    "                  formats rgba, bgra, argb and abgr keep the alpha instead\n";

CommandLine read_command_line(int argc, const char* const argv[]) {
    CommandLine line;
    const startup::ReadLine read = startup::read_command_line(argc, argv, kOptionForms);
    line.help = read.help;
    line.version = read.version;
    // Only an unknown option or a bare_option fault puts the usage line before the message; the
    // toolkit's other faults print their message alone.
    if (read.fault != startup::LineFault::none) {
        line.error = read.error;
        line.error_with_usage = read.fault == startup::LineFault::unknown_option ||
                                read.fault == startup::LineFault::bare_option;
        return line;
    }
    // Applied in the order the reader lists them; the first refused value ends the reading.
    for (const startup::GivenOption& option : read.options) {
        line.error = apply(line.settings, option.form, option.value);
        if (!line.error.empty()) {
            return line;
        }
    }
    line.error = combination_fault(read, line.settings);
    if (!line.error.empty()) {
        return line;
    }
    // Placed after combination_fault, which has already refused --xbm together with --pix-fmt= or
    // --c-array.
    if (line.settings.xbm) {
        line.settings.format = kXbmFormat;
    }
    // Without positionals, picture stays null and the caller decides what that means.
    if (read.positionals.empty()) {
        return line;
    }
    line.picture = read.positionals[0];
    // Only the second positional is looked at. Any turn from -r is refused when --rotate= was also
    // given, even --rotate=180, and the flips are kept.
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
