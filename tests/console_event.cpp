// A test helper for the Windows build: starts a program on a console of its own and, when a line
// arrives on standard input, sends Ctrl+C to every process on that console, as a user's key
// press does, then prints the program's exit code on standard error. The program's standard
// handles are this helper's.
//   console_event.exe PROGRAM [ARGUMENTS...]
// (Wine sends Ctrl+Break to no process group, so Ctrl+C is the event the tests can send.)
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The helper itself sits the event out.
BOOL WINAPI sit_out(DWORD) {
    return TRUE;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_event.exe PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    // Started by a program that is no console (a test script), the helper has no console of its
    // own, and the events travel only through one. Its standard handles stay what they were.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    if (!AllocConsole()) {
        std::fprintf(stderr, "no console: error %lu\n", GetLastError());
        return 2;
    }
    SetStdHandle(STD_INPUT_HANDLE, input);
    SetStdHandle(STD_OUTPUT_HANDLE, output);
    SetStdHandle(STD_ERROR_HANDLE, error);
    // The tests' arguments hold no blanks or quotes.
    std::string command_line;
    for (int i = 1; i < argc; ++i) {
        command_line += std::string(i > 1 ? " " : "") + argv[i];
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "cannot start %s: error %lu\n", argv[1], GetLastError());
        return 2;
    }
    SetConsoleCtrlHandler(sit_out, TRUE);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        std::fprintf(stderr, "no line on standard input\n");
    }
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        std::fprintf(stderr, "cannot send the event: error %lu\n", GetLastError());
    }
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        std::fprintf(stderr, "still running a minute after the event\n");
        return 1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    std::fprintf(stderr, "exit code 0x%08lX\n", code);
    return 0;
}
