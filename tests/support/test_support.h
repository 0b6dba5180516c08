// Helpers shared by the tests: BMP fixtures built in memory, scratch folders, and running the
// built programs as a user would.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace test_support {

// What the programs print first, as their users see it on Linux (crlf() gives the Windows form).
inline const std::string kPelvaneBanner =
    "BMP to VHDL converter by Orvandel, orvandel@example.org, V1.10, 2012.05.13\n";
inline const std::string kPelvaneUsage = "usage: pelvane.exe source_path.bmp [-rgb [bits]]\n\n";
inline const std::string kQuorvetBanner =
    "24-bit BMP to RAW 5-6-5 convertor by Orvandel, orvandel@example.org,\n"
    "version V1.00, 2012-06-02.\n";
inline const std::string kLumbrixBanner =
    "Simple COM port file sender by Orvandel, orvandel@example.org,\nversion V1.00, 2012-05-29.\n";
inline const std::string kLumbrixUsage =
    "usage: lumbrix.exe file_path com_number com_baud [-q[uiet]]\n\n";

struct Pixel {
    uint8_t blue, green, red;
    bool operator==(const Pixel&) const = default;
};

// Pixels in picture order: row 0 is the top row.
using Picture = std::vector<Pixel>;

Picture random_picture(int width, int height, uint32_t seed);

// `size` bytes of a repeatable random sequence, for files to send.
std::string random_bytes(size_t size, uint32_t seed);

struct BmpLayout {
    bool top_down = false;           // negative height in the info header
    bool core_header = false;        // the 12-byte header with 16-bit sizes
    uint32_t info_header_size = 40;  // 40, 52, 56, 108, 124 ...
    uint32_t colours = 0;            // colour-table entries written before the pixels
    uint32_t gap = 0;                // bytes of 0xAA between the colour table and the pixels
    int64_t pixel_offset = -1;       // the file header's pixel offset; -1: where the pixels are
};

// A 24-bit BMP file holding `picture`.
std::string make_bmp(int width, int height, const Picture& picture, const BmpLayout& layout = {});

// Only the headers of a BMP, for pictures the tools must refuse: no pixel bytes follow.
std::string make_bmp_header(int32_t width, int32_t height, uint16_t bits, uint32_t compression = 0,
                            uint16_t planes = 1, uint32_t colours_used = 0);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// A fresh folder below /tmp, removed with everything in it at the end of the test.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The writing end of the named pipe at `path`, opened once a reader has opened the other end, or
// -1 when none has within `limit_ms`. Unlike a plain open, a test cannot hang in it when the
// program it runs never reads.
int open_pipe_writer(const std::string& path, int limit_ms = 30000);

// Work that runs beside a program under test, in a child process of its own: the other end of a
// FIFO the program reads. A thread would do natively, but under qemu-user 7.2 starting the program
// (a fork) while another thread of the test runs can hang the new process in QEMU's own locks
// before it ever reaches the program.
struct SideProcess {
    // `work` runs in the child and its result is the child's exit status. It may block reading
    // `release_fd`, which ends (reads as end of file) once the test calls finish().
    explicit SideProcess(const std::function<int(int release_fd)>& work);
    ~SideProcess();
    SideProcess(const SideProcess&) = delete;
    SideProcess& operator=(const SideProcess&) = delete;
    // Releases the child and waits for it: its exit status, or -1 when it did not exit normally
    // within `limit_seconds` (it is then killed).
    int finish(int limit_seconds = 60);

    int pid = -1;
    int release_fd = -1;  // the test's end
};

// Work for a SideProcess: writes `bytes` into the FIFO at `path` once a reader has opened it
// (within `limit_ms`) and closes it. 0 when all was written, 1 when no reader came, 2 when the
// reader took fewer bytes.
int write_fifo_when_opened(const std::string& path, const std::string& bytes, int limit_ms = 30000);

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally in time
    std::string output;
};

// What a program's standard output is, for runs in hostile surroundings.
enum class Console {
    captured,       // a pipe read to its end into RunResult::output
    stdout_closed,  // descriptor 1 closed, as `>&-` leaves it
    all_closed,     // descriptors 0, 1 and 2 closed
    reader_gone,    // a pipe whose reader closed it before the first line: `| head -c 0`
};

// The command line `run` started through `wrapper`, a command that runs the rest of its
// arguments (prlimit, setpriv, stdbuf, sh -c ...).
std::vector<std::string> run_through(std::vector<std::string> wrapper,
                                     const std::vector<std::string>& run);

// `argv` as the user "nobody" when the tests run as root, to whom permissions mean nothing; as it
// is for anyone else.
std::vector<std::string> unprivileged(const std::vector<std::string>& argv);

// Runs `argv` in `cwd` with its standard output captured (standard error and input are
// /dev/null), killing it after `timeout_seconds`. `env` adds NAME=value entries to the
// environment.
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd = ".",
                      int timeout_seconds = 60, const std::vector<std::string>& env = {},
                      Console console = Console::captured);

// A console in memory, for a driver that runs in the test's own process: print to `stream`,
// then take the text.
struct MemoryConsole {
    std::FILE* stream = nullptr;
    MemoryConsole();
    ~MemoryConsole();
    MemoryConsole(const MemoryConsole&) = delete;
    MemoryConsole& operator=(const MemoryConsole&) = delete;
    // Everything printed so far; the stream stays open.
    std::string text();

    struct State;
    State* state;
};

// How many files this process holds open: a run that leaves one open shows here.
size_t open_file_count();

// Text as Windows writes a text file: every new-line a carriage return and a line feed.
std::string crlf(const std::string& text);

// True when a program of that name is on the PATH.
bool have_program(const std::string& name);

// What the system says for an error code (strerror on Linux, FormatMessage on Windows), without
// trailing blanks, line end and period: the words the tools' messages quote.
std::string system_text(uint32_t code);

// The most memory this process has held at once so far, in kilobytes: what a step cost shows as
// the growth across it.
int64_t peak_memory_kilobytes();

}  // namespace test_support

namespace test_support {

// Without LUMBRIX_COM_DIR, COM port n is the machine's serial device /dev/ttyS{n-1}, and ttyS0
// may be its console. Every Linux test program (each has all of these helpers) sets
// LUMBRIX_COM_DIR to this folder, which cannot exist, before any test runs; a test gives a port
// by pointing LUMBRIX_COM_DIR at the links of its own pseudo-terminals, and puts this value back
// when it is done.
inline constexpr const char* kNoPortFolder = "/dev/null/no-ports";

// A pseudo-terminal pair whose slave is COM port `port` through LUMBRIX_COM_DIR. The test keeps
// the master and never opens the slave itself unless it wants to.
struct PtyPort {
    int master = -1;
    std::string slave_name;
    ScratchDir com_dir;
    explicit PtyPort(int port = 3);
    ~PtyPort();
    std::string env() const { return "LUMBRIX_COM_DIR=" + com_dir.path; }
    void close_master();
};

// A descriptor on the port that another program holds open all along, as a terminal watching
// the device's replies does.
struct PortWatcher {
    int fd = -1;
    explicit PortWatcher(const PtyPort& pty);
    ~PortWatcher();
    PortWatcher(const PortWatcher&) = delete;
    PortWatcher& operator=(const PortWatcher&) = delete;
    // Whether the terminal is in exclusive mode (TIOCEXCL): no one but root may open it then.
    bool port_is_exclusive() const;
};

// Whether the exclusive mode can be read at all: qemu-user 7.2 passes no TIOCGEXCL on.
bool exclusive_mode_readable(const PortWatcher& watcher);

// Waits until the process or thread whose folder in /proc is `proc_dir` (/proc/PID, or
// /proc/self/task/TID for a thread of the test) waits in one blocking call: asleep, and not
// woken once in `quiet_ms`, which must be longer than any pause it takes between two calls.
// False when it has not within `limit_ms`, or has ended. The kernel's own view, so it holds for
// a program under qemu-user as well (QEMU runs each guest thread as a thread of its own).
//
// A sender waiting in its write to a pseudo-terminal is seen this way, not by the terminal's
// writability: the kernel moving bytes on to the master's reading side frees room without
// waking a writer that already sleeps, so the terminal may look writable while the sender waits
// for the reader.
bool wait_until_blocked(const std::string& proc_dir, int quiet_ms = 50, int limit_ms = 30000);

// The folder in /proc of a process other than this one that holds `path` open (a port, a source
// file), or "" when there is none.
std::string process_holding(const std::string& path);

// Reads the master side on a thread of its own until stopped: `chunk` bytes at most per read,
// pausing `pause_us` between reads, so that a slow line can be imitated.
struct PtyReader {
    PtyReader(int master, size_t chunk = 65536, int pause_us = 0, size_t stop_after = SIZE_MAX);
    ~PtyReader();
    // Once `after_bytes` bytes have arrived, writes `reply` back to the sender, once: a device
    // that answers, or sends XOFF when its buffer fills.
    void reply_once(size_t after_bytes, const std::string& reply);
    // Waits until `bytes` bytes have arrived; false when they have not after `limit_ms`.
    bool wait_for(size_t bytes, int limit_ms = 30000);
    // Waits until nothing more has arrived for `quiet_ms`, then stops and returns all bytes.
    std::string finish(int quiet_ms = 500);

    struct State;
    State* state;
};

// The names in a folder, files and folders alike, in order.
std::vector<std::string> names_in(const std::string& folder);

// Every file below `top`, as paths from it, in order.
std::vector<std::string> files_below(const std::string& top);

}  // namespace test_support
