// The translations of the Win32 serial platform (serial_win32.cpp) between the module's terms and
// the system's, apart from the calls, so that tests can check them on any port.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "serial_platform.h"

namespace usart {

// "\\.\COM12" from major version 5 on; the plain "COM12" before it, and when the version query
// failed and left 0.
std::string win32_port_name(int32_t port, DWORD major_version);

// The DCB that the port reported, with the line format put in. Every field the format does not
// name keeps the port's value: software flow control (off by default on Windows ports), parity
// checking of received bytes, XonLim, XoffLim and the special characters.
DCB dcb_with_format(const DCB& reported, const LineFormat& format);

}  // namespace usart
