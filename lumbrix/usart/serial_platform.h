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

// The line format the module sets, in its own terms. Everything else about the port keeps the
// value the port had: each platform file reads the port's settings, puts these in, and writes
// them back, in one call.
enum class Parity : uint8_t { none, odd, even, mark, space };
enum class StopBits : uint8_t { one, one_and_a_half, two };

struct LineFormat {
    uint32_t baud_rate = 9600;
    uint8_t data_bits = 8;  // 5 to 8
    StopBits stop_bits = StopBits::one;
    Parity parity = Parity::none;
    bool cts_flow = false;       // output waits for CTS
    bool dsr_flow = false;       // output waits for DSR
    bool rts_handshake = false;  // RTS does flow control; otherwise it is held on
    bool dtr_handshake = false;  // DTR does flow control; otherwise it is held on
    bool xon_xoff = false;       // output stops at a received XOFF (0x13) until XON (0x11)
    bool operator==(const LineFormat&) const = default;
};

// Time-outs in milliseconds (multipliers in milliseconds per byte), in the order of the Windows
// structure they began as (COMMTIMEOUTS).
struct Timeouts {
    uint32_t read_interval = 0;
    uint32_t read_total_multiplier = 0;
    uint32_t read_total_constant = 0;
    uint32_t write_total_multiplier = 0;
    uint32_t write_total_constant = 0;
    bool operator==(const Timeouts&) const = default;
};

enum class FormatResult : uint8_t { set, unreadable, refused };

// The device name of COM port `port` (1..256) on this system.
std::string platform_port_name(int32_t port);
// Whether a port argument names the device itself: on Linux one that holds a "/"
// (/dev/ttyUSB0); never on Windows, where ports go by their COM numbers.
bool platform_is_device_path(const char* argument);

// Opens a port for this process alone; null when it cannot be opened or is in use.
PortHandle platform_open(const std::string& device);
bool platform_set_queue_sizes(PortHandle port, uint32_t receive, uint32_t transmit);
// Reads the port's settings, puts `format` in and writes them back: unreadable when the read
// fails, refused when the port does not take them (or, on Linux, cannot come close to the rate).
FormatResult platform_set_format(PortHandle port, const LineFormat& format);
bool platform_set_timeouts(PortHandle port, const Timeouts& timeouts);
// Bytes handed to the driver for transmission and not yet sent.
bool platform_tx_queued(PortHandle port, uint32_t* count);
// Writes within the write time-outs; `written` may be less than `count` when they run out.
bool platform_write(PortHandle port, const void* bytes, uint32_t count, uint32_t* written);
// Waits up to `wait_ms` for received bytes and takes what has arrived, at most `count`: `got` is
// 0 when nothing came in time. False when the port failed (it went away).
bool platform_read(PortHandle port, void* bytes, uint32_t count, uint32_t wait_ms, uint32_t* got);
// Discards bytes still waiting for transmission.
void platform_purge_tx(PortHandle port);
void platform_close(PortHandle port);
// Discards everything waiting for transmission, sends `farewell` (a receiver's cancel, or
// nothing) with a bounded wait for it to leave, and releases the port, with async-signal-safe
// calls alone (for a signal handler). The handle's memory stays until platform_close, which then
// touches the port no more.
void platform_abort(PortHandle port, const char* farewell, uint32_t farewell_size);

}  // namespace usart
