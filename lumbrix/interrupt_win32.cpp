// Interruptions on Windows: lumbrix's clean-up, registered with the program's one owner of
// interruptions (startup/interruptions.h), whose console handler runs it on a thread of its own
// while the run's thread is held out of every startup::InterruptionsHeld: the port is never
// released while it is half opened or half closed.
#include <windows.h>
// After windows.h, which it needs.
#include <io.h>

#include <atomic>

#include "interrupt.h"
#include "interruptions.h"

namespace lumbrix {

namespace {

usart::PortHandle guarded_port = nullptr;  // changed only inside startup::InterruptionsHeld
std::atomic<bool> progress_line_open{false};
const char* farewell = nullptr;  // changed only inside startup::InterruptionsHeld, as the port
uint32_t farewell_size = 0;
HANDLE console_handle = INVALID_HANDLE_VALUE;

void release_port_and_console(void*) {
    if (guarded_port != nullptr) {
        usart::usart_abort(guarded_port, farewell, farewell_size);
    }
    if (progress_line_open.load() && console_handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(console_handle, "\r\n", 2, &written, nullptr);
    }
}

}  // namespace

void stop_cleanly_on_interrupt(std::FILE* console) {
    console_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(console)));
    startup::take_interruptions(startup::InterruptedStatus::control_c);
    startup::InterruptionsHeld held;
    startup::register_cleanup(release_port_and_console, nullptr);
}

void guard_port(usart::PortHandle port) {
    guarded_port = port;
}

void guard_farewell(const char* bytes, uint32_t size) {
    farewell = bytes;
    farewell_size = bytes == nullptr ? 0 : size;
}

void mark_progress_line(bool open) {
    progress_line_open.store(open);
}

}  // namespace lumbrix
