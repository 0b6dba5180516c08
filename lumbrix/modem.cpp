#include "modem.h"

#include <chrono>
#include <vector>

#include "interrupt.h"
#include "interruptions.h"
#include "platform.h"

namespace lumbrix {

namespace {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kCrcRequest = 'C';
constexpr uint8_t kPadding = 0x1A;  // after the file's end in the last block

constexpr size_t kShortBlock = 128;
constexpr size_t kLongBlock = 1024;
constexpr int kSendsPerBlock = 10;
// How long the cancel is given to leave the transmit queue: about seven bytes at 300 baud.
constexpr int kCancelDrainMs = 250;

const char* const kNoReceiver = "Error - no receiver asked for the file!\n\n";
const char* const kChecksumAsked = "Error - the receiver asked for checksum mode!\n\n";
const char* const kCancelled = "Error - the receiver cancelled the transfer!\n\n";
const char* const kNotTaken = "Error - the receiver did not take a block in 10 sends!\n\n";
const char* const kFellSilent = "Error - the receiver fell silent!\n\n";
const char* const kReadFailed = "Error - can't read from COM port!\n\n";
const char* const kWriteFailed = "Error - can't write into COM tx buffer!\n\n";
const char* const kSourceUnreadable = "Error - can't read source file!\n\n";

using Clock = std::chrono::steady_clock;

// What the receiver said, as far as the sender cares.
enum class Heard : uint8_t {
    ack,
    again,         // NAK, or a C in CRC mode: send the same again
    crc_request,   // C while the sender waits to start
    sum_request,   // NAK while the sender waits to start, where the 8-bit sum is allowed
    cancelled,     // two CAN in a row
    nothing,       // the wait ran out
    port_failed,
};

struct Line {
    const ModemTransfer& transfer;
    bool crc = true;
    bool asked = false;        // a receiver has asked for the file: giving up cancels it
    bool after_cancel = false;  // the last byte heard was a CAN
    bool nak_at_start = false;  // a NAK came where only C starts the transfer
};

// -1 when the wait ran out, -2 when the port failed, else the byte.
int read_byte(Line& line, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    uint8_t byte = 0;
    const int32_t got = usart::usart_read(line.transfer.port, &byte, 1,
                                          left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0);
    if (got < 0) {
        return -2;
    }
    return got == 0 ? -1 : byte;
}

// Reads until the receiver says something the sender acts on. While it waits to start
// (`starting`), C asks for CRC mode and NAK, where `sum_allowed`, for the 8-bit sum; afterwards
// NAK (and C in CRC mode) asks for the last block again. Any other byte is line noise or the
// receiver's chatter, and is ignored.
Heard listen(Line& line, uint32_t wait_ms, bool starting, bool sum_allowed) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const int byte = read_byte(line, deadline);
        if (byte == -1) {
            return Heard::nothing;
        }
        if (byte == -2) {
            return Heard::port_failed;
        }
        if (byte == kCan) {
            if (line.after_cancel) {
                return Heard::cancelled;
            }
            line.after_cancel = true;
            continue;
        }
        line.after_cancel = false;
        if (starting) {
            if (byte == kCrcRequest) {
                return Heard::crc_request;
            }
            if (byte == kNak) {
                if (sum_allowed) {
                    return Heard::sum_request;
                }
                line.nak_at_start = true;
            }
            continue;
        }
        if (byte == kAck) {
            return Heard::ack;
        }
        if (byte == kNak || (byte == kCrcRequest && line.crc)) {
            return Heard::again;
        }
    }
}

// Requests that piled up while the receiver waited (U-Boot repeats its C every second) would each
// ask for the first block again; they are dropped before it goes.
void drop_pending_input(Line& line) {
    uint8_t scrap[64];
    while (usart::usart_read(line.transfer.port, scrap, sizeof scrap, 0) > 0) {
    }
}

void set_asked(Line& line, bool asked) {
    line.asked = asked;
    startup::InterruptionsHeld held;
    guard_farewell(asked ? kModemCancel : nullptr, kModemCancelSize);
}

// A sender that gives up tells a receiver that has asked, so that it stops at once rather than
// after its own tries: what waits in the transmit queue goes, the cancel is sent, and it is given
// a moment to leave before the port is closed.
const char* give_up(Line& line, const char* error) {
    if (line.asked) {
        usart::PortHandle port = line.transfer.port;
        usart::usart_discard_tx(port);
        if (usart::usart_write(port, kModemCancel, kModemCancelSize) ==
            static_cast<int32_t>(kModemCancelSize)) {
            for (int waited = 0; waited < kCancelDrainMs; ++waited) {
                int32_t queued = 0;
                if (usart::usart_tx_pending(port, &queued) != usart::kSuccess || queued == 0) {
                    break;
                }
                pause_ms(1);
            }
        }
        set_asked(line, false);
    }
    return error;
}

// Waits for the receiver's request: the first one, or YMODEM's for the data and for the next
// file. Null when it came.
const char* await_request(Line& line, bool first) {
    const bool sum_allowed = first && line.transfer.protocol == Protocol::xmodem;
    for (;;) {
        switch (listen(line, line.transfer.start_wait_ms, true, sum_allowed)) {
            case Heard::crc_request:
                if (first) {
                    line.crc = true;
                }
                break;
            case Heard::sum_request:
                line.crc = false;
                break;
            case Heard::cancelled:
                return give_up(line, kCancelled);
            case Heard::port_failed:
                return give_up(line, kReadFailed);
            case Heard::nothing:
                if (!first) {
                    return give_up(line, kFellSilent);
                }
                return give_up(line, line.nak_at_start ? kChecksumAsked : kNoReceiver);
            case Heard::ack:
            case Heard::again:
                continue;
        }
        if (first) {
            set_asked(line, true);
        }
        drop_pending_input(line);
        return nullptr;
    }
}

// Sends `frame` until the receiver acknowledges it, at most kSendsPerBlock times. Null when it
// did; `sent_again` counts the sends after the first.
const char* send_until_acknowledged(Line& line, const std::string& frame, int64_t* sent_again) {
    for (int send = 1; send <= kSendsPerBlock; ++send) {
        if (send > 1 && sent_again != nullptr) {
            ++*sent_again;
        }
        const int32_t written =
            usart::usart_write(line.transfer.port, frame.data(), static_cast<int32_t>(frame.size()));
        if (written != static_cast<int32_t>(frame.size())) {
            return give_up(line, kWriteFailed);
        }
        switch (listen(line, line.transfer.answer_wait_ms, false, false)) {
            case Heard::ack:
                return nullptr;
            case Heard::cancelled:
                return give_up(line, kCancelled);
            case Heard::port_failed:
                return give_up(line, kReadFailed);
            case Heard::again:
            case Heard::nothing:
            case Heard::crc_request:
            case Heard::sum_request:
                break;
        }
    }
    return give_up(line, kNotTaken);
}

// YMODEM's block 0: the file's name and length, or empty to end the batch.
const char* send_block_zero(Line& line, const std::string& header, int64_t* sent_again) {
    const std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(header.data()),
                                        header.size());
    const size_t size = header.size() <= kShortBlock ? kShortBlock : kLongBlock;
    return send_until_acknowledged(line, modem_frame(0, data, size, true, 0), sent_again);
}

// The file's blocks, numbered from 1 modulo 256, the last one padded.
const char* send_data(Line& line, ModemOutcome* outcome) {
    const ModemTransfer& transfer = line.transfer;
    const size_t block_size = transfer.protocol == Protocol::xmodem ? kShortBlock : kLongBlock;
    std::vector<uint8_t> data(block_size);
    int64_t acknowledged = 0;
    uint8_t number = 1;
    for (;;) {
        const size_t got = std::fread(data.data(), 1, block_size, transfer.source);
        if (got < block_size && std::ferror(transfer.source)) {
            return give_up(line, kSourceUnreadable);
        }
        if (got == 0) {
            break;
        }
        // A last part that fits into a short block goes as one: 1,024 bytes of padding would
        // take eight times as long.
        const size_t size = got <= kShortBlock ? kShortBlock : block_size;
        const std::string frame = modem_frame(number, {data.data(), got}, size, line.crc, kPadding);
        if (const char* error = send_until_acknowledged(line, frame, &outcome->blocks_sent_again)) {
            return error;
        }
        acknowledged += static_cast<int64_t>(got);
        if (transfer.progress != nullptr) {
            transfer.progress(transfer.context, acknowledged);
        }
        ++number;
        if (got < block_size) {
            break;
        }
    }
    // A file that shrank while it was being sent did not arrive whole.
    if (acknowledged < transfer.file_size) {
        return give_up(line, kSourceUnreadable);
    }
    // A receiver may refuse the first EOT, to be sure of the end.
    return send_until_acknowledged(line, std::string(1, static_cast<char>(kEot)), nullptr);
}

const char* run_transfer(Line& line, ModemOutcome* outcome) {
    const ModemTransfer& transfer = line.transfer;
    if (const char* error = await_request(line, true)) {
        return error;
    }
    if (transfer.protocol == Protocol::ymodem) {
        if (const char* error = send_block_zero(
                line, ymodem_header(transfer.name, transfer.file_size), &outcome->blocks_sent_again)) {
            return error;
        }
        if (const char* error = await_request(line, false)) {
            return error;
        }
    }
    if (const char* error = send_data(line, outcome)) {
        return error;
    }
    if (transfer.protocol == Protocol::ymodem) {
        if (const char* error = await_request(line, false)) {
            return error;
        }
        if (const char* error = send_block_zero(line, "", &outcome->blocks_sent_again)) {
            return error;
        }
    }
    if (transfer.file_size == 0 && transfer.progress != nullptr) {
        transfer.progress(transfer.context, 0);
    }
    return nullptr;
}

}  // namespace

uint16_t crc16_xmodem(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    for (uint8_t byte : bytes) {
        crc = static_cast<uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

std::string modem_frame(uint8_t number, std::span<const uint8_t> data, size_t block_size,
                        bool crc, uint8_t pad) {
    std::vector<uint8_t> block(block_size, pad);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), block_size)),
              block.begin());
    std::string frame;
    frame.reserve(block_size + 5);
    frame += static_cast<char>(block_size == kShortBlock ? kSoh : kStx);
    frame += static_cast<char>(number);
    frame += static_cast<char>(0xFF - number);
    frame.append(block.begin(), block.end());
    if (crc) {
        const uint16_t check = crc16_xmodem(block);
        frame += static_cast<char>(check >> 8);
        frame += static_cast<char>(check & 0xFF);
    } else {
        uint8_t sum = 0;
        for (uint8_t byte : block) {
            sum = static_cast<uint8_t>(sum + byte);
        }
        frame += static_cast<char>(sum);
    }
    return frame;
}

std::string ymodem_header(const std::string& name, int64_t length) {
    std::string header = name;
    header += '\0';
    header += std::to_string(length);
    return header;
}

ModemOutcome send_with_protocol(const ModemTransfer& transfer) {
    Line line{transfer};
    ModemOutcome outcome;
    outcome.error = run_transfer(line, &outcome);
    if (line.asked) {
        set_asked(line, false);
    }
    return outcome;
}

}  // namespace lumbrix
