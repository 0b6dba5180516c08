// The output's life on Linux: made, written with write(2), and either published under its name
// once complete or removed. An ordinary file is written as an unnamed file (O_TMPFILE) in its
// folder, which nothing outlives the process, not even SIGKILL, and only a complete one is
// linked under a hidden name and renamed to its own. Where that would lose what others rely on,
// the file is written in place, as the one file it is (see create_output in file_platform.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_linux.h"
#include "interruptions.h"
#include "replace_linux.h"

namespace bitmap::platform {

namespace {

// The clean-up that an interruption runs: it removes the file's registered name. The name is not
// changed while it is registered.
void remove_registered_name(void* context) {
    unlink(static_cast<File*>(context)->removable.c_str());
}

// With interruptions held: `name` is removed should an interruption end the program from now on.
void remove_on_interrupt(File* file, std::string name) {
    file->removable = std::move(name);
    file->cleanup = startup::register_cleanup(remove_registered_name, file);
}

// With interruptions held.
void forget_on_interrupt(File* file) {
    startup::forget_cleanup(file->cleanup);
    file->cleanup = -1;
}

// Gives the unnamed file a hidden name beside `target` (through /proc, which lets anyone link
// their own descriptor; AT_EMPTY_PATH where /proc is missing, which needs privilege).
bool name_unnamed_file(int fd, const std::string& target, std::string* name) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        *name =
            hidden_name_beside(target) + std::to_string(getpid()) + "-" + std::to_string(attempt);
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

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Makes the file that is to be published as `target`: unnamed in its folder, or where the file
// system (or the kernel) cannot make unnamed files, a hidden file beside it, registered for
// removal before it can exist. `mode` is what a new file gets (the umask applied); a replacement
// is private until it has the old file's attributes. Null with errno set on failure.
FileHandle open_to_publish(const std::string& target, mode_t mode, bool replaces) {
    int fd = open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
        FileHandle file = adopt(fd);
        file->target = target;
        file->unnamed = true;
        file->replaces = replaces;
        return file;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return nullptr;
    }
    startup::InterruptionsHeld held;
    std::string name = hidden_name_beside(target) + "XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    fchmod(fd, mode & ~current_umask());
    FileHandle file = adopt(fd);
    file->target = target;
    file->replaces = replaces;
    remove_on_interrupt(file, name);
    return file;
}

// Creates the file `path` or empties the existing one, and writes it in place. An ordinary file
// made or emptied here is registered for removal before an interruption could leave it; a device
// or FIFO named as the output is written and never removed.
FileHandle open_in_place(const std::string& path, ErrorCode* error) {
    // Never blocking, so that the open itself cannot wait with interruptions held; the one wait
    // there is, for a FIFO's reader, is made below where an interruption can end it.
    int fd = -1;
    FileHandle file = nullptr;
    {
        startup::InterruptionsHeld held;
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
        *error = static_cast<ErrorCode>(errno);
        struct stat info {};
        if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            file = adopt(fd);
            remove_on_interrupt(file, real_path(path));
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

}  // namespace

FileHandle create_output(const std::string& path, ErrorCode* error) {
    struct stat info {};
    struct stat link {};
    const bool exists = stat(path.c_str(), &info) == 0;
    const bool absent = !exists && errno == ENOENT && lstat(path.c_str(), &link) != 0;
    // A name that cannot be a file's (a trailing "/"), a path that cannot be looked at, a link to
    // nothing (which an open follows to make its file), a device, a FIFO and a file a rename would
    // change for others: the open in place decides, as it always has.
    const bool publish = !path.empty() && path.back() != '/' &&
                         (absent || (exists && replace_by_rename(info) &&
                                     faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0));
    if (!publish) {
        return open_in_place(path, error);
    }
    FileHandle file =
        open_to_publish(exists ? real_path(path) : path, exists ? 0600 : 0666, exists);
    if (file != nullptr) {
        return file;
    }
    // A folder where this user may not create a file, though they may write the old one in it.
    if (exists && (errno == EACCES || errno == EPERM)) {
        return open_in_place(path, error);
    }
    *error = static_cast<ErrorCode>(errno);
    return nullptr;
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
        code = replace_refusal(real, picture);
    }
    if (code != 0) {
        *error = static_cast<ErrorCode>(code);
        return nullptr;
    }
    FileHandle file = open_to_publish(real, 0600, true);
    if (file == nullptr) {
        *error = static_cast<ErrorCode>(errno);
    }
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

Completion complete_output(FileHandle file) {
    if (file->replaces && !carry_attributes_over(file->target, file->fd)) {
        return Completion::attributes_failed;
    }
    if (file->unnamed) {
        startup::InterruptionsHeld held;
        std::string name;
        if (!name_unnamed_file(file->fd, file->target, &name)) {
            return Completion::write_failed;
        }
        file->unnamed = false;
        remove_on_interrupt(file, name);
    }
    // A full disk shows up in the writes or only when the file is closed (NFS); either way the
    // file is useless.
    const int fd = file->fd;
    file->fd = -1;
    return close(fd) == 0 ? Completion::stored : Completion::write_failed;
}

bool publish_output(FileHandle file) {
    bool published = true;
    {
        startup::InterruptionsHeld held;
        if (!file->target.empty()) {
            published = rename(file->removable.c_str(), file->target.c_str()) == 0;
            if (!published) {
                unlink(file->removable.c_str());
            }
        }
        forget_on_interrupt(file);
    }
    delete file;
    return published;
}

void discard_output(FileHandle file) {
    {
        startup::InterruptionsHeld held;
        if (file->fd >= 0) {
            close(file->fd);
        }
        if (!file->removable.empty()) {
            unlink(file->removable.c_str());
        }
        forget_on_interrupt(file);
    }
    delete file;
}

}  // namespace bitmap::platform
