// What the POSIX serial platform decides on its own, apart from the system calls, so that tests
// can check it without a real UART.
#pragma once

#include <cstdint>
#include <string>

namespace usart {

// A real UART reaches a requested rate only as closely as its clock divides. True when the rate
// the port reports back lies within 3% of the one requested, either way: close enough for the
// receiver to keep in step over a character.
bool baud_rate_close_enough(uint32_t requested, uint32_t actual);

// COM port n is /dev/ttyS{n-1}, or {com_dir}/com{n} when a folder of port links is given
// (LUMBRIX_COM_DIR), so that USB adapters and other devices can have numbers of their own.
std::string linux_port_name(int32_t port, const char* com_dir);

}  // namespace usart
