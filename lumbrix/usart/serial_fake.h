// The fake serial platform for unit tests: a port in memory that records every call, can fail
// any of them by name, accept only part of a write, and report a scripted transmit queue.
#pragma once

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "serial_platform.h"

namespace usart {

struct FakeSerial {
    // Call names: open, set_queue_sizes, set_format, set_timeouts, tx_queued, write, read,
    // purge_tx, close. A failing set_format is refused; with `settings_unreadable` it cannot read them.
    std::vector<std::string> calls;
    std::set<std::string> failing;
    int writes_before_failure = -1;   // writes fail once this many have succeeded
    int queries_before_failure = -1;  // likewise for transmit-queue queries

    bool settings_unreadable = false;

    std::string opened_device;  // port n is named "COMn"

    std::optional<LineFormat> format;  // what the last successful set_format wrote
    Timeouts timeouts;
    uint32_t receive_queue = 0;
    uint32_t transmit_queue = 0;

    std::deque<uint32_t> queued_script;  // successive transmit-queue counts; then the next
    uint32_t queued_after_script = 0;
    size_t write_limit = SIZE_MAX;    // a write takes at most this many bytes
    std::string written;              // every byte written, in order
    std::vector<size_t> write_sizes;  // the count asked for in each write

    // What the other side sends: each read that waits takes the front piece (or as much of it
    // as fits); an empty piece is a read that waited in vain. A read that does not wait finds
    // nothing: no piece has arrived before the sender looks. Once the script is out, reads find nothing,
    // or fail with `reads_fail_when_out`.
    std::deque<std::string> incoming;
    bool reads_fail_when_out = false;
    std::vector<uint32_t> read_waits;  // the wait of each read, in milliseconds
    std::string farewell;              // what abort sent before it released the port

    // Abort may come from a signal handler, so it records nothing that allocates: it sets the
    // flag and calls the test's hook, which may tell a parent process through a pipe.
    bool aborted = false;
    void (*on_abort)() = nullptr;
};

// The one fake port of the test process; reset it with `fake_serial() = {}`.
FakeSerial& fake_serial();

}  // namespace usart
