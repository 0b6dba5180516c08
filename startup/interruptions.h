// The one owner of the ways a user or the system ends a run early: on Linux the ending signals,
// SIGINT (Ctrl+C), SIGTERM (kill, timeout), SIGHUP (a closed terminal or ssh session), SIGQUIT
// and SIGXCPU (a processor time limit); on Windows Ctrl+C, Ctrl+Break, a closed console window,
// a log-off and a shut-down. Timer and user signals are left to whatever runs the code: a test
// harness, a fuzzer, a profiler.
//
// A program takes them over once, in main(); its parts (the output side of the image tools,
// lumbrix's port) register what must be undone should the run end there: a file to remove, a
// port to abort. A library registers and holds, and installs nothing: a program that embeds it
// without taking the interruptions over (the fuzzer) keeps its own handlers, and what is
// registered then simply waits for the normal end of the run.
//
// When an interruption comes, every registered clean-up runs, in the order of registration, and
// the program ends: on Linux as killed by that signal (a signal ignored when the program started,
// under nohup, stays ignored); on Windows with the status the program asked for, after the
// console has its code page back.
#pragma once

namespace startup {

// How a program ends when it is interrupted, on Windows: the image tools with status 1, whose
// interrupted run is a failed one (Windows' own ending gives 0 under Wine); lumbrix with the
// status of the system's own Ctrl+C handling, STATUS_CONTROL_C_EXIT. On Linux both end as killed
// by the signal.
enum class InterruptedStatus {
    failure,
    control_c,
};

// Call once in main(), after prepare_standard_streams().
void take_interruptions(InterruptedStatus status);

// Holds interruptions back until the matching release: what is made meanwhile is registered
// before an interruption can end the program, and nothing is half undone. An interruption that
// came meanwhile takes effect at the outermost release. Holds nest, on the program's own thread.
void hold_interruptions();
void release_interruptions();

struct InterruptionsHeld {
    InterruptionsHeld() { hold_interruptions(); }
    ~InterruptionsHeld() { release_interruptions(); }
    InterruptionsHeld(const InterruptionsHeld&) = delete;
    InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;
};

// What an interruption runs: on Linux inside a signal handler, so it may use only
// async-signal-safe calls (unlink, write, close ...) and read only what does not change under it;
// on Windows on the console's own thread, with the program's thread held out of every
// InterruptionsHeld.
using Cleanup = void (*)(void* context);

// Registers a clean-up; call with interruptions held. A number for forget_cleanup, or -1 when
// every place is taken (a program registers a handful at most).
int register_cleanup(Cleanup cleanup, void* context);
// Call with interruptions held; -1 is ignored.
void forget_cleanup(int registration);

}  // namespace startup
