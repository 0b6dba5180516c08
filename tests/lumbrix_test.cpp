// The sender driver over the fake serial platform: argument handling, the order of set-up and
// release, and the transfer loop and its interruption where a pseudo-terminal cannot show them
// (a full queue, a short write, a failing queue query, a queue that drains slowly).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <filesystem>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interrupt.h"
#endif
#include "modem.h"
#include "sender.h"
#include "serial_fake.h"
#include "test_support.h"

using namespace test_support;
using usart::fake_serial;
using usart::FakeSerial;
using namespace std::string_literals;

namespace {

// The driver's exit status together with everything it printed, so a test can compare the whole
// console output in one check.
struct Outcome {
    int status;
    std::string console;
};

// Runs the driver in this process; whichever way it ends, it must leave no file open.
Outcome run(const std::vector<std::string>& args) {
    // The program name goes first so the arguments become argv[1] onward; the pointers borrow from
    // `args`, which outlives the call.
    std::vector<const char*> argv = {"lumbrix"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    MemoryConsole console;
    // The count is taken just before the driver runs and compared just after, so a source stream
    // left open on any exit path, success or error, shows up as a difference.
    const size_t files_before = open_file_count();
    int status = lumbrix::run_lumbrix(static_cast<int>(argv.size()), argv.data(), console.stream);
    EXPECT_EQ(open_file_count(), files_before) << "the source stream was left open";
    return {status, console.text()};
}

// The fake platform is one shared object, so each test and each table row resets it to defaults;
// otherwise recorded calls, scripts and forced failures would carry over. The returned reference
// is the shared object, which the driver then uses.
FakeSerial& fresh_fake() {
    fake_serial() = FakeSerial{};
    return fake_serial();
}

// Builds the expected progress text, one carriage-return-ended line per percentage, right-aligned
// in three places: 81 gives "progress:  81%\r", 100 gives "progress: 100%\r", which is 15
// characters and fits the buffer.
std::string progress(std::initializer_list<int> percents) {
    std::string text;
    for (int p : percents) {
        char line[32];
        std::snprintf(line, sizeof line, "progress: %3d%%\r", p);
        text += line;
    }
    return text;
}

}  // namespace

// The accepted forms: leading blanks and tabs and a sign are skipped, digits are read up to the
// first other character ("3x" is 3), values beyond 32 bits saturate at INT32_MAX or INT32_MIN, and
// text with no digit at all is refused.
TEST(LumbrixArguments, DecimalConversion) {
    const std::vector<std::tuple<const char*, bool, int32_t>> rows = {
        {"3", true, 3},
        {"3x", true, 3},
        {" 3", true, 3},
        {"+3", true, 3},
        {"-3", true, -3},
        {"0", true, 0},
        {"COM3", false, 0},
        {"fast", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"99999999999", true, INT32_MAX},
        {"-99999999999", true, INT32_MIN},
        {"\t300", true, 300},
    };
    // The parsed value is only compared on success; what it holds after a refusal is left
    // unchecked.
    for (const auto& [text, ok, value] : rows) {
        int32_t parsed = 0;
        EXPECT_EQ(lumbrix::parse_decimal(text, &parsed), ok) << text;
        if (ok) {
            EXPECT_EQ(parsed, value) << text;
        }
    }
}

// A port is a number, the name Windows shows for it, or (where the system takes one, as the fake
// platform does) the device itself.
TEST(LumbrixArguments, PortArgumentForms) {
    // `device` marks an argument kept as a device path rather than turned into a port number.
    struct Row {
        const char* text;
        bool ok;
        int32_t number;
        bool device;
    };
    // After the COM prefix, which is matched in any case, a digit must follow at once: "COM 3" and
    // "COM-3" are refused although " 3" and "-3" parse as decimals. Anything with a slash, even
    // "./com3", is taken as a device. "LPT1" is refused rather than taken as a device.
    const std::vector<Row> rows =
        {
            {"3", true, 3, false},           {"COM3", true, 3, false},
            {"com5", true, 5, false},        {"cOm256", true, 256, false},
            {"COM300", true, 300, false},  // refused when the port is opened, as 300 is
            {"COM0", true, 0, false},      // refused as a number below 1, as 0 is
            {"COM3x", true, 3, false},     // as 3x is
            {"/dev/ttyUSB0", true, 0, true}, {"./com3", true, 0, true},
            {"COM", false, 0, false},        {"COMx", false, 0, false},
            {"COM 3", false, 0, false},      {"COM-3", false, 0, false},
            {"LPT1", false, 0, false},
        };
    for (const Row& row : rows) {
        lumbrix::PortArgument argument;
        EXPECT_EQ(lumbrix::parse_port_argument(row.text, &argument), row.ok) << row.text;
        if (!row.ok) {
            continue;
        }
        // A non-null `device` is what marks the device form, and it must carry the text exactly as
        // given.
        EXPECT_EQ(argument.device != nullptr, row.device) << row.text;
        if (row.device) {
            EXPECT_STREQ(argument.device, row.text);
        } else {
            EXPECT_EQ(argument.number, row.number) << row.text;
        }
    }
}

// Each error is printed as banner, usage, then message. Without a quiet flag a banner has already
// been printed first, hence two banners. Too few parameters is reported with a single banner,
// before any quiet flag is looked at. Only "-q", "-Q" and "-QUIET" count as quiet; "-qu" and
// "quiet" leave output at full volume and still let the baud check report.
TEST(LumbrixArguments, ChecksRunInOrderAndReportWithTheBanner) {
    ScratchDir dir;
    write_file(dir / "f.bin", "x");
    const std::string file = dir / "f.bin";
    struct Row {
        std::vector<std::string> args;
        std::string console;
        bool port_touched;
    };
    const std::string kNotEnough = "Error - not enough parameters!\n\n";
    const std::string kBadPort = "Error - invalid COM port number!\n\n";
    const std::string kBadBaud = "Error - invalid baud rate!\n\n";
    const std::string kOpen = "Error - opening COM port failed!\n\n";
    const std::vector<Row> rows = {
        {{}, kLumbrixBanner + kLumbrixUsage + kNotEnough, false},
        {{file, "-q"}, kLumbrixBanner + kLumbrixUsage + kNotEnough, false},
        {{file, "0", "9600"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadPort, false},
        {{file, "-3", "9600"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadPort, false},
        {{file, "COM0", "9600"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadPort, false},
        {{file, "COM", "9600"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadPort, false},
        {{file, "COMx", "fast"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadPort, false},
        {{file, "COM3", "fast"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadBaud, false},
        {{file, "3", "299"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadBaud, false},
        {{file, "3", "fast"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadBaud, false},
        {{file, "3", "fast", "-Q"}, kLumbrixBanner + kLumbrixUsage + kBadBaud, false},
        {{file, "3", "fast", "-QUIET"}, kLumbrixBanner + kLumbrixUsage + kBadBaud, false},
        {{file, "3", "fast", "-qu"},
         kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadBaud,
         false},
        {{file, "3", "fast", "quiet"},
         kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kBadBaud,
         false},
        {{file, "300", "9600"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kOpen, false},
        {{file, "com300", "9600"}, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + kOpen, false},
    };
    for (const Row& row : rows) {
        // Labels each row by its port and baud, or "short" when fewer than three arguments were
        // given.
        SCOPED_TRACE(row.args.size() > 2 ? row.args[1] + " " + row.args[2] : "short");
        FakeSerial& fake = fresh_fake();
        Outcome outcome = run(row.args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.console, row.console);
        // No row reaches the platform. Port 300 passes the argument check yet is refused with the
        // opening message before any call is recorded.
        EXPECT_EQ(!fake.calls.empty(), row.port_touched);
    }
}

// The percentages and the check that the whole file went out rest on the size: files of 4 GiB
// and more are measured in 64 bits on every system, Windows included.
TEST(LumbrixSource, FilesBeyondFourGibibytesAreMeasuredWhole) {
    // The file holds "x" and is then extended to 4 GiB plus 5 bytes, 4294967301. That is 5 beyond
    // what 32 bits hold, so a size truncated to 32 bits would read as 5.
    ScratchDir dir;
    const std::string path = dir / "big.bin";
    write_file(path, "x");
    const int64_t big = (int64_t{4} << 30) + 5;
    std::filesystem::resize_file(path, static_cast<uintmax_t>(big));  // sparse: costs no disk
    lumbrix::SourceStream stream;
    int64_t size = 0;
    ASSERT_EQ(lumbrix::open_source_file(&stream, path.c_str(), &size), lumbrix::kSourceOpened);
    EXPECT_EQ(size, big);
    EXPECT_EQ(std::fgetc(stream.get()), 'x') << "the stream starts at the front again";
}

// The set-up order is open, queue sizes, format, timeouts, then the source file. Once the port is
// open, every failure ends with purge_tx then close; a failed open records nothing more. Baud
// 3000001 is refused at the format step without set_format being called. A missing file and a
// directory both fail only after the port is fully set up.
TEST(LumbrixSetup, PortIsConfiguredBeforeTheFileAndClosedOnEveryFailure) {
    ScratchDir dir;
    write_file(dir / "f.bin", "x");
    struct Row {
        const char* failing;
        std::string file;
        std::string baud;
        std::string message;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows = {
        {"open", dir / "f.bin", "9600", "Error - opening COM port failed!\n\n", {"open"}},
        {"set_queue_sizes",
         dir / "f.bin",
         "9600",
         "Error - setting COM buffer size failed!\n\n",
         {"open", "set_queue_sizes", "purge_tx", "close"}},
        {"",
         dir / "f.bin",
         "3000001",
         "Error - setting COM format failed!\n\n",
         {"open", "set_queue_sizes", "purge_tx", "close"}},
        {"set_format",
         dir / "f.bin",
         "9600",
         "Error - setting COM format failed!\n\n",
         {"open", "set_queue_sizes", "set_format", "purge_tx", "close"}},
        {"set_timeouts",
         dir / "f.bin",
         "9600",
         "Error - setting COM timeouts failed!\n\n",
         {"open", "set_queue_sizes", "set_format", "set_timeouts", "purge_tx", "close"}},
        {"",
         dir / "missing.bin",
         "9600",
         "Error - can't open source file!\n\n",
         {"open", "set_queue_sizes", "set_format", "set_timeouts", "purge_tx", "close"}},
        {"",
         dir.path,
         "9600",
         "Error - can't open source file!\n\n",
         {"open", "set_queue_sizes", "set_format", "set_timeouts", "purge_tx", "close"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        FakeSerial& fake = fresh_fake();
        // An empty name means this row forces no failure.
        if (*row.failing) {
            fake.failing.insert(row.failing);
        }
        // "-q" suppresses the opening banner, so each expected console holds a single banner.
        Outcome outcome = run({row.file, "3", row.baud, "-q"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.console, kLumbrixBanner + kLumbrixUsage + row.message);
        EXPECT_EQ(fake.calls, row.calls);
    }
}

// A plain number and either case of COMn open the same "COMn" name, while a device path reaches
// the platform unchanged. Each run sends the file and ends with close.
TEST(LumbrixSetup, PortsByNumberNameAndDevice) {
    ScratchDir dir;
    write_file(dir / "f.bin", "abc");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"5", "COM5"},
        {"COM5", "COM5"},
        {"com5", "COM5"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
    };
    for (const auto& [argument, device] : rows) {
        FakeSerial& fake = fresh_fake();
        EXPECT_EQ(run({dir / "f.bin", argument, "9600", "-q"}).status, 0) << argument;
        EXPECT_EQ(fake.opened_device, device);
        EXPECT_EQ(fake.written, "abc");
        EXPECT_EQ(fake.calls.back(), "close");
    }
}

// The file is empty, so only the settings are observed. The 8192-byte transmit queue is also the
// block size seen in the transfer tests.
TEST(LumbrixSetup, FixedLineSettings) {
    ScratchDir dir;
    write_file(dir / "f.bin", "");
    FakeSerial& fake = fresh_fake();
    ASSERT_EQ(run({dir / "f.bin", "3", "115200", "-q"}).status, 0);
    EXPECT_EQ(fake.opened_device, "COM3");
    EXPECT_EQ(fake.receive_queue, 256u);
    EXPECT_EQ(fake.transmit_queue, 8192u);
    // 8 data bits, no parity, one stop bit, no handshake: RTS and DTR held on.
    EXPECT_EQ(fake.format, (usart::LineFormat{115200, 8, usart::StopBits::one, usart::Parity::none,
                                              false, false, false, false}));
    EXPECT_EQ(fake.timeouts, (usart::Timeouts{0, 1, 0, 100, 1}));
}

// `queue` is the sequence of values the fake returns for successive transmit-queue queries, and
// `writes` the size of each write. With 10000 bytes and {0, 8192, 0}: 0 queued lets 8192 out (81%,
// from 81.92), a full queue sends nothing and prints nothing, and 0 lets the last 1808 out. With
// 4096 queued, the 1808 fits the free space at once, and the final 0 is the drain's look. With
// 9000 queued, above 8192, nothing is sent.
TEST(LumbrixTransfer, ProgressLinesFollowThePasses) {
    struct Row {
        const char* name;
        size_t size;
        std::deque<uint32_t> queue;
        bool quiet;
        std::string console;
        std::vector<size_t> writes;
    };
    const std::vector<Row> rows = {
        {"one byte", 1, {}, false, kLumbrixBanner + progress({100}) + "progress: done!\n\n", {1}},
        {"exactly one block",
         8192,
         {},
         false,
         kLumbrixBanner + progress({100}) + "progress: done!\n\n",
         {8192}},
        {"a full queue asks for nothing",
         10000,
         {0, 8192, 0},
         false,
         kLumbrixBanner + progress({81, 100}) + "progress: done!\n\n",
         {8192, 1808}},
        {"a half-full queue is topped up",
         10000,
         {0, 4096, 0},
         false,
         kLumbrixBanner + progress({81, 100}) + "progress: done!\n\n",
         {8192, 1808}},
        {"a queue above the buffer asks for nothing",
         9000,
         {0, 9000, 0},
         false,
         kLumbrixBanner + progress({91, 100}) + "progress: done!\n\n",
         {8192, 808}},
        {"empty, not quiet",
         0,
         {},
         false,
         kLumbrixBanner + progress({100}) + "progress: done!\n\n",
         {}},
        {"empty, quiet", 0, {}, true, "", {}},
        {"draining waits for the queue", 5, {0, 3, 2, 1}, true, "", {5}},
    };
    ScratchDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Bytes follow i*13+5 modulo 256, including zero, so a reordered, dropped or doubled byte
        // changes `written`.
        std::string content(row.size, '\0');
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>(i * 13 + 5);
        }
        write_file(dir / "f.bin", content);
        FakeSerial& fake = fresh_fake();
        fake.queued_script = row.queue;
        // Port "1" and 9600 baud are valid values that play no part in what each row checks.
        std::vector<std::string> args = {dir / "f.bin", "1", "9600"};
        if (row.quiet) {
            args.push_back("-quiet");
        }
        Outcome outcome = run(args);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.console, row.console);
        EXPECT_EQ(fake.written, content);
        EXPECT_EQ(fake.write_sizes, row.writes);
        // With {0, 3, 2, 1}, one look sends the 5 bytes and the drain must go on asking through 3,
        // 2 and 1; an empty script shows every scripted value was consumed.
        EXPECT_TRUE(fake.queued_script.empty()) << "the drain must wait for an empty queue";
        EXPECT_EQ(fake.calls.back(), "close");
    }
}

// A console that is never read (standard output a pipe held open) must not stop the line: each
// percentage is printed once, so a whole transfer prints at most 101 lines.
TEST(LumbrixTransfer, ProgressIsPrintedWhenThePercentageChanges) {
    ScratchDir dir;
    const size_t kSize = 1000000;
    write_file(dir / "f.bin", std::string(kSize, 'p'));
    FakeSerial& fake = fresh_fake();
    // A queue that is full at every other look: passes that send nothing in between.
    for (size_t i = 0; i < kSize / 8192 + 2; ++i) {
        fake.queued_script.insert(fake.queued_script.end(), {0, 8192});
    }
    Outcome outcome = run({dir / "f.bin", "1", "9600"});
    ASSERT_EQ(outcome.status, 0);
    std::string expected;
    int last = -1;
    // Recomputes what the driver should print: after each block the percentage of bytes sent, with
    // the last block capped at the file size. For example 8192 gives 0 and 16384 gives 1. A line
    // is added only when the value changes, and the loop stops once everything is sent.
    for (size_t sent = 8192;; sent += 8192) {
        const int percent = static_cast<int>(100 * std::min(sent, kSize) / kSize);
        if (percent != last) {
            expected += progress({percent});
            last = percent;
        }
        if (sent >= kSize) {
            break;
        }
    }
    EXPECT_EQ(outcome.console, kLumbrixBanner + expected + "progress: done!\n\n");
    // Percentages run from 0 to 100, so printing each value once gives at most 101 carriage
    // returns.
    EXPECT_LE(std::count(outcome.console.begin(), outcome.console.end(), '\r'), 101);
}

// A write the platform refuses, a write that takes only 100 of the bytes asked, and a failing
// queue query while sending all give the same write error. No progress line precedes the error,
// since each fails before the first block is counted. Each ends with purge_tx and then close as
// the last two calls.
TEST(LumbrixTransfer, FailuresInTheLoopReleaseStreamAndPortAndReport) {
    struct Row {
        const char* name;
        const char* failing;
        size_t write_limit;
        std::string console_end;
    };
    const std::vector<Row> rows = {
        {"failed write", "write", SIZE_MAX, "Error - can't write into COM tx buffer!\n\n"},
        {"short write", "", 100, "Error - can't write into COM tx buffer!\n\n"},
        // A port that has gone away may fail the queue query before the next write notices.
        {"queue unreadable while sending", "tx_queued", SIZE_MAX,
         "Error - can't write into COM tx buffer!\n\n"},
    };
    ScratchDir dir;
    write_file(dir / "f.bin", std::string(20000, 'a'));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeSerial& fake = fresh_fake();
        if (*row.failing) {
            fake.failing.insert(row.failing);
        }
        fake.write_limit = row.write_limit;
        Outcome outcome = run({dir / "f.bin", "1", "9600"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.console,
                  kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + row.console_end);
        ASSERT_GE(fake.calls.size(), 2u);
        EXPECT_EQ(fake.calls[fake.calls.size() - 2], "purge_tx");
        EXPECT_EQ(fake.calls.back(), "close");
    }
}

// The first query (0) lets "abc" out, the second (3) is the drain's first look, and the third
// fails. The drain reports this with its own message, distinct from the write error.
TEST(LumbrixTransfer, QueueFailingWhileDrainingIsReported) {
    ScratchDir dir;
    write_file(dir / "f.bin", "abc");
    FakeSerial& fake = fresh_fake();
    fake.queued_script = {0, 3};
    fake.queries_before_failure = 2;  // the sending pass and the first drain query succeed
    Outcome outcome = run({dir / "f.bin", "1", "9600", "-q"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.console,
              kLumbrixBanner + kLumbrixUsage + "Error - can't read COM tx queue!\n\n");
    EXPECT_EQ(fake.written, "abc");
    EXPECT_EQ(fake.calls.back(), "close");
}

// The first 8192 of 20000 bytes go out (40%, from 40.96) and the second write fails. The progress
// line ends in a carriage return and no newline follows, so the banner and error start at the
// front of that same line.
TEST(LumbrixTransfer, WriteFailureAfterProgressStartsAtTheProgressLine) {
    ScratchDir dir;
    write_file(dir / "f.bin", std::string(20000, 'b'));
    FakeSerial& fake = fresh_fake();
    fake.writes_before_failure = 1;
    Outcome outcome = run({dir / "f.bin", "1", "9600"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.console, kLumbrixBanner + progress({40}) + kLumbrixBanner + kLumbrixUsage +
                                   "Error - can't write into COM tx buffer!\n\n");
}

#ifndef _WIN32

namespace {

// The abort callback is a plain function, so the pipe it reports on is kept here; the child sets
// it before the driver runs.
int abort_report_fd = -1;

// One byte tells the parent the port was aborted; there is nothing the child could do if the write
// fails, so the result is dropped.
void report_abort_to_parent() {
    [[maybe_unused]] ssize_t ignored = write(abort_report_fd, "A", 1);
}

// Reads `fd` into `text` until `until` appears in it (or, when empty, until the end), or the
// time limit passes.
bool read_until(int fd, std::string& text, const std::string& until, int limit_ms = 60000) {
    // One deadline covers every poll, each poll waiting only for the time still left. A timeout or
    // poll error returns false. End of file or a read error returns true only when the caller was
    // reading to the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (until.empty() || text.find(until) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return until.empty();
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

}  // namespace

// Ctrl+C while the queue drains towards a slow device. A pseudo-terminal never reports a queue,
// so the fake platform stands in for the UART here, with a queue that never runs empty, in a
// child process that the signal may end.
TEST(LumbrixInterrupt, AnEndingSignalDuringTheDrainReleasesThePortAndEndsTheLine) {
    // For each ending signal, a child runs the driver against a fake whose queue reports 100 bytes
    // once its script runs out, so the drain never finishes. The child must die by that same
    // signal, not by its fallback exit. It must report exactly one abort, and its console must end
    // the progress line with a newline.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        ScratchDir dir;
        write_file(dir / "f.bin", "abc");
        int console_pipe[2];
        int abort_pipe[2];
        ASSERT_EQ(pipe(console_pipe), 0);
        ASSERT_EQ(pipe(abort_pipe), 0);
        const std::string path = dir / "f.bin";
        const pid_t child = fork();
        if (child == 0) {
            // The child closes the read ends it does not use.
            close(console_pipe[0]);
            close(abort_pipe[0]);
            FakeSerial& fake = fresh_fake();
            // After the empty script, every query reports 100 queued bytes, which keeps the drain
            // waiting indefinitely.
            fake.queued_after_script = 100;
            abort_report_fd = abort_pipe[1];
            fake.on_abort = report_abort_to_parent;
            // The console is the pipe's write end, so the parent sees exactly what the driver
            // prints.
            std::FILE* console = fdopen(console_pipe[1], "w");
            lumbrix::stop_cleanly_on_interrupt(console);
            const char* argv[] = {"lumbrix", path.c_str(), "1", "9600"};
            lumbrix::run_lumbrix(4, argv, console);
            // Reached only if the driver returns. _exit skips exit handlers and buffered output,
            // and status 99 fails the parent's WIFSIGNALED check.
            _exit(99);  // the drain never ends of itself
        }
        ASSERT_GT(child, 0);
        // The parent must drop its own write ends; otherwise reading to the end would never see
        // end of file after the child dies.
        close(console_pipe[1]);
        close(abort_pipe[1]);
        std::string console;
        // Three bytes give a single progress line, so seeing 100% means the bytes were sent and
        // the drain has begun.
        const bool draining = read_until(console_pipe[0], console, "progress: 100%\r");
        EXPECT_TRUE(draining) << console;
        kill(child, signal_number);
        // Reads until the child's death closes the pipe, catching whatever it prints on its way
        // out.
        EXPECT_TRUE(read_until(console_pipe[0], console, ""));
        int wait_status = 0;
        ASSERT_EQ(waitpid(child, &wait_status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal_number)
            << "wait status " << wait_status;
        std::string aborted;
        EXPECT_TRUE(read_until(abort_pipe[0], aborted, ""));
        EXPECT_EQ(aborted, "A") << "the port was not released";
        EXPECT_EQ(console, kLumbrixBanner + progress({100}) + "\n");
        close(console_pipe[0]);
        close(abort_pipe[0]);
    }
}

#endif

// The block format the receivers check, and the sender's answers to them, on the fake port: the
// receiver's script is what the fake reads back.
TEST(LumbrixModem, CrcAndBlockLayout) {
    // 0x31C3 is the standard check value of CRC-16/XMODEM over "123456789".
    const std::string check = "123456789";
    EXPECT_EQ(lumbrix::crc16_xmodem({reinterpret_cast<const uint8_t*>(check.data()), check.size()}),
              0x31C3);
    const uint8_t data[] = {1, 2, 3};
    // A 128-byte block is SOH (0x01), the block number 7, its complement 0xF8, the data padded
    // with 0x1A, then two CRC bytes: 3 + 128 + 2 = 133. The checksum form has one sum byte, 132 in
    // all; with zero padding the sum is 1 + 2 + 3 = 6. A 1024-byte block starts with STX (0x02),
    // and block 255 pairs with complement 0x00, giving 1029.
    const std::string crc_frame = lumbrix::modem_frame(7, data, 128, true, 0x1A);
    ASSERT_EQ(crc_frame.size(), 133u);
    EXPECT_EQ(crc_frame.substr(0, 6), std::string("\x01\x07\xF8\x01\x02\x03", 6));
    EXPECT_EQ(crc_frame.substr(6, 125), std::string(125, '\x1A'));
    const std::string sum_frame = lumbrix::modem_frame(0, data, 128, false, 0);
    ASSERT_EQ(sum_frame.size(), 132u);
    EXPECT_EQ(static_cast<uint8_t>(sum_frame.back()), 6);
    const std::string long_frame = lumbrix::modem_frame(255, data, 1024, true, 0x1A);
    ASSERT_EQ(long_frame.size(), 1029u);
    EXPECT_EQ(long_frame.substr(0, 3), "\x02\xFF\x00"s);
    // The YMODEM header is the file name, a NUL, then the size in decimal.
    EXPECT_EQ(lumbrix::ymodem_header("a.bin", 300000), "a.bin\0"s + "300000");
}

TEST(LumbrixModem, RequestsForTheSameAgainAndTheEnd) {
    ScratchDir dir;
    const std::string content = random_bytes(200, 9);
    write_file(dir / "data.bin", content);
    FakeSerial& fake = fresh_fake();
    // Noise and a lone CAN are ignored; NAK and C (in CRC mode) and silence ask for the block
    // again; the first EOT is refused.
    fake.incoming = {"xC", "\x15", "\x18" "C", "", "\x06", "\x06", "\x15", "\x06"};
    Outcome outcome = run({dir / "data.bin", "3", "9600", "--xmodem"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.console, kLumbrixBanner + progress({64, 100}) +
                                   "blocks sent again: 3\nprogress: done!\n\n");
    const auto bytes = [](const std::string& s) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    const std::string first = lumbrix::modem_frame(1, bytes(content.substr(0, 128)), 128, true, 0x1A);
    const std::string second = lumbrix::modem_frame(2, bytes(content.substr(128)), 128, true, 0x1A);
    EXPECT_TRUE(fake.written == first + first + first + first + second + "\x04\x04")
        << "not the blocks in order";
    EXPECT_EQ(fake.farewell, "");
}

TEST(LumbrixModem, GivingUpCancelsTheReceiver) {
    ScratchDir dir;
    write_file(dir / "data.bin", random_bytes(2000, 10));
    struct Row {
        const char* option;
        std::deque<std::string> incoming;
        bool fail_when_out;
        std::string message;
    };
    // Two CANs in a row cancel (YMODEM row). In the XMODEM row, CANs split by an ACK are not taken
    // as a cancel, and the transfer goes on until the fake, out of script, fails the read. In the
    // 1K row, ten silences after "C" exhaust the sends. Every row still ends by writing five CANs
    // and purging the transmit queue.
    const std::vector<Row> rows = {
        {"--ymodem", {"C", "\x18\x18"}, false, "Error - the receiver cancelled the transfer!\n\n"},
        {"--xmodem", {"\x15", "\x06", "\x18\x06\x18"}, true, "Error - can't read from COM port!\n\n"},
        {"--xmodem-1k",
         {"C", "", "", "", "", "", "", "", "", "", ""},
         false,
         "Error - the receiver did not take a block in 10 sends!\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option);
        FakeSerial& fake = fresh_fake();
        fake.incoming = row.incoming;
        fake.reads_fail_when_out = row.fail_when_out;
        Outcome outcome = run({dir / "data.bin", "3", "9600", row.option, "-q"});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.console, kLumbrixBanner + kLumbrixUsage + row.message);
        EXPECT_TRUE(fake.written.ends_with(std::string(5, '\x18'))) << "no cancel";
        EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), "purge_tx"), fake.calls.end());
    }
}

// The options are read, and combinations refused, before the port or the file is touched.
TEST(LumbrixModem, OptionsAreCheckedBeforeThePortOpens) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // Options may come before, between or after the positional arguments. Protocols exclude each
    // other; --wait needs a protocol or --wait-for and takes 1 to 3600 whole seconds; the delays
    // take 0 to 10000 ms; xonxoff and the raw-only options are refused with a protocol.
    const std::vector<Row> rows = {
        {{"--xmodem", "f", "3", "9600", "--ymodem"},
         "Error - --xmodem and --ymodem both choose the protocol!\n\n"},
        {{"f", "--xmodem-1k", "3", "--xmodem", "9600"},
         "Error - --xmodem-1k and --xmodem both choose the protocol!\n\n"},
        {{"f", "3", "9600", "--wait=5"},
         "Error - --wait needs --xmodem, --xmodem-1k, --ymodem or --wait-for!\n\n"},
        {{"f", "3", "9600", "--wait-for="}, "Error - --wait-for needs a text!\n\n"},
        {{"f", "3", "9600", "--flow=none"}, "Error - --flow takes xonxoff or rtscts!\n\n"},
        {{"f", "3", "9600", "--flow=xonxoff", "--ymodem"},
         "Error - --flow=xonxoff is for raw sending only!\n\n"},
        {{"f", "3", "9600", "--line-delay=10001"},
         "Error - --line-delay takes 0 to 10000 milliseconds!\n\n"},
        {{"f", "3", "9600", "--char-delay=-1"},
         "Error - --char-delay takes 0 to 10000 milliseconds!\n\n"},
        {{"f", "3", "9600", "--xmodem", "--char-delay=0"},
         "Error - --line-delay, --char-delay and --wait-for are for raw sending only!\n\n"},
        {{"f", "3", "9600", "--wait-for=>", "--ymodem"},
         "Error - --line-delay, --char-delay and --wait-for are for raw sending only!\n\n"},
        {{"f", "3", "9600", "--ymodem", "--wait=0"}, "Error - --wait takes 1 to 3600 seconds!\n\n"},
        {{"f", "3", "9600", "--ymodem", "--wait=3601"}, "Error - --wait takes 1 to 3600 seconds!\n\n"},
        {{"f", "3", "9600", "--ymodem", "--wait=5s"}, "Error - --wait takes 1 to 3600 seconds!\n\n"},
        {{"f", "3", "9600", "--ymodem", "--wait="}, "Error - --wait takes 1 to 3600 seconds!\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        FakeSerial& fake = fresh_fake();
        Outcome outcome = run(row.args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.console, kLumbrixBanner + kLumbrixUsage + row.message);
        // No recorded call shows every refusal happened before the port was opened.
        EXPECT_TRUE(fake.calls.empty());
    }
    // Within the bounds, the wait is the receiver's time to ask.
    FakeSerial& fake = fresh_fake();
    ScratchDir dir;
    write_file(dir / "data.bin", "x");
    // With no receiver the run fails, but the first read wait shows how --wait was applied.
    Outcome outcome = run({dir / "data.bin", "3", "9600", "--xmodem", "--wait=3600", "-q"});
    EXPECT_EQ(outcome.status, 1);
    ASSERT_FALSE(fake.read_waits.empty());
    // 3600 seconds is 3600000 ms, and the bounds allow up to one second for time already spent
    // before the first read.
    EXPECT_GT(fake.read_waits.front(), 3599000u);
    EXPECT_LE(fake.read_waits.front(), 3600000u);
}

// The flow control options reach the port's settings: XON/XOFF on the transmit side only, RTS/CTS
// both ways; without them, none, as always.
TEST(LumbrixFlow, OptionsSetTheHandshake) {
    ScratchDir dir;
    write_file(dir / "data.bin", "x");
    struct Row {
        std::vector<std::string> options;
        bool xon_xoff, cts, rts;
    };
    // RTS/CTS is accepted with a protocol, unlike XON/XOFF.
    const std::vector<Row> rows = {
        {{}, false, false, false},
        {{"--flow=xonxoff"}, true, false, false},
        {{"--flow=rtscts"}, false, true, true},
        {{"--flow=rtscts", "--ymodem", "--wait=1"}, false, true, true},
    };
    for (const Row& row : rows) {
        FakeSerial& fake = fresh_fake();
        std::vector<std::string> args = {dir / "data.bin", "3", "9600", "-q"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        // The status is not checked, since the YMODEM row fails without a receiver; only the
        // recorded line format matters here.
        run(args);
        ASSERT_TRUE(fake.format.has_value());
        EXPECT_EQ(fake.format->xon_xoff, row.xon_xoff);
        EXPECT_EQ(fake.format->cts_flow, row.cts);
        EXPECT_EQ(fake.format->rts_handshake, row.rts);
        // DSR flow and DTR handshake stay off in every row.
        EXPECT_FALSE(fake.format->dsr_flow || fake.format->dtr_handshake);
    }
}
