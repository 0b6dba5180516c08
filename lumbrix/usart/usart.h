// The serial port module: open a COM port by number or by its device, set its queue sizes, line
// format and time-outs, write to it, read from it with a time-out, ask how much still waits for
// transmission, and close it.
// Every operation returns a status (kSuccess, or one of the values named below for it);
// usart_write and usart_read return a byte count or -1. The module keeps no state: the caller owns the handle.
#pragma once

#include <cstdint>
#include <string>

#include "serial_platform.h"

namespace usart {

// The statuses, named once for the module and its callers. A value means different things for
// different operations; each operation below lists its own.
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kNullAddress = 1;           // open, open_device, tx_pending, close
inline constexpr int32_t kPortOutOfRange = 2;        // open
inline constexpr int32_t kCannotOpen = 3;            // open, open_device
inline constexpr int32_t kRefused = 1;               // set_buffers, set_timeouts
inline constexpr int32_t kBadBaudRate = 1;           // set_format
inline constexpr int32_t kBadStopBits = 2;           // set_format
inline constexpr int32_t kBadParity = 3;             // set_format
inline constexpr int32_t kBadDataBits = 4;           // set_format
inline constexpr int32_t kSettingsUnreadable = 256;  // set_format
inline constexpr int32_t kSettingsRefused = 257;     // set_format
inline constexpr int32_t kQueueUnreadable = 2;       // tx_pending

// COM port n by the system's name for it (serial_platform.h).
// kSuccess; kNullAddress; kPortOutOfRange for a number outside 1..256; kCannotOpen.
int32_t usart_open(PortHandle* handle, int32_t port);
// The device itself, opened exactly as a numbered port. kSuccess; kNullAddress when the handle
// or device address is null; kCannotOpen.
int32_t usart_open_device(PortHandle* handle, const char* device);
// Whether a port argument names the device itself rather than a number (serial_platform.h).
bool usart_is_device_path(const char* argument);
// kSuccess / kRefused: the queue sizes were / were not accepted.
int32_t usart_set_buffers(PortHandle handle, uint32_t receive_size, uint32_t transmit_size);
// Stop bits in tenths (10, 15, 20); parity 0 none, 1 odd, 2 even, 3 space, 4 mark; handshake
// selectors 1 (RTS/CTS) and 2 (DTR/DSR), and for the transmit side 3 (XON/XOFF: output stops at
// the receiver's XOFF until its XON), anything else none. Every argument is checked before the
// port is touched: kBadBaudRate outside 1..3000000, then kBadDataBits outside 5..8, then
// kBadStopBits, then kBadParity. Then kSettingsUnreadable, kSettingsRefused or kSuccess.
int32_t usart_set_format(PortHandle handle, int32_t baud, uint8_t stop_tenths, int8_t parity,
                         int32_t data_bits, int32_t receive_handshake, int32_t transmit_handshake);
// kSuccess / kRefused. Each constant comes before its multiplier here.
int32_t usart_set_timeouts(PortHandle handle, uint32_t read_interval, uint32_t read_constant,
                           uint32_t read_multiplier, uint32_t write_constant,
                           uint32_t write_multiplier);
// The number of bytes written, which may be less than `count`, or -1.
int32_t usart_write(PortHandle handle, const void* bytes, int32_t count);
// Waits up to `wait_ms` for received bytes and takes those that have arrived, at most `count`
// (without waiting for more once one is there). The number taken, 0 when none came in time, or
// -1 when the port failed or went away.
int32_t usart_read(PortHandle handle, void* bytes, int32_t count, uint32_t wait_ms);
// Discards what still waits for transmission in the driver; bytes already passed on are left to
// arrive.
void usart_discard_tx(PortHandle handle);
// kSuccess, the count stored; kNullAddress; kQueueUnreadable.
int32_t usart_tx_pending(PortHandle handle, int32_t* count);
// Discards what still waits for transmission, then closes the port. kSuccess, the variable set to
// null; kNullAddress.
int32_t usart_close(PortHandle* handle);
// For a run that is being ended at once (Ctrl+C): discards what waits for transmission and
// releases the port, with calls that are safe in a signal handler; `farewell` goes out before the
// release (a receiver's cancel), with a bounded wait for it to leave. Afterwards the handle may
// only be closed, which then frees what is left of it; a process that ends instead leaves that to
// the system.
void usart_abort(PortHandle handle, const char* farewell = nullptr, uint32_t farewell_size = 0);

}  // namespace usart
