// The decimal numbers of the command line (pelvane's bits, lumbrix's port and baud rate), read
// by one rule. It sits beside the start-up because this folder is the one that every program
// links: a program links bitmap/ at most (lumbrix does not) and never another program. Each
// program decides for itself what an argument without digits means.
#pragma once

#include <cstdint>

namespace startup {

// Leading white space, an optional sign, then digits up to the first other character, clamped
// to the int32 range ("99999999999" is INT32_MAX). True when a digit was seen; `value` is then
// set, and otherwise left as it was.
bool parse_decimal(const char* text, int32_t* value);

}  // namespace startup
