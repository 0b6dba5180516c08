// The test helpers that depend on the system, on Windows: scratch folders in the user's temporary
// folder, programs started with CreateProcess, their standard output read through a pipe, and the
// system's words and memory figures.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace test_support {

namespace {

// One argument as the C runtime of the started program splits it back out of the command line:
// quoted when it holds blanks or quotes, with backslashes doubled before a quote.
std::string quoted_argument(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

// This process's environment with `extra` NAME=value entries added, as CreateProcess takes it.
std::string environment_block(const std::vector<std::string>& extra) {
    std::string block;
    char* strings = GetEnvironmentStringsA();
    for (const char* entry = strings; *entry != '\0'; entry += std::strlen(entry) + 1) {
        block.append(entry).push_back('\0');
    }
    FreeEnvironmentStringsA(strings);
    for (const std::string& entry : extra) {
        block.append(entry).push_back('\0');
    }
    block.push_back('\0');
    return block;
}

struct HandleCloser {
    void operator()(void* handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

bool file_exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

ScratchDir::ScratchDir() {
    static unsigned counter = 0;
    char temp[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof temp, temp);
    if (length == 0 || length > MAX_PATH) {
        throw std::runtime_error("no temporary folder");
    }
    for (;;) {
        path = std::string(temp) + "toolkit-test-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(counter++);
        if (CreateDirectoryA(path.c_str(), nullptr)) {
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::runtime_error("cannot make " + path);
        }
    }
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      int timeout_seconds, const std::vector<std::string>& env, Console console) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        throw std::runtime_error("pipe failed");
    }
    Handle reader(read_end);
    Handle writer(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    Handle null_device(CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                   0, nullptr));

    std::string command_line;
    for (const std::string& argument : argv) {
        command_line += (command_line.empty() ? "" : " ") + quoted_argument(argument);
    }
    std::string environment = environment_block(env);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // A program started without a standard handle is what a closed descriptor is on Linux.
    const bool all_closed = console == Console::all_closed;
    startup.hStdInput = all_closed ? nullptr : null_device.get();
    startup.hStdOutput = all_closed || console == Console::stdout_closed ? nullptr : write_end;
    startup.hStdError = all_closed ? nullptr : null_device.get();
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, environment.data(),
                        cwd.c_str(), &startup, &process)) {
        return {};
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    writer.reset();  // the child holds the only write end now: its exit ends the reading

    RunResult result;
    std::thread collect([&] {
        char chunk[4096];
        DWORD got = 0;
        while (reader && ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            result.output.append(chunk, got);
        }
    });
    const DWORD waited =
        WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout_seconds) * 1000);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 255);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    collect.join();
    DWORD exit_code = 0;
    if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &exit_code)) {
        result.status = static_cast<int>(exit_code);
    }
    return result;
}

// A temporary file that goes when it is closed, read back whole.
struct MemoryConsole::State {};

MemoryConsole::MemoryConsole() : stream(std::tmpfile()), state(nullptr) {
    if (stream == nullptr) {
        throw std::runtime_error("no temporary file for the console");
    }
}

MemoryConsole::~MemoryConsole() {
    std::fclose(stream);
}

std::string MemoryConsole::text() {
    std::fflush(stream);
    const long end = std::ftell(stream);
    std::string text(static_cast<size_t>(end), '\0');
    std::rewind(stream);
    text.resize(std::fread(text.data(), 1, text.size(), stream));
    std::fseek(stream, 0, SEEK_END);
    return text;
}

// Every file the C runtime opens holds a system handle.
size_t open_file_count() {
    DWORD handles = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    return handles;
}

bool have_program(const std::string& name) {
    char found[MAX_PATH];
    return SearchPathA(nullptr, name.c_str(), ".exe", sizeof found, found, nullptr) > 0;
}

std::string system_text(uint32_t code) {
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, text, sizeof text, nullptr);
    std::string description(text, length);
    while (!description.empty() && (description.back() == '.' || description.back() == ' ' ||
                                    static_cast<unsigned char>(description.back()) < 0x20)) {
        description.pop_back();
    }
    return description;
}

// The peak working set: the most of the process's memory that was resident at once.
int64_t peak_memory_kilobytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<int64_t>(counters.PeakWorkingSetSize / 1024);
}

}  // namespace test_support
