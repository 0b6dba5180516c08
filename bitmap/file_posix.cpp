// The image tools' files on Linux: plain descriptors, pread for a source file and read(2) for a
// source stream, write(2) for the output, errno texts from strerror.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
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
    // An output's: the ordinary file that a failed or interrupted run removes (empty for a
    // device, a FIFO or an unnamed file), and for a replacement, the picture it replaces.
    std::string removable;
    std::string replaced;
};

const char* const kTextLineEnd = "\n";

namespace {

// A file name holds at most 255 bytes; a replacement's name adds up to 30 to the name it
// replaces.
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

namespace {

// --- removal when a signal ends the program ---

// The file to remove when a signal ends the program, as a fixed buffer: the handler may use
// nothing that allocates.
char interrupted_removal[PATH_MAX + 1];

// The signals whose default action ends the program, and that a user or a supervisor sends to
// end a run: SIGINT (Ctrl+C), SIGTERM (kill, timeout), SIGHUP (a closed terminal), SIGQUIT and
// SIGXCPU (a processor time limit). Timer and user signals are left to whatever runs the code:
// a test harness, a fuzzer, a profiler.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU};

void remove_and_end(int signal_number) {
    if (interrupted_removal[0] != '\0') {
        unlink(interrupted_removal);
    }
    // The signal ends the program as it would have without this handler, once the handler
    // returns and the signal is no longer blocked.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Keeps the ending signals away until it goes out of scope: what is made meanwhile is registered
// for removal before a signal can end the program.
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
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// With the signals held: `path` is removed should a signal end the program from now on.
void remove_on_interrupt(const std::string& path) {
    if (path.size() > PATH_MAX) {
        return;
    }
    std::memcpy(interrupted_removal, path.c_str(), path.size() + 1);
    for (int signal_number : kEndingSignals) {
        struct sigaction action {};
        sigaction(signal_number, nullptr, &action);
        // A signal the program was started to ignore stays ignored.
        if (action.sa_handler != SIG_IGN) {
            action.sa_handler = remove_and_end;
            action.sa_flags = SA_RESTART;
            sigfillset(&action.sa_mask);
            sigaction(signal_number, &action, nullptr);
        }
    }
}

// With the signals held.
void forget_on_interrupt() {
    interrupted_removal[0] = '\0';
}

// --- the checks before a picture is replaced ---

std::string folder_of(const std::string& real) {
    const size_t slash = real.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : real.substr(0, slash);
}

bool may_override_file_owners() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// Whether this user may put a new file in the place of the picture `real` (links resolved),
// asked before any work, so that a run that could never complete is refused at once. Renaming
// over a file needs no permission on the file itself; the replacement is held to what writing
// the picture in place would need, and to what removing it from its folder needs: a folder the
// user may write, and in a folder whose sticky bit is set (/tmp), the picture or the folder
// their own.
bool may_replace(const std::string& real, const struct stat& picture, int* error) {
    const std::string folder = folder_of(real);
    struct stat folder_info {};
    if (faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0 ||
        faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 ||
        stat(folder.c_str(), &folder_info) != 0) {
        *error = errno;
        return false;
    }
    const uid_t user = geteuid();
    if ((folder_info.st_mode & S_ISVTX) != 0 && user != picture.st_uid &&
        user != folder_info.st_uid && !may_override_file_owners()) {
        *error = EPERM;
        return false;
    }
    return true;
}

// --- the picture's attributes, carried over to its replacement ---

// The names of a file's extended attributes; false when they cannot be read.
bool attribute_names(int fd, const char* path, std::vector<std::string>* names) {
    std::vector<char> list;
    for (;;) {
        const ssize_t size = path ? listxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
        if (size < 0) {
            // A file system without extended attributes has none to carry over.
            return errno == ENOTSUP;
        }
        list.resize(static_cast<size_t>(size));
        const ssize_t got = path ? listxattr(path, list.data(), list.size())
                                 : flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) {  // attributes added meanwhile: ask again
            return false;
        }
    }
    for (size_t start = 0; start < list.size();) {
        const std::string name = list.data() + start;
        start += name.size() + 1;
        names->push_back(name);
    }
    return true;
}

// The value of an attribute; false when there is none (any more) or it cannot be read.
bool attribute_value(int fd, const char* path, const std::string& name, std::string* value) {
    for (;;) {
        const ssize_t size = path ? getxattr(path, name.c_str(), nullptr, 0)
                                  : fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            return false;
        }
        value->resize(static_cast<size_t>(size));
        const ssize_t got = path ? getxattr(path, name.c_str(), value->data(), value->size())
                                 : fgetxattr(fd, name.c_str(), value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// Gives the new file exactly the picture's extended attributes, its access control list
// (system.posix_acl_access) and user.* attributes among them: those the picture has are set,
// unless the new file has them already with the same value (a security label the system gave it);
// those it lacks (an ACL inherited from the folder's default) are removed.
bool copy_attributes(const std::string& picture, int fd) {
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    if (!attribute_names(-1, picture.c_str(), &wanted) || !attribute_names(fd, nullptr, &present)) {
        return false;
    }
    for (const std::string& name : present) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            fremovexattr(fd, name.c_str()) != 0) {
            return false;
        }
    }
    for (const std::string& name : wanted) {
        std::string value;
        std::string current;
        if (!attribute_value(-1, picture.c_str(), name, &value)) {
            if (errno == ENODATA) {
                continue;  // removed from the picture meanwhile
            }
            return false;
        }
        if (attribute_value(fd, nullptr, name, &current) && current == value) {
            continue;
        }
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    return true;
}

// The picture's owner and group, as far as the system allows (only a privileged user may give
// a file away, and anyone else only to a group they belong to), then its attributes (false when
// they cannot be carried over), then its mode: last, since a change of owner, of the ACL or a
// write clears the set-user and set-group bits. A bit whose owner or group could not be kept is
// not carried over: it would run the file as the user who replaced it.
bool carry_attributes_over(const std::string& picture, int fd) {
    struct stat info {};
    if (stat(picture.c_str(), &info) != 0) {
        return false;
    }
    const bool owner_kept = fchown(fd, info.st_uid, info.st_gid) == 0;
    const bool group_kept = owner_kept || fchown(fd, static_cast<uid_t>(-1), info.st_gid) == 0;
    if (!copy_attributes(picture, fd)) {
        return false;
    }
    mode_t mode = info.st_mode & 07777;
    if (!owner_kept) {
        mode &= static_cast<mode_t>(~S_ISUID);
    }
    if (!group_kept) {
        mode &= static_cast<mode_t>(~S_ISGID);
    }
    // As far as the file system allows, as the owner: a FAT file system holds no modes of its own
    // and refuses any but its mount's.
    fchmod(fd, mode);
    return true;
}

// A name for a new hidden file beside the picture: "." and its name (shortened when long) and a
// suffix that no other file in the folder has, made by mkstemp or filled in by the caller.
std::string hidden_name_beside(const std::string& real) {
    const std::string folder = folder_of(real);
    const size_t slash = real.rfind('/');
    return folder + "/." + real.substr(slash + 1, kLongestTemporaryStem) + ".";
}

// Gives the unnamed file its hidden name beside the picture (through /proc, which lets anyone
// link their own descriptor; AT_EMPTY_PATH where /proc is missing, which needs privilege).
bool name_unnamed_file(int fd, const std::string& real, std::string* name) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        *name = hidden_name_beside(real) + std::to_string(getpid()) + "-" + std::to_string(attempt);
        int linked =
            linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT) {
            linked = linkat(fd, "", AT_FDCWD, name->c_str(), AT_EMPTY_PATH);
        }
        if (linked == 0) {
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

}  // namespace

FileHandle create_output(const std::string& path, ErrorCode* error) {
    // Never blocking, so that the open itself cannot wait with the signals held; the one wait
    // there is, for a FIFO's reader, is made below where an interruption can end it.
    int fd = -1;
    FileHandle file = nullptr;
    {
        SignalsHeld held;
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
        *error = static_cast<ErrorCode>(errno);
        struct stat info {};
        if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            file = adopt(fd);
            file->removable = real_path(path);
            remove_on_interrupt(file->removable);
        }
    }
    if (fd < 0 && *error == ENXIO) {
        // A FIFO without a reader: the tool waits for one, as any writer of a named pipe does.
        // Only a FIFO is opened this way; a FIFO is never removed.
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        *error = static_cast<ErrorCode>(errno);
        struct stat info {};
        if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))) {
            close(fd);
            *error = EAGAIN;
            return nullptr;
        }
    }
    if (fd < 0) {
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file != nullptr ? file : adopt(fd);
}

FileHandle create_replacement(const std::string& target, ErrorCode* error) {
    const std::string real = real_path(target);
    struct stat picture {};
    int code = 0;
    if (stat(real.c_str(), &picture) != 0) {
        code = errno;
    } else if (!S_ISREG(picture.st_mode)) {
        // A FIFO or a device is never replaced by a file.
        code = EINVAL;
    } else {
        may_replace(real, picture, &code);
    }
    if (code != 0) {
        *error = static_cast<ErrorCode>(code);
        return nullptr;
    }
    // Private until it is complete; its mode is the picture's once the last byte is written.
    int fd = open(folder_of(real).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        FileHandle file = adopt(fd);
        file->replaced = real;
        return file;
    }
    // A file system (or a kernel) that cannot make unnamed files: a hidden file beside the
    // picture, registered for removal before it can exist.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        *error = static_cast<ErrorCode>(errno);
        return nullptr;
    }
    SignalsHeld held;
    std::string name = hidden_name_beside(real) + "XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = static_cast<ErrorCode>(errno);
        return nullptr;
    }
    FileHandle file = adopt(fd);
    file->removable = name;
    file->replaced = real;
    remove_on_interrupt(name);
    return file;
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
    // fallback would write the whole file with zeros first. The blocks are reserved beyond the
    // end of the file, which only the writes move.
    if (size > 0) {
        fallocate(file->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    }
}

bool finish_output(FileHandle file) {
    bool stored = file->replaced.empty() || carry_attributes_over(file->replaced, file->fd);
    // A signal now would find the output complete, or a name not yet registered.
    SignalsHeld held;
    std::string named = file->removable;
    if (stored && !file->replaced.empty() && named.empty()) {
        stored = name_unnamed_file(file->fd, file->replaced, &named);
    }
    stored = close(file->fd) == 0 && stored;
    if (stored && !file->replaced.empty()) {
        stored = rename(named.c_str(), file->replaced.c_str()) == 0;
    }
    if (!stored && !named.empty()) {
        unlink(named.c_str());
    }
    forget_on_interrupt();
    delete file;
    return stored;
}

void discard_output(FileHandle file) {
    SignalsHeld held;
    close(file->fd);
    if (!file->removable.empty()) {
        unlink(file->removable.c_str());
    }
    forget_on_interrupt();
    delete file;
}

}  // namespace bitmap::platform
