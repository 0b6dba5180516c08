// The start-up on Linux: /dev/null in the places of closed standard descriptors, and SIGPIPE and
// SIGXFSZ ignored.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "startup.h"

namespace startup {

namespace {

bool descriptor_is_closed(int fd) {
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed. False when /dev/null cannot
// be opened: the program must then not go on, as its files could become its console.
bool fill_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!descriptor_is_closed(fd)) {
            continue;
        }
        // open() hands out the lowest free descriptor, and those below `fd` are open by now.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            if (null_fd >= 0) {
                close(null_fd);
            }
            return false;
        }
    }
    return true;
}

void ignore_broken_pipes() {
    signal(SIGPIPE, SIG_IGN);
}

// A file-size limit then fails the write that meets it (EFBIG) instead of killing the program,
// which removes its incomplete output as after any failed write.
void ignore_file_size_limit_signal() {
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

bool prepare_standard_streams() {
    ignore_broken_pipes();
    ignore_file_size_limit_signal();
    return fill_closed_standard_descriptors();
}

}  // namespace startup
