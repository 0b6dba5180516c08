// The serial port module: open a COM port by number, set its queue sizes, line format and
// time-outs, write to it, ask how much still waits for transmission, and close it. Every
// operation returns a status (0 for success); usart_write returns a byte count or -1. The
// module keeps no state: the caller owns the handle.
#pragma once

#include <cstdint>
#include <string>

#include "serial_platform.h"

namespace usart {

// COM port n by the system's name for it (serial_platform.h).
// 0 open; 1 null handle address; 2 port number outside 1..256; 3 the port cannot be opened.
int32_t usart_open(PortHandle* handle, int32_t port);
// 0 / 1: the queue sizes were / were not accepted.
int32_t usart_set_buffers(PortHandle handle, uint32_t receive_size, uint32_t transmit_size);
// Stop bits in tenths (10, 15, 20); parity 0 none, 1 odd, 2 even, 3 space, 4 mark; handshake
// selectors 1 (RTS/CTS) and 2 (DTR/DSR), anything else none.
// 0 set; 1 baud outside 1..3000000; 4 data bits outside 5..8; 256 settings unreadable;
// 2 bad stop bits; 3 bad parity; 257 settings refused.
int32_t usart_set_format(PortHandle handle, int32_t baud, uint8_t stop_tenths, int8_t parity,
                         int32_t data_bits, int32_t receive_handshake, int32_t transmit_handshake);
// 0 / 1. Each constant comes before its multiplier here.
int32_t usart_set_timeouts(PortHandle handle, uint32_t read_interval, uint32_t read_constant,
                           uint32_t read_multiplier, uint32_t write_constant,
                           uint32_t write_multiplier);
// The number of bytes written, which may be less than `count`, or -1.
int32_t usart_write(PortHandle handle, const void* bytes, int32_t count);
// 0 count stored; 1 null count address; 2 the queue could not be read.
int32_t usart_tx_pending(PortHandle handle, int32_t* count);
// 0 closed (the variable is set to null); 1 null handle address.
int32_t usart_close(PortHandle* handle);

}  // namespace usart
