/*
 * Windows' pause: the milliseconds go to Sleep unchanged.
 */
#include <windows.h>

#include "pause.h"

namespace lumbrix {

void pause_ms(uint32_t milliseconds) {
    Sleep(milliseconds);
}

}  // namespace lumbrix
