// Interruptions on Windows: one console control handler. The system runs it on a thread of its
// own while the run goes on, so a critical section (which the program's thread holds while it
// makes or undoes what is registered) stands in for the signal mask of Linux; it is never left
// by the handler, which ends the process.
#include <windows.h>

#include <atomic>

#include "console_win32.h"
#include "cleanups.h"
#include "interruptions.h"

namespace startup {

namespace {

// Initialised before main() by the runtime, which every use follows.
struct HoldLock {
    CRITICAL_SECTION section;
    HoldLock() { InitializeCriticalSection(&section); }
};
HoldLock hold_lock;

std::atomic<DWORD> interrupted_status{1};
std::atomic<UINT> console_code_page_before{0};

BOOL WINAPI end_at_once(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    EnterCriticalSection(&hold_lock.section);
    run_cleanups();
    // The console is the user's and outlives the program.
    restore_console_code_page_now();
    // Not ExitProcess: the run's thread may be inside the C runtime's console output, holding its
    // lock, and the runtime's clean-up at exit would wait for that lock for ever.
    TerminateProcess(GetCurrentProcess(), interrupted_status.load());
    return TRUE;
}

}  // namespace

void remember_console_code_page(unsigned code_page) {
    console_code_page_before.store(code_page);
}

void restore_console_code_page_now() {
    if (const UINT before = console_code_page_before.load()) {
        SetConsoleOutputCP(before);
    }
}

void take_interruptions(InterruptedStatus status) {
    interrupted_status.store(status == InterruptedStatus::failure ? 1 : STATUS_CONTROL_C_EXIT);
    SetConsoleCtrlHandler(end_at_once, TRUE);
}

void hold_interruptions() {
    EnterCriticalSection(&hold_lock.section);
}

void release_interruptions() {
    LeaveCriticalSection(&hold_lock.section);
}

}  // namespace startup
