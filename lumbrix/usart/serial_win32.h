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

// The DCB that the port reported, with every field the settings hold put in; the fields they do
// not hold (XonLim, XoffLim, ErrorChar, EofChar, EvtChar, fErrorChar and the rest) keep the
// port's values.
DCB dcb_with_settings(const DCB& reported, const LineSettings& settings);
LineSettings settings_of_dcb(const DCB& dcb);

}  // namespace usart
