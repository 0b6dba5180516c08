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
#include "interruptions.h"

namespace bitmap::platform {

struct File {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool seekable = false;
    // An output's: the full path of the ordinary file that a failed run removes (empty for a
    // device or a pipe), whether the system deletes it already should the process end, and for
    // a replacement, the full path of the picture it replaces.
    std::string removable;
    bool delete_pending = false;
    std::string replaced;
    // For a file that cannot carry its deletion mark: its name as the system takes it, and its
    // registration for removal on an interruption.
    std::wstring wide_removable;
    int cleanup = -1;
};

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

namespace {

// --- removal when the console ends the program ---

// Ctrl+C, Ctrl+Break and a closed console window end a console program from a thread of their
// own, while the output is being written. An output file is marked for deletion (its delete
// disposition) from the moment it exists until it is complete, so that the system deletes it
// when the ending process's handles close. A file that could not be opened with delete access
// carries no mark: it is registered with the program's owner of interruptions, whose handler
// closes and deletes it. Interruptions are held while a mark, a registration or a replacement is
// in progress.

void close_and_delete(void* context) {
    File* file = static_cast<File*>(context);
    CloseHandle(file->handle);
    DeleteFileW(file->wide_removable.c_str());
}

// With interruptions held.
void delete_on_interrupt(File* file) {
    file->wide_removable = wide(file->removable);
    file->cleanup = startup::register_cleanup(close_and_delete, file);
}

bool set_delete_pending(HANDLE handle, bool pending) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = pending ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Gives the file that `handle` has open (with delete access) the name `path`, in place of any
// file of that name when `replace` is true.
bool rename_open_file(HANDLE handle, const std::string& path, bool replace) {
    const std::wstring name = wide(path);
    const size_t name_bytes = name.size() * sizeof(wchar_t);
    // The structure ends in the first character of the name; the rest, and a closing zero,
    // follow it.
    std::string storage(sizeof(FILE_RENAME_INFO) + name_bytes, '\0');
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy(name.begin(), name.end(), rename->FileName);
    return SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                      static_cast<DWORD>(storage.size())) != 0;
}

// Whether this user could replace the picture: write it, and remove it from its folder. A
// read-only picture is not replaced, as it would not be written.
bool may_replace(const std::string& full, ErrorCode* error) {
    const DWORD attributes = GetFileAttributesW(wide(full).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = GetLastError();
        return false;
    }
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    HANDLE probe = CreateFileW(wide(full).c_str(), GENERIC_WRITE | DELETE, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    const bool disk = GetFileType(probe) == FILE_TYPE_DISK;
    CloseHandle(probe);
    *error = ERROR_ACCESS_DENIED;
    return disk;
}

// Puts the complete replacement (its deletion mark cleared) in the picture's place. Windows puts
// no file in the place of one that is open, and the picture is still open for reading; opened
// shared for deletion, it can be renamed aside, under the replacement's name with ".old", while
// the replacement takes its name. The old picture is then marked for deletion and goes when its
// last handle closes, at the latest when the process ends. Should the replacement not take its
// place, the picture is given its name back.
bool put_in_place(HANDLE replacement, const std::string& picture) {
    if (rename_open_file(replacement, picture, true)) {
        return true;
    }
    HANDLE old = CreateFileW(wide(picture).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (old == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::string aside = picture + "." + std::to_string(GetCurrentProcessId()) + ".old";
    bool placed = false;
    if (rename_open_file(old, aside, false)) {
        placed = rename_open_file(replacement, picture, false);
        if (placed && !set_delete_pending(old, true)) {
            DeleteFileW(wide(aside).c_str());
        } else if (!placed) {
            rename_open_file(old, picture, false);
        }
    }
    CloseHandle(old);
    return placed;
}

}  // namespace

FileHandle create_output(const std::string& path, ErrorCode* error) {
    startup::InterruptionsHeld held;
    // Delete access, so that the file can carry its own deletion mark; a file that this user may
    // write but not delete, or that another program holds open without sharing its deletion, is
    // opened without it, and removed by name after a failure.
    HANDLE handle =
        CreateFileW(wide(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE &&
        (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION)) {
        handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;
    }
    FileHandle file = adopt(handle);
    // A device or a pipe named as the output is left where it is.
    if (GetFileType(handle) == FILE_TYPE_DISK) {
        file->removable = full_path(path);
        file->delete_pending = set_delete_pending(handle, true);
        if (!file->delete_pending) {
            delete_on_interrupt(file);
        }
    }
    return file;
}

FileHandle create_replacement(const std::string& target, ErrorCode* error) {
    const std::string full = full_path(target);
    if (!may_replace(full, error)) {
        return nullptr;
    }
    // The picture's own attributes carry over (it is not read-only).
    DWORD attributes = GetFileAttributesW(wide(full).c_str()) &
                       (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                        FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (attributes == 0) {
        attributes = FILE_ATTRIBUTE_NORMAL;
    }
    startup::InterruptionsHeld held;
    // A name beside the target that no other file has: the process id and a counter, tried
    // until one is free.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string candidate = full + "." + std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(counter++) + ".tmp";
        HANDLE handle = CreateFileW(wide(candidate).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                                    CREATE_NEW, attributes, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            FileHandle file = adopt(handle);
            file->removable = candidate;
            file->delete_pending = set_delete_pending(handle, true);
            file->replaced = full;
            if (!file->delete_pending) {
                delete_on_interrupt(file);
            }
            return file;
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

Completion complete_output(FileHandle) {
    // The data is written by now, and a replacement has its flags from its creation.
    return Completion::stored;
}

bool publish_output(FileHandle file) {
    startup::InterruptionsHeld held;
    bool stored = !file->delete_pending || set_delete_pending(file->handle, false);
    if (stored && !file->replaced.empty()) {
        stored = put_in_place(file->handle, file->replaced);
    }
    if (!stored && file->delete_pending) {
        set_delete_pending(file->handle, true);
    }
    stored = CloseHandle(file->handle) != 0 && stored;
    if (!stored && !file->removable.empty()) {
        DeleteFileW(wide(file->removable).c_str());
    }
    startup::forget_cleanup(file->cleanup);
    delete file;
    return stored;
}

void discard_output(FileHandle file) {
    startup::InterruptionsHeld held;
    CloseHandle(file->handle);
    if (!file->delete_pending && !file->removable.empty()) {
        DeleteFileW(wide(file->removable).c_str());
    }
    startup::forget_cleanup(file->cleanup);
    delete file;
}

}  // namespace bitmap::platform
