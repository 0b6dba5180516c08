// Interruptions on Linux: one handler for the ending signals, which runs the registered clean-ups
// with async-signal-safe calls alone and then lets the signal kill the program as it would have
// without the handler.
#include <signal.h>
#include <unistd.h>


#include "cleanups.h"
#include "interruptions.h"

namespace startup {

namespace {

// The signals whose default action ends the program, and that a user or a supervisor sends to
// end a run.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU};

// The program's own thread alone holds and releases.
int hold_depth = 0;
sigset_t mask_before_hold;

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kEndingSignals) {
        sigaddset(&set, signal_number);
    }
    return set;
}

void end_by_the_signal(int signal_number) {
    run_cleanups();
    // The other ending signals stay held (sa_mask); this one, back at its default action and let
    // through, ends the program as killed by it. Should it not, the shell's convention stands in.
    signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}

}  // namespace

void take_interruptions(InterruptedStatus) {
    struct sigaction action {};
    action.sa_handler = end_by_the_signal;
    action.sa_mask = ending_signals();
    for (int signal_number : kEndingSignals) {
        struct sigaction previous {};
        // A signal the program was started to ignore stays ignored.
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
    }
}

void hold_interruptions() {
    if (hold_depth++ == 0) {
        sigset_t set = ending_signals();
        sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
    }
}

void release_interruptions() {
    if (--hold_depth == 0) {
        sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
    }
}

}  // namespace startup
