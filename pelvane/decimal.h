// Decimal numbers put straight into an output buffer: the writers build their lines in place,
// where a formatted print would cost more than the rest of the line.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelvane {

// Puts the decimal digits of `value` at `into`; returns how many.
inline size_t put_decimal(char* into, uint64_t value) {
    char digits[20];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (size_t i = 0; i < count; ++i) {
        into[i] = digits[count - 1 - i];
    }
    return count;
}

}  // namespace pelvane
