// Interruptions on Linux: a handler for the ending signals that does its work with
// async-signal-safe calls alone (the port's release is three system calls), then lets the signal
// kill the program as it would have without the handler.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "interrupt.h"

namespace lumbrix {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the handler: lock-free atomics are safe to read there.
std::atomic<usart::PortHandle> guarded_port{nullptr};
std::atomic<bool> progress_line_open{false};
int console_fd = -1;
static_assert(std::atomic<usart::PortHandle>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

sigset_t saved_mask;

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : kEndingSignals) {
        sigaddset(&set, signal_number);
    }
    return set;
}

void end_at_once(int signal_number) {
    if (usart::PortHandle port = guarded_port.load()) {
        usart::usart_abort(port);
    }
    if (progress_line_open.load() && console_fd >= 0) {
        // Nothing is left to do about a console that cannot be written.
        [[maybe_unused]] ssize_t ignored = write(console_fd, "\n", 1);
    }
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

void stop_cleanly_on_interrupt(std::FILE* console) {
    console_fd = fileno(console);
    struct sigaction action {};
    action.sa_handler = end_at_once;
    action.sa_mask = ending_signals();
    for (int signal_number : kEndingSignals) {
        struct sigaction previous {};
        if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
    }
}

void hold_interruptions() {
    sigset_t set = ending_signals();
    sigprocmask(SIG_BLOCK, &set, &saved_mask);
}

void let_interruptions_through() {
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}

void guard_port(usart::PortHandle port) {
    guarded_port.store(port);
}

void mark_progress_line(bool open) {
    progress_line_open.store(open);
}

}  // namespace lumbrix
