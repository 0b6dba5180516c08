// Sending a file to a receiver that checks it: XMODEM (128-byte blocks, CRC-16 or the 8-bit sum),
// XMODEM-1K (1,024-byte blocks, CRC-16) and YMODEM (XMODEM-1K after a block 0 that names the file
// and gives its length, closed by an empty block 0). The receiver starts the transfer, checks
// every block and asks for it again when it came damaged, so what it keeps is what was sent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "usart.h"

namespace lumbrix {

enum class Protocol : uint8_t { raw, xmodem, xmodem_1k, ymodem };

// The CRC-16 the receivers check: polynomial 0x1021, initial value 0, no reflection.
uint16_t crc16_xmodem(std::span<const uint8_t> bytes);

// One block as it goes on the line: SOH (128 data bytes) or STX (1,024), the block number and its
// complement, the data padded with `pad` to the block's size, then the CRC-16 high byte first or,
// without `crc`, the 8-bit sum of the data.
std::string modem_frame(uint8_t number, std::span<const uint8_t> data, size_t block_size,
                        bool crc, uint8_t pad);

// The data of YMODEM's block 0 (before padding): the name, a NUL, the length in decimal.
std::string ymodem_header(const std::string& name, int64_t length);

struct ModemTransfer {
    Protocol protocol = Protocol::xmodem;
    usart::PortHandle port = nullptr;
    std::FILE* source = nullptr;
    int64_t file_size = 0;
    std::string name;                 // the file's base name, for YMODEM's block 0
    uint32_t start_wait_ms = 60000;   // for the receiver's first request (and YMODEM's others)
    uint32_t answer_wait_ms = 10000;  // for the answer to a block before it goes again
    // Called with the bytes acknowledged so far, after each acknowledged block.
    void (*progress)(void* context, int64_t acknowledged) = nullptr;
    void* context = nullptr;
};

struct ModemOutcome {
    const char* error = nullptr;  // the message in the house form, or null for success
    int64_t blocks_sent_again = 0;  // every send of a block after its first, block 0 included
};

// The CAN bytes that tell a receiver to stop, as a sender that gives up sends them.
inline constexpr char kModemCancel[] = "\x18\x18\x18\x18\x18";
inline constexpr uint32_t kModemCancelSize = 5;

// Runs the whole transfer. Once the receiver has asked for the file, every error (and, through
// guard_farewell, every interruption) first discards what waits for transmission and sends the
// receiver the cancel.
ModemOutcome send_with_protocol(const ModemTransfer& transfer);

}  // namespace lumbrix
