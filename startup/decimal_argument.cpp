#include "decimal_argument.h"

#include <cctype>

namespace startup {

bool parse_decimal(const char* text, int32_t* value) {
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '+' || *text == '-') {
        ++text;
    }
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        return false;
    }
    // Digits past the range no longer change the clamped result; the magnitude stops growing
    // there rather than overflow.
    int64_t magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        if (magnitude <= INT32_MAX) {
            magnitude = magnitude * 10 + (*text - '0');
        }
    }
    const int64_t signed_value = negative ? -magnitude : magnitude;
    *value = signed_value > INT32_MAX   ? INT32_MAX
             : signed_value < INT32_MIN ? INT32_MIN
                                        : static_cast<int32_t>(signed_value);
    return true;
}

}  // namespace startup
