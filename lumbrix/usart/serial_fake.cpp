/*
 * Implements the serial platform in memory for unit tests, keeping all state in the one FakeSerial
 * that fake_serial returns. The port calls other than abort first go through record, which logs
 * the call name and decides from the failing set and the success counters whether the call
 * succeeds. Writes append to `written`, and each write takes at most write_limit bytes.
 * Transmit-queue queries pop `queued_script`. Reads take from `incoming` only when they wait.
 */
#include "serial_fake.h"

#include <algorithm>

namespace usart {

// Every successful open returns the address of the single the_port, so every handle is the same.
struct SerialPort {};

namespace {

SerialPort the_port;

// Counts down a call's remaining successes; -1 means no limit.
bool use_up(int& remaining) {
    // With writes_before_failure = 2, the first two writes pass (2→1→0) and every later one fails;
    // -1 never changes.
    if (remaining == 0) {
        return false;
    }
    if (remaining > 0) {
        --remaining;
    }
    return true;
}

bool record(const char* call) {
    FakeSerial& fake = fake_serial();
    fake.calls.push_back(call);
    // A call named in `failing` fails before any counter is touched, so the counters are not used
    // up by it.
    if (fake.failing.count(call) != 0) {
        return false;
    }
    std::string name = call;
    if (name == "write") {
        return use_up(fake.writes_before_failure);
    }
    if (name == "tx_queued") {
        return use_up(fake.queries_before_failure);
    }
    return true;
}

}  // namespace

FakeSerial& fake_serial() {
    static FakeSerial fake;
    return fake;
}

std::string platform_port_name(int32_t port) {
    return "COM" + std::to_string(port);
}

// As on Linux, so that the driver's handling of device paths can be shown on every system.
bool platform_is_device_path(const char* argument) {
    return std::string(argument).find('/') != std::string::npos;
}

PortHandle platform_open(const std::string& device) {
    fake_serial().opened_device = device;
    return record("open") ? &the_port : nullptr;
}

bool platform_set_queue_sizes(PortHandle, uint32_t receive, uint32_t transmit) {
    if (!record("set_queue_sizes")) {
        return false;
    }
    fake_serial().receive_queue = receive;
    fake_serial().transmit_queue = transmit;
    return true;
}

FormatResult platform_set_format(PortHandle, const LineFormat& format) {
    if (!record("set_format")) {
        return FormatResult::refused;
    }
    if (fake_serial().settings_unreadable) {
        return FormatResult::unreadable;
    }
    fake_serial().format = format;
    return FormatResult::set;
}

bool platform_set_timeouts(PortHandle, const Timeouts& timeouts) {
    if (!record("set_timeouts")) {
        return false;
    }
    fake_serial().timeouts = timeouts;
    return true;
}

bool platform_tx_queued(PortHandle, uint32_t* count) {
    if (!record("tx_queued")) {
        return false;
    }
    FakeSerial& fake = fake_serial();
    *count = fake.queued_after_script;
    // The script is consumed one count per query; once it is empty, every query reports
    // queued_after_script.
    if (!fake.queued_script.empty()) {
        *count = fake.queued_script.front();
        fake.queued_script.pop_front();
    }
    return true;
}

bool platform_write(PortHandle, const void* bytes, uint32_t count, uint32_t* written) {
    if (!record("write")) {
        return false;
    }
    FakeSerial& fake = fake_serial();
    size_t taken = std::min<size_t>(count, fake.write_limit);
    fake.written.append(static_cast<const char*>(bytes), taken);
    // The requested count is logged, not the taken one, so tests can see chunk sizes even when
    // write_limit cuts them.
    fake.write_sizes.push_back(count);
    *written = static_cast<uint32_t>(taken);
    return true;
}

bool platform_read(PortHandle, void* bytes, uint32_t count, uint32_t wait_ms, uint32_t* got) {
    *got = 0;
    if (!record("read")) {
        return false;
    }
    FakeSerial& fake = fake_serial();
    fake.read_waits.push_back(wait_ms);
    // A zero-wait read leaves `incoming` untouched.
    if (wait_ms == 0) {
        return true;
    }
    if (fake.incoming.empty()) {
        return !fake.reads_fail_when_out;
    }
    std::string& piece = fake.incoming.front();
    const size_t taken = std::min<size_t>(count, piece.size());
    piece.copy(static_cast<char*>(bytes), taken);
    piece.erase(0, taken);
    // An empty piece gives taken = 0 and is popped here, so it counts as one read that waited in
    // vain.
    if (piece.empty()) {
        fake.incoming.pop_front();
    }
    *got = static_cast<uint32_t>(taken);
    return true;
}

void platform_purge_tx(PortHandle) {
    record("purge_tx");
}

void platform_close(PortHandle) {
    record("close");
}

void platform_abort(PortHandle, const char* farewell, uint32_t farewell_size) {
    FakeSerial& fake = fake_serial();
    // Abort bypasses record, so it neither appears in `calls` nor can be made to fail.
    fake.aborted = true;
    // A farewell of a few bytes fits in the string's own room: nothing is allocated here.
    fake.farewell.assign(farewell == nullptr ? "" : farewell, farewell_size);
    if (fake.on_abort != nullptr) {
        fake.on_abort();
    }
}

}  // namespace usart
