// The sender's pause between two looks at the transmit queue, in the system's own terms: Sleep
// on Windows (pause_win32.cpp), nanosleep on Linux (pause_posix.cpp). Either may sleep longer
// than asked, to the next tick of the system's timer.
#pragma once

#include <cstdint>

namespace lumbrix {

void pause_ms(uint32_t milliseconds);

}  // namespace lumbrix
