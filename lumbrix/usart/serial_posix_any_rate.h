// Baud rates off the standard list (250000, 1000001, ...) through Linux's termios2 interface. It
// lives in a file of its own because its header defines the kernel's `struct termios`, which
// <termios.h>, used for everything else, defines differently.
#pragma once

#include <cstdint>

namespace usart {

// Sets the line to `baud` both ways, exactly as asked (the driver then comes as close as its
// clock allows), leaving every other setting of the terminal as it is. False when the terminal
// or the system refuses: qemu-user, for one, does not know termios2.
bool set_any_rate(int fd, uint32_t baud);

// The output rate the terminal reports, in bits per second: for a real UART, the rate its
// divisor really gives. False where the system has no termios2.
bool read_any_rate(int fd, uint32_t* baud);

}  // namespace usart
