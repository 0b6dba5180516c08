// What the serial port module needs of the operating system, declared once. The program links
// the POSIX implementation (serial_posix.cpp) on Linux and the Win32 one (serial_win32.cpp) on
// Windows; unit tests link a fake (serial_fake.cpp) that records every call and can fail any of
// them.
#pragma once

#include <cstdint>
#include <string>

namespace usart {

struct SerialPort;
using PortHandle = SerialPort*;  // null means that no port is open

inline constexpr uint8_t kNoParity = 0;
inline constexpr uint8_t kOddParity = 1;
inline constexpr uint8_t kEvenParity = 2;
inline constexpr uint8_t kMarkParity = 3;
inline constexpr uint8_t kSpaceParity = 4;

inline constexpr uint8_t kOneStopBit = 0;
inline constexpr uint8_t kOne5StopBits = 1;
inline constexpr uint8_t kTwoStopBits = 2;

inline constexpr uint8_t kControlDisable = 0;
inline constexpr uint8_t kControlEnable = 1;     // the line is held on
inline constexpr uint8_t kControlHandshake = 2;  // the line does flow control

// The line settings of a port as one record: read whole, edited field by field, written back.
struct LineSettings {
    uint32_t baud_rate = 9600;
    uint8_t byte_size = 8;
    uint8_t parity = kNoParity;
    uint8_t stop_bits = kOneStopBit;
    bool binary = true;
    bool parity_check = false;  // check the parity of received bytes
    bool out_cts_flow = false;  // output waits for CTS
    bool out_dsr_flow = false;  // output waits for DSR
    uint8_t rts_control = kControlEnable;
    uint8_t dtr_control = kControlEnable;
    bool dsr_sensitivity = false;
    bool tx_continue_on_xoff = false;
    bool out_x = false;  // XON/XOFF flow control of output
    bool in_x = false;   // XON/XOFF flow control of input
    bool null_strip = false;
    bool abort_on_error = false;
    char xon_char = 0x11;
    char xoff_char = 0x13;
    bool operator==(const LineSettings&) const = default;
};

// Time-outs in milliseconds (multipliers in milliseconds per byte), in the platform's order.
struct Timeouts {
    uint32_t read_interval = 0;
    uint32_t read_total_multiplier = 0;
    uint32_t read_total_constant = 0;
    uint32_t write_total_multiplier = 0;
    uint32_t write_total_constant = 0;
    bool operator==(const Timeouts&) const = default;
};

// The device name of COM port `port` (1..256) on this system.
std::string platform_port_name(int32_t port);
// Linux: the folder of port links named by LUMBRIX_COM_DIR, or null when it is not set.
const char* platform_com_dir();

// Opens a port for this process alone; null when it cannot be opened or is in use.
PortHandle platform_open(const std::string& device);
bool platform_set_queue_sizes(PortHandle port, uint32_t receive, uint32_t transmit);
bool platform_get_settings(PortHandle port, LineSettings* settings);
bool platform_set_settings(PortHandle port, const LineSettings& settings);
bool platform_set_timeouts(PortHandle port, const Timeouts& timeouts);
// Bytes handed to the driver for transmission and not yet sent.
bool platform_tx_queued(PortHandle port, uint32_t* count);
// Writes within the write time-outs; `written` may be less than `count` when they run out.
bool platform_write(PortHandle port, const void* bytes, uint32_t count, uint32_t* written);
// Discards bytes still waiting for transmission.
void platform_purge_tx(PortHandle port);
void platform_close(PortHandle port);

}  // namespace usart
