// The picture's side of the image tools' files on Windows: file handles, ReadFile at an offset for
// a source file and in order for a source stream, and the paths and the system's own texts
// (FormatMessage) the loader's messages quote.
#include <windows.h>

#include <algorithm>
#include <string>

#include "file_platform.h"
#include "path_win32.h"

namespace bitmap::platform {

struct File {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool seekable = false;
};

namespace {

// ReadFile takes 32-bit counts; larger requests go in pieces of this size.
constexpr size_t kLargestCall = size_t{1} << 30;

FileHandle adopt(HANDLE handle) {
    File* file = new File;
    file->handle = handle;
    return file;
}

}  // namespace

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

FileIdentity identity_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return {};
    }
    return {true, info.dwVolumeSerialNumber,
            (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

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

ErrorCode refusal_code(StorageRefusal refusal) {
    return refusal == StorageRefusal::invalid_size ? ERROR_INVALID_PARAMETER
                                                   : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace bitmap::platform
