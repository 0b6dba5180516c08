#include "serial_posix_any_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace usart {

bool set_any_rate(int fd, uint32_t baud) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    // BOTHER in both speed fields of the flags: the rates are taken from c_ospeed and c_ispeed.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = baud;
    t.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool read_any_rate(int fd, uint32_t* baud) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    *baud = t.c_ospeed;
    return true;
}

}  // namespace usart
