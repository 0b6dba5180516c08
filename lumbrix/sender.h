// The lumbrix driver: sends a file through a COM port, keeping the transmit queue topped up to
// 8192 bytes and showing the progress in per cent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "decimal_argument.h"

namespace lumbrix {

inline constexpr const char* kContactAddress = "orvandel@example.org";

// The port number and the baud rate are read by the toolkit's one decimal rule; an argument
// without digits is no number, and the run ends with the message of its argument.
using startup::parse_decimal;

// The port as the user named it: a number, or on Linux the device itself.
struct PortArgument {
    int32_t number = 0;
    const char* device = nullptr;  // the argument itself when it names the device
};

// Reads the port argument: a device path where the system takes one (a "/" on Linux), "COMn" in
// any letter case as the number n, else a number as parse_decimal reads it. False when it is
// none of these. Whether a number is in range is for the caller to judge.
bool parse_port_argument(const char* text, PortArgument* argument);

struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
// The file being sent, open for binary reading; closed by its owner.
using SourceStream = std::unique_ptr<std::FILE, StreamCloser>;

// What open_source_file returns. The value 1 meant a null stream address, which no caller
// passes; it is not given to anything else.
inline constexpr int kSourceOpened = 0;
inline constexpr int kSourceCannotOpen = 2;  // it does not exist, cannot be read, or is a directory

// Opens the file to send into `stream` and measures it. `size` is 64-bit, so files of 2 GiB and
// more are sent whole.
int open_source_file(SourceStream* stream, const char* path, int64_t* size);

// --help and --version, wherever they stand on the command line, print the banner (the
// version) and, for --help, the usage line and what the program does. False for any other run.
bool answered_help_or_version(int argc, const char* const argv[], std::FILE* console);

// Runs the whole program; every message goes to `console`. Returns the exit status.
int run_lumbrix(int argc, const char* const argv[], std::FILE* console);

}  // namespace lumbrix
