// What the sender needs of the system besides the port, in the system's own terms: a pause
// between two looks at the transmit queue (Sleep on Windows, nanosleep on Linux) and the size of
// the file to send (platform_win32.cpp, platform_posix.cpp).
#pragma once

#include <cstdint>
#include <cstdio>

namespace lumbrix {

// May sleep longer than asked, to the next tick of the system's timer.
void pause_ms(uint32_t milliseconds);

// The size in bytes of the file open as `source`, 64-bit on every system so that files of 2 GiB
// and more are sent whole; the stream is left at its start. False for a directory, which Linux
// opens for reading only to fail at the first read: it is no file to send.
bool measure_source(std::FILE* source, int64_t* size);

// The file's own name without its folders, as the system writes paths: what YMODEM tells the
// receiver. On Windows a drive ("C:") and either slash end a folder; on Linux only "/".
const char* base_name(const char* path);

}  // namespace lumbrix
