// The serial platform on Linux: termios for the line settings (the standard rates through the
// POSIX speed calls, any other rate set exactly through termios2), flock for exclusive use,
// TIOCOUTQ for the transmit queue, and non-blocking writes bounded by the write time-outs, which
// termios itself does not have.
#include "serial_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "serial_platform.h"
#include "serial_posix_any_rate.h"

namespace usart {

struct SerialPort {
    int fd = -1;
    // Exclusive mode belongs to the terminal, not to this descriptor, and may be another
    // program's: this run clears it at the end only when it set it.
    bool made_exclusive = false;
    Timeouts timeouts;
};

namespace {

constexpr uint64_t kBaudTolerancePercent = 3;
constexpr int kFarewellWaitMs = 250;

bool is_ignorable_ioctl_error(int error) {
    return error == ENOTTY || error == EINVAL;
}

// The rates every Linux terminal knows by a B constant. These go through the POSIX calls, which
// every system and emulator (qemu-user among them) carries; only the rates between them need
// termios2.
struct StandardRate {
    uint32_t baud;
    speed_t code;
};
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
    {1800, B1800},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

// The B constant of a standard rate; B0 for any other.
speed_t standard_speed(uint32_t baud) {
    for (const StandardRate& rate : kStandardRates) {
        if (rate.baud == baud) {
            return rate.code;
        }
    }
    return B0;
}

// The rate in force: as termios2 reports it where the system has it (for a real UART, what its
// divisor gives), else from the B constant in the settings.
bool rate_in_force(int fd, uint32_t* baud) {
    if (read_any_rate(fd, baud)) {
        return true;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    const speed_t code = cfgetospeed(&t);
    for (const StandardRate& rate : kStandardRates) {
        if (rate.code == code) {
            *baud = rate.baud;
            return true;
        }
    }
    return false;
}

// Bytes pass both ways unchanged. Software flow control goes too, whatever the port had: a Linux
// terminal starts with IXON on, so one 0x13 from the receiver (a device that echoes or answers)
// would stop the transfer until its write time-out ran out, and IXOFF would make the kernel put
// 0x11 and 0x13 into the data of its own accord. Parity checking of received bytes (INPCK) stays
// as the port had it.
void to_raw_mode(termios& t) {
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

// Exclusive mode left on would outlive the run whenever another program keeps the port open (a
// terminal watching the device's replies), and every later open but root's would fail with EBUSY.
void release_exclusive_mode(PortHandle port) {
    if (port->made_exclusive) {
        ioctl(port->fd, TIOCNXCL);
    }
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

bool platform_is_device_path(const char* argument) {
    return std::strchr(argument, '/') != nullptr;
}

PortHandle platform_open(const std::string& device) {
    // Non-blocking, so that opening never waits for modem lines and writes can be bounded.
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // TIOCEXCL alone does not keep out a second process running as root; a lock on the device
    // does, so two senders can never interleave their bytes on one line.
    if (!isatty(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
    }
    // Only root gets here when another program holds the terminal in exclusive mode.
    int exclusive = 0;
    const bool already_exclusive = ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    if (!already_exclusive && ioctl(fd, TIOCEXCL) != 0 && !is_ignorable_ioctl_error(errno)) {
        close(fd);
        return nullptr;
    }
    SerialPort* port = new SerialPort;
    port->fd = fd;
    port->made_exclusive = !already_exclusive;
    return port;
}

// Linux sizes a terminal's queues itself.
bool platform_set_queue_sizes(PortHandle, uint32_t, uint32_t) {
    return true;
}

FormatResult platform_set_format(PortHandle port, const LineFormat& format) {
    termios t{};
    if (tcgetattr(port->fd, &t) != 0) {
        return FormatResult::unreadable;
    }
    // Linux cannot do flow control with DSR and DTR, and knows 1.5 stop bits only as the second
    // stop bit of a 5-bit character.
    if (format.dsr_flow || format.dtr_handshake) {
        return FormatResult::refused;
    }
    if (format.stop_bits == StopBits::one_and_a_half && format.data_bits != 5) {
        return FormatResult::refused;
    }
    to_raw_mode(t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | size_flag(format.data_bits) | parity_flags(format.parity);
    if (format.stop_bits != StopBits::one) {
        t.c_cflag |= CSTOPB;
    }
    if (format.cts_flow || format.rts_handshake) {
        t.c_cflag |= CRTSCTS;
    }
    // Asked for, the receiver's XOFF stops the output (IXON); the kernel still never puts XON or
    // XOFF into the data itself (IXOFF stays off).
    if (format.xon_xoff) {
        t.c_iflag |= IXON;
    }
    // A rate off the standard list keeps the port's old rate here and is set on its own below.
    // A standard rate goes into the output speed; the input speed field is cleared, which means
    // "as the output" to Linux. cfsetispeed would not clear it: an input rate set exactly
    // (BOTHER), by an earlier run or another program, would stay in force.
    const speed_t standard = standard_speed(format.baud_rate);
    if (standard != B0) {
        if (cfsetospeed(&t, standard) != 0) {
            return FormatResult::refused;
        }
        t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
    }
    if (tcsetattr(port->fd, TCSANOW, &t) != 0) {
        return FormatResult::refused;
    }
    if (standard == B0 && !set_any_rate(port->fd, format.baud_rate)) {
        return FormatResult::refused;
    }
    uint32_t actual = 0;
    if (!rate_in_force(port->fd, &actual) || !baud_rate_close_enough(format.baud_rate, actual)) {
        return FormatResult::refused;
    }
    return assert_modem_lines(port->fd, format) ? FormatResult::set : FormatResult::refused;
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

bool platform_read(PortHandle port, void* bytes, uint32_t count, uint32_t wait_ms, uint32_t* got) {
    *got = 0;
    if (count == 0) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        ssize_t n = read(port->fd, bytes, count);
        if (n > 0) {
            *got = static_cast<uint32_t>(n);
            return true;
        }
        // End of file on a terminal: its other side (a pseudo-terminal's master) has gone.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        const long long left = remaining_ms(deadline);
        if (left <= 0) {
            return true;
        }
        pollfd p{port->fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        // A hang-up with nothing left to read shows as the read's failure on the next pass.
    }
}

void platform_purge_tx(PortHandle port) {
    if (port == nullptr || port->fd < 0) {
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
    if (port->fd >= 0) {
        release_exclusive_mode(port);
        close(port->fd);
    }
    delete port;
}

void platform_abort(PortHandle port, const char* farewell, uint32_t farewell_size) {
    // Unlike platform_purge_tx, this discards whatever the terminal holds, also what a
    // pseudo-terminal has passed on and its reader not yet taken: the user asked to stop. Closing
    // the descriptor releases the lock.
    tcflush(port->fd, TCOFLUSH);
    if (farewell_size > 0) {
        // A few bytes fit into any empty queue at once; they are given a quarter of a second to
        // leave, which at the lowest rates (300 baud) covers about seven of them.
        [[maybe_unused]] ssize_t ignored = write(port->fd, farewell, farewell_size);
        for (int waited_ms = 0; waited_ms < kFarewellWaitMs; ++waited_ms) {
            int queued = 0;
            if (ioctl(port->fd, TIOCOUTQ, &queued) != 0 || queued <= 0) {
                break;
            }
            timespec pause{0, 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    release_exclusive_mode(port);
    close(port->fd);
    port->fd = -1;
}

}  // namespace usart
