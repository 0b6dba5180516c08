// lumbrix run as a user runs it, sending through real pseudo-terminal pairs to a reader on the
// master side that records every byte; and ended by the signals a user or a closed terminal
// sends, while another program holds the port open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "test_support.h"

using namespace test_support;

namespace {

// The port given by its path, as a user gives /dev/ttyUSB0.
RunResult send(const PtyPort& pty, const std::string& file, const std::string& baud,
               const std::string& extra = "", int timeout = 120) {
    std::vector<std::string> argv = {LUMBRIX_EXE, file, pty.slave_name, baud};
    if (!extra.empty()) {
        argv.push_back(extra);
    }
    return run_program(argv, ".", timeout);
}

// A sender started in the background, to be signalled while it runs. Its standard output is a
// pipe, which the test reads, or holds open and never reads.
struct BackgroundRun {
    pid_t pid = -1;
    int output = -1;  // the pipe's reading end
    std::string text;

    BackgroundRun(const std::vector<std::string>& argv, size_t pipe_size = 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        if (pipe_size > 0) {
            fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(pipe_size));
        }
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDERR_FILENO);
            std::vector<char*> args;
            for (const std::string& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        output = fds[0];
    }
    ~BackgroundRun() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(output);
    }
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    // Waits for the exit, reading the output meanwhile unless it is `left_unread`. The wait
    // status, or -1 when the program had not ended after `limit_seconds` (it is then killed).
    int finish(int limit_seconds, bool left_unread = false) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        for (;;) {
            int wait_status = 0;
            if (waitpid(pid, &wait_status, WNOHANG) == pid) {
                pid = -1;
                read_available();
                return wait_status;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            }
            if (left_unread) {
                usleep(20000);  // the interval of a poll for the exit, which orders nothing
            } else {
                read_available(20);
            }
        }
    }

    void read_available(int wait_ms = 0) {
        pollfd p{output, POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0) {
            char chunk[4096];
            const ssize_t got = read(output, chunk, sizeof chunk);
            if (got <= 0) {
                return;
            }
            text.append(chunk, static_cast<size_t>(got));
            wait_ms = 0;
        }
    }
};

std::string describe(int wait_status) {
    if (wait_status == -1) {
        return "still running";
    }
    if (WIFSIGNALED(wait_status)) {
        return std::string("killed by ") + strsignal(WTERMSIG(wait_status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(wait_status));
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
            EXPECT_EQ(result.output, kLumbrixBanner + "progress: 100%\rprogress: done!\n\n");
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
    PortWatcher watcher(pty);
    std::string received;
    std::thread reader([&] {
        // The watcher keeps the master from reporting a hang-up before the sender opens the port.
        pollfd first{pty.master, POLLIN, 0};
        EXPECT_EQ(poll(&first, 1, 60000), 1) << "the sender sent nothing";
        // The pause starts once the sender waits in its write; its length is what is tested.
        const std::string sender = process_holding(pty.slave_name);
        EXPECT_TRUE(!sender.empty() && wait_until_blocked(sender))
            << "the sender never waited in its write";
        usleep(1500000);
        PtyReader r(pty.master);
        received = r.finish();
    });
    // qemu-user passes on no rate above 460800.
#ifdef TOOLKIT_QEMU_USER
    RunResult result = send(pty, dir / "data.bin", "460800", "-q");
#else
    RunResult result = send(pty, dir / "data.bin", "3000000", "-q");
#endif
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
        if (watcher && exclusive_mode_readable(*watcher)) {
            EXPECT_FALSE(watcher->port_is_exclusive()) << "only root could open the port now";
        }
    }
}

// The port as users name it: a number through LUMBRIX_COM_DIR, the name Windows shows for it in
// either letter case, or the device itself.
TEST(LumbrixPty, PortsByNumberNameAndPath) {
    ScratchDir dir;
    const std::string content = random_bytes(50000, 3);
    write_file(dir / "data.bin", content);
    for (const char* form : {"5", "COM5", "com5", "path"}) {
        SCOPED_TRACE(form);
        PtyPort pty(5);
        PtyReader reader(pty.master);
        const std::string port = std::string(form) == "path" ? pty.slave_name : form;
        RunResult result = run_program({LUMBRIX_EXE, dir / "data.bin", port, "115200", "-q"}, ".",
                                       120, {pty.env()});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(reader.finish() == content);
    }
}

// A console that is held open and never read (a pipe into a program that has stopped) takes
// only a page here, about 270 progress lines: the transfer must still finish.
TEST(LumbrixPty, AConsoleThatIsNeverReadDoesNotStopTheLine) {
    ScratchDir dir;
    const std::string content = random_bytes(4000000, 29);
    write_file(dir / "data.bin", content);
    PtyPort pty;
    PtyReader reader(pty.master);
    BackgroundRun run({LUMBRIX_EXE, dir / "data.bin", pty.slave_name, "115200"}, 4096);
    const int wait_status = run.finish(120, true);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << describe(wait_status);
    EXPECT_TRUE(reader.finish() == content);
    EXPECT_TRUE(run.text.ends_with("progress: 100%\rprogress: done!\n\n"));
}

// Another program's exclusive mode is its own: a run as root (which may open the port all the
// same) leaves it on.
TEST(LumbrixPty, AnotherProgramsExclusiveModeIsKept) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can open a port that another program holds exclusive";
    }
    ScratchDir dir;
    write_file(dir / "data.bin", "abc");
    PtyPort pty;
    PortWatcher watcher(pty);
    if (!exclusive_mode_readable(watcher)) {
        GTEST_SKIP() << "the exclusive mode cannot be read here";
    }
    ASSERT_EQ(ioctl(watcher.fd, TIOCEXCL), 0);
    PtyReader reader(pty.master);
    RunResult result = send(pty, dir / "data.bin", "115200", "-q");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(reader.finish(), "abc");
    EXPECT_TRUE(watcher.port_is_exclusive());
}

// Ctrl+C, kill and a closed terminal in the middle of a transfer, while another program holds
// the port open: the run ends at once as killed by the signal, the port is no longer exclusive
// (anyone may open it again), the progress line is ended, and what the terminal still held is
// discarded. The reader stops reading first, so the sender waits in a write when the signal
// comes.
TEST(LumbrixPty, EndingSignalsMidTransferReleaseThePort) {
    struct Row {
        int signal_number;
        bool quiet;
    };
    const std::vector<Row> rows = {
        {SIGINT, false},
        {SIGTERM, false},
        {SIGHUP, false},
        {SIGINT, true},
    };
    ScratchDir dir;
    write_file(dir / "data.bin", random_bytes(3000000, 41));
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << strsignal(row.signal_number) << (row.quiet ? ", quiet" : ""));
        PtyPort pty;
        PortWatcher watcher(pty);
        std::vector<std::string> argv = {LUMBRIX_EXE, dir / "data.bin", pty.slave_name, "115200"};
        if (row.quiet) {
            argv.push_back("-q");
        }
        std::string before;
        {
            PtyReader reader(pty.master, 65536, 0, 100000);
            BackgroundRun run(argv);
            ASSERT_TRUE(reader.wait_for(100000));
            before = reader.finish(100);
            // The terminal fills up and the sender waits in its write.
            ASSERT_TRUE(wait_until_blocked("/proc/" + std::to_string(run.pid)))
                << "the sender never waited in its write";
            const bool readable = exclusive_mode_readable(watcher);
            ASSERT_TRUE(!readable || watcher.port_is_exclusive())
                << "the sender should hold the port now";
            ASSERT_EQ(kill(run.pid, row.signal_number), 0);
            const int wait_status = run.finish(30);
            EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == row.signal_number)
                << describe(wait_status);
            if (row.quiet) {
                EXPECT_EQ(run.text, "");
            } else {
                EXPECT_TRUE(run.text.starts_with(kLumbrixBanner + "progress: "));
                EXPECT_TRUE(run.text.ends_with("%\r\n")) << run.text.substr(run.text.size() - 30);
            }
        }
        EXPECT_FALSE(exclusive_mode_readable(watcher) && watcher.port_is_exclusive())
            << "only root could open the port now";
        // Only what the reading side had already taken in (its line discipline's 4096 bytes) may
        // still arrive; the rest the terminal held is gone.
        PtyReader rest(pty.master);
        EXPECT_LE(rest.finish(300).size(), 4096u);
    }
}

// --help and --version, spelled exactly so, answer wherever they stand and end with status 0
// without touching a port; an argument that only looks like them keeps its meaning as the first
// argument, so a file named --help is ./--help.
TEST(LumbrixRun, HelpAndVersionAnswerAndEveryOtherArgumentKeepsItsMeaning) {
    const std::string help_start = kLumbrixBanner + kLumbrixUsage;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"--help", "3", "9600"},
                                                 {"--help", "--version"},
                                                 {"--version", "--help"},
                                                 {"file", "3", "9600", "--help"},
                                                 {"file", "3", "--help", "9600", "-q"}}) {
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
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version", "3", "9600"}, {"file", "3", "9600", "--version"}}) {
        std::vector<std::string> argv = {LUMBRIX_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult version = run_program(argv);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.output, kLumbrixBanner);
    }
    for (const char* other : {"./--help", "--HELP", "-h", "--versio"}) {
        SCOPED_TRACE(other);
        RunResult result = run_program({LUMBRIX_EXE, other, "0", "9600"});
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.output.find("Error - invalid COM port number!"), std::string::npos);
    }
}

// XMODEM and YMODEM against lrzsz's receivers, and against receivers the test plays itself on the
// master side: one that never asks, one that cancels, one that goes away, one that falls silent.
namespace {

// lrzsz's receivers flush their terminal's output as they end. On a pseudo-terminal pair that
// can discard their last ACK before the sender has read it (a real line would have carried it off
// already), so the receiver talks through a socket, and this relay, in the side process, copies
// between the socket and the pair's master side until the receiver has ended. Its exit status is
// the receiver's; the receiver runs in `folder` under a time limit of its own.
int relay_to_receiver(int master, const std::string& folder, const std::vector<std::string>& argv) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
        return 101;
    }
    const pid_t peer = fork();
    if (peer == 0) {
        dup2(sockets[1], STDIN_FILENO);
        dup2(sockets[1], STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDERR_FILENO);
        if (chdir(folder.c_str()) != 0) {
            _exit(102);
        }
        std::vector<char*> args = {const_cast<char*>("timeout"), const_cast<char*>("60")};
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(sockets[1]);
    pollfd ends[2] = {{master, POLLIN, 0}, {sockets[0], POLLIN, 0}};
    bool open = true;
    while (open && poll(ends, 2, 1000) >= 0) {
        for (int side = 0; side < 2 && open; ++side) {
            if ((ends[side].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(ends[side].fd, chunk, sizeof chunk);
            if (got <= 0) {
                open = side == 0 && got < 0 && errno == EAGAIN;
                continue;
            }
            const int to = ends[1 - side].fd;
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = write(to, chunk + done, static_cast<size_t>(got - done));
                if (put <= 0) {
                    break;
                }
                done += put;
            }
        }
    }
    int status = 0;
    waitpid(peer, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A pseudo-terminal starts in the terminal's cooked mode, which would echo what the test sends
// before the sender has set the port up, and take NAK (Ctrl+U) as "erase the line". A real line
// has neither; the watcher makes the terminal raw before the sender starts.
void make_raw(const PortWatcher& watcher) {
    termios t{};
    ASSERT_EQ(tcgetattr(watcher.fd, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(watcher.fd, TCSANOW, &t), 0);
}

struct LrzszCase {
    const char* option;
    std::vector<std::string> receiver;  // run in the folder that gets the file
    size_t block;                        // 0: the receiver learns the length and keeps it
};

// The console of a successful run: progress as the blocks are acknowledged, lines on change.
std::string protocol_console(size_t size, size_t block) {
    std::string text = kLumbrixBanner;
    int last = -1;
    auto line = [&](size_t acknowledged) {
        const int percent = size == 0 ? 100 : static_cast<int>(100 * acknowledged / size);
        if (percent != last) {
            char printed[32];
            std::snprintf(printed, sizeof printed, "progress: %3d%%\r", percent);
            text += printed;
            last = percent;
        }
    };
    for (size_t acknowledged = 0; acknowledged < size;) {
        acknowledged = std::min(size, acknowledged + block);
        line(acknowledged);
    }
    if (size == 0) {
        line(0);
    }
    return text + "progress: done!\n\n";
}

// What XMODEM delivers: the file and 0x1A up to a whole block; a last part of 128 bytes or less
// goes in a short block under XMODEM-1K too.
std::string padded(const std::string& content, size_t block) {
    std::string expected = content;
    const size_t rest = content.size() % block;
    if (rest != 0) {
        const size_t last = rest <= 128 ? 128 : block;
        expected.append(last - rest, '\x1a');
    }
    return expected;
}

void expect_lrzsz_receives(const LrzszCase& row) {
    std::vector<size_t> sizes = {0, 1, 127, 128, 129, 1023, 1024, 1025};
#if !defined(TOOLKIT_SANITIZE) && !defined(TOOLKIT_QEMU_USER)
    sizes.push_back(300000);
#endif
    for (size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        ScratchDir dir;
        std::filesystem::create_directory(dir / "in");
        const std::string content = random_bytes(size, static_cast<uint32_t>(size) + 3);
        write_file(dir / "data.bin", content);
        PtyPort pty;
        PortWatcher watcher(pty);
        make_raw(watcher);
        SideProcess receiver([&](int) { return relay_to_receiver(pty.master, dir / "in", row.receiver); });
        RunResult result = send(pty, dir / "data.bin", "115200", row.option, 90);
        EXPECT_EQ(receiver.finish(90), 0) << "the receiver failed";
        EXPECT_EQ(result.status, 0);
        const size_t block = row.block == 0 ? 1024 : row.block;
        EXPECT_EQ(result.output, protocol_console(size, block));
        const std::string path = dir / "in/data.bin";
        if (row.block == 0) {
            EXPECT_TRUE(file_exists(path) && read_file(path) == content) << "not the file";
        } else if (size > 0) {
            EXPECT_TRUE(file_exists(path) && read_file(path) == padded(content, row.block))
                << "not the file and its padding";
        }
    }
}

}  // namespace

TEST(LumbrixModem, YmodemIntoRbGivesTheFileItself) {
#if defined(TOOLKIT_QEMU_USER) && defined(__arm__)
    // Under qemu-user on 32-bit ARM alone, rb at times keeps a file that is not the one sent
    // (one block's files, 128 to 1024 bytes) while both ends end with success; natively, under
    // the sanitizers and on arm64 it never has. Not explained yet, so not held against armhf.
    GTEST_SKIP() << "YMODEM into rb is not yet reliable under qemu-user on 32-bit ARM";
#endif
    expect_lrzsz_receives({"--ymodem", {"rb"}, 0});
}

TEST(LumbrixModem, XmodemIntoRxWithCrc) {
    expect_lrzsz_receives({"--xmodem", {"rx", "-c", "data.bin"}, 128});
}

TEST(LumbrixModem, XmodemIntoRxWithTheChecksum) {
    expect_lrzsz_receives({"--xmodem", {"rx", "data.bin"}, 128});
}

TEST(LumbrixModem, Xmodem1kIntoRxWithCrc) {
    expect_lrzsz_receives({"--xmodem-1k", {"rx", "-c", "data.bin"}, 1024});
}

namespace {

// Reads what arrives on the master side until `count` bytes have or `limit_ms` has passed.
std::string read_master(int master, size_t count, int limit_ms) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{master, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t n = read(master, chunk, std::min(sizeof chunk, count - got.size()));
        if (n <= 0) {
            break;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

void say(int master, const std::string& bytes) {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// How much longer a run takes under the sanitizers or qemu-user than natively, for the bounds
// on how long a run may wait.
#if defined(TOOLKIT_SANITIZE) || defined(TOOLKIT_QEMU_USER)
constexpr double kSlowdown = 5.0;
#else
constexpr double kSlowdown = 1.0;
#endif

constexpr size_t kXmodemFrame = 133;  // SOH, number, complement, 128 bytes, CRC-16
const std::string kCancel(5, '\x18');

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Nobody asks: the run ends after --wait's time with an error, and the port is free again. A
// receiver that asks only for the 8-bit sum is told so where the protocol needs CRC.
TEST(LumbrixModem, NoRequestWithinTheWaitIsAnError) {
    ScratchDir dir;
    write_file(dir / "data.bin", random_bytes(1000, 4));
    struct Row {
        const char* option;
        std::string chatter;  // what the other side sends meanwhile
        std::string message;
    };
    const std::vector<Row> rows = {
        {"--xmodem", "", "Error - no receiver asked for the file!\n\n"},
        {"--ymodem", "hello\x06", "Error - no receiver asked for the file!\n\n"},
        {"--ymodem", "\x15", "Error - the receiver asked for checksum mode!\n\n"},
        {"--xmodem-1k", "\x15\x15", "Error - the receiver asked for checksum mode!\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.option + (" " + row.message));
        PtyPort pty;
        PortWatcher watcher(pty);
        make_raw(watcher);
        say(pty.master, row.chatter);
        const auto start = std::chrono::steady_clock::now();
        BackgroundRun run({LUMBRIX_EXE, dir / "data.bin", pty.slave_name, "9600", row.option,
                           "--wait=1"});
        const int status = run.finish(30);
        const double took = seconds_since(start);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe(status);
        EXPECT_EQ(run.text, kLumbrixBanner + kLumbrixBanner + kLumbrixUsage + row.message);
        EXPECT_GE(took, 1.0);
        EXPECT_LT(took, 1.0 + kSlowdown) << "the wait was not bounded by --wait";
        EXPECT_EQ(read_master(pty.master, 1, 100), "") << "sent without a request";
        EXPECT_EQ(process_holding(pty.slave_name), "");
    }
}

// A receiver that cancels (CAN CAN) after the first block, or whose side of the line goes away,
// ends the run at once with an error, never "done"; a sender that gives up cancels too.
TEST(LumbrixModem, CancelledOrVanishedReceiverEndsTheRunAtOnce) {
    ScratchDir dir;
    write_file(dir / "data.bin", random_bytes(5000, 6));
    for (bool vanishes : {false, true}) {
        SCOPED_TRACE(vanishes ? "port gone" : "cancelled");
        PtyPort pty;
        std::optional<PortWatcher> watcher(std::in_place, pty);
        make_raw(*watcher);
        BackgroundRun run({LUMBRIX_EXE, dir / "data.bin", pty.slave_name, "115200", "--xmodem"});
        say(pty.master, "C");
        ASSERT_EQ(read_master(pty.master, kXmodemFrame, 10000).size(), kXmodemFrame);
        say(pty.master, "\x06");
        ASSERT_EQ(read_master(pty.master, kXmodemFrame, 10000).size(), kXmodemFrame);
        const auto start = std::chrono::steady_clock::now();
        if (vanishes) {
            watcher.reset();
            pty.close_master();
        } else {
            say(pty.master, "\x18\x18");
        }
        const int status = run.finish(30);
        EXPECT_LT(seconds_since(start), kSlowdown) << "not at once";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe(status);
        EXPECT_EQ(run.text.find("done"), std::string::npos);
        const std::string message = vanishes ? "Error - can't read from COM port!\n\n"
                                             : "Error - the receiver cancelled the transfer!\n\n";
        EXPECT_TRUE(run.text.ends_with(kLumbrixUsage + message)) << run.text;
        if (!vanishes) {
            EXPECT_EQ(read_master(pty.master, 100, 1000), kCancel);
        }
    }
}

// Ctrl+C once the receiver has asked: the receiver is told to stop, and the run ends as the
// signal ends it.
TEST(LumbrixModem, InterruptionCancelsTheReceiver) {
    ScratchDir dir;
    write_file(dir / "data.bin", random_bytes(5000, 7));
    PtyPort pty;
    PortWatcher watcher(pty);
    make_raw(watcher);
    BackgroundRun run({LUMBRIX_EXE, dir / "data.bin", pty.slave_name, "115200", "--ymodem"});
    say(pty.master, "C");
    ASSERT_EQ(read_master(pty.master, kXmodemFrame, 10000).size(), kXmodemFrame) << "block 0";
    // Block 0 unanswered: the sender waits for its answer, which never comes.
    const std::string sender = process_holding(pty.slave_name);
    ASSERT_TRUE(!sender.empty() && wait_until_blocked(sender));
    ASSERT_EQ(kill(run.pid, SIGINT), 0);
    const int status = run.finish(30);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << describe(status);
    EXPECT_EQ(read_master(pty.master, 100, 1000), kCancel);
}

// A receiver that asks and then falls silent gets each block 10 times, 10 s apart, and the
// cancel; the run ends with an error. Once, in the plain suite: it takes 100 s.
TEST(LumbrixModem, SilentReceiverGetsTenSendsAndTheCancel) {
#if defined(TOOLKIT_SANITIZE) || defined(TOOLKIT_QEMU_USER)
    GTEST_SKIP() << "100 s of waiting, run in the plain suite";
#endif
    ScratchDir dir;
    write_file(dir / "data.bin", random_bytes(300, 8));
    PtyPort pty;
    PortWatcher watcher(pty);
    make_raw(watcher);
    BackgroundRun run({LUMBRIX_EXE, dir / "data.bin", pty.slave_name, "115200", "--xmodem", "-q"});
    say(pty.master, "C");
    const std::string first = read_master(pty.master, kXmodemFrame, 10000);
    ASSERT_EQ(first.size(), kXmodemFrame);
    for (int send = 2; send <= 10; ++send) {
        SCOPED_TRACE(send);
        ASSERT_EQ(read_master(pty.master, kXmodemFrame, 15000), first);
    }
    EXPECT_EQ(read_master(pty.master, 100, 15000), kCancel);
    const int status = run.finish(30);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe(status);
    EXPECT_EQ(run.text, kLumbrixBanner + kLumbrixUsage +
                            "Error - the receiver did not take a block in 10 sends!\n\n");
}

// --flow=xonxoff on a pseudo-terminal, which has no line rate: once the receiver has sent XOFF,
// at most 256 more bytes arrive until it sends XON, and then the rest, every byte once. Without
// the option the line goes on regardless, as it always has.
TEST(LumbrixFlow, XoffStopsTheLineUntilXon) {
    ScratchDir dir;
    const std::string content = random_bytes(40000, 12);
    write_file(dir / "data.bin", content);
    for (bool with_flow : {true, false}) {
        SCOPED_TRACE(with_flow ? "--flow=xonxoff" : "no flow control");
        PtyPort pty;
        PortWatcher watcher(pty);
        make_raw(watcher);
        std::vector<std::string> argv = {LUMBRIX_EXE, dir / "data.bin", pty.slave_name, "115200",
                                         "-q"};
        if (with_flow) {
            argv.push_back("--flow=xonxoff");
        }
        BackgroundRun run(argv);
        std::string received = read_master(pty.master, 4096, 30000);
        ASSERT_EQ(received.size(), 4096u);
        say(pty.master, "\x13");
        // Bytes already on their way still come; then nothing, however long the test waits.
        received += read_master(pty.master, content.size(), 1000);
        const size_t after_xoff = received.size() - 4096;
        if (!with_flow) {
            EXPECT_GT(after_xoff, 256u) << "the line stopped without flow control";
            run.finish(30);
            continue;
        }
        EXPECT_LE(after_xoff, 256u);
        EXPECT_LT(received.size(), content.size()) << "XOFF did not stop the line";
        say(pty.master, "\x11");
        received += read_master(pty.master, content.size() - received.size(), 30000);
        const int status = run.finish(30);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
        EXPECT_EQ(received.size(), content.size());
        EXPECT_TRUE(received == content) << "bytes lost, repeated or reordered";
    }
}

// --wait-for holds everything back until the receiver has sent the text (after chatter of its
// own), and the delays leave at least their time after each LF, or each byte, as a peer that
// stamps each byte's arrival sees it.
TEST(LumbrixPacing, TriggerThenDelaysAfterLinesAndBytes) {
    ScratchDir dir;
    const std::string content = "setenv a 1\nsetenv b 2\nsaveenv\n";
    write_file(dir / "commands.txt", content);
    struct Row {
        std::string option;
        int line_ms, char_ms;
    };
    for (const Row& row : {Row{"--line-delay=150", 150, 0}, Row{"--char-delay=15", 0, 15}}) {
        SCOPED_TRACE(row.option);
        PtyPort pty;
        PortWatcher watcher(pty);
        make_raw(watcher);
        BackgroundRun run({LUMBRIX_EXE, dir / "commands.txt", pty.slave_name, "115200",
                           "--wait-for==> ", row.option, "--wait=20", "-q"});
        ASSERT_TRUE(wait_until_blocked("/proc/" + std::to_string(run.pid)));
        say(pty.master, "U-Boot 2023.01\r\n=");
        EXPECT_EQ(read_master(pty.master, 1, 300), "") << "sent before the text";
        const auto triggered = std::chrono::steady_clock::now();
        say(pty.master, "> ");
        // Each byte with the time the test read it: never before it arrived, but later whenever
        // the test itself was held up, which shortens the gap after that byte. So the time from
        // the trigger to the last byte must hold every pause, and most gaps their own.
        std::vector<std::pair<char, std::chrono::steady_clock::time_point>> arrivals;
        while (arrivals.size() < content.size()) {
            const std::string byte = read_master(pty.master, 1, 10000);
            if (byte.empty()) {
                break;
            }
            arrivals.emplace_back(byte[0], std::chrono::steady_clock::now());
        }
        const int status = run.finish(30);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
        std::string received;
        for (const auto& arrival : arrivals) {
            received += arrival.first;
        }
        ASSERT_EQ(received, content);
        int all_pauses_ms = 0;
        size_t gaps = 0;
        size_t gaps_held = 0;
        for (size_t i = 1; i < arrivals.size(); ++i) {
            const int wanted = row.char_ms + (arrivals[i - 1].first == '\n' ? row.line_ms : 0);
            if (wanted == 0) {
                continue;
            }
            all_pauses_ms += wanted;
            ++gaps;
            const double gap_ms = std::chrono::duration<double, std::milli>(
                                      arrivals[i].second - arrivals[i - 1].second)
                                      .count();
            gaps_held += gap_ms >= wanted - 1.0 ? 1 : 0;
        }
        const double total_ms =
            std::chrono::duration<double, std::milli>(arrivals.back().second - triggered).count();
        EXPECT_GE(total_ms, all_pauses_ms);
        EXPECT_GE(gaps_held * 4, gaps * 3) << gaps_held << " of " << gaps << " gaps held the pause";
    }
}

// The flow control as the terminal holds it while lumbrix runs: IXON (never IXOFF) for
// --flow=xonxoff, CRTSCTS for --flow=rtscts, neither without them. The run waits for a text that
// never comes, and ends with its error.
TEST(LumbrixFlow, TerminalSettingsReadBack) {
    ScratchDir dir;
    write_file(dir / "data.bin", "x");
    struct Row {
        const char* option;
        bool ixon, crtscts;
    };
    for (const Row& row : {Row{"--flow=xonxoff", true, false}, Row{"--flow=rtscts", false, true},
                           Row{nullptr, false, false}}) {
        SCOPED_TRACE(row.option == nullptr ? "none" : row.option);
        PtyPort pty;
        PortWatcher watcher(pty);
        std::vector<std::string> argv = {LUMBRIX_EXE, dir / "data.bin", pty.slave_name, "9600",
                                         "--wait-for=go", "--wait=1", "-q"};
        if (row.option != nullptr) {
            argv.push_back(row.option);
        }
        BackgroundRun run(argv);
        ASSERT_TRUE(wait_until_blocked("/proc/" + std::to_string(run.pid)));
        termios t{};
        ASSERT_EQ(tcgetattr(watcher.fd, &t), 0);
        EXPECT_EQ((t.c_iflag & IXON) != 0, row.ixon);
        EXPECT_EQ(t.c_iflag & IXOFF, 0u);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, row.crtscts);
        const int status = run.finish(30);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe(status);
        EXPECT_TRUE(run.text.ends_with("Error - the receiver did not send the text to wait for!\n\n"));
    }
}
