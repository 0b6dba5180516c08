// The serial port module over the fake platform: statuses, check order and field mappings.
#include "usart.h"

#include <gtest/gtest.h>

#include "serial_fake.h"

using namespace usart;

namespace {

// Replaces the one shared fake with a default one and returns it. Failures, scripted values and
// recorded calls set by an earlier test or table row therefore cannot reach the next.
FakeSerial& fresh_fake() {
    fake_serial() = FakeSerial{};
    return fake_serial();
}

// Opens port 1 and expects status 0, then empties the call record. A test's later look at
// fake.calls then sees only the operation under test, not the open.
PortHandle open_fake_port() {
    PortHandle port = nullptr;
    EXPECT_EQ(usart_open(&port, 1), 0);
    fake_serial().calls.clear();
    return port;
}

}  // namespace

// Together the rows bound the port numbers to 1 through 256. They also show that the null-address
// and range checks come before any platform call.
TEST(UsartOpen, StatusesAndWhatTheyLeaveBehind) {
    struct Row {
        bool null_address;
        int32_t port;
        bool open_fails;
        int32_t status;
        bool calls_system;
    };
    const std::vector<Row> rows = {
        {true, 1, false, kNullAddress, false},      {false, 0, false, kPortOutOfRange, false},
        {false, -1, false, kPortOutOfRange, false}, {false, 257, false, kPortOutOfRange, false},
        {false, 1, false, kSuccess, true},          {false, 256, false, kSuccess, true},
        {false, 5, true, kCannotOpen, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        FakeSerial& fake = fresh_fake();
        if (row.open_fails) {
            fake.failing.insert("open");
        }
        // The sentinel is never dereferenced. It tells a handle left untouched, as after a
        // rejected argument, from one set to null, as after a failed open.
        PortHandle sentinel = reinterpret_cast<PortHandle>(0x1);
        PortHandle port = sentinel;
        EXPECT_EQ(usart_open(row.null_address ? nullptr : &port, row.port), row.status);
        EXPECT_EQ(!fake.calls.empty(), row.calls_system);
        if (row.status == kSuccess) {
            EXPECT_NE(port, nullptr);
        } else if (row.status == kCannotOpen) {
            EXPECT_EQ(port, nullptr);
        } else {
            EXPECT_EQ(port, sentinel);
        }
    }
}

TEST(UsartOpen, ThePortIsOpenedUnderThePlatformsNameForItsNumber) {
    FakeSerial& fake = fresh_fake();
    PortHandle port = nullptr;
    ASSERT_EQ(usart_open(&port, 12), kSuccess);
    // The fake records the device name the module asked for. A number becomes COM followed by that
    // number in decimal, so 12 gives COM12 and 256 gives COM256.
    EXPECT_EQ(fake.opened_device, "COM12");
    ASSERT_EQ(usart_open(&port, 256), kSuccess);
    EXPECT_EQ(fake.opened_device, "COM256");
}

TEST(UsartOpen, ADeviceIsOpenedByItsOwnName) {
    FakeSerial& fake = fresh_fake();
    PortHandle port = nullptr;
    ASSERT_EQ(usart_open_device(&port, "/dev/ttyUSB0"), kSuccess);
    EXPECT_NE(port, nullptr);
    EXPECT_EQ(fake.opened_device, "/dev/ttyUSB0");
    EXPECT_EQ(usart_open_device(nullptr, "/dev/ttyUSB0"), kNullAddress);
    EXPECT_EQ(usart_open_device(&port, nullptr), kNullAddress);
    fake.failing.insert("open");
    // This failed open writes null into the handle, even though the handle still held the port
    // opened by the first call.
    EXPECT_EQ(usart_open_device(&port, "/dev/ttyUSB1"), kCannotOpen);
    EXPECT_EQ(port, nullptr);
}

TEST(UsartSetFormat, ChecksRunInTheirOrderAndLeaveTheSettingsUntouched) {
    struct Row {
        int32_t baud;
        uint8_t stop;
        int8_t parity;
        int32_t data_bits;
        bool read_fails;
        int32_t status;
    };
    // Every argument is checked before the port is touched, bad stop bits and parity included:
    // the port is read and written in one call.
    const std::vector<Row> rows = {
        {0, 10, 0, 8, false, kBadBaudRate},    {3000001, 10, 0, 8, false, kBadBaudRate},
        {0, 12, 5, 4, false, kBadBaudRate},    {9600, 10, 0, 4, false, kBadDataBits},
        {9600, 12, 5, 9, false, kBadDataBits}, {9600, 10, 0, 8, true, kSettingsUnreadable},
        {9600, 12, 5, 8, true, kBadStopBits},  {9600, 12, 0, 8, false, kBadStopBits},
        {9600, 12, 5, 8, false, kBadStopBits}, {9600, 10, 5, 8, false, kBadParity},
        {9600, 10, -1, 8, false, kBadParity},
    };
    // Read across, the rows give the check order: baud rate, then data bits, then stop bits. For
    // example, {9600, 12, 5, 8} on an unreadable port still reports bad stop bits, so stop bits
    // are checked before the settings are read. Baud 0 and 3000001, data bits 4 and 9, stop
    // selector 12 and parity 5 and -1 are all rejected.
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.baud << " " << int{row.stop} << " "
                                        << int{row.parity} << " " << row.data_bits);
        FakeSerial& fake = fresh_fake();
        PortHandle port = open_fake_port();
        fake.settings_unreadable = row.read_fails;
        EXPECT_EQ(usart_set_format(port, row.baud, row.stop, row.parity, row.data_bits, 0, 0),
                  row.status);
        // No row gets a format written, so a rejected call leaves the port's settings as they
        // were.
        EXPECT_FALSE(fake.format.has_value());
        // Only the unreadable case is let off this check, as it is the one row that reaches the
        // platform.
        if (row.status != kSettingsUnreadable) {
            EXPECT_TRUE(fake.calls.empty());
        }
    }
}

// What the port keeps of its own (software flow control, parity checking, the special
// characters) is the platform files' business: their tests show it.
TEST(UsartSetFormat, ArgumentsBecomeTheLineFormat) {
    struct Row {
        int32_t baud;
        uint8_t stop;
        int8_t parity;
        int32_t data_bits;
        int32_t rx_handshake, tx_handshake;
        LineFormat format;
    };
    const std::vector<Row> rows = {
        {1, 10, 0, 8, 0, 0, {1, 8, StopBits::one, Parity::none, false, false, false, false}},
        {3000000,
         15,
         1,
         5,
         5,
         5,
         {3000000, 5, StopBits::one_and_a_half, Parity::odd, false, false, false, false}},
        {115200,
         20,
         2,
         7,
         -1,
         -1,
         {115200, 7, StopBits::two, Parity::even, false, false, false, false}},
        // The selectors run none, odd, even, space, mark.
        {300, 10, 3, 6, 1, 1, {300, 6, StopBits::one, Parity::space, true, false, true, false}},
        {250000,
         10,
         4,
         8,
         2,
         2,
         {250000, 8, StopBits::one, Parity::mark, false, true, false, true}},
        {9600, 10, 0, 8, 1, 2, {9600, 8, StopBits::one, Parity::none, false, true, true, false}},
        // XON/XOFF is for the transmit side alone: the receive side's 3 means none.
        {19200,
         10,
         0,
         8,
         3,
         3,
         {19200, 8, StopBits::one, Parity::none, false, false, false, false, true}},
    };
    // Worked from the rows: stop selectors 10, 15 and 20 mean one, one and a half and two stop
    // bits. A transmit handshake of 1 or 2 sets the format's fifth or sixth flag, a receive
    // handshake of 1 or 2 the seventh or eighth, and a transmit 3 sets the ninth. Other handshake
    // numbers, such as 5 or -1, are taken as none rather than refused.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.baud);
        FakeSerial& fake = fresh_fake();
        PortHandle port = open_fake_port();
        ASSERT_EQ(usart_set_format(port, row.baud, row.stop, row.parity, row.data_bits,
                                   row.rx_handshake, row.tx_handshake),
                  kSuccess);
        ASSERT_TRUE(fake.format.has_value());
        EXPECT_EQ(*fake.format, row.format);
        // A successful call makes exactly one platform call, whatever the arguments.
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"set_format"}));
    }
}

TEST(UsartSetFormat, RefusedWriteBackIs257) {
    FakeSerial& fake = fresh_fake();
    PortHandle port = open_fake_port();
    fake.failing.insert("set_format");
    EXPECT_EQ(usart_set_format(port, 9600, 10, 0, 8, 0, 0), kSettingsRefused);
    // The numbers themselves are checked, not only the names, since callers see plain integers.
    EXPECT_EQ(kSettingsRefused, 257);
    EXPECT_EQ(kSettingsUnreadable, 256);
}

TEST(UsartOtherOperations, StatusesOfBuffersTimeoutsQueueWriteAndClose) {
    FakeSerial& fake = fresh_fake();
    PortHandle port = open_fake_port();

    EXPECT_EQ(usart_set_buffers(port, 256, 8192), kSuccess);
    EXPECT_EQ(fake.receive_queue, 256u);
    EXPECT_EQ(fake.transmit_queue, 8192u);
    fake.failing.insert("set_queue_sizes");
    EXPECT_EQ(usart_set_buffers(port, 1, 2), kRefused);

    EXPECT_EQ(usart_set_timeouts(port, 0, 0, 1, 1, 100), kSuccess);
    // Arguments map by position with pairs traded: (5, 6, 7, 8, 9) lands as {5, 7, 6, 9, 8}. The
    // second swaps with the third, and the fourth with the fifth. The first call's (0, 0, 1, 1,
    // 100) becoming {0, 1, 0, 100, 1} shows the same.
    EXPECT_EQ(fake.timeouts, (Timeouts{0, 1, 0, 100, 1}));
    EXPECT_EQ(usart_set_timeouts(port, 5, 6, 7, 8, 9), kSuccess);
    EXPECT_EQ(fake.timeouts, (Timeouts{5, 7, 6, 9, 8}));
    fake.failing.insert("set_timeouts");
    EXPECT_EQ(usart_set_timeouts(port, 0, 0, 0, 0, 0), kRefused);

    int32_t count = -7;
    // The script supplies the queue length that the next successful read reports.
    fake.queued_script = {4096};
    EXPECT_EQ(usart_tx_pending(port, nullptr), kNullAddress);
    EXPECT_EQ(usart_tx_pending(port, &count), kSuccess);
    EXPECT_EQ(count, 4096);
    fake.failing.insert("tx_queued");
    count = -7;
    EXPECT_EQ(usart_tx_pending(port, &count), kQueueUnreadable);
    // A failed read leaves the caller's count as it was, here the -7 placed before the call.
    EXPECT_EQ(count, -7);

    EXPECT_EQ(usart_write(port, "hello", 5), 5);
    fake.write_limit = 3;
    // The write limit caps how much one write takes, and the return is the count that went out.
    // The fake's record keeps every byte across calls, giving "hellowor".
    EXPECT_EQ(usart_write(port, "world", 5), 3);
    EXPECT_EQ(fake.written, "hellowor");
    fake.failing.insert("write");
    // A platform failure on write shows as -1, not as one of the status codes.
    EXPECT_EQ(usart_write(port, "x", 1), -1);

    fake.calls.clear();
    EXPECT_EQ(usart_close(nullptr), kNullAddress);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(usart_close(&port), kSuccess);
    EXPECT_EQ(port, nullptr);
    // Close purges what is still queued to send and then closes, in that order. It also nulls the
    // caller's handle.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"purge_tx", "close"}));
}

TEST(UsartOtherOperations, AbortReleasesAnOpenPortOnly) {
    FakeSerial& fake = fresh_fake();
    // A null handle is ignored without reaching the platform.
    usart_abort(nullptr);
    EXPECT_FALSE(fake.aborted);
    PortHandle port = open_fake_port();
    usart_abort(port);
    // Abort reaches the fake through its own path, setting the aborted flag, which is why the call
    // record stays empty.
    EXPECT_TRUE(fake.aborted);
    EXPECT_TRUE(fake.calls.empty()) << "abort neither purges nor closes the ordinary way";
}
