/*
 * Reads a command line in one pass and sorts each argument into --help, --version, an option of
 * the program's table, or a positional argument. Each option found is checked against those given
 * before it for repeats and clashes. Only the first fault of the line is kept with its message.
 * Reading goes on after a fault, so --help and --version are seen wherever they stand. The views
 * in GivenOption and the positional pointers point into argv and last as long as it does.
 */
#include "command_line.h"

namespace startup {

namespace {

constexpr std::string_view kHelp = "--help";
constexpr std::string_view kVersion = "--version";

// A form takes a value exactly when the help names one.
bool takes_value(const OptionForm& form) {
    return !form.value.empty();
}

// The row an argument is, or forms.size(); `value` is what follows "=" for an option with one.
size_t form_of(std::string_view argument, std::span<const OptionForm> forms,
               std::string_view* value) {
    // Rows are tried in table order and the first that matches wins.
    for (size_t i = 0; i < forms.size(); ++i) {
        const OptionForm& form = forms[i];
        // A switch must be the whole argument. An option with a value needs "=" right after its
        // name, so "--pix-fmt=" gives an empty value and "--pix-fmtx" matches nothing.
        if (!takes_value(form)) {
            if (argument == form.name) {
                return i;
            }
        } else if (argument.size() > form.name.size() && argument.starts_with(form.name) &&
                   argument[form.name.size()] == '=') {
            *value = argument.substr(form.name.size() + 1);
            return i;
        }
    }
    return forms.size();
}

// The row whose name the argument is without its "=VALUE", or forms.size().
size_t bare_form_of(std::string_view argument, std::span<const OptionForm> forms) {
    for (size_t i = 0; i < forms.size(); ++i) {
        // Only options with values are checked, catching "--pix-fmt" typed without "=VALUE" so the
        // refusal can show how it is written.
        if (takes_value(forms[i]) && argument == forms[i].name) {
            return i;
        }
    }
    return forms.size();
}

std::string quoted_name(const OptionForm& form) {
    // An option given twice is named as it is written up to its value: "--pix-fmt=".
    return std::string(form.name) + (takes_value(form) ? "=" : "");
}

void set_fault(ReadLine& line, LineFault fault, std::string error) {
    // Only the first fault counts; later ones leave its kind and message alone.
    if (line.fault == LineFault::none) {
        line.fault = fault;
        line.error = std::move(error);
    }
}

// Refuses a second option of the same form, or one that clashes with an option given before.
void check_against_earlier(ReadLine& line, std::span<const OptionForm> forms, size_t form) {
    for (const GivenOption& earlier : line.options) {
        if (earlier.form == form) {
            set_fault(line, LineFault::given_twice,
                      quoted_name(forms[form]) + " may be given only once");
            return;
        }
        const std::string_view clash = forms[form].clash;
        // An empty clash clashes with nothing. The message names the earlier option first: with
        // clash "X", "--rom and --pix-fmt= both X".
        if (!clash.empty() && forms[earlier.form].clash == clash) {
            set_fault(line, LineFault::clash,
                      quoted_name(forms[earlier.form]) + " and " + quoted_name(forms[form]) +
                          " both " + std::string(clash));
            return;
        }
    }
}

}  // namespace

ReadLine read_command_line(int argc, const char* const argv[], std::span<const OptionForm> forms) {
    ReadLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // --help and --version are matched before the table, so they never count as options or
        // positionals.
        if (argument == kHelp) {
            line.help = true;
            continue;
        }
        if (argument == kVersion) {
            line.version = true;
            continue;
        }
        std::string_view value;
        const size_t form = form_of(argument, forms, &value);
        if (form < forms.size()) {
            check_against_earlier(line, forms, form);
            // The option is recorded even when a fault was just set; given() returns the first of
            // its form.
            line.options.push_back({form, value});
            continue;
        }
        const size_t bare = bare_form_of(argument, forms);
        if (bare < forms.size()) {
            set_fault(line, LineFault::bare_option,
                      std::string(argument) +
                          " takes its value in the same argument: " + option_usage(forms[bare]));
            continue;
        }
        // Only after the first positional: before it, an unknown "--x" is taken as the first
        // positional, a path.
        if (argument.starts_with("--") && !line.positionals.empty()) {
            set_fault(line, LineFault::unknown_option,
                      "unknown option \"" + std::string(argument) + "\"");
            continue;
        }
        line.positionals.push_back(argv[i]);
    }
    return line;
}

// A linear search in the order given; null when the row was never given.
const GivenOption* given(const ReadLine& line, size_t form) {
    for (const GivenOption& option : line.options) {
        if (option.form == form) {
            return &option;
        }
    }
    return nullptr;
}

std::string option_usage(const OptionForm& form) {
    return takes_value(form) ? std::string(form.name) + "=" + std::string(form.value)
                             : std::string(form.name);
}

}  // namespace startup
