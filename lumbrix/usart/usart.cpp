#include "usart.h"

namespace usart {

namespace {

constexpr int32_t kFirstPort = 1;
constexpr int32_t kLastPort = 256;
constexpr int32_t kMaxBaud = 3000000;

}  // namespace

int32_t usart_open(PortHandle* handle, int32_t port) {
    if (handle == nullptr) {
        return 1;
    }
    if (port < kFirstPort || port > kLastPort) {
        return 2;
    }
    *handle = platform_open(platform_port_name(port));
    return *handle == nullptr ? 3 : 0;
}

int32_t usart_set_buffers(PortHandle handle, uint32_t receive_size, uint32_t transmit_size) {
    return platform_set_queue_sizes(handle, receive_size, transmit_size) ? 0 : 1;
}

int32_t usart_set_format(PortHandle handle, int32_t baud, uint8_t stop_tenths, int8_t parity,
                         int32_t data_bits, int32_t receive_handshake, int32_t transmit_handshake) {
    if (baud < 1 || baud > kMaxBaud) {
        return 1;
    }
    if (data_bits < 5 || data_bits > 8) {
        return 4;
    }
    if (!platform_get_settings(handle)) {
        return 256;
    }
    LineFormat format;
    format.baud_rate = static_cast<uint32_t>(baud);
    switch (stop_tenths) {
        case 10:
            format.stop_bits = StopBits::one;
            break;
        case 15:
            format.stop_bits = StopBits::one_and_a_half;
            break;
        case 20:
            format.stop_bits = StopBits::two;
            break;
        default:
            return 2;
    }
    // The selectors run none, odd, even, space, mark.
    switch (parity) {
        case 0:
            format.parity = Parity::none;
            break;
        case 1:
            format.parity = Parity::odd;
            break;
        case 2:
            format.parity = Parity::even;
            break;
        case 3:
            format.parity = Parity::space;
            break;
        case 4:
            format.parity = Parity::mark;
            break;
        default:
            return 3;
    }
    format.data_bits = static_cast<uint8_t>(data_bits);
    // Any selector but 1 and 2 means no handshake on that side.
    format.cts_flow = transmit_handshake == 1;
    format.dsr_flow = transmit_handshake == 2;
    format.rts_handshake = receive_handshake == 1;
    format.dtr_handshake = receive_handshake == 2;
    return platform_set_settings(handle, format) ? 0 : 257;
}

int32_t usart_set_timeouts(PortHandle handle, uint32_t read_interval, uint32_t read_constant,
                           uint32_t read_multiplier, uint32_t write_constant,
                           uint32_t write_multiplier) {
    Timeouts timeouts;
    timeouts.read_interval = read_interval;
    timeouts.read_total_multiplier = read_multiplier;
    timeouts.read_total_constant = read_constant;
    timeouts.write_total_multiplier = write_multiplier;
    timeouts.write_total_constant = write_constant;
    return platform_set_timeouts(handle, timeouts) ? 0 : 1;
}

int32_t usart_write(PortHandle handle, const void* bytes, int32_t count) {
    if (count < 0) {
        return -1;
    }
    uint32_t written = 0;
    if (!platform_write(handle, bytes, static_cast<uint32_t>(count), &written)) {
        return -1;
    }
    return static_cast<int32_t>(written);
}

int32_t usart_tx_pending(PortHandle handle, int32_t* count) {
    if (count == nullptr) {
        return 1;
    }
    uint32_t queued = 0;
    if (!platform_tx_queued(handle, &queued)) {
        return 2;
    }
    *count = static_cast<int32_t>(queued);
    return 0;
}

int32_t usart_close(PortHandle* handle) {
    if (handle == nullptr) {
        return 1;
    }
    platform_purge_tx(*handle);
    platform_close(*handle);
    *handle = nullptr;
    return 0;
}

}  // namespace usart
