// Faults a user meets at run time, each run through the built program under a time limit: the
// program must end with its message and status 1, and leave no output file behind (a device it
// was told to write to stays, of course).
//
// Permissions mean nothing to root, so the runs that need them go through setpriv as "nobody"
// when the tests run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "test_support.h"

using namespace test_support;

namespace {

constexpr int kTimeLimitSeconds = 30;

// A copy of a program in the scratch folder, where "nobody" may run it even when the build
// folder lies below a home that only its owner can enter.
std::string copy_for_everyone(const std::string& exe, const ScratchDir& dir) {
    const std::string copy = dir / exe.substr(exe.rfind('/') + 1);
    write_file(copy, read_file(exe));
    chmod(copy.c_str(), 0755);
    return copy;
}

struct ImageFault {
    const char* name;
    std::string source;  // relative to the scratch folder
    bool as_unprivileged_user;
    std::string pelvane_output;  // after the banner line(s)
    std::string quorvet_output;
};

// What each tool prints before its message, and the file it would have written.
struct ImageTool {
    std::string exe;
    std::string banner;
    std::string output_extension;
};

std::string cut_extension(const std::string& path) {
    return path.substr(0, path.rfind('.'));
}

}  // namespace

TEST(FaultRuns, ImageToolsEndWithTheirMessageAndLeaveNoOutput) {
    ScratchDir dir;
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    write_file(dir / "full.bmp", logo);
    ASSERT_EQ(symlink("/dev/full", (dir / "full.vhd").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", (dir / "full.raw").c_str()), 0);
    mkdir((dir / "locked").c_str(), 0755);
    write_file(dir / "locked/logo.bmp", logo);
    chmod((dir / "locked").c_str(), 0555);
    mkdir((dir / "folder.bmp").c_str(), 0755);
    ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0644), 0);
    write_file(dir / "secret.bmp", logo);
    chmod((dir / "secret.bmp").c_str(), 0);

    const std::string invalid = "Error - invalid format, image must be 24-bit raster!\n";
    auto cannot_open = [&](const char* what, const std::string& name, const char* reason) {
        return std::string("Error - ") + what + " failed with exception:\n\"Cannot open file \"" +
               dir.path + "/" + name + "\". " + reason + "\"\n";
    };
    const std::vector<ImageFault> faults = {
        {"disk full", "full.bmp", false,
         kPelvaneUsage + "Error - writing destination file failed!\n\n",
         "\nsource: full.bmp\nError - can't write destination file!\n\n"},
        {"destination folder not writable", "locked/logo.bmp", true,
         kPelvaneUsage + "Error - creating destination file failed!\n\n",
         "\nError - can't create destination file!\n\n"},
        {"source is a directory", "folder.bmp", false,
         kPelvaneUsage + cannot_open("opening image", "folder.bmp", "Is a directory") + "\n",
         "\n" + cannot_open("opening bitmap", "folder.bmp", "Is a directory") + "\n"},
        {"source is a FIFO whose writer sends nothing", "pipe.bmp", false,
         kPelvaneUsage + invalid + "\n", "\n" + invalid + "\n"},
        {"source not readable", "secret.bmp", true,
         kPelvaneUsage + cannot_open("opening image", "secret.bmp", "Permission denied") + "\n",
         "\n" + cannot_open("opening bitmap", "secret.bmp", "Permission denied") + "\n"},
    };
    const std::vector<ImageTool> tools = {
        {PELVANE_EXE, kPelvaneBanner, ".vhd"},
        {QUORVET_EXE, kQuorvetBanner, ".raw"},
    };
    for (const ImageTool& tool : tools) {
        for (const ImageFault& fault : faults) {
            SCOPED_TRACE(tool.exe + ": " + fault.name);
            std::vector<std::string> argv = {copy_for_everyone(tool.exe, dir), fault.source};
            if (fault.as_unprivileged_user) {
                argv = unprivileged(argv);
            }
            // The FIFO's writer comes once the tool has opened it, and goes without a byte.
            SideProcess empty_writer([&](int) {
                return fault.source == "pipe.bmp"
                           ? write_fifo_when_opened(dir / "pipe.bmp", "", kTimeLimitSeconds * 1000)
                           : 0;
            });
            RunResult result = run_program(argv, dir.path, kTimeLimitSeconds);
            EXPECT_EQ(empty_writer.finish(), 0) << "the FIFO was never opened";
            EXPECT_EQ(result.status, 1);
            const std::string& expected =
                tool.output_extension == ".vhd" ? fault.pelvane_output : fault.quorvet_output;
            EXPECT_EQ(result.output, tool.banner + expected);
            const std::string output = dir / (cut_extension(fault.source) + tool.output_extension);
            struct stat left;
            if (std::string(fault.name) == "disk full") {
                // The output named a device through a link: both stay as they were.
                EXPECT_EQ(lstat(output.c_str(), &left), 0) << output << " removed";
                EXPECT_TRUE(S_ISLNK(left.st_mode));
            } else {
                EXPECT_NE(lstat(output.c_str(), &left), 0) << output << " left behind";
            }
        }
    }
    chmod((dir / "locked").c_str(), 0755);
}

// A console that is closed, or a pipe whose reader is gone, is not the job: the picture is
// converted all the same and no console line lands in the file. stdbuf sends every line out at
// once, as on a terminal, so a line printed while the output file is open would show.
TEST(FaultRuns, ImageToolsKeepTheirConsoleOutOfTheirFiles) {
    const std::vector<std::vector<std::string>> runs = {
        {PELVANE_EXE, "logo.bmp", "-rgb", "5"},
        {QUORVET_EXE, "logo.bmp"},
    };
    // The sanitizers must come first among the libraries; stdbuf preloads its own before them.
    const std::vector<std::string> env = {"ASAN_OPTIONS=verify_asan_link_order=0"};
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    for (const std::vector<std::string>& run : runs) {
        const std::string output_name = run[0] == PELVANE_EXE ? "logo.vhd" : "logo.raw";
        ScratchDir reference;
        write_file(reference / "logo.bmp", logo);
        ASSERT_EQ(run_program(run, reference.path).status, 0);
        const std::string expected = read_file(reference / output_name);
        const std::vector<std::pair<Console, const char*>> consoles = {
            {Console::stdout_closed, "standard output closed"},
            {Console::all_closed, "every standard descriptor closed"},
            {Console::reader_gone, "standard output a pipe whose reader is gone"},
        };
        for (const auto& [console, console_name] : consoles) {
            SCOPED_TRACE(run[0] + ", " + console_name);
            ScratchDir dir;
            write_file(dir / "logo.bmp", logo);
            RunResult result = run_program(run_through({"stdbuf", "-o0"}, run), dir.path,
                                           kTimeLimitSeconds, env, console);
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(read_file(dir / output_name) == expected)
                << "the console got into the file";
        }
    }
}

namespace {

const std::string kSenderFailure = kLumbrixBanner + kLumbrixUsage;

struct SenderFault {
    const char* name;
    // Starts the fault before the sender runs; what it starts goes on alongside the sender and
    // is wound up by the function it returns, once the sender has ended.
    std::function<std::function<void()>(PtyPort& pty, const std::string& source)> start;
    std::string message;
};

}  // namespace

TEST(FaultRuns, SenderEndsWithItsMessageAndNeverHangs) {
    const std::vector<SenderFault> faults = {
        {"reader closes the line mid-transfer",
         [](PtyPort& pty, const std::string&) {
             auto closer = std::make_shared<std::thread>([&pty] {
                 PtyReader reader(pty.master, 4096, 0, 100000);
                 EXPECT_TRUE(reader.wait_for(100000));
                 // The terminal fills up and the sender waits in its write.
                 const std::string sender = process_holding(pty.slave_name);
                 EXPECT_TRUE(!sender.empty() && wait_until_blocked(sender))
                     << "the sender never waited in its write";
                 reader.finish(100);
                 pty.close_master();
             });
             return [closer] { closer->join(); };
         },
         "Error - can't write into COM tx buffer!\n\n"},
        // Here the sender is mostly between two passes, and its next queue query, not a write,
        // finds the line gone: the message is the same.
        {"reader closes the line while reading steadily",
         [](PtyPort& pty, const std::string&) {
             auto closer = std::make_shared<std::thread>([&pty] {
                 // Once it has its bytes the reader no longer touches the master.
                 PtyReader reader(pty.master, 65536, 0, 100000);
                 EXPECT_TRUE(reader.wait_for(100000));
                 pty.close_master();
             });
             return [closer] { closer->join(); };
         },
         "Error - can't write into COM tx buffer!\n\n"},
        {"port held by another process",
         [](PtyPort& pty, const std::string&) {
             int held = open(pty.slave_name.c_str(), O_RDWR | O_NOCTTY);
             EXPECT_EQ(flock(held, LOCK_EX), 0);
             return [held] { close(held); };
         },
         "Error - opening COM port failed!\n\n"},
        {"source shrinks while it is sent",
         [](PtyPort& pty, const std::string& source) {
             auto reader = std::make_shared<PtyReader>(pty.master, 512, 1000);
             // The slow reader keeps the sender far from the end of its 2 MB meanwhile.
             auto shrinker = std::make_shared<std::thread>([source, reader] {
                 EXPECT_TRUE(reader->wait_for(100000)) << "the transfer never got under way";
                 EXPECT_EQ(truncate(source.c_str(), 1000), 0);
             });
             return [reader, shrinker] {
                 shrinker->join();
                 reader->finish(100);
             };
         },
         "Error - can't read source file!\n\n"},
    };
    for (const SenderFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ScratchDir dir;
        write_file(dir / "data.bin", random_bytes(2000000, 9));
        PtyPort pty;
        std::function<void()> wind_up = fault.start(pty, dir / "data.bin");
        RunResult result = run_program({LUMBRIX_EXE, dir / "data.bin", "3", "115200", "-q"}, ".",
                                       kTimeLimitSeconds, {pty.env()});
        wind_up();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kSenderFailure + fault.message);
    }
}
