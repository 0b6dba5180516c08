// The serial port module on real pseudo-terminals: what reaches the terminal's settings, the
// exclusive open, and writes that cannot finish; and the POSIX platform's judgement of the baud
// rate a port reports back, which pseudo-terminals, keeping any rate exactly, never test.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

// The terminal settings of the pair's slave, the port. They are read through the master, which
// reaches the slave's settings: the port itself is held exclusive while it is open, and only
// root could open it a second time.
termios2 settings_of(const PtyPort& pty) {
    termios2 t{};
    EXPECT_EQ(ioctl(pty.master, TCGETS2, &t), 0);
    return t;
}

// Opens COM port 3 as the sender does: 8N1 with the given write time-outs.
PortHandle open_configured_port(uint32_t write_constant, uint32_t write_multiplier) {
    PortHandle port = nullptr;
    EXPECT_EQ(usart_open(&port, 3), 0);
    EXPECT_EQ(usart_set_format(port, 115200, 10, 0, 8, 0, 0), 0);
    EXPECT_EQ(usart_set_timeouts(port, 0, 0, 1, write_constant, write_multiplier), 0);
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
        EXPECT_EQ(usart_open(&port, number), 3) << number;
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
    };
    const std::vector<Row> rows = {
        {250000, 20, 4, true, true, true},
        {3000000, 10, 0, false, false, false},
        {300, 10, 3, false, true, true},
        {1, 20, 2, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.baud);
        PtyPort pty(7);
        ComDirScope scope(pty);
        // The port comes with software flow control on, as a Linux terminal does.
        termios2 before = settings_of(pty);
        before.c_iflag |= IXON | IXOFF | IXANY;
        before.c_iflag = row.port_checks_parity ? before.c_iflag | INPCK : before.c_iflag & ~INPCK;
        ASSERT_EQ(ioctl(pty.master, TCSETS2, &before), 0);
        PortHandle port = nullptr;
        ASSERT_EQ(usart_open(&port, 7), 0);
        ASSERT_EQ(usart_set_format(port, row.baud, row.stop, row.parity, 8, 0, 0), 0);
        termios2 t = settings_of(pty);
        EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(row.baud));
        EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_TRUE(t.c_cflag & CREAD);
        EXPECT_FALSE(t.c_oflag & OPOST) << "bytes must reach the line unchanged";
        EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | IXANY)) << "a 0x13 received would stop the line";
        EXPECT_EQ((t.c_iflag & INPCK) != 0, row.port_checks_parity);
        EXPECT_FALSE(t.c_cflag & CRTSCTS);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.two_stop_bits);
        EXPECT_EQ((t.c_cflag & CMSPAR) != 0, row.mark_or_space);
        EXPECT_EQ(usart_close(&port), 0);
    }
}

TEST(UsartPty, FormatsLinuxCannotDoAreRefused) {
    PtyPort pty;
    ComDirScope scope(pty);
    PortHandle port = nullptr;
    ASSERT_EQ(usart_open(&port, 3), 0);
    EXPECT_EQ(usart_set_format(port, 9600, 15, 0, 8, 0, 0), 257);  // 1.5 stop bits need 5 bits
    EXPECT_EQ(usart_set_format(port, 9600, 15, 0, 5, 0, 0), 0);
    EXPECT_EQ(usart_set_format(port, 9600, 10, 0, 8, 2, 0), 257);  // DTR handshake
    EXPECT_EQ(usart_set_format(port, 9600, 10, 0, 8, 0, 2), 257);  // DSR flow control
    EXPECT_EQ(usart_set_format(port, 9600, 10, 0, 8, 1, 1), 0);
    EXPECT_TRUE(settings_of(pty).c_cflag & CRTSCTS);
    usart_close(&port);
}

TEST(UsartPty, APortIsOpenedByOneWriterOnly) {
    PtyPort pty;
    ComDirScope scope(pty);
    PortHandle first = nullptr, second = nullptr;
    ASSERT_EQ(usart_open(&first, 3), 0);
    EXPECT_EQ(usart_open(&second, 3), 3);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(usart_open(&second, 4), 3);  // no such link
    usart_close(&first);
    EXPECT_EQ(usart_open(&second, 3), 0);
    usart_close(&second);
}

// Exclusive mode keeps other programs off the line while the port is open, and must end with
// it: another program holding the port open would otherwise keep it exclusive.
TEST(UsartPty, ExclusiveModeEndsWhenThePortIsClosed) {
    PtyPort pty;
    ComDirScope scope(pty);
    PortWatcher watcher(pty);
    PortHandle port = nullptr;
    ASSERT_EQ(usart_open(&port, 3), 0);
    EXPECT_TRUE(watcher.port_is_exclusive());
    usart_close(&port);
    EXPECT_FALSE(watcher.port_is_exclusive());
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
    EXPECT_EQ(usart_tx_pending(port, &queued), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(usart_close(&port), 0);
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
