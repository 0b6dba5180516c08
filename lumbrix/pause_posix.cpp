#include <time.h>

#include <cerrno>

#include "pause.h"

namespace lumbrix {

void pause_ms(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal ends the sleep early; the rest is slept all the same.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace lumbrix
