// The pelvane driver: command line in, VHDL package (or, on request, a ROM package, a memory-
// initialisation file or a Verilog module with its memory file) out, messages on the console.
#pragma once

#include <cstdio>
#include <string>

#include "output_path.h"

namespace pelvane {

inline constexpr const char* kContactAddress = "orvandel@example.org";

// Reads a decimal number by the toolkit's one rule (startup/decimal_argument.h); an argument
// without digits reads as 0.
int parse_decimal(const char* text);

// `bits` from its argument: parsed, then clamped to 1..8.
int parse_bits(const char* text);

struct OutputNames {
    std::string path;          // beside the picture: its extension, if any, replaced by ".vhd"
    std::string package_name;  // the identifier made of the picture's file name
};
OutputNames derive_output_names(const std::string& source_path,
                                bitmap::PathRules rules = bitmap::kSystemPathRules);

// Runs the whole program; every message goes to `console`. Returns the exit status.
int run_pelvane(int argc, const char* const argv[], std::FILE* console);

}  // namespace pelvane
