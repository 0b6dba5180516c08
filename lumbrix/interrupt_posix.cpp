// Interruptions on Linux: lumbrix's clean-up, registered with the program's one owner of
// interruptions (startup/interruptions.h), does its work with async-signal-safe calls alone: the
// port's release is three system calls, the new-line one more.
#include <unistd.h>

#include <atomic>

#include "interrupt.h"
#include "interruptions.h"

namespace lumbrix {

namespace {

// Read by the clean-up: lock-free atomics are safe to read in a signal handler.
std::atomic<usart::PortHandle> guarded_port{nullptr};
std::atomic<bool> progress_line_open{false};
std::atomic<const char*> farewell{nullptr};
std::atomic<uint32_t> farewell_size{0};
int console_fd = -1;
static_assert(std::atomic<usart::PortHandle>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void release_port_and_console(void*) {
    if (usart::PortHandle port = guarded_port.load()) {
        usart::usart_abort(port, farewell.load(), farewell_size.load());
    }
    if (progress_line_open.load() && console_fd >= 0) {
        // Nothing is left to do about a console that cannot be written.
        [[maybe_unused]] ssize_t ignored = write(console_fd, "\n", 1);
    }
}

}  // namespace

void stop_cleanly_on_interrupt(std::FILE* console) {
    console_fd = fileno(console);
    startup::take_interruptions(startup::InterruptedStatus::control_c);
    startup::InterruptionsHeld held;
    startup::register_cleanup(release_port_and_console, nullptr);
}

void guard_port(usart::PortHandle port) {
    guarded_port.store(port);
}

void guard_farewell(const char* bytes, uint32_t size) {
    farewell_size.store(bytes == nullptr ? 0 : size);
    farewell.store(bytes);
}

void mark_progress_line(bool open) {
    progress_line_open.store(open);
}

}  // namespace lumbrix
