/*
 * Linux side of the test helpers: running built programs in child processes whose output is read
 * through a pipe against a deadline, side processes released by closing a pipe, pseudo-terminals
 * standing in for COM ports, and looks into /proc to see whether a program waits or holds a file.
 * run_program and SideProcess::finish both end in wait_for_exit, which polls with WNOHANG and
 * kills the child once the deadline passes. PtyReader shares one heap State between its reading
 * thread and the test's calls, guarded by its mutex. reply_once, wait_for and finish may run while
 * that thread reads, and the thread is joined before State is deleted.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

// Before any test, and inherited by every program a test starts: no port number can reach a
// serial device of the machine.
const bool kPortsKeptAway = setenv("LUMBRIX_COM_DIR", kNoPortFolder, 1) == 0;

}  // namespace

// lstat rather than stat, so a dangling symbolic link still counts as existing; any lstat failure,
// not only a missing file, gives false.
bool file_exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Retries every 5 ms until the deadline. Once open, the descriptor is made blocking again, so
// later writes wait for the reader instead of failing with EAGAIN.
int open_pipe_writer(const std::string& path, int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Without a reader, a non-blocking open for writing fails with ENXIO instead of waiting.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // Any error other than "no reader yet", such as a missing path, gives up at once instead
        // of waiting out the limit.
        if (errno != ENXIO) {
            return -1;
        }
        usleep(5000);
    }
    return -1;
}

ScratchDir::ScratchDir() {
    // mkdtemp replaces the six Xs in place, so the pattern must be a writable array; it creates
    // the folder with mode 0700.
    char pattern[] = "/tmp/toolkit-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
    // Widened to 0755 so that a program run as another user, as unprivileged() arranges, can enter
    // and read it.
    chmod(path.c_str(), 0755);
}

ScratchDir::~ScratchDir() {
    // remove_all with an error_code does not throw, so this destructor cannot end the test program
    // during stack unwinding.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> unprivileged(const std::vector<std::string>& argv) {
    if (geteuid() != 0) {
        return argv;
    }
    // Only root is rerouted: 65534 becomes both user and group, and supplementary groups are
    // dropped, so none of root's groups grant access either.
    return run_through({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, argv);
}

namespace {

// Gives the child the standard descriptors `console` asks for; `out` is the pipe's write end.
void set_up_console(Console console, int out) {
    // Every console first gets /dev/null on 0 and 2 and the pipe on 1; the closed forms then close
    // those descriptors, so the program starts with them unused rather than pointing anywhere.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDERR_FILENO);
    // For reader_gone the read end is already closed in the parent, so a write to descriptor 1
    // raises SIGPIPE or fails with EPIPE.
    dup2(out, STDOUT_FILENO);
    if (console == Console::stdout_closed || console == Console::all_closed) {
        close(STDOUT_FILENO);
    }
    if (console == Console::all_closed) {
        close(STDIN_FILENO);
        close(STDERR_FILENO);
    }
}

// The exit status, or -1 when the program was still running at `deadline` (it is then killed)
// or did not exit normally.
int wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    // Polls every 2 ms instead of blocking, so that the deadline can be kept; a waitpid error is
    // handled like a passed deadline.
    int wait_status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) {
            // Death by a signal also gives -1, so -1 alone does not tell a crash from a timeout.
            return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // The blocking wait after SIGKILL reaps the child, so no zombie is left behind.
            waitpid(pid, &wait_status, 0);
            return -1;
        }
        usleep(2000);
    }
}

}  // namespace

// The output is read to end of file before the child is waited for, because a child blocked on a
// full pipe would never exit; reading and waiting share one deadline of timeout_seconds.
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      int timeout_seconds, const std::vector<std::string>& env, Console console) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the program; the copy that dup2 puts on descriptor 1
    // lacks the flag and so survives exec.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Closing the read end before fork means the reader is gone from the program's first write;
    // the reading loop is then skipped because pipe_fds[0] is -1.
    if (console == Console::reader_gone) {
        close(pipe_fds[0]);
        pipe_fds[0] = -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        set_up_console(console, pipe_fds[1]);
        // The child leaves only through _exit, so the parent's buffered streams and exit handlers
        // are not run a second time; 127 is the status a shell gives for a command it cannot run.
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        for (const std::string& entry : env) {
            // putenv keeps the pointer instead of copying the text, which holds here because env
            // stays alive in the child until exec.
            putenv(const_cast<char*>(entry.c_str()));
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its write end, or read would never see end of file while a writer
    // remained.
    close(pipe_fds[1]);
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (pipe_fds[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            break;
        }
        pollfd p{pipe_fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes round again; the time left is recomputed each
        // pass, so the loop ends at the deadline.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char chunk[4096];
        ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
        // End of file comes once every writer, the program and any child it left holding
        // descriptor 1, has closed the pipe; a read error also ends reading.
        if (got <= 0) {
            break;
        }
        result.output.append(chunk, static_cast<size_t>(got));
    }
    if (pipe_fds[0] >= 0) {
        close(pipe_fds[0]);
    }
    // When reading stopped at the deadline, that deadline has already passed, so a program still
    // running is killed here.
    result.status = wait_for_exit(pid, deadline);
    return result;
}

// The child gets the read end and the parent keeps the write end. No one writes to it, so a read
// in work blocks until finish closes release_fd and then sees end of file.
SideProcess::SideProcess(const std::function<int(int release_fd)>& work) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid = fork();
    if (pid == 0) {
        close(ends[1]);
        // _exit with work's result, so the child never returns into the test's own code or runs
        // its exit handlers.
        _exit(work(ends[0]));
    }
    close(ends[0]);
    release_fd = ends[1];
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
}

// Releases the child and waits with a zero limit: a child still running right after the release is
// killed at once.
SideProcess::~SideProcess() {
    finish(0);
}

// A second call closes nothing and returns -1, since both release_fd and pid are reset by the
// first.
int SideProcess::finish(int limit_seconds) {
    if (release_fd >= 0) {
        close(release_fd);
        release_fd = -1;
    }
    if (pid <= 0) {
        return -1;
    }
    const int status =
        wait_for_exit(pid, std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds));
    pid = -1;
    return status;
}

int write_fifo_when_opened(const std::string& path, const std::string& bytes, int limit_ms) {
    int fd = open_pipe_writer(path, limit_ms);
    if (fd < 0) {
        return 1;
    }
    // One write only. A reader that takes fewer bytes than sent gives 2.
    const bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return whole ? 0 : 2;
}

// open_memstream keeps updating text and size through their addresses, so State stays at one heap
// address for the stream's whole life.
struct MemoryConsole::State {
    char* text = nullptr;
    size_t size = 0;
};

MemoryConsole::MemoryConsole() : state(new State) {
    stream = open_memstream(&state->text, &state->size);
}

// The stream is closed before the buffer is freed, because closing may still update text and size.
MemoryConsole::~MemoryConsole() {
    std::fclose(stream);
    std::free(state->text);
    delete state;
}

std::string MemoryConsole::text() {
    // text and size only reflect what the stream has flushed, hence the fflush first.
    std::fflush(stream);
    return std::string(state->text, state->size);
}

// The directory iterator holds a descriptor of its own while counting, so the result includes it;
// it is the same in every call and cancels out when two counts are compared.
size_t open_file_count() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

bool have_program(const std::string& name) {
    // The name goes unquoted into a shell command, so it must be a plain program name.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string system_text(uint32_t code) {
    return std::strerror(static_cast<int>(code));
}

int64_t peak_memory_kilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is already in kilobytes.
    return usage.ru_maxrss;
}

// --- pseudo-terminals as serial ports ---------------------------------------------------------

PtyPort::PtyPort(int port) {
    // O_NOCTTY keeps the master from becoming the test's controlling terminal; grantpt and
    // unlockpt must both succeed before the slave can be opened.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        throw std::runtime_error("cannot make a pseudo-terminal");
    }
    slave_name = ptsname(master);
    // The link is named comN inside the scratch folder; port 3, for example, gives <folder>/com3
    // pointing at the slave's /dev/pts path.
    if (symlink(slave_name.c_str(), (com_dir / ("com" + std::to_string(port))).c_str()) != 0) {
        throw std::runtime_error("cannot link the port");
    }
}

PtyPort::~PtyPort() {
    close_master();
}

// Resetting master to -1 lets the destructor call this again without closing a descriptor number
// that may since have been reused.
void PtyPort::close_master() {
    if (master >= 0) {
        close(master);
        master = -1;
    }
}

PortWatcher::PortWatcher(const PtyPort& pty) {
    // O_NOCTTY, so opening the slave does not make it the test's controlling terminal.
    fd = open(pty.slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open the port");
    }
}

PortWatcher::~PortWatcher() {
    close(fd);
}

bool PortWatcher::port_is_exclusive() const {
    int exclusive = 0;
    // Unlike exclusive_mode_readable, a failing ioctl throws here.
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) {
        throw std::runtime_error("cannot read the exclusive mode");
    }
    return exclusive != 0;
}

bool exclusive_mode_readable(const PortWatcher& watcher) {
    int exclusive = 0;
    return ioctl(watcher.fd, TIOCGEXCL, &exclusive) == 0;
}

namespace {

struct Scheduling {
    char state = '?';  // R, S, D ... as ps shows it; '?' when the process has gone
    // Kept as the whole status line and only compared for equality; empty means the line was not
    // found.
    std::string voluntary_switches;
};

Scheduling read_scheduling(const std::string& proc_dir) {
    Scheduling now;
    // The state follows the command name in parentheses, which may itself hold ") ".
    const std::string stat = read_file(proc_dir + "/stat");
    // rfind takes the last ')', so a name such as "a) b" still leaves the state character two
    // places after it, past the following space.
    const size_t name_end = stat.rfind(')');
    // An unreadable stat, as for a process that has ended, reads as empty and leaves the state
    // '?'.
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) {
        return now;
    }
    now.state = stat[name_end + 2];
    // Each time it went to sleep of its own accord: unchanged while it stays in one call.
    const std::string status = read_file(proc_dir + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    // Searched with a leading line feed, so only a line that starts with the key matches.
    const size_t at = status.find("\n" + key);
    if (at != std::string::npos) {
        now.voluntary_switches = status.substr(at, status.find('\n', at + 1) - at);
    }
    return now;
}

}  // namespace

// A thread found in state S, with the same voluntary switch count after quiet_ms, has stayed in
// one sleep. Any other state is polled every millisecond, and a changed count starts a new round.
bool wait_until_blocked(const std::string& proc_dir, int quiet_ms, int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const Scheduling before = read_scheduling(proc_dir);
        if (before.state == '?') {
            return false;
        }
        if (before.state != 'S') {
            usleep(1000);
            continue;
        }
        usleep(static_cast<useconds_t>(quiet_ms) * 1000);
        const Scheduling after = read_scheduling(proc_dir);
        // An empty count, when status gave none, never counts as proof of blocking.
        if (after.state == 'S' && !before.voluntary_switches.empty() &&
            after.voluntary_switches == before.voluntary_switches) {
            return true;
        }
    }
    return false;
}

// Compares each descriptor's link target with path exactly, so path must be written as the kernel
// shows it, e.g. /dev/pts/4, and not through a symbolic link to it.
std::string process_holding(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end;
         process.increment(error)) {
        const std::string name = process->path().filename().string();
        // Non-numeric entries such as self are skipped before stoi, which would throw on them.
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(name) == getpid()) {
            continue;
        }
        // A process may end, or hide its descriptors, while it is looked at.
        std::error_code gone;
        for (fs::directory_iterator fd(process->path() / "fd", gone); !gone && fd != end;
             fd.increment(gone)) {
            std::error_code closed;
            // A link that cannot be read gives an empty path, which does not match.
            if (fs::read_symlink(fd->path(), closed) == path) {
                return process->path().string();
            }
        }
    }
    return "";
}

// Shared by the reading thread and the test: received, reply_after, reply and last_arrival are
// only touched under lock, and stop is atomic.
struct PtyReader::State {
    int master;
    size_t chunk;
    int pause_us;
    size_t stop_after;
    std::mutex lock;
    std::string received;
    // SIZE_MAX with an empty reply means no reply is pending.
    size_t reply_after = SIZE_MAX;
    std::string reply;
    // Set at construction, so finish waits at least quiet_ms even when nothing ever arrives.
    std::chrono::steady_clock::time_point last_arrival = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread thread;
};

PtyReader::PtyReader(int master, size_t chunk, int pause_us, size_t stop_after) : state(new State) {
    state->master = master;
    state->chunk = chunk;
    state->pause_us = pause_us;
    state->stop_after = stop_after;
    state->thread = std::thread([s = state] {
        std::vector<char> buffer(s->chunk);
        while (!s->stop) {
            {
                std::lock_guard<std::mutex> guard(s->lock);
                // Once stop_after bytes are in, the thread stops reading, and further bytes stay
                // unread in the pseudo-terminal.
                if (s->received.size() >= s->stop_after) {
                    return;
                }
            }
            pollfd p{s->master, POLLIN, 0};
            // The 20 ms poll limits how long a set stop can go unnoticed.
            int ready = poll(&p, 1, 20);
            ssize_t got = ready > 0 && (p.revents & POLLIN)
                              ? read(s->master, buffer.data(), buffer.size())
                              : -1;
            if (got <= 0) {
                // With no slave open the master reports a hang-up at once: wait a little.
                usleep(1000);
                continue;
            }
            {
                std::lock_guard<std::mutex> guard(s->lock);
                s->received.append(buffer.data(), static_cast<size_t>(got));
                s->last_arrival = std::chrono::steady_clock::now();
                // The reply goes out from this thread, on the first read that brings the total to
                // reply_after or more; reply_once(100, r) writes r once 100 bytes have arrived.
                if (!s->reply.empty() && s->received.size() >= s->reply_after) {
                    EXPECT_EQ(write(s->master, s->reply.data(), s->reply.size()),
                              static_cast<ssize_t>(s->reply.size()));
                    // Clearing the reply makes it go out only once.
                    s->reply.clear();
                }
            }
            if (s->pause_us > 0) {
                usleep(static_cast<useconds_t>(s->pause_us));
            }
        }
    });
}

// If received already holds after_bytes when this is called, the reply goes out with the next read
// that brings bytes.
void PtyReader::reply_once(size_t after_bytes, const std::string& reply) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->reply_after = after_bytes;
    state->reply = reply;
}

// Checks under the lock every millisecond.
bool PtyReader::wait_for(size_t bytes, int limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->received.size() >= bytes) {
                return true;
            }
        }
        usleep(1000);
    }
    return false;
}

// Has no limit of its own: it checks every 10 ms and returns only after a gap longer than quiet_ms
// since the last bytes.
std::string PtyReader::finish(int quiet_ms) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (std::chrono::steady_clock::now() - state->last_arrival >
                std::chrono::milliseconds(quiet_ms)) {
                break;
            }
        }
        usleep(10000);
    }
    state->stop = true;
    if (state->thread.joinable()) {
        state->thread.join();
    }
    std::lock_guard<std::mutex> guard(state->lock);
    return state->received;
}

// The thread holds the State pointer, so it is joined before State is deleted.
PtyReader::~PtyReader() {
    state->stop = true;
    if (state->thread.joinable()) {
        state->thread.join();
    }
    delete state;
}

}  // namespace test_support
