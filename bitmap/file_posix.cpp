// The image tools' files on Linux: plain descriptors, pread for a source file and read(2) for a
// source stream, write(2) for the output, errno texts from strerror.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_platform.h"

namespace bitmap::platform {

// Pictures and their files may pass 2 GiB and 4 GiB: offsets must have 64 bits even on 32-bit
// systems (the build defines _FILE_OFFSET_BITS=64).
static_assert(sizeof(off_t) == 8);

struct File {
    int fd = -1;
    bool seekable = false;
};

const char* const kTextLineEnd = "\n";

namespace {

// A file name holds at most 255 bytes; the replacement's name adds 8 to the name it replaces.
constexpr size_t kLongestTemporaryStem = 200;

FileHandle adopt(int fd) {
    File* file = new File;
    file->fd = fd;
    return file;
}

FileIdentity identity_from(const struct stat& info) {
    return {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

// The current folder, or an empty text when it has been removed or cannot be named.
std::string current_folder() {
    std::vector<char> cwd(PATH_MAX);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) {
            return {};
        }
        cwd.resize(cwd.size() * 2);
    }
    return cwd.data();
}

// The absolute form of a path with "." and ".." resolved as text; links are not followed, so the
// user sees the path as they named it. When the current folder is gone there is nothing to put
// in front of a relative path, and it is shown as given.
std::string absolute_normal_path(const std::string& path) {
    std::string joined = path;
    if (path.empty() || path[0] != '/') {
        const std::string cwd = current_folder();
        if (cwd.empty()) {
            return path;
        }
        joined = cwd + "/" + path;
    }
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find('/', start);
        if (end == std::string::npos) {
            end = joined.size();
        }
        std::string segment = joined.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(std::move(segment));
        }
        start = end + 1;
    }
    std::string normal;
    for (const std::string& segment : segments) {
        normal += "/" + segment;
    }
    return normal.empty() ? "/" : normal;
}

// The path with its links resolved, so that a replacement lands beside the real file and the
// link keeps pointing at it. A path that cannot be resolved is used as given.
std::string real_path(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string real = resolved;
    std::free(resolved);
    return real;
}

// A named pipe opened before its writer reads as empty; like any reader of a named pipe, the tool
// waits until the writer has come and sent its first bytes, or has come and gone without any, so
// that which of the two programs starts first makes no difference. An unnamed pipe (a shell's
// pipe reached through /dev/stdin) already had its writer, and no other can come: it is read as
// it stands.
bool is_named_pipe(int fd, const struct stat& info) {
    struct statfs where {};
    return S_ISFIFO(info.st_mode) && fstatfs(fd, &where) == 0 && where.f_type != PIPEFS_MAGIC;
}

void wait_for_the_writer(int fd) {
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

FileHandle open_source(const std::string& path, ErrorCode* error) {
    // Non-blocking, so that the open itself cannot hang on a FIFO or a device; the one wait there
    // is, for a FIFO's writer, is made below where an interruption can end it.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = static_cast<ErrorCode>(errno);
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        *error = S_ISDIR(info.st_mode) ? EISDIR : static_cast<ErrorCode>(errno);
        close(fd);
        return nullptr;
    }
    if (is_named_pipe(fd, info)) {
        wait_for_the_writer(fd);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FileHandle file = adopt(fd);
    file->seekable = S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
    if (file->seekable) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return file;
}

bool source_is_seekable(FileHandle file) {
    return file->seekable;
}

namespace {

// Reads until `count` bytes are in, the end comes, or a real error; `at` is the offset of a
// positional read, or null to read a stream's next bytes.
int64_t read_fully(int fd, const uint64_t* at, void* into, size_t count) {
    size_t done = 0;
    while (done < count) {
        char* next = static_cast<char*>(into) + done;
        ssize_t got = at != nullptr ? pread(fd, next, count - done, static_cast<off_t>(*at + done))
                                    : read(fd, next, count - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

}  // namespace

int64_t read_at(FileHandle file, uint64_t offset, void* into, size_t count) {
    return read_fully(file->fd, &offset, into, count);
}

int64_t read_next(FileHandle file, void* into, size_t count) {
    return read_fully(file->fd, nullptr, into, count);
}

FileIdentity identity_of(FileHandle file) {
    struct stat info {};
    return fstat(file->fd, &info) == 0 ? identity_from(info) : FileIdentity{};
}

void close_file(FileHandle file) {
    if (file != nullptr) {
        close(file->fd);
        delete file;
    }
}

std::string full_path(const std::string& path) {
    return absolute_normal_path(path);
}

std::string error_description(ErrorCode code) {
    return std::strerror(static_cast<int>(code));
}

ErrorCode refusal_code(StorageRefusal refusal) {
    return refusal == StorageRefusal::invalid_size ? EINVAL : ENOMEM;
}

FileIdentity identity_of_path(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? identity_from(info) : FileIdentity{};
}

FileHandle create_output(const std::string& path, ErrorCode* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = static_cast<ErrorCode>(errno);
        return nullptr;
    }
    return adopt(fd);
}

std::string removable_path(FileHandle file, const std::string& path) {
    struct stat info {};
    if (fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    return real_path(path);
}

FileHandle create_beside(const std::string& target, std::string* temporary_path, ErrorCode* error) {
    const std::string real = real_path(target);
    // Renaming over a file needs no permission on the file itself; the replacement is held to
    // what writing the file in place would need.
    if (faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0) {
        *error = static_cast<ErrorCode>(errno);
        return nullptr;
    }
    const size_t slash = real.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : real.substr(0, slash + 1);
    // The new file's name must be a valid name too: a long one is shortened.
    const std::string name = real.substr(slash + 1, kLongestTemporaryStem);
    std::string pattern = folder + "." + name + ".XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        *error = static_cast<ErrorCode>(errno);
        return nullptr;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat info {};
    if (stat(real.c_str(), &info) == 0) {
        // The owner first, since changing it may clear the set-user and set-group bits. Only
        // root may give a file away; for anyone else the file is their own already.
        if (fchown(fd, info.st_uid, info.st_gid) != 0) {
            fchown(fd, static_cast<uid_t>(-1), info.st_gid);
        }
        fchmod(fd, info.st_mode & 07777);
    }
    *temporary_path = pattern;
    return adopt(fd);
}

bool write_all(FileHandle file, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t done = write(file->fd, next, count);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        next += done;
        count -= static_cast<size_t>(done);
    }
    return true;
}

void reserve_space(FileHandle file, uint64_t size) {
    // Pipes, FIFOs and /dev/null refuse it; that is fine.
    // fallocate, not posix_fallocate: where the file system cannot reserve space, the library's
    // fallback would write the whole file with zeros first.
    if (size > 0) {
        fallocate(file->fd, 0, 0, static_cast<off_t>(size));
    }
}

bool close_output(FileHandle file) {
    const bool closed = close(file->fd) == 0;
    delete file;
    return closed;
}

bool replace_file(const std::string& replacement, const std::string& target) {
    return rename(replacement.c_str(), real_path(target).c_str()) == 0;
}

void remove_file(const std::string& path) {
    unlink(path.c_str());
}

namespace {

// The file to remove when a signal ends the program, as a fixed buffer: the handler may use
// nothing that allocates.
char interrupted_removal[PATH_MAX + 1];

void remove_and_end(int signal_number) {
    if (interrupted_removal[0] != '\0') {
        unlink(interrupted_removal);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Keeps the ending signals away while the buffer changes.
struct SignalsHeld {
    sigset_t previous;
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal_number : kEndingSignals) {
            sigaddset(&held, signal_number);
        }
        sigprocmask(SIG_BLOCK, &held, &previous);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
};

}  // namespace

void remove_on_interrupt(const std::string& path) {
    if (path.size() > PATH_MAX) {
        return;
    }
    SignalsHeld held;
    std::memcpy(interrupted_removal, path.c_str(), path.size() + 1);
    for (int signal_number : kEndingSignals) {
        struct sigaction action {};
        sigaction(signal_number, nullptr, &action);
        // A signal the program was started to ignore stays ignored.
        if (action.sa_handler != SIG_IGN) {
            signal(signal_number, remove_and_end);
        }
    }
}

void forget_on_interrupt() {
    SignalsHeld held;
    interrupted_removal[0] = '\0';
}

}  // namespace bitmap::platform
