/*
 * Checks each caller's arguments, turns the module's integer selectors and time-outs into the
 * LineFormat and Timeouts structures, and passes them to the platform_* functions. Each platform
 * result is then mapped to one of the status values from usart.h. No state is held here: the
 * handle the caller got from usart_open or usart_open_device is handed through unchanged.
 * usart_close discards pending output before closing, and sets the caller's variable to null.
 */
#include "usart.h"

namespace usart {

namespace {

// Numbers outside 1..256 are rejected before any platform name is built.
constexpr int32_t kFirstPort = 1;
constexpr int32_t kLastPort = 256;
constexpr int32_t kMaxBaud = 3000000;
constexpr int32_t kMinDataBits = 5;
constexpr int32_t kMaxDataBits = 8;

// Handshake selectors; any other value means no handshake on that side.
constexpr int32_t kRtsCtsHandshake = 1;
constexpr int32_t kDtrDsrHandshake = 2;
constexpr int32_t kXonXoffHandshake = 3;  // the transmit side only

// Only 10, 15 and 20 are accepted. Any other value, such as 12, returns false and leaves
// *stop_bits as it was.
bool stop_bits_from_tenths(uint8_t tenths, StopBits* stop_bits) {
    switch (tenths) {
        case 10:
            *stop_bits = StopBits::one;
            return true;
        case 15:
            *stop_bits = StopBits::one_and_a_half;
            return true;
        case 20:
            *stop_bits = StopBits::two;
            return true;
        default:
            return false;
    }
}

// The selectors run none, odd, even, space, mark.
bool parity_from_selector(int8_t selector, Parity* parity) {
    switch (selector) {
        case 0:
            *parity = Parity::none;
            return true;
        case 1:
            *parity = Parity::odd;
            return true;
        case 2:
            *parity = Parity::even;
            return true;
        case 3:
            *parity = Parity::space;
            return true;
        case 4:
            *parity = Parity::mark;
            return true;
        default:
            return false;
    }
}

}  // namespace

int32_t usart_open(PortHandle* handle, int32_t port) {
    // A null handle address is reported first. A port out of range then returns without writing
    // *handle.
    if (handle == nullptr) {
        return kNullAddress;
    }
    if (port < kFirstPort || port > kLastPort) {
        return kPortOutOfRange;
    }
    *handle = platform_open(platform_port_name(port));
    // platform_open gives null on failure, so after kCannotOpen the caller's variable already
    // holds null.
    return *handle == nullptr ? kCannotOpen : kSuccess;
}

int32_t usart_open_device(PortHandle* handle, const char* device) {
    if (handle == nullptr || device == nullptr) {
        return kNullAddress;
    }
    *handle = platform_open(device);
    return *handle == nullptr ? kCannotOpen : kSuccess;
}

bool usart_is_device_path(const char* argument) {
    // A null argument is never passed to the platform check.
    return argument != nullptr && platform_is_device_path(argument);
}

int32_t usart_set_buffers(PortHandle handle, uint32_t receive_size, uint32_t transmit_size) {
    return platform_set_queue_sizes(handle, receive_size, transmit_size) ? kSuccess : kRefused;
}

int32_t usart_set_format(PortHandle handle, int32_t baud, uint8_t stop_tenths, int8_t parity,
                         int32_t data_bits, int32_t receive_handshake, int32_t transmit_handshake) {
    if (baud < 1 || baud > kMaxBaud) {
        return kBadBaudRate;
    }
    if (data_bits < kMinDataBits || data_bits > kMaxDataBits) {
        return kBadDataBits;
    }
    // The format is filled only after every argument has passed, so a bad argument never reaches
    // the port.
    LineFormat format;
    if (!stop_bits_from_tenths(stop_tenths, &format.stop_bits)) {
        return kBadStopBits;
    }
    if (!parity_from_selector(parity, &format.parity)) {
        return kBadParity;
    }
    format.baud_rate = static_cast<uint32_t>(baud);
    format.data_bits = static_cast<uint8_t>(data_bits);
    // Each flag compares against one selector, so at most one transmit flag is set. Receive
    // selector 3 sets neither RTS nor DTR handshaking: receive 3 with transmit 3 yields xon_xoff
    // alone.
    format.cts_flow = transmit_handshake == kRtsCtsHandshake;
    format.xon_xoff = transmit_handshake == kXonXoffHandshake;
    format.dsr_flow = transmit_handshake == kDtrDsrHandshake;
    format.rts_handshake = receive_handshake == kRtsCtsHandshake;
    format.dtr_handshake = receive_handshake == kDtrDsrHandshake;
    switch (platform_set_format(handle, format)) {
        case FormatResult::set:
            return kSuccess;
        case FormatResult::unreadable:
            return kSettingsUnreadable;
        case FormatResult::refused:
            break;
    }
    // FormatResult::refused falls out of the switch and ends here as kSettingsRefused.
    return kSettingsRefused;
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
    return platform_set_timeouts(handle, timeouts) ? kSuccess : kRefused;
}

int32_t usart_write(PortHandle handle, const void* bytes, int32_t count) {
    // A negative count returns -1 before the port is touched, as does a failed platform write.
    if (count < 0) {
        return -1;
    }
    uint32_t written = 0;
    if (!platform_write(handle, bytes, static_cast<uint32_t>(count), &written)) {
        return -1;
    }
    return static_cast<int32_t>(written);
}

int32_t usart_read(PortHandle handle, void* bytes, int32_t count, uint32_t wait_ms) {
    // A negative count or a null buffer returns -1 without calling the platform.
    if (count < 0 || bytes == nullptr) {
        return -1;
    }
    uint32_t got = 0;
    if (!platform_read(handle, bytes, static_cast<uint32_t>(count), wait_ms, &got)) {
        return -1;
    }
    return static_cast<int32_t>(got);
}

void usart_discard_tx(PortHandle handle) {
    platform_purge_tx(handle);
}

int32_t usart_tx_pending(PortHandle handle, int32_t* count) {
    if (count == nullptr) {
        return kNullAddress;
    }
    uint32_t queued = 0;
    // The stored count is left untouched when the queue cannot be read.
    if (!platform_tx_queued(handle, &queued)) {
        return kQueueUnreadable;
    }
    *count = static_cast<int32_t>(queued);
    return kSuccess;
}

int32_t usart_close(PortHandle* handle) {
    if (handle == nullptr) {
        return kNullAddress;
    }
    // Output still queued is discarded before the handle is released, and the handle is freed by
    // platform_close.
    platform_purge_tx(*handle);
    platform_close(*handle);
    *handle = nullptr;
    return kSuccess;
}

void usart_abort(PortHandle handle, const char* farewell, uint32_t farewell_size) {
    if (handle != nullptr) {
        // A null farewell is passed with size 0, so no write is attempted from a null address.
        platform_abort(handle, farewell, farewell == nullptr ? 0 : farewell_size);
    }
}

}  // namespace usart
