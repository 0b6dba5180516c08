// The serial port module on real pseudo-terminals: what reaches the terminal's settings, the
// exclusive open and its end, and writes that cannot finish; and the POSIX platform's judgement
// of the baud rate a port reports back, which pseudo-terminals, keeping any rate exactly, never
// test.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "serial_posix.h"
#include "test_support.h"
#include "usart.h"

using namespace test_support;
using namespace usart;

namespace {

struct ComDirScope {
    explicit ComDirScope(const PtyPort& pty) {
        setenv("LUMBRIX_COM_DIR", pty.com_dir.path.c_str(), 1);
    }
    ~ComDirScope() { setenv("LUMBRIX_COM_DIR", kNoPortFolder, 1); }
};

// qemu-user (7.2), which runs the ARM builds' tests, passes on neither termios2, nor the speed
// flags above B460800, nor CMSPAR, nor TIOCGEXCL. Where termios2 is missing, the tests leave out
// what cannot be shown there.
bool system_has_termios2(const PtyPort& pty) {
    termios2 t{};
    return ioctl(pty.master, TCGETS2, &t) == 0;
}

// Every rate can be set where the system has termios2; under qemu-user, only the standard rates
// up to 460800.
bool rate_can_be_set_here(const PtyPort& pty, uint32_t baud) {
    constexpr uint32_t kStandard[] = {300, 1200, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
    return system_has_termios2(pty) ||
           std::find(std::begin(kStandard), std::end(kStandard), baud) != std::end(kStandard);
}

// The terminal settings of the pair's slave, the port. They are read through the master, which
// reaches the slave's settings: the port itself is held exclusive while it is open, and only
// root could open it a second time. The speeds come from termios2 where the system has it.
termios2 settings_of(const PtyPort& pty) {
    termios2 t{};
    if (ioctl(pty.master, TCGETS2, &t) == 0) {
        return t;
    }
    termios old{};
    EXPECT_EQ(ioctl(pty.master, TCGETS, &old), 0);
    t.c_iflag = old.c_iflag;
    t.c_oflag = old.c_oflag;
    t.c_cflag = old.c_cflag;
    t.c_lflag = old.c_lflag;
    return t;
}

int32_t open_port_by_path(const PtyPort& pty, PortHandle* port) {
    return usart_open_device(port, pty.slave_name.c_str());
}

// Opens COM port 3 as the sender does: 8N1 with the given write time-outs.
PortHandle open_configured_port(uint32_t write_constant, uint32_t write_multiplier) {
    PortHandle port = nullptr;
    EXPECT_EQ(usart_open(&port, 3), kSuccess);
    EXPECT_EQ(usart_set_format(port, 115200, 10, 0, 8, 0, 0), kSuccess);
    EXPECT_EQ(usart_set_timeouts(port, 0, 0, 1, write_constant, write_multiplier), kSuccess);
    return port;
}

}  // namespace

// The names only: nothing here opens them.
TEST(UsartPosix, PortNumbersNameDevices) {
    EXPECT_EQ(linux_port_name(1, nullptr), "/dev/ttyS0");
    EXPECT_EQ(linux_port_name(256, nullptr), "/dev/ttyS255");
    EXPECT_EQ(linux_port_name(3, "/run/ports"), "/run/ports/com3");
    EXPECT_EQ(linux_port_name(12, ""), "/com12");
}

TEST(UsartPosix, BaudRateReadBackWithinThreePercentEitherWay) {
    constexpr uint32_t kMax = UINT32_MAX;
    struct Row {
        uint32_t requested, actual;
        bool close_enough;
    };
    const std::vector<Row> rows = {
        {115200, 115200, true},
        {115200, 118656, true},  // 3% above
        {115200, 118657, false},
        {115200, 111744, true},  // 3% below
        {115200, 111743, false},
        {250000, 256000, true},
        {300, 309, true},
        {300, 291, true},
        {300, 310, false},
        {300, 290, false},
        {1, 1, true},
        {1, 0, false},
        {1, 2, false},
        // Near the unsigned limits the difference times 100 no longer fits 32 bits.
        {kMax, kMax, true},
        {kMax, 4166118277u, true},
        {kMax, 4166118276u, false},
        {4170000000u, kMax, true},
        {4160000000u, kMax, false},
        {kMax, 0, false},
        {0, kMax, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(baud_rate_close_enough(row.requested, row.actual), row.close_enough)
            << row.requested << " read back as " << row.actual;
    }
}

// Outside a test's own pseudo-terminals no port opens: a test that forgets to give one cannot
// reach the machine's serial devices.
TEST(UsartPty, NoPortOpensWithoutATestsOwnLinks) {
    ASSERT_STREQ(std::getenv("LUMBRIX_COM_DIR"), kNoPortFolder);
    for (int32_t number : {1, 2, 3, 256}) {
        PortHandle port = nullptr;
        EXPECT_EQ(usart_open(&port, number), kCannotOpen) << number;
        EXPECT_EQ(port, nullptr);
    }
    {
        PtyPort pty;
        ComDirScope scope(pty);
    }
    EXPECT_STREQ(std::getenv("LUMBRIX_COM_DIR"), kNoPortFolder);
}

TEST(UsartPty, LineFormatReachesTheTerminal) {
    struct Row {
        int32_t baud;
        uint8_t stop;
        int8_t parity;
        bool two_stop_bits;
        bool mark_or_space;
        bool port_checks_parity;  // INPCK before the port is opened; it stays as it was
        tcflag_t speed_code;      // standard rates by their B constant, others exactly (BOTHER)
    };
    const std::vector<Row> rows = {
        {250000, 20, 4, true, true, true, BOTHER},
        {3000000, 10, 0, false, false, false, B3000000},
        {300, 10, 3, false, true, true, B300},
        {1, 20, 2, true, false, false, BOTHER},
        {115200, 10, 0, false, false, true, B115200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.baud);
        PtyPort pty(7);
        ComDirScope scope(pty);
        if (!rate_can_be_set_here(pty, static_cast<uint32_t>(row.baud))) {
            continue;  // RatesOnAndOffTheStandardList shows what happens there
        }
        // The port comes with software flow control on, as a Linux terminal does.
        termios before{};
        ASSERT_EQ(ioctl(pty.master, TCGETS, &before), 0);
        before.c_iflag |= IXON | IXOFF | IXANY;
        before.c_iflag = row.port_checks_parity ? before.c_iflag | INPCK : before.c_iflag & ~INPCK;
        ASSERT_EQ(ioctl(pty.master, TCSETS, &before), 0);
        PortHandle port = nullptr;
        ASSERT_EQ(usart_open(&port, 7), kSuccess);
        ASSERT_EQ(usart_set_format(port, row.baud, row.stop, row.parity, 8, 0, 0), kSuccess);
        termios2 t = settings_of(pty);
        if (system_has_termios2(pty)) {
            EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(row.baud));
            EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(row.baud));
        }
        EXPECT_EQ(t.c_cflag & CBAUD, row.speed_code);
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_FALSE(t.c_oflag & OPOST) << "bytes must reach the line unchanged";
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | IXANY)) << "a 0x13 received would stop the line";
        EXPECT_EQ((t.c_iflag & INPCK) != 0, row.port_checks_parity);
        EXPECT_FALSE(t.c_cflag & CRTSCTS);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.two_stop_bits);
        if (system_has_termios2(pty)) {
            EXPECT_EQ((t.c_cflag & CMSPAR) != 0, row.mark_or_space);
        }
        EXPECT_EQ(usart_close(&port), kSuccess);
    }
}

// One port set to rates on and off the standard list in turn: each is set and read back, and
// neither way of setting the rate leaves a trace that spoils the other (an input rate set
// exactly would outlive a standard rate set after it). Where a rate cannot be set (qemu-user),
// it is refused, never taken for set.
TEST(UsartPty, RatesOnAndOffTheStandardList) {
    PtyPort pty;
    PortHandle port = nullptr;
    ASSERT_EQ(open_port_by_path(pty, &port), kSuccess);
    for (uint32_t baud : {115200u, 250000u, 9600u, 1000001u, 921600u, 250000u, 460800u}) {
        SCOPED_TRACE(baud);
        const bool standard = baud != 250000 && baud != 1000001;
        const int32_t status = usart_set_format(port, static_cast<int32_t>(baud), 10, 0, 8, 0, 0);
        if (!rate_can_be_set_here(pty, baud)) {
            EXPECT_EQ(status, kSettingsRefused);
            continue;
        }
        ASSERT_EQ(status, kSuccess);
        const termios2 t = settings_of(pty);
        EXPECT_EQ((t.c_cflag & CBAUD) == BOTHER, !standard);
        if (system_has_termios2(pty)) {
            EXPECT_EQ(t.c_ospeed, baud);
            EXPECT_EQ(t.c_ispeed, baud);
        }
    }
    usart_close(&port);
}

TEST(UsartPty, FormatsLinuxCannotDoAreRefused) {
    PtyPort pty;
    ComDirScope scope(pty);
    PortHandle port = nullptr;
    ASSERT_EQ(usart_open(&port, 3), kSuccess);
    EXPECT_EQ(usart_set_format(port, 9600, 15, 0, 8, 0, 0),
              kSettingsRefused);  // 1.5 stop bits need 5 bits
    EXPECT_EQ(usart_set_format(port, 9600, 15, 0, 5, 0, 0), kSuccess);
    EXPECT_EQ(usart_set_format(port, 9600, 10, 0, 8, 2, 0), kSettingsRefused);  // DTR handshake
    EXPECT_EQ(usart_set_format(port, 9600, 10, 0, 8, 0, 2), kSettingsRefused);  // DSR flow control
    EXPECT_EQ(usart_set_format(port, 9600, 10, 0, 8, 1, 1), kSuccess);
    EXPECT_TRUE(settings_of(pty).c_cflag & CRTSCTS);
    usart_close(&port);
}

TEST(UsartPty, APortIsOpenedByOneWriterOnly) {
    PtyPort pty;
    ComDirScope scope(pty);
    PortHandle first = nullptr, second = nullptr;
    ASSERT_EQ(usart_open(&first, 3), kSuccess);
    EXPECT_EQ(usart_open(&second, 3), kCannotOpen);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(usart_open(&second, 4), kCannotOpen);  // no such link
    usart_close(&first);
    EXPECT_EQ(usart_open(&second, 3), kSuccess);
    usart_close(&second);
}

TEST(UsartPty, ADeviceIsOpenedByItsPathAsANumberedPortIs) {
    PtyPort pty;
    ComDirScope scope(pty);
    PortWatcher watcher(pty);
    PortHandle port = nullptr, second = nullptr;
    ASSERT_EQ(open_port_by_path(pty, &port), kSuccess);
    const bool readable = exclusive_mode_readable(watcher);
    EXPECT_TRUE(!readable || watcher.port_is_exclusive());
    EXPECT_EQ(usart_open(&second, 3), kCannotOpen) << "the lock keeps out the same port by number";
    EXPECT_EQ(usart_set_format(port, 115200, 10, 0, 8, 0, 0), kSuccess);
    usart_close(&port);
    EXPECT_FALSE(readable && watcher.port_is_exclusive());
    EXPECT_EQ(usart_open_device(&port, "/dev/null/no-such-port"), kCannotOpen);
    EXPECT_EQ(usart_open_device(&port, "/dev/null"), kCannotOpen) << "not a terminal";
    EXPECT_TRUE(usart_is_device_path("/dev/ttyUSB0"));
    EXPECT_FALSE(usart_is_device_path("COM3"));
}

// Exclusive mode keeps other programs off the line while the port is open, and must end with
// it however the port is let go: another program holding the port open would otherwise keep it
// exclusive. Exclusive mode that another program set is that program's, and stays; only root can
// open such a port at all.
TEST(UsartPty, ExclusiveModeEndsWithThePortUnlessAnotherProgramSetIt) {
    struct Row {
        const char* name;
        bool aborted;              // let go by usart_abort, as Ctrl+C does, not usart_close
        bool exclusive_elsewhere;  // the watcher set exclusive mode before the port was opened
    };
    const std::vector<Row> rows = {
        {"closed", false, false},
        {"aborted", true, false},
        {"closed, another program's exclusive mode", false, true},
        {"aborted, another program's exclusive mode", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.exclusive_elsewhere && geteuid() != 0) {
            continue;
        }
        PtyPort pty;
        PortWatcher watcher(pty);
        if (!exclusive_mode_readable(watcher)) {
            GTEST_SKIP() << "this system cannot read exclusive mode (qemu-user: no TIOCGEXCL)";
        }
        if (row.exclusive_elsewhere) {
            ASSERT_EQ(ioctl(watcher.fd, TIOCEXCL), 0);
        }
        PortHandle port = nullptr;
        ASSERT_EQ(open_port_by_path(pty, &port), kSuccess);
        EXPECT_TRUE(watcher.port_is_exclusive());
        if (row.aborted) {
            usart_abort(port);
            EXPECT_EQ(watcher.port_is_exclusive(), row.exclusive_elsewhere);
        }
        usart_close(&port);  // after an abort, it frees the handle alone
        EXPECT_EQ(watcher.port_is_exclusive(), row.exclusive_elsewhere);
        // The lock went with the port.
        PortHandle again = nullptr;
        EXPECT_EQ(open_port_by_path(pty, &again), kSuccess);
        usart_close(&again);
    }
}

// What the terminal holds when the port is let go: a normal close leaves it to arrive, an abort
// (the user asked to stop) discards it. A pseudo-terminal passes bytes on to its reading side at
// once, so what an abort can discard there is what that side has not yet taken in.
TEST(UsartPty, AbortDiscardsWhatTheTerminalHoldsAndCloseDoesNot) {
    for (bool aborted : {false, true}) {
        SCOPED_TRACE(aborted ? "aborted" : "closed");
        PtyPort pty;
        PortWatcher watcher(pty);  // keeps the terminal open after the port is let go
        PortHandle port = nullptr;
        ASSERT_EQ(open_port_by_path(pty, &port), kSuccess);
        ASSERT_EQ(usart_set_format(port, 115200, 10, 0, 8, 0, 0), kSuccess);
        ASSERT_EQ(usart_set_timeouts(port, 0, 0, 1, 200, 0), kSuccess);
        const std::string block(1 << 20, 'z');
        const int32_t written = usart_write(port, block.data(), static_cast<int32_t>(block.size()));
        ASSERT_GT(written, 0);
        if (aborted) {
            usart_abort(port);
        }
        usart_close(&port);
        PtyReader reader(pty.master);
        const size_t arrived = reader.finish(300).size();
        if (aborted) {
            EXPECT_LT(arrived, static_cast<size_t>(written));
        } else {
            EXPECT_EQ(arrived, static_cast<size_t>(written));
        }
    }
}

TEST(UsartPty, WritesArriveUnchangedAndTheQueueReadsEmpty) {
    PtyPort pty;
    ComDirScope scope(pty);
    PortHandle port = open_configured_port(1, 100);
    ASSERT_NE(port, nullptr);
    PtyReader reader(pty.master);
    std::string bytes;
    for (int i = 0; i < 5000; ++i) {
        bytes.push_back(static_cast<char>(i * 7));
    }
    bytes += "\n\r\n\x03\x04\x11\x13";
    EXPECT_EQ(usart_write(port, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    int32_t queued = -1;
    EXPECT_EQ(usart_tx_pending(port, &queued), kSuccess);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(usart_close(&port), kSuccess);
    EXPECT_EQ(reader.finish(300), bytes);
}

TEST(UsartPty, AWriteNobodyReadsEndsShortAfterItsTimeOut) {
    PtyPort pty;
    ComDirScope scope(pty);
    PortHandle port = open_configured_port(200, 0);
    ASSERT_NE(port, nullptr);
    std::string block(1 << 20, 'x');
    int32_t written = usart_write(port, block.data(), static_cast<int32_t>(block.size()));
    EXPECT_GT(written, 0);
    EXPECT_LT(written, static_cast<int32_t>(block.size()));
    usart_close(&port);
}

TEST(UsartPty, AWriteAfterTheOtherSideClosedFails) {
    PtyPort pty;
    ComDirScope scope(pty);
    PortHandle port = open_configured_port(1, 100);
    ASSERT_NE(port, nullptr);
    pty.close_master();
    EXPECT_EQ(usart_write(port, "abc", 3), -1);
    usart_close(&port);
}
