// The output's life on Windows, as its plan says (output_plan.h). Every ordinary file is written
// aside, as a new file in its folder (the output's name with the process id, a number and
// ".tmp"), marked for deletion from the moment it exists until it is complete, so that the system
// deletes it whenever the process ends first (TerminateProcess, a crash, Ctrl+C); a session
// killed whole leaves it under that name, and the next run writing the output removes it. A complete file then takes its name in one step (SetFileInformationByHandle renaming
// with replace), or is copied into an old file that must keep its identity (another name of it).
// A device or pipe is written as it is. WriteFile writes; text files end their lines with a
// carriage return and a line feed (output_file.h turns them).
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interruptions.h"
#include "output_platform.h"
#include "path_win32.h"
#include "replace_win32.h"

namespace bitmap::platform {

struct Output {
    OutputAction action = OutputAction::refuse;
    HANDLE handle = INVALID_HANDLE_VALUE;  // the new file, or the device or pipe itself
    // The full path the output is published under.
    std::string target;
    // The new file's full path, whether the system deletes it already should the process end,
    // and, for a file that could not carry that mark, its name as the system takes it and its
    // registration for removal on an interruption.
    std::string removable;
    bool delete_pending = false;
    std::wstring wide_removable;
    int cleanup = -1;
    // For a copy in place: the old file, opened for writing at the start.
    HANDLE existing = INVALID_HANDLE_VALUE;
};

namespace {

// WriteFile and ReadFile take 32-bit counts; larger requests go in pieces of this size.
constexpr size_t kLargestCall = size_t{1} << 30;

OutputTarget unreachable(OutputTarget target, DWORD error) {
    target.facts.kind = OutputKind::unreachable;
    target.lookup_error = error;
    return target;
}

// The path a handle's file has, as the system names it, for a link followed to its file.
std::string final_path(HANDLE handle, const std::string& given) {
    const DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (size == 0) {
        return given;
    }
    std::wstring path(size, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(handle, path.data(), size, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= size) {
        return given;
    }
    path.resize(length);
    return narrow(path);
}

// --- removal when the console ends the program ---

// Ctrl+C, Ctrl+Break and a closed console window end a console program from a thread of their
// own, while the output is being written. The new file carries its deletion mark until it is
// complete; one that could not be opened with delete access carries none: it is registered with
// the program's owner of interruptions, whose handler closes and deletes it. Interruptions are
// held while a mark, a registration or a publication is in progress.

void close_and_delete(void* context) {
    Output* output = static_cast<Output*>(context);
    CloseHandle(output->handle);
    DeleteFileW(output->wide_removable.c_str());
}

// With interruptions held.
void delete_on_interrupt(Output* output) {
    output->wide_removable = wide(output->removable);
    output->cleanup = startup::register_cleanup(close_and_delete, output);
}

// With interruptions held: makes the new file under `base` (the target's path, or a name in the
// temporary folder) with a suffix, marked for deletion (or registered for it); `attributes` are
// the old file's that a replacement keeps. A name no other file has: the process id and a
// number, tried until one is free.
bool make_new_file(Output* output, const std::string& base, DWORD attributes, ErrorCode* error) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string candidate = base + "." +
                                      std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(counter++) + ".tmp";
        HANDLE handle =
            CreateFileW(wide(candidate).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                        0, nullptr, CREATE_NEW, attributes, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            output->handle = handle;
            output->removable = candidate;
            output->delete_pending = set_delete_pending(handle, true);
            if (!output->delete_pending) {
                delete_on_interrupt(output);
            }
            return true;
        }
        *error = GetLastError();
        if (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

// Whether `text` is all decimal digits, and not empty.
bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

// Removes the files aside that runs writing `target` left when they were killed with their
// session, whose server had no time to delete them: only names of this pattern (the output's
// name, a process id, "-", a number and ".tmp") whose process no longer runs. Called before this
// run makes its own.
void remove_leftovers(const std::string& target) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(wide(target + ".*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    const size_t slash = target.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string prefix = target.substr(folder.size()) + ".";
    do {
        const std::string name = narrow(found.cFileName);
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            continue;
        }
        const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        const size_t dash = middle.find('-');
        if (dash == std::string::npos || !all_digits(middle.substr(0, dash)) ||
            !all_digits(middle.substr(dash + 1)) || middle.size() > 30) {
            continue;
        }
        // This process has made no file aside for this output yet: one under its own id was left
        // by an earlier process of that id (each Wine session gives out the same ids).
        const DWORD pid = static_cast<DWORD>(std::stoul(middle.substr(0, dash)));
        HANDLE process = pid == GetCurrentProcessId()
                             ? nullptr
                             : OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process != nullptr) {
            CloseHandle(process);
        } else if (pid == GetCurrentProcessId() || GetLastError() == ERROR_INVALID_PARAMETER) {
            DeleteFileW(wide(folder + name).c_str());
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The folder for files of no folder of their own, ending in its separator.
std::string temporary_folder() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    folder.resize(length > 0 && length < folder.size() ? length : 0);
    return narrow(folder);
}

// Opens the old file that a copy in place writes, for writing; false with `error` set.
bool open_existing(Output* output, ErrorCode* error) {
    output->existing = CreateFileW(wide(output->target).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output->existing == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    return true;
}

// Opens the device or pipe `path` names.
OutputHandle open_directly(const std::string& path, ErrorCode* error) {
    HANDLE handle = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;
    }
    Output* output = new Output;
    output->action = OutputAction::write_directly;
    output->handle = handle;
    return output;
}

bool write_fully(HANDLE handle, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        const DWORD piece = static_cast<DWORD>(std::min(count, kLargestCall));
        DWORD done = 0;
        if (!WriteFile(handle, next, piece, &done, nullptr) || done == 0) {
            return false;
        }
        next += done;
        count -= done;
    }
    return true;
}

// Empties the old file and copies the whole new file into it, with interruptions held.
bool copy_into_existing(Output* output) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(output->existing, start, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(output->existing) ||
        !SetFilePointerEx(output->handle, start, nullptr, FILE_BEGIN)) {
        return false;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(output->handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (!write_fully(output->existing, buffer.data(), got)) {
            return false;
        }
    }
}

// Lets everything of the output go: the new file (deleted unless it has taken its name), the
// old file's handle, the registration and the handle itself.
void release(Output* output, bool published) {
    startup::InterruptionsHeld held;
    if (!published && output->delete_pending) {
        set_delete_pending(output->handle, true);
    }
    if (output->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(output->handle);
    }
    if (output->existing != INVALID_HANDLE_VALUE) {
        CloseHandle(output->existing);
    }
    if (!published && !output->delete_pending && !output->removable.empty()) {
        DeleteFileW(wide(output->removable).c_str());
    }
    startup::forget_cleanup(output->cleanup);
    delete output;
}

}  // namespace

OutputTarget look_at_output(const std::string& path, const FileIdentity& source) {
    OutputTarget target;
    OutputFacts& facts = target.facts;
    target.path = full_path(path);
    facts.is_picture = source.same_as(identity_of_path(path));
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    HANDLE handle = CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            return unreachable(target, error);
        }
        facts.kind = OutputKind::none;
        return target;
    }
    const DWORD type = GetFileType(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (type == FILE_TYPE_CHAR) {
        facts.kind = OutputKind::device;
    } else if (type == FILE_TYPE_PIPE) {
        facts.kind = OutputKind::fifo;
    } else if (type != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
        facts.kind = OutputKind::other;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts.kind = OutputKind::directory;
    } else {
        facts.kind = OutputKind::regular;
        facts.hard_links = static_cast<unsigned>(info.nNumberOfLinks);
        facts.writable = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link: what is replaced is the file behind it, and the link stays.
            facts.links.push_back({});
            target.path = final_path(handle, target.path);
        }
    }
    CloseHandle(handle);
    return target;
}

ErrorCode refusal_error(OutputRefusal refusal) {
    switch (refusal) {
    case OutputRefusal::not_a_file:
        return ERROR_INVALID_PARAMETER;
    case OutputRefusal::is_folder:
    case OutputRefusal::not_writable:
    case OutputRefusal::may_not_create:
    case OutputRefusal::guarded_link:
    case OutputRefusal::guarded_file:
    case OutputRefusal::sticky_folder:
        return ERROR_ACCESS_DENIED;
    case OutputRefusal::none:
    case OutputRefusal::unreachable:
        break;
    }
    return ERROR_GEN_FAILURE;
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
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (plan.action == OutputAction::replace_by_rename) {
        const DWORD old = GetFileAttributesW(wide(target.path).c_str()) & kKeptAttributes;
        attributes = old != 0 && old != (INVALID_FILE_ATTRIBUTES & kKeptAttributes)
                         ? old
                         : FILE_ATTRIBUTE_NORMAL;
    }
    remove_leftovers(target.path);
    Output* output = new Output;
    output->action = plan.action;
    output->target = target.path;
    if (plan.action == OutputAction::copy_in_place && !open_existing(output, error)) {
        release(output, false);
        return nullptr;
    }
    startup::InterruptionsHeld held;
    if (make_new_file(output, output->target, attributes, error)) {
        return output;
    }
    // A folder where the runner may not create a file (Windows has no cheap way to ask before),
    // though they may write the old file in it: the old file keeps its identity, and the new
    // content is written whole in the temporary folder first.
    const bool old_file = target.facts.kind == OutputKind::regular && !target.facts.is_picture;
    if (*error != ERROR_ACCESS_DENIED || !old_file ||
        (output->action != OutputAction::copy_in_place && !open_existing(output, error))) {
        release(output, false);
        return nullptr;
    }
    output->action = OutputAction::copy_in_place;
    const size_t separator = target.path.find_last_of("/\\");
    if (!make_new_file(output, temporary_folder() + target.path.substr(separator + 1),
                       FILE_ATTRIBUTE_NORMAL, error)) {
        release(output, false);
        return nullptr;
    }
    return output;
}

bool write_all(OutputHandle output, const void* bytes, size_t count) {
    return write_fully(output->handle, bytes, count);
}

void reserve_space(OutputHandle output, uint64_t size) {
    // The allocation size, not the end of the file: a file system that cannot reserve the
    // space refuses, and that changes nothing.
    if (size > 0) {
        FILE_ALLOCATION_INFO allocation{};
        allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
        SetFileInformationByHandle(output->handle, FileAllocationInfo, &allocation,
                                   sizeof allocation);
    }
}

Completion complete_output(OutputHandle output) {
    // The data is written by now; a replacement has the old file's flags from its creation, and
    // takes its access control list here.
    if (output->action == OutputAction::replace_by_rename && !carry_access_over(output->target, output->handle)) {
        return Completion::attributes_failed;
    }
    return Completion::stored;
}

bool publish_output(OutputHandle output) {
    startup::InterruptionsHeld held;
    bool published = true;
    switch (output->action) {
    case OutputAction::publish_new:
    case OutputAction::replace_by_rename:
        // A new output takes its free name; should a file have appeared there since, it is
        // replaced as an old output would be.
        published = (!output->delete_pending || set_delete_pending(output->handle, false)) &&
                    ((output->action == OutputAction::publish_new &&
                      rename_open_file(output->handle, output->target, false)) ||
                     put_in_place(output->handle, output->target));
        break;
    case OutputAction::copy_in_place:
        // The new file aside keeps its deletion mark: it goes as its handle closes.
        published = copy_into_existing(output);
        published = CloseHandle(output->existing) != 0 && published;
        output->existing = INVALID_HANDLE_VALUE;
        release(output, false);
        return published;
    case OutputAction::write_directly:
    case OutputAction::refuse:
        break;
    }
    release(output, published);
    return published;
}

void discard_output(OutputHandle output) {
    release(output, false);
}

}  // namespace bitmap::platform
