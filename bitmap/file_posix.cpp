// The image tools' files on Linux: plain descriptors, pread for the source, write(2) for the
// output, errno texts from strerror.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file_platform.h"

namespace bitmap::platform {

struct File {
    int fd = -1;
    bool seekable = false;
};

const char* const kTextLineEnd = "\n";

namespace {

FileHandle adopt(int fd) {
    File* file = new File;
    file->fd = fd;
    return file;
}

// The system's description of an error, without the trailing blanks, periods and control
// characters that would spoil the quoted message around it.
std::string error_description(int code) {
    std::string text = std::strerror(code);
    while (!text.empty()) {
        unsigned char last = static_cast<unsigned char>(text.back());
        if (last != ' ' && last != '.' && last >= 0x20 && last != 0x7F) {
            break;
        }
        text.pop_back();
    }
    return text;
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

}  // namespace

FileHandle open_source(const std::string& path, ErrorCode* error) {
    // Non-blocking, so that opening a FIFO without a writer cannot hang the tool.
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

int64_t read_at(FileHandle file, uint64_t offset, void* into, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = file->seekable
                          ? pread(file->fd, static_cast<char*>(into) + done, count - done,
                                  static_cast<off_t>(offset + done))
                          : read(file->fd, static_cast<char*>(into) + done, count - done);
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

FileIdentity identity_of(FileHandle file) {
    struct stat info {};
    if (fstat(file->fd, &info) != 0) {
        return {};
    }
    return {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

void close_file(FileHandle file) {
    if (file != nullptr) {
        close(file->fd);
        delete file;
    }
}

std::string cannot_open_message(const std::string& path, ErrorCode error) {
    return "Cannot open file \"" + absolute_normal_path(path) + "\". " +
           error_description(static_cast<int>(error));
}

std::string storage_refused_message(StorageRefusal refusal) {
    const int code = refusal == StorageRefusal::invalid_size ? EINVAL : ENOMEM;
    return "System Error.  Code: " + std::to_string(code) + ".\r\n" + std::strerror(code);
}

FileIdentity identity_of_path(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return {};
    }
    return {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

FileHandle create_output(const std::string& path, ErrorCode* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = static_cast<ErrorCode>(errno);
        return nullptr;
    }
    return adopt(fd);
}

FileHandle create_beside(const std::string& target, std::string* temporary_path, ErrorCode* error) {
    const std::string real = real_path(target);
    const size_t slash = real.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : real.substr(0, slash + 1);
    std::string name = (slash == std::string::npos ? real : real.substr(slash + 1));
    std::string pattern = folder + (folder == "." ? "/." : ".") + name + ".XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        *error = static_cast<ErrorCode>(errno);
        return nullptr;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat info {};
    if (stat(real.c_str(), &info) == 0) {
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

}  // namespace bitmap::platform
