// Interruptions on Windows: a console control handler. The system runs it on a thread of its
// own while the run goes on, so a lock (which the run holds while it opens and closes the port)
// stands in for the signal mask of Linux.
#include <windows.h>
// After windows.h, which it needs.
#include <io.h>

#include <atomic>

#include "interrupt.h"

namespace lumbrix {

namespace {

SRWLOCK port_lock = SRWLOCK_INIT;
usart::PortHandle guarded_port = nullptr;  // under port_lock
std::atomic<bool> progress_line_open{false};
HANDLE console_handle = INVALID_HANDLE_VALUE;

BOOL WINAPI end_at_once(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    // Never released: the program ends here.
    AcquireSRWLockExclusive(&port_lock);
    if (guarded_port != nullptr) {
        usart::usart_abort(guarded_port);
    }
    if (progress_line_open.load() && console_handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(console_handle, "\r\n", 2, &written, nullptr);
    }
    // Not ExitProcess: the run's thread may be inside the C runtime's console output, holding its
    // lock, and the runtime's clean-up at exit would wait for that lock for ever. The status is
    // the one the system's own Ctrl+C handling gives.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

void stop_cleanly_on_interrupt(std::FILE* console) {
    console_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(console)));
    SetConsoleCtrlHandler(end_at_once, TRUE);
}

void hold_interruptions() {
    AcquireSRWLockExclusive(&port_lock);
}

void let_interruptions_through() {
    ReleaseSRWLockExclusive(&port_lock);
}

void guard_port(usart::PortHandle port) {
    guarded_port = port;
}

void mark_progress_line(bool open) {
    progress_line_open.store(open);
}

}  // namespace lumbrix
