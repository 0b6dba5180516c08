// The image tools' sources and outputs as hostile surroundings present them: sources that never
// end, claim pictures far bigger than they hold, or keep their writer open; and runs whose output
// is the very file they read, failing halfway on a full disk or a file-size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "test_support.h"

using namespace test_support;

namespace {

// A limit for runs that could hang; under qemu-user the programs take several times as long.
#ifdef TOOLKIT_QEMU_USER
constexpr int kTimeLimitSeconds = 300;
#else
constexpr int kTimeLimitSeconds = 60;
#endif

// The whole address space a run may use: far below what a picture the header claims would
// need, far above what streaming its rows needs. Under qemu-user an address-space limit would
// bind QEMU itself, whose translations need more than that; there the program gets an address
// space of that size from QEMU instead (QEMU_RESERVED_VA). Two kinds of build run without the
// limit: sanitizer builds, which reserve terabytes of address space for themselves, and 32-bit
// ARM under qemu-user, where QEMU 7.2 aborts with any reserved size below the 4 GiB it gives by
// default and the JIT buffer it sizes by this machine's memory counts against any rlimit.
constexpr long long kAddressSpaceLimit = 64ll << 20;
#if defined(TOOLKIT_SANITIZE) || (defined(TOOLKIT_QEMU_USER) && defined(__arm__))
constexpr bool kRunsWithinAddressLimit = false;
#else
constexpr bool kRunsWithinAddressLimit = true;
#endif

std::vector<std::string> within_address_limit(const std::vector<std::string>& argv) {
    if (!kRunsWithinAddressLimit) {
        return argv;
    }
#ifdef TOOLKIT_QEMU_USER
    return run_through({"env", "QEMU_RESERVED_VA=" + std::to_string(kAddressSpaceLimit)}, argv);
#else
    return run_through({"prlimit", "--as=" + std::to_string(kAddressSpaceLimit), "--"}, argv);
#endif
}

struct ImageTool {
    std::string exe;
    std::string banner;
    std::string extension;
    std::vector<std::string> options;  // pelvane in monochrome mode: the shortest package
    std::string success(const std::string& source) const {
        if (extension == ".vhd") {
            return banner + "\ndone ...\n";
        }
        return banner + "\nsource: " + source + "\ndest.:  " + source.substr(0, source.rfind('.')) +
               ".raw\n\n";
    }
    std::string invalid_bitmap() const {
        if (extension == ".vhd") {
            return banner + kPelvaneUsage +
                   "Error - opening image failed with exception:\n\"Bitmap image is not "
                   "valid\"\n\n";
        }
        return banner +
               "\nError - opening bitmap failed with exception:\n\"Bitmap image is not valid\"\n\n";
    }
    std::string write_failed() const {
        if (extension == ".vhd") {
            return banner + kPelvaneUsage + "Error - writing destination file failed!\n\n";
        }
        return banner + "\nsource: pic.raw\nError - can't write destination file!\n\n";
    }
};

std::vector<ImageTool> image_tools() {
    return {
        {PELVANE_EXE, kPelvaneBanner, ".vhd", {}},
        {QUORVET_EXE, kQuorvetBanner, ".raw", {}},
    };
}

std::vector<std::string> command(const ImageTool& tool, const std::string& source) {
    std::vector<std::string> argv = {tool.exe, source};
    argv.insert(argv.end(), tool.options.begin(), tool.options.end());
    return argv;
}

bool is_symlink(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

mode_t mode_of(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The names in a folder, sorted, without "." and "..".
std::string listing(const std::string& folder) {
    RunResult ls = run_program({"ls", "-A", folder});
    return ls.output;
}

}  // namespace

TEST(ImageSources, HostileSourcesEndAtOnceOrConvertInLittleMemory) {
    ScratchDir dir;
    const Picture dot = {{0x10, 0x20, 0x30}};
    write_file(dir / "tail.bmp", make_bmp(1, 1, dot));
    ASSERT_EQ(truncate((dir / "tail.bmp").c_str(), int64_t{30} << 30), 0);
    ASSERT_EQ(symlink("/dev/urandom", (dir / "random.bmp").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero.bmp").c_str()), 0);
    // 54 bytes that claim one row of 100 million pixels: 300 MB of rows, all missing.
    write_file(dir / "wide.bmp", make_bmp_header(100000000, 1, 24));
    for (const char* extension : {".vhd", ".raw"}) {
        ASSERT_EQ(symlink("/dev/null", (dir / (std::string("wide") + extension)).c_str()), 0);
    }
    struct Row {
        const char* name;
        std::string source;
        bool converts;
    };
    const std::vector<Row> rows = {
        {"1x1 picture with a 30 GiB sparse tail", "tail.bmp", true},
        {"/dev/urandom", "random.bmp", false},
        {"/dev/zero", "zero.bmp", false},
        {"100,000,000x1 claimed by 54 bytes, output to /dev/null", "wide.bmp", true},
    };
    for (const ImageTool& tool : image_tools()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(tool.exe + ": " + row.name);
            RunResult result = run_program(within_address_limit(command(tool, row.source)),
                                           dir.path, kTimeLimitSeconds);
            EXPECT_EQ(result.status, row.converts ? 0 : 1);
            EXPECT_EQ(result.output,
                      row.converts ? tool.success(row.source) : tool.invalid_bitmap());
        }
        const std::string tail_output = read_file(dir / ("tail" + tool.extension));
        if (tool.extension == ".raw") {
            EXPECT_EQ(tail_output, std::string("\x06\x11", 2));
        } else {
            EXPECT_NE(tail_output.find("\t\t   if (col=0   and row=0  ) then pix := '0';\n"),
                      std::string::npos);
        }
        EXPECT_FALSE(file_exists(dir / ("random" + tool.extension)));
    }
}

// A FIFO is converted as soon as its picture has arrived, even while its writer stays open, and
// whichever of the two starts first: a tool started before the writer waits for it.
TEST(ImageSources, FifoIsConvertedWhileItsWriterStaysOpen) {
    const Picture picture = random_picture(3, 2, 8);
    const std::string bytes = make_bmp(3, 2, picture);
    const std::vector<std::pair<const char*, int>> orders = {
        {"writer first", 0}, {"tool first", 300},  // the writer comes 300 ms after the tool started
    };
    for (const ImageTool& tool : image_tools()) {
        for (const auto& [order, writer_delay_ms] : orders) {
            SCOPED_TRACE(tool.exe + ": " + order);
            ScratchDir dir;
            ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
            std::atomic<bool> done{false};
            std::thread writer([&, delay = writer_delay_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                int fd = open_pipe_writer(dir / "pipe.bmp");
                ASSERT_GE(fd, 0) << "the tool never opened its source";
                EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
                          static_cast<ssize_t>(bytes.size()));
                for (int i = 0; i < 300 && !done; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                close(fd);
            });
            RunResult result = run_program(command(tool, "pipe.bmp"), dir.path, 20);
            done = true;
            writer.join();
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.output, tool.success("pipe.bmp"));
        }
    }
}

// A pipe can be read only once, so its rows are kept as they arrive: memory follows the bytes
// really sent, and a sender of more than memory allows meets the tools' own "Out of memory".
TEST(ImageSources, StreamBeyondMemoryEndsInOutOfMemory) {
    if (!kRunsWithinAddressLimit) {
        GTEST_SKIP() << "this build cannot run under an address-space limit";
    }
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::pair<std::string, std::string>> tools = {
        {PELVANE_EXE,
         kPelvaneUsage + "Error - opening image failed with exception:\n\"Out of memory\"\n\n"},
        {QUORVET_EXE, "\nError - opening bitmap failed with exception:\n\"Out of memory\"\n\n"},
    };
    for (const auto& [exe, message] : tools) {
        SCOPED_TRACE(exe);
        ScratchDir dir;
        ASSERT_EQ(mkfifo((dir / "pipe.bmp").c_str(), 0600), 0);
        std::thread writer([&] {
            int fd = open_pipe_writer(dir / "pipe.bmp");
            ASSERT_GE(fd, 0) << "the tool never opened its source";
            const std::string header = make_bmp_header(30000, 20000, 24);  // 1.8 GB of rows
            bool open_end = write(fd, header.data(), header.size()) > 0;
            const std::string zeros(1 << 20, '\0');
            while (open_end) {
                open_end = write(fd, zeros.data(), zeros.size()) > 0;
            }
            close(fd);
        });
        RunResult result =
            run_program(within_address_limit({exe, "pipe.bmp"}), dir.path, kTimeLimitSeconds);
        writer.join();
        EXPECT_EQ(result.status, 1);
        ASSERT_GE(result.output.size(), message.size());
        EXPECT_EQ(result.output.substr(result.output.size() - message.size()), message);
    }
}

// However the output's path names the source, a successful run replaces it with the output
// (keeping its permissions, and a link as a link), and the picture is read whole first.
TEST(ImageOutputs, OutputThatIsTheSourceIsReplacedWhole) {
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    struct Row {
        const char* name;
        std::string source;      // what the tool is given
        std::string output;      // the output path the tool derives, which is the source
        std::string link_setup;  // "hard" or "soft": output is a link to source; "" the same name
    };
    const std::vector<Row> rows = {
        {"same name", "pic", "pic", ""},
        {"spelled through a folder", "sub/../pic", "sub/../pic", ""},
        {"hard link", "pic.bmp", "pic", "hard"},
        {"symbolic link", "pic.bmp", "pic", "soft"},
    };
    for (const ImageTool& tool : image_tools()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(tool.exe + ": " + row.name);
            ScratchDir dir;
            mkdir((dir / "sub").c_str(), 0755);
            const std::string output = row.output + tool.extension;
            const std::string source = row.link_setup.empty() ? output : row.source;
            write_file(dir / source, logo);
            chmod((dir / source).c_str(), 0640);
            if (row.link_setup == "hard") {
                ASSERT_EQ(link((dir / source).c_str(), (dir / output).c_str()), 0);
            } else if (row.link_setup == "soft") {
                ASSERT_EQ(symlink(source.c_str(), (dir / output).c_str()), 0);
            }
            RunResult result = run_program(command(tool, source), dir.path);
            EXPECT_EQ(result.status, 0) << result.output;
            const std::string written = read_file(dir / output);
            if (tool.extension == ".raw") {
                EXPECT_EQ(written.size(), 2u * 2 * 2);  // the 2x2 worked example
            } else {
                EXPECT_EQ(written.substr(0, 23), "-- BITMAP GENERATOR --\n");
                EXPECT_EQ(written.substr(written.size() - 9), "end pic;\n");
            }
            EXPECT_EQ(mode_of(dir / output), 0640u);
            if (row.link_setup == "hard") {
                EXPECT_EQ(read_file(dir / source), logo) << "the other name keeps the picture";
            }
            if (row.link_setup == "soft") {
                EXPECT_TRUE(is_symlink(dir / output));
            }
            EXPECT_EQ(listing(dir.path), row.link_setup.empty()
                                             ? "pic" + tool.extension + "\nsub\n"
                                             : "pic.bmp\npic" + tool.extension + "\nsub\n");
        }
    }
}

// A run whose output is its source and whose writing fails leaves the picture as it was, and no
// half-written file beside it: on a file-size limit (the write fails with EFBIG), and on a full
// file system (a 64 KiB tmpfs in a private mount namespace, which needs root).
TEST(ImageOutputs, FailedRunOverItsOwnSourceKeepsThePicture) {
    const Picture picture = random_picture(200, 100, 4);  // 60 kB of BMP, 40 kB of RAW
    const std::string bmp = make_bmp(200, 100, picture);
    for (const ImageTool& tool : image_tools()) {
        {
            SCOPED_TRACE(tool.exe + ": file-size limit");
            ScratchDir dir;
            const std::string name = "pic" + tool.extension;
            write_file(dir / name, bmp);
            const std::vector<std::string> argv =
                run_through({"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=4096 -- \"$@\"", "sh"},
                            command(tool, name));
            RunResult result = run_program(argv, dir.path, kTimeLimitSeconds);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, tool.write_failed());
            EXPECT_TRUE(read_file(dir / name) == bmp) << "the picture is gone";
            EXPECT_EQ(listing(dir.path), name + "\n");
        }
        {
            SCOPED_TRACE(tool.exe + ": full file system");
            if (geteuid() != 0) {
                std::cout << "a tmpfs in a private mount namespace needs root: not tried\n";
                continue;
            }
            ScratchDir dir;
            const std::string name = "pic" + tool.extension;
            mkdir((dir / "small").c_str(), 0755);
            write_file(dir / "original.bmp", bmp);
            // The tmpfs lives as long as the namespace: what is left in it is copied out.
            const std::string script =
                "mount -t tmpfs -o size=64k tmpfs small && cp original.bmp small/" + name +
                " && cd small && \"$@\"; status=$?; cd .. && cp small/" + name +
                " after.bin && ls -A small > listing.txt; exit $status";
            RunResult result = run_program(
                run_through({"unshare", "-m", "sh", "-c", script, "sh"}, command(tool, name)),
                dir.path, kTimeLimitSeconds);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, tool.write_failed());
            EXPECT_TRUE(read_file(dir / "after.bin") == bmp) << "the picture is gone";
            EXPECT_EQ(read_file(dir / "listing.txt"), name + "\n");
        }
    }
}

// What a failed run removes is the ordinary file it wrote, never a device, a FIFO or a link the
// user set up: a link keeps pointing where it did, and the partial file behind it goes.
TEST(ImageOutputs, FailedRunRemovesOnlyTheFileItWrote) {
    const Picture picture = random_picture(200, 100, 6);
    const std::string bmp = make_bmp(200, 100, picture);
    for (const ImageTool& tool : image_tools()) {
        SCOPED_TRACE(tool.exe);
        ScratchDir dir;
        write_file(dir / "linked.bmp", bmp);
        ASSERT_EQ(symlink("target.out", (dir / ("linked" + tool.extension)).c_str()), 0);
        write_file(dir / "device.bmp", bmp);
        ASSERT_EQ(symlink("/dev/full", (dir / ("device" + tool.extension)).c_str()), 0);
        for (const char* source : {"linked.bmp", "device.bmp"}) {
            // Without a trap for SIGXFSZ: the tools themselves keep the limit from killing them.
            const std::vector<std::string> argv = run_through(
                {"sh", "-c", "exec prlimit --fsize=4096 -- \"$@\"", "sh"}, command(tool, source));
            RunResult result = run_program(argv, dir.path, kTimeLimitSeconds);
            EXPECT_EQ(result.status, 1) << source;
        }
        EXPECT_TRUE(is_symlink(dir / ("linked" + tool.extension)));
        EXPECT_FALSE(file_exists(dir / "target.out")) << "the partial file behind the link";
        EXPECT_TRUE(is_symlink(dir / ("device" + tool.extension)));
        EXPECT_TRUE(file_exists("/dev/full"));
    }
}

// Replacing the picture keeps its owner (only root can run this), and a picture its user may not
// write is not replaced, as a file that is not the picture would not be written.
TEST(ImageOutputs, ReplacedPictureKeepsItsOwnerAndItsWriteProtection) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    const std::string logo = read_file(TEST_DATA_DIR "/logo.bmp");
    for (const ImageTool& tool : image_tools()) {
        SCOPED_TRACE(tool.exe);
        ScratchDir dir;
        chmod(dir.path.c_str(), 0777);
        const std::string name = "pic" + tool.extension;
        write_file(dir / name, logo);
        ASSERT_EQ(chown((dir / name).c_str(), 1234, 5678), 0);
        ASSERT_EQ(run_program(command(tool, name), dir.path).status, 0);
        struct stat info {};
        ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 5678u);

        write_file(dir / name, logo);
        ASSERT_EQ(chown((dir / name).c_str(), 65534, 65534), 0);
        chmod((dir / name).c_str(), 0444);
        RunResult refused = run_program(unprivileged(command(tool, name)), dir.path);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.output.find("destination file"), std::string::npos) << refused.output;
        EXPECT_EQ(read_file(dir / name), logo);
        EXPECT_EQ(listing(dir.path), name + "\n");
    }
}

// A run ended by a signal leaves neither its partial output nor the file meant to replace the
// picture; the picture stays.
TEST(ImageOutputs, InterruptedRunLeavesNothingBehind) {
    const Picture picture = random_picture(2500, 2500, 9);  // about 900 MB of VHDL in colour
    const std::string bmp = make_bmp(2500, 2500, picture);
    for (const bool over_source : {false, true}) {
        SCOPED_TRACE(over_source ? "over its own source" : "new output");
        ScratchDir dir;
        const std::string source = over_source ? "pic.vhd" : "pic.bmp";
        write_file(dir / source, bmp);
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDOUT_FILENO);
            if (chdir(dir.path.c_str()) == 0) {
                execl(PELVANE_EXE, PELVANE_EXE, source.c_str(), "-rgb", nullptr);
            }
            _exit(127);
        }
        // Wait until the output is being written, then end the run.
        for (int i = 0; i < 20000 && listing(dir.path) == source + "\n"; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
        EXPECT_EQ(listing(dir.path), source + "\n");
        EXPECT_TRUE(read_file(dir / source) == bmp);
    }
}
