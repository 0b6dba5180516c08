// The output's life on Linux, as its plan says (output_plan.h). Every ordinary file is written as
// a new file with no name (O_TMPFILE), which nothing outlives the process, not even SIGKILL: a
// new output is then linked straight under its name; a replacement gets a hidden name beside the
// old file for the moment of its rename; a copy into the old file happens only once the new one
// is whole. Where the file system cannot make unnamed files, the new file has a hidden name from
// the start, removed on failure and on an interruption. A FIFO or device is written as it is.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_linux.h"
#include "interruptions.h"
#include "output_platform.h"
#include "replace_linux.h"

namespace bitmap::platform {

struct Output {
    OutputAction action = OutputAction::refuse;
    int fd = -1;  // what the run writes: the new file, or the FIFO or device itself
    // The path the output is published under, its own links followed.
    std::string target;
    // The new file's hidden name while it has one, removed should the run fail or be interrupted
    // (never changed while it is registered), and that registration.
    std::string hidden;
    int cleanup = -1;
    bool unnamed = false;
    // For a copy in place: the old file, opened for writing at the start.
    int existing = -1;
};

namespace {

// The most links followed to the output's file, as the kernel follows at most 40.
constexpr int kMostLinks = 40;

// --- the facts ---------------------------------------------------------------------------------

OutputKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) {
        return OutputKind::regular;
    }
    if (S_ISFIFO(mode)) {
        return OutputKind::fifo;
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return OutputKind::device;
    }
    return S_ISDIR(mode) ? OutputKind::directory : OutputKind::other;
}

Owner owner_of(uid_t owner, const struct stat& folder) {
    if (owner == geteuid()) {
        return Owner::runner;
    }
    return owner == folder.st_uid ? Owner::folder_owner : Owner::other;
}

bool is_shared(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// Where a link's text leads, from the folder the link is in.
std::string link_destination(const std::string& link, const std::string& text) {
    if (!text.empty() && text[0] == '/') {
        return text;
    }
    const size_t slash = link.rfind('/');
    return slash == std::string::npos ? text : link.substr(0, slash + 1) + text;
}

OutputTarget unreachable(OutputTarget target, int error) {
    target.facts.kind = OutputKind::unreachable;
    target.lookup_error = static_cast<ErrorCode>(error);
    return target;
}

// --- the new file ------------------------------------------------------------------------------

// The clean-up that an interruption runs: it removes the new file's hidden name.
void remove_hidden_name(void* context) {
    unlink(static_cast<Output*>(context)->hidden.c_str());
}

// With interruptions held: `name` is removed should an interruption end the program from now on.
void remove_on_interrupt(Output* output, std::string name) {
    output->hidden = std::move(name);
    output->cleanup = startup::register_cleanup(remove_hidden_name, output);
}

// With interruptions held.
void forget_hidden_name(Output* output) {
    startup::forget_cleanup(output->cleanup);
    output->cleanup = -1;
    output->hidden.clear();
}

std::string temporary_folder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] == '/' ? folder : "/tmp";
}

// A hidden name for the new file of `target`, in `folder`: the name beside it with this process's
// id and an attempt's number, the pattern remove_leftovers knows.
std::string hidden_name(const std::string& folder, const std::string& target, unsigned attempt) {
    const std::string beside = hidden_name_beside(target);
    return folder + beside.substr(folder_of(target).size()) + std::to_string(getpid()) + "-" +
           std::to_string(attempt);
}

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Makes the new file of `output` in `folder`: unnamed, or where the file system (or the kernel)
// cannot make unnamed files, under a hidden name registered for removal before it can exist.
// `mode` is what a new output gets (the umask applied); a replacement and a copy's stage are
// private. False with errno set.
bool make_new_file(Output* output, const std::string& folder, mode_t mode) {
    output->fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (output->fd >= 0) {
        output->unnamed = true;
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return false;
    }
    startup::InterruptionsHeld held;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string name = hidden_name(folder, output->target, attempt);
        output->fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (output->fd >= 0) {
            fchmod(output->fd, mode & ~current_umask());
            remove_on_interrupt(output, std::move(name));
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Gives the unnamed file `fd` the name `name` (through /proc, which lets anyone link their own
// descriptor; AT_EMPTY_PATH where /proc is missing, which needs privilege). Never over another
// file: EEXIST when the name is taken.
bool link_unnamed_file(int fd, const std::string& name) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    return errno == ENOENT && linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

// With interruptions held: gives the unnamed new file a hidden name beside its target, for the
// moment before its rename.
bool name_new_file(Output* output) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string name = hidden_name(folder_of(output->target), output->target, attempt);
        if (link_unnamed_file(output->fd, name)) {
            output->unnamed = false;
            remove_on_interrupt(output, std::move(name));
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// Removes the hidden files that killed runs writing `target` left beside it: only names of this
// pattern (the name beside it, a process id, "-" and a number), ordinary files of this user,
// whose process no longer runs. Called before this run makes its own.
void remove_leftovers(const std::string& target) {
    const std::string folder = folder_of(target);
    const std::string beside = hidden_name_beside(target);
    const std::string prefix = beside.substr(folder.size() + 1);
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const char* rest = name.c_str() + prefix.size();
        char* end = nullptr;
        const long pid = std::strtol(rest, &end, 10);
        if (end == rest || *end != '-' || end[1] == '\0' || rest[0] < '0' || rest[0] > '9' ||
            pid <= 0) {
            continue;
        }
        const char* number = end + 1;
        std::strtoul(number, &end, 10);
        if (*end != '\0' || number[0] < '0' || number[0] > '9') {
            continue;
        }
        // This process has made no hidden file for this output yet: one under its own id was
        // left by an earlier process of that id (in another PID namespace, a container).
        const bool ended =
            pid == getpid() || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
        struct stat info {};
        if (ended &&
            fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
            unlinkat(dirfd(listing), name.c_str(), 0);
        }
    }
    closedir(listing);
}

// --- carrying the plan out ---------------------------------------------------------------------

// Opens the FIFO or device `path` names. Never blocking, so that the open itself cannot wait with
// interruptions held; the one wait there is, for a FIFO's reader, is made where an interruption
// can end it, as any writer of a named pipe waits.
OutputHandle open_directly(const std::string& path, ErrorCode* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO) {
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    *error = static_cast<ErrorCode>(errno);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        // An ordinary file put there since the facts were gathered is not written in place.
        close(fd);
        *error = EAGAIN;
        return nullptr;
    }
    if (fd < 0) {
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Output* output = new Output;
    output->action = OutputAction::write_directly;
    output->fd = fd;
    return output;
}

// Opens the old file that a copy in place writes; the same ordinary file the facts were
// gathered of (no link put in its place since).
int open_existing(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

// Writes all `count` bytes, however many calls that takes; false on the first error.
bool write_fully(int fd, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t done = write(fd, next, count);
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

// Copies the whole of `from` into `to`, from their starts, in the kernel where it can; false on
// any error.
bool copy_whole(int from, int to) {
    constexpr size_t kPiece = 1 << 20;
    off_t in = 0;
    for (;;) {
        const ssize_t copied = copy_file_range(from, &in, to, nullptr, kPiece, 0);
        if (copied == 0) {
            return true;
        }
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
    }
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        return false;
    }
    // Across file systems the kernel may not copy: the bytes go through a buffer.
    std::vector<char> buffer(kPiece);
    for (;;) {
        const ssize_t got = pread(from, buffer.data(), buffer.size(), in);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        in += got;
        if (!write_fully(to, buffer.data(), static_cast<size_t>(got))) {
            return false;
        }
    }
}

// With interruptions held, so that no ending signal can come between the emptying and the end:
// the old file is emptied and the whole new output copied into it. Only SIGKILL (or a power cut)
// in this moment leaves the old file short.
bool copy_into_existing(Output* output) {
    const bool copied = ftruncate(output->existing, 0) == 0 &&
                        lseek(output->existing, 0, SEEK_SET) == 0 &&
                        copy_whole(output->fd, output->existing);
    const int existing = output->existing;
    output->existing = -1;
    return close(existing) == 0 && copied;
}

// Publishes a new output under its free name, without ever replacing a file there; should one
// have appeared since the facts were gathered, it is replaced as an existing file would be, by
// the plan its own facts make.
bool publish_new(Output* output) {
    bool linked = false;
    if (output->unnamed) {
        linked = link_unnamed_file(output->fd, output->target);
    } else {
        linked = renameat2(AT_FDCWD, output->hidden.c_str(), AT_FDCWD, output->target.c_str(),
                           RENAME_NOREPLACE) == 0;
        if (!linked && errno == EINVAL) {
            // A file system that cannot rename without replacing: a link and its removal.
            linked = link(output->hidden.c_str(), output->target.c_str()) == 0;
            if (linked) {
                unlink(output->hidden.c_str());
            }
        }
        if (linked) {
            forget_hidden_name(output);
        }
    }
    if (linked || errno != EEXIST) {
        return linked;
    }
    const OutputTarget newcomer = look_at_output(output->target, {});
    const OutputPlan plan = plan_output(newcomer.facts);
    if (newcomer.path != output->target) {
        return false;
    }
    if (plan.action == OutputAction::replace_by_rename) {
        if (!carry_attributes_over(output->target, output->fd) ||
            (output->unnamed && !name_new_file(output))) {
            return false;
        }
        if (rename(output->hidden.c_str(), output->target.c_str()) != 0) {
            return false;
        }
        forget_hidden_name(output);
        return true;
    }
    if (plan.action == OutputAction::copy_in_place) {
        output->existing = open_existing(output->target);
        return output->existing >= 0 && copy_into_existing(output);
    }
    return false;
}

// Lets everything of the output go: its descriptors, its hidden name (removed) and its handle.
void release(Output* output) {
    {
        startup::InterruptionsHeld held;
        if (output->fd >= 0) {
            close(output->fd);
        }
        if (output->existing >= 0) {
            close(output->existing);
        }
        if (!output->hidden.empty()) {
            unlink(output->hidden.c_str());
            forget_hidden_name(output);
        }
    }
    delete output;
}

}  // namespace

OutputTarget look_at_output(const std::string& path, const FileIdentity& source) {
    OutputTarget target;
    OutputFacts& facts = target.facts;
    facts.is_picture = source.same_as(identity_of_path(path));
    facts.privileged = runner_is_privileged();
    if (path.empty()) {
        return unreachable(target, ENOENT);
    }
    if (path.back() == '/') {
        // A name that cannot be a file's.
        return unreachable(target, EISDIR);
    }
    // The path's own links are followed here, where the kernel's guard of shared folders can be
    // kept (output_plan.cpp); the folders on the way are left to the kernel's own walk.
    std::string current = path;
    struct stat info {};
    for (int hops = 0;; ++hops) {
        if (lstat(current.c_str(), &info) != 0) {
            if (errno != ENOENT) {
                return unreachable(target, errno);
            }
            facts.kind = OutputKind::none;
            break;
        }
        if (!S_ISLNK(info.st_mode)) {
            facts.kind = kind_of(info.st_mode);
            break;
        }
        struct stat folder {};
        if (hops == kMostLinks) {
            return unreachable(target, ELOOP);
        }
        if (stat(folder_of(current).c_str(), &folder) != 0) {
            return unreachable(target, errno);
        }
        facts.links.push_back({owner_of(info.st_uid, folder), is_shared(folder)});
        std::string text(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
        const ssize_t length = readlink(current.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<size_t>(length) >= text.size()) {
            return unreachable(target, length < 0 ? errno : ENAMETOOLONG);
        }
        text.resize(static_cast<size_t>(length));
        current = link_destination(current, text);
    }
    target.path = current;
    struct stat folder {};
    if (stat(folder_of(current).c_str(), &folder) != 0) {
        return unreachable(target, errno);
    }
    facts.may_create = faccessat(AT_FDCWD, folder_of(current).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    facts.folder_sticky = (folder.st_mode & S_ISVTX) != 0;
    facts.folder_shared = is_shared(folder);
    if (facts.kind != OutputKind::none) {
        facts.owner = owner_of(info.st_uid, folder);
        facts.hard_links = static_cast<unsigned>(info.st_nlink);
        facts.writable = faccessat(AT_FDCWD, current.c_str(), W_OK, AT_EACCESS) == 0;
    }
    return target;
}

ErrorCode refusal_error(OutputRefusal refusal) {
    switch (refusal) {
    case OutputRefusal::is_folder:
        return EISDIR;
    case OutputRefusal::not_a_file:
        return EINVAL;
    case OutputRefusal::sticky_folder:
        return EPERM;
    case OutputRefusal::not_writable:
    case OutputRefusal::may_not_create:
    case OutputRefusal::guarded_link:
    case OutputRefusal::guarded_file:
        // What the kernel's own checks answer.
        return EACCES;
    case OutputRefusal::none:
    case OutputRefusal::unreachable:
        break;
    }
    return EIO;
}

OutputHandle create_output(const OutputTarget& target, const OutputPlan& plan, ErrorCode* error) {
    if (plan.action == OutputAction::refuse) {
        *error = plan.refusal == OutputRefusal::unreachable ? target.lookup_error
                                                            : refusal_error(plan.refusal);
        return nullptr;
    }
    if (plan.action == OutputAction::write_directly) {
        return open_directly(target.path, error);
    }
    remove_leftovers(target.path);
    Output* output = new Output;
    output->action = plan.action;
    output->target = target.path;
    if (plan.action == OutputAction::copy_in_place) {
        output->existing = open_existing(target.path);
        if (output->existing < 0) {
            *error = static_cast<ErrorCode>(errno);
            release(output);
            return nullptr;
        }
    }
    const bool aside = plan.action == OutputAction::copy_in_place && !plan.stage_in_folder;
    const mode_t mode = plan.action == OutputAction::publish_new ? 0666 : 0600;
    if (!make_new_file(output, aside ? temporary_folder() : folder_of(target.path), mode)) {
        *error = static_cast<ErrorCode>(errno);
        release(output);
        return nullptr;
    }
    return output;
}

bool write_all(OutputHandle output, const void* bytes, size_t count) {
    return write_fully(output->fd, bytes, count);
}

void reserve_space(OutputHandle output, uint64_t size) {
    // Pipes, FIFOs and /dev/null refuse it; that is fine.
    // fallocate, not posix_fallocate: where the file system cannot reserve space, the library's
    // fallback would write the whole file with zeros first. The blocks are reserved beyond the
    // end of the file, which only the writes move.
    if (size > 0) {
        fallocate(output->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    }
}

Completion complete_output(OutputHandle output) {
    switch (output->action) {
    case OutputAction::replace_by_rename: {
        if (!carry_attributes_over(output->target, output->fd)) {
            return Completion::attributes_failed;
        }
        if (output->unnamed) {
            startup::InterruptionsHeld held;
            if (!name_new_file(output)) {
                return Completion::write_failed;
            }
        }
        break;
    }
    case OutputAction::copy_in_place: {
        // The room the copy needs, asked for before the old file is touched: a disk too full
        // for it fails here, with the old file whole. A file system that cannot reserve space
        // leaves it to the copy.
        struct stat info {};
        if (fstat(output->fd, &info) != 0) {
            return Completion::write_failed;
        }
        if (info.st_size > 0 &&
            fallocate(output->existing, FALLOC_FL_KEEP_SIZE, 0, info.st_size) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS) {
            return Completion::write_failed;
        }
        return Completion::stored;
    }
    case OutputAction::publish_new:
        // The file is kept open: its link is its publication.
        return Completion::stored;
    case OutputAction::write_directly:
    case OutputAction::refuse:
        break;
    }
    // A full disk shows up in the writes or only when the file is closed (NFS); either way the
    // file is useless.
    const int fd = output->fd;
    output->fd = -1;
    return close(fd) == 0 ? Completion::stored : Completion::write_failed;
}

bool publish_output(OutputHandle output) {
    bool published = true;
    {
        startup::InterruptionsHeld held;
        switch (output->action) {
        case OutputAction::publish_new:
            published = publish_new(output);
            break;
        case OutputAction::replace_by_rename:
            published = rename(output->hidden.c_str(), output->target.c_str()) == 0;
            if (published) {
                forget_hidden_name(output);
            }
            break;
        case OutputAction::copy_in_place:
            published = copy_into_existing(output);
            break;
        case OutputAction::write_directly:
        case OutputAction::refuse:
            break;
        }
    }
    release(output);
    return published;
}

void discard_output(OutputHandle output) {
    release(output);
}

}  // namespace bitmap::platform
