// lumbrix run as a user runs it, sending through real pseudo-terminal pairs to a reader on the
// master side that records every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "test_support.h"

using namespace test_support;

namespace {

RunResult send(const PtyPort& pty, const std::string& file, const std::string& baud,
               const std::string& extra = "", int timeout = 120) {
    std::vector<std::string> argv = {LUMBRIX_EXE, file, "3", baud};
    if (!extra.empty()) {
        argv.push_back(extra);
    }
    return run_program(argv, ".", timeout, {pty.env()});
}

}  // namespace

TEST(LumbrixPty, EveryByteArrivesInOrder) {
    struct Row {
        const char* name;
        size_t size;
        size_t chunk;
        int pause_us;
        bool quiet;
    };
    const std::vector<Row> rows = {
        {"one byte", 1, 65536, 0, false},
        {"one block", 8192, 65536, 0, false},
        {"empty, quiet", 0, 65536, 0, true},
        {"1 MB to a slow reader", 1000000, 512, 200, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string content = random_bytes(row.size, 17);
        write_file(dir / "data.bin", content);
        PtyPort pty;
        PtyReader reader(pty.master, row.chunk, row.pause_us);
        RunResult result = send(pty, dir / "data.bin", "115200", row.quiet ? "-q" : "");
        EXPECT_EQ(result.status, 0);
        if (row.quiet) {
            EXPECT_EQ(result.output, "");
        } else {
            EXPECT_EQ(result.output, kLumbrixBanner +
                                         (row.size == 8192 ? "progress: 100%\rprogress: 100%\r"
                                                           : "progress: 100%\r") +
                                         "progress: done!\n\n");
        }
        std::string received = reader.finish();
        EXPECT_EQ(received.size(), content.size());
        EXPECT_TRUE(received == content) << "bytes lost or reordered";
    }
}

TEST(LumbrixPty, ReaderPausingForASecondIsNoFailure) {
    ScratchDir dir;
    const std::string content = random_bytes(200000, 5);
    write_file(dir / "data.bin", content);
    PtyPort pty;
    std::string received;
    std::thread reader([&] {
        usleep(1500000);
        PtyReader r(pty.master);
        received = r.finish();
    });
    RunResult result = send(pty, dir / "data.bin", "3000000", "-q");
    reader.join();
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(received == content);
}

TEST(LumbrixPty, FailuresWithAPortThatOpens) {
    ScratchDir dir;
    write_file(dir / "data.bin", "abc");
    struct Row {
        std::string file, baud, message;
    };
    const std::vector<Row> rows = {
        {dir / "missing.bin", "9600", "Error - can't open source file!\n\n"},
        {dir / "data.bin", "3000001", "Error - setting COM format failed!\n\n"},
    };
    for (const Row& row : rows) {
        PtyPort pty;
        RunResult result = send(pty, row.file, row.baud, "-q");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kLumbrixBanner + kLumbrixUsage + row.message);
    }
}

// What a shell or a device may put around a run. None of it may cost a byte of the file, add a
// byte to it, stall the line or change how the run ends.
TEST(LumbrixPty, HostileSurroundingsLeaveTheDataAlone) {
    struct Row {
        const char* name;
        Console console = Console::captured;
        bool xoff_before_run = false;  // a 0x13 from the receiver waits in the port's input
        bool xoff_during_run = false;  // the receiver sends 0x13 once data flows
        bool port_watched = false;     // another program holds the port open all along
        bool source_is_folder = false;
        std::string message = "";  // empty: the run succeeds
    };
    const std::vector<Row> rows = {
        {.name = "standard output closed: the port must not become it",
         .console = Console::stdout_closed},
        {.name = "every standard descriptor closed", .console = Console::all_closed},
        {.name = "standard output a pipe whose reader is gone", .console = Console::reader_gone},
        {.name = "XOFF from the receiver before the run", .xoff_before_run = true},
        {.name = "XOFF from the receiver during the transfer", .xoff_during_run = true},
        {.name = "another program holds the port open", .port_watched = true},
        {.name = "a folder as the file, with the port held open",
         .port_watched = true,
         .source_is_folder = true,
         .message = "Error - can't open source file!\n\n"},
    };
    // A stalled line would run into its write time-out of 100 ms a byte long after this.
    constexpr int kTimeLimitSeconds = 30;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir;
        const std::string content = random_bytes(300000, 23);
        write_file(dir / "data.bin", content);
        PtyPort pty;
        if (row.xoff_before_run) {
            ASSERT_EQ(write(pty.master, "\x13", 1), 1);
        }
        std::optional<PortWatcher> watcher;
        if (row.port_watched) {
            watcher.emplace(pty);
        }
        PtyReader reader(pty.master);
        if (row.xoff_during_run) {
            reader.reply_once(32768, "\x13");
        }
        const std::string source = row.source_is_folder ? dir.path : dir / "data.bin";
        RunResult result = run_program({LUMBRIX_EXE, source, "3", "115200"}, ".", kTimeLimitSeconds,
                                       {pty.env()}, row.console);
        const std::string received = reader.finish();
        if (row.message.empty()) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(received.size(), content.size());
            EXPECT_TRUE(received == content) << "bytes lost, reordered or added";
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + row.message);
            EXPECT_EQ(received, "");
        }
        if (row.console == Console::captured && row.message.empty()) {
            EXPECT_TRUE(result.output.ends_with("progress: done!\n\n")) << result.output;
        }
        if (watcher) {
            EXPECT_FALSE(watcher->port_is_exclusive()) << "only root could open the port now";
        }
    }
}

// --help and --version answer only as the first argument, spelled exactly so, and end with
// status 0 without touching a port; any other argument keeps its meaning, so a file named --help
// is ./--help.
TEST(LumbrixRun, HelpAndVersionAnswerAndEveryOtherArgumentKeepsItsMeaning) {
    const std::string help_start = kLumbrixBanner + kLumbrixUsage;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--help", "3", "9600"}, {"--help", "--version"}}) {
        SCOPED_TRACE(args.size());
        std::vector<std::string> argv = {LUMBRIX_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult help = run_program(argv);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.output.substr(0, help_start.size()), help_start);
        EXPECT_GT(help.output.size(), help_start.size() + 100) << "no paragraph";
        EXPECT_EQ(help.output.find("Error"), std::string::npos);
        EXPECT_EQ(help.output.back(), '\n');
    }
    RunResult version = run_program({LUMBRIX_EXE, "--version", "3", "9600"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, kLumbrixBanner);
    for (const char* other : {"./--help", "--HELP", "-h", "--versio"}) {
        SCOPED_TRACE(other);
        RunResult result = run_program({LUMBRIX_EXE, other, "0", "9600"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.output.find("Error - invalid COM port number!"), std::string::npos);
    }
}
