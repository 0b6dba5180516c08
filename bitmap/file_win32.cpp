// The image tools' files on Windows: file handles, ReadFile at an offset for a source file and
// in order for a source stream, WriteFile for the output, the system's own texts from
// FormatMessage. Text files end their lines with a carriage return and a line feed. Paths arrive
// in the code page of the command line (UTF-8 where the programs' manifest is honoured) and go to
// the system through its wide calls, which take paths as long as the system allows; the ANSI calls
// stop at 260 characters, even with "\\?\".
#include <windows.h>

#include <algorithm>
#include <string>

#include "file_platform.h"

namespace bitmap::platform {

struct File {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool seekable = false;
};

const char* const kTextLineEnd = "\r\n";

namespace {

// ReadFile and WriteFile take 32-bit counts; larger requests go in pieces of this size.
constexpr size_t kLargestCall = size_t{1} << 30;

// Every file is opened so that others may read, write, rename and delete it meanwhile, as on
// Linux: in particular, the picture being read can be replaced by the tool's own output.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileHandle adopt(HANDLE handle) {
    File* file = new File;
    file->handle = handle;
    return file;
}

// A path in the command line's code page as the wide calls take it, and back.
std::wstring wide(const std::string& path) {
    const int length =
        MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring converted(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), converted.data(),
                        length);
    return converted;
}

std::string narrow(const std::wstring& path) {
    const int length = WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, path.data(), static_cast<int>(path.size()), converted.data(),
                        length, nullptr, nullptr);
    return converted;
}

}  // namespace

std::string error_description(ErrorCode code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string description = length > 0 ? std::string(text, length) : std::string();
    LocalFree(text);
    return description;
}

// The full path as the system makes it from the current folder; the path as given when the
// system cannot make one.
std::string full_path(const std::string& path) {
    const std::wstring given = wide(path);
    DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (size == 0) {
        return path;
    }
    std::wstring full(size, L'\0');
    DWORD length = GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return path;
    }
    full.resize(length);
    return narrow(full);
}

namespace {

FileIdentity identity_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return {};
    }
    return {true, info.dwVolumeSerialNumber,
            (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace

FileHandle open_source(const std::string& path, ErrorCode* error) {
    // Without backup semantics a folder cannot be opened: it is refused with "Access is denied".
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;
    }
    FileHandle file = adopt(handle);
    file->seekable = GetFileType(handle) == FILE_TYPE_DISK;
    return file;
}

bool source_is_seekable(FileHandle file) {
    return file->seekable;
}

namespace {

// Reads until `count` bytes are in or the end comes, in pieces ReadFile can take; `at` is the
// offset of a positional read, or null to read a stream's next bytes.
int64_t read_fully(HANDLE handle, const uint64_t* at, void* into, size_t count) {
    size_t done = 0;
    while (done < count) {
        const DWORD piece = static_cast<DWORD>(std::min(count - done, kLargestCall));
        DWORD got = 0;
        // An offset in the OVERLAPPED structure makes a synchronous read positional.
        OVERLAPPED position{};
        if (at != nullptr) {
            position.Offset = static_cast<DWORD>(*at + done);
            position.OffsetHigh = static_cast<DWORD>((*at + done) >> 32);
        }
        if (!ReadFile(handle, static_cast<char*>(into) + done, piece, &got,
                      at != nullptr ? &position : nullptr)) {
            const DWORD code = GetLastError();
            // The end of a file read at an offset, or of a pipe whose writer has gone.
            if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) {
                break;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return static_cast<int64_t>(done);
}

}  // namespace

int64_t read_at(FileHandle file, uint64_t offset, void* into, size_t count) {
    return read_fully(file->handle, &offset, into, count);
}

int64_t read_next(FileHandle file, void* into, size_t count) {
    return read_fully(file->handle, nullptr, into, count);
}

FileIdentity identity_of(FileHandle file) {
    return identity_of_handle(file->handle);
}

void close_file(FileHandle file) {
    if (file != nullptr) {
        CloseHandle(file->handle);
        delete file;
    }
}

ErrorCode refusal_code(StorageRefusal refusal) {
    return refusal == StorageRefusal::invalid_size ? ERROR_INVALID_PARAMETER
                                                   : ERROR_NOT_ENOUGH_MEMORY;
}

FileIdentity identity_of_path(const std::string& path) {
    // No access asked for: only the file's identity is read. Backup semantics let a folder open.
    HANDLE handle = CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    const FileIdentity identity = identity_of_handle(handle);
    CloseHandle(handle);
    return identity;
}

FileHandle create_output(const std::string& path, ErrorCode* error) {
    HANDLE handle =
        CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;
    }
    return adopt(handle);
}

std::string removable_path(FileHandle file, const std::string& path) {
    // A device or a pipe named as the output is left where it is.
    return GetFileType(file->handle) == FILE_TYPE_DISK ? full_path(path) : std::string();
}

FileHandle create_beside(const std::string& target, std::string* temporary_path, ErrorCode* error) {
    const std::string full = full_path(target);
    // The file's own attributes carry over, but not read-only: the new file must be written.
    DWORD attributes = GetFileAttributesW(wide(full).c_str());
    attributes = attributes == INVALID_FILE_ATTRIBUTES
                     ? FILE_ATTRIBUTE_NORMAL
                     : (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED));
    if (attributes == 0) {
        attributes = FILE_ATTRIBUTE_NORMAL;
    }
    // A name beside the target that no other file has: the process id and a counter, tried
    // until one is free.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string candidate = full + "." + std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(counter++) + ".tmp";
        HANDLE handle = CreateFileW(wide(candidate).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    attributes, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            *temporary_path = candidate;
            return adopt(handle);
        }
        *error = GetLastError();
        if (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS) {
            return nullptr;
        }
    }
    return nullptr;
}

bool write_all(FileHandle file, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const DWORD piece = static_cast<DWORD>(std::min(count, kLargestCall));
        DWORD done = 0;
        if (!WriteFile(file->handle, next, piece, &done, nullptr) || done == 0) {
            return false;
        }
        next += done;
        count -= done;
    }
    return true;
}

void reserve_space(FileHandle file, uint64_t size) {
    // The allocation size, not the end of the file: a file system that cannot reserve the
    // space refuses, and that changes nothing.
    if (size > 0) {
        FILE_ALLOCATION_INFO allocation{};
        allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        SetFileInformationByHandle(file->handle, FileAllocationInfo, &allocation,
                                   sizeof allocation);
    }
}

bool close_output(FileHandle file) {
    const bool closed = CloseHandle(file->handle) != 0;
    delete file;
    return closed;
}

bool replace_file(const std::string& replacement, const std::string& target) {
    const std::string full = full_path(target);
    if (MoveFileExW(wide(replacement).c_str(), wide(full).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return true;
    }
    // Windows puts no file in the place of one that is open, and the target is the picture still
    // being read. Opened shared for deletion, it can be moved aside, under the replacement's own
    // unique name; the replacement takes its place, and the old file is gone when its last
    // handle closes.
    const std::string aside = replacement + ".old";
    if (!MoveFileExW(wide(full).c_str(), wide(aside).c_str(), 0)) {
        return false;
    }
    if (!MoveFileExW(wide(replacement).c_str(), wide(full).c_str(), 0)) {
        MoveFileExW(wide(aside).c_str(), wide(full).c_str(), 0);
        return false;
    }
    DeleteFileW(wide(aside).c_str());
    return true;
}

void remove_file(const std::string& path) {
    DeleteFileW(wide(path).c_str());
}

// Ctrl+C ends a console program on Windows from a thread of its own while the output is still
// open, and an open file cannot be deleted: an interrupted run leaves its output as it was.
void remove_on_interrupt(const std::string&) {}
void forget_on_interrupt() {}

}  // namespace bitmap::platform
