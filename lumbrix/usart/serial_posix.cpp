// The serial platform on Linux: termios2 for the line settings (any baud rate, set exactly with
// BOTHER), flock for exclusive use, TIOCOUTQ for the transmit queue, and non-blocking writes
// bounded by the write time-outs, which termios itself does not have.
#include "serial_posix.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "serial_platform.h"

namespace usart {

struct SerialPort {
    int fd = -1;
    termios2 reported{};  // the settings as platform_get_settings read them
    Timeouts timeouts;
    // Linux sizes its queues itself; the requested sizes are kept only to be honest about them.
    uint32_t receive_queue = 0;
    uint32_t transmit_queue = 0;
};

namespace {

constexpr uint64_t kBaudTolerancePercent = 3;

bool is_ignorable_ioctl_error(int error) {
    return error == ENOTTY || error == EINVAL;
}

bool read_termios(int fd, termios2* t) {
    return ioctl(fd, TCGETS2, t) == 0;
}

// Bytes pass both ways unchanged. Software flow control goes too, whatever the port had: a Linux
// terminal starts with IXON on, so one 0x13 from the receiver (a device that echoes or answers)
// would stop the transfer until its write time-out ran out, and IXOFF would make the kernel put
// 0x11 and 0x13 into the data of its own accord. Parity checking of received bytes (INPCK) stays
// as the port had it.
void to_raw_mode(termios2& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

tcflag_t size_flag(uint8_t byte_size) {
    switch (byte_size) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

tcflag_t parity_flags(Parity parity) {
    switch (parity) {
        case Parity::odd:
            return PARENB | PARODD;
        case Parity::even:
            return PARENB;
        case Parity::mark:
            return PARENB | CMSPAR | PARODD;
        case Parity::space:
            return PARENB | CMSPAR;
        case Parity::none:
            break;
    }
    return 0;
}

// RTS and DTR are held on unless they do flow control.
bool assert_modem_lines(int fd, const LineFormat& format) {
    int lines = 0;
    if (!format.rts_handshake) {
        lines |= TIOCM_RTS;
    }
    if (!format.dtr_handshake) {
        lines |= TIOCM_DTR;
    }
    if (lines == 0) {
        return true;
    }
    // Pseudo-terminals have no modem lines.
    return ioctl(fd, TIOCMBIS, &lines) == 0 || is_ignorable_ioctl_error(errno);
}

long long remaining_ms(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
}

}  // namespace

bool baud_rate_close_enough(uint32_t requested, uint32_t actual) {
    const uint64_t difference = requested > actual ? requested - actual : actual - requested;
    return difference * 100 <= uint64_t{requested} * kBaudTolerancePercent;
}

std::string linux_port_name(int32_t port, const char* com_dir) {
    if (com_dir != nullptr) {
        return std::string(com_dir) + "/com" + std::to_string(port);
    }
    return "/dev/ttyS" + std::to_string(port - 1);
}

std::string platform_port_name(int32_t port) {
    return linux_port_name(port, std::getenv("LUMBRIX_COM_DIR"));
}

PortHandle platform_open(const std::string& device) {
    // Non-blocking, so that opening never waits for modem lines and writes can be bounded.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // TIOCEXCL alone does not keep out a second process running as root; a lock on the device
    // does, so two senders can never interleave their bytes on one line. platform_close clears
    // TIOCEXCL again.
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        (ioctl(fd, TIOCEXCL) != 0 && !is_ignorable_ioctl_error(errno))) {
        close(fd);
        return nullptr;
    }
    SerialPort* port = new SerialPort;
    port->fd = fd;
    return port;
}

bool platform_set_queue_sizes(PortHandle port, uint32_t receive, uint32_t transmit) {
    port->receive_queue = receive;
    port->transmit_queue = transmit;
    return true;
}

bool platform_get_settings(PortHandle port) {
    return read_termios(port->fd, &port->reported);
}

bool platform_set_settings(PortHandle port, const LineFormat& format) {
    // Linux cannot do flow control with DSR and DTR, and knows 1.5 stop bits only as the second
    // stop bit of a 5-bit character.
    if (format.dsr_flow || format.dtr_handshake) {
        return false;
    }
    if (format.stop_bits == StopBits::one_and_a_half && format.data_bits != 5) {
        return false;
    }
    termios2 t = port->reported;
    to_raw_mode(t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS |
                                        CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CLOCAL | CREAD | size_flag(format.data_bits) | parity_flags(format.parity) |
                 BOTHER | (BOTHER << IBSHIFT);
    if (format.stop_bits != StopBits::one) {
        t.c_cflag |= CSTOPB;
    }
    if (format.cts_flow || format.rts_handshake) {
        t.c_cflag |= CRTSCTS;
    }
    t.c_ospeed = format.baud_rate;
    t.c_ispeed = format.baud_rate;
    if (ioctl(port->fd, TCSETS2, &t) != 0) {
        return false;
    }
    termios2 now{};
    if (!read_termios(port->fd, &now)) {
        return false;
    }
    if (!baud_rate_close_enough(format.baud_rate, now.c_ospeed)) {
        return false;
    }
    return assert_modem_lines(port->fd, format);
}

bool platform_set_timeouts(PortHandle port, const Timeouts& timeouts) {
    port->timeouts = timeouts;
    return true;
}

bool platform_tx_queued(PortHandle port, uint32_t* count) {
    int queued = 0;
    if (ioctl(port->fd, TIOCOUTQ, &queued) != 0) {
        return false;
    }
    *count = queued < 0 ? 0 : static_cast<uint32_t>(queued);
    return true;
}

bool platform_write(PortHandle port, const void* bytes, uint32_t count, uint32_t* written) {
    // Both write time-outs 0 means no time limit, as on the platform these tools began on.
    const uint64_t limit_ms = uint64_t{port->timeouts.write_total_multiplier} * count +
                              port->timeouts.write_total_constant;
    const bool unlimited = limit_ms == 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    const char* next = static_cast<const char*>(bytes);
    uint32_t done = 0;
    bool device_failed = false;
    while (done < count && !device_failed) {
        ssize_t n = write(port->fd, next + done, count - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            device_failed = true;  // the device went away (EIO, ENXIO) or failed
            break;
        }
        long long left = unlimited ? -1 : remaining_ms(deadline);
        if (!unlimited && left <= 0) {
            break;  // out of time: a short write
        }
        pollfd p{port->fd, POLLOUT, 0};
        int ready = poll(&p, 1, unlimited ? -1 : static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            device_failed = true;
        } else if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                   !(p.revents & POLLOUT)) {
            device_failed = true;
        }
    }
    *written = done;
    return !(device_failed && done == 0);
}

void platform_purge_tx(PortHandle port) {
    if (port == nullptr) {
        return;
    }
    // Only what the driver still holds is discarded. Bytes already passed on (to the reader of a
    // pseudo-terminal, or to the UART) are left to arrive.
    uint32_t queued = 0;
    if (platform_tx_queued(port, &queued) && queued > 0) {
        ioctl(port->fd, TCFLSH, TCOFLUSH);
    }
}

void platform_close(PortHandle port) {
    if (port == nullptr) {
        return;
    }
    // Exclusive mode belongs to the terminal, not to this descriptor: left on, it would outlive
    // the run whenever another program keeps the port open (a terminal watching the device's
    // replies), and every later open but root's would fail with EBUSY.
    ioctl(port->fd, TIOCNXCL);
    close(port->fd);
    delete port;
}

}  // namespace usart
