// Ctrl+C and the other ways a user or the system ends a run before its end, as the program's one
// owner of interruptions lists them (startup/interruptions.h): the ending signals on Linux
// (interrupt_posix.cpp), the console's events on Windows (interrupt_win32.cpp). Killed outright,
// the run would leave the port to the kernel: exclusive mode would stay on while any other program
// holds the port open, and the bytes already queued would still go out after the user asked to
// stop.
#pragma once

#include <cstdint>
#include <cstdio>

#include "interruptions.h"
#include "usart.h"

namespace lumbrix {

// From here on, an ending signal or console event discards what waits in the guarded port's
// transmit queue and releases the port (exclusive mode, lock, handle), ends a progress line on
// `console` with a new-line, and ends the program as that signal kills it (on Windows with the
// status of Ctrl+C, STATUS_CONTROL_C_EXIT). A signal that was ignored when the program started
// (nohup) stays ignored.
void stop_cleanly_on_interrupt(std::FILE* console);

// The port that an interruption releases; null for none. The port is guarded from the moment it
// exists and never while it is half closed: it is opened, and closed, and this is called, inside
// a startup::InterruptionsHeld (interruptions.h).
void guard_port(usart::PortHandle port);

// What an interruption sends through the guarded port before releasing it: a receiver that has
// asked for the file is told to stop (`bytes` must live as long as the program); null for
// nothing. Set inside a startup::InterruptionsHeld, like the port.
void guard_farewell(const char* bytes, uint32_t size);

// Whether a progress line without its new-line stands on the console.
void mark_progress_line(bool open);

}  // namespace lumbrix
