// The one rule by which all three programs read their command lines. An argument spelled exactly
// as one of the program's options is that option, wherever it stands: before, between or after
// the positional arguments, which keep their places counted without the options. An option that
// takes a value takes it after "=" in the same argument, never from the next one. An argument
// that begins with "--" and is no option is a path when it is the first positional argument (a
// picture named --x.bmp), and refused anywhere after it, where it can only be a mistyped option.
// "--" alone has no special meaning.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace startup {

struct OptionForm {
    std::string_view name = {};   // "--rom"; for an option with a value, the part before "="
    std::string_view value = {};  // how the help names the value ("NAME"); empty for a switch
    // Options with the same non-empty clash exclude each other; the refusal reads
    // "A and B both <clash>".
    std::string_view clash = {};
};

struct GivenOption {
    size_t form;             // its row in the program's table
    std::string_view value;  // the text after "=", for an option that takes a value
};

// What makes a command line unreadable, before any of its values is looked at.
enum class LineFault {
    none,
    unknown_option,  // "--x" after the first positional argument
    bare_option,     // "--pix-fmt" without its "=VALUE"
    given_twice,
    clash,
};

struct ReadLine {
    std::vector<const char*> positionals;  // in order, without the options
    std::vector<GivenOption> options;      // in the order given, each form at most once
    bool help = false;                     // --help stood anywhere
    bool version = false;                  // --version stood anywhere
    LineFault fault = LineFault::none;
    std::string error;  // the first fault, as it follows "Error - " and precedes "!"
};

ReadLine read_command_line(int argc, const char* const argv[], std::span<const OptionForm> forms);

// The option of that row, if it was given.
const GivenOption* given(const ReadLine& line, size_t form);

// How the help writes an option: "--rom", "--pix-fmt=NAME".
std::string option_usage(const OptionForm& form);

}  // namespace startup
