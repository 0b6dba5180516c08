// The picture's side of the image tools' files on Linux: a plain descriptor, pread for a source
// file and read(2) for a source stream; and the paths and errno texts the loader's messages quote.
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "file_linux.h"

namespace bitmap::platform {

namespace {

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

}  // namespace bitmap::platform
