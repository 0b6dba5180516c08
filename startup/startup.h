// The first thing each program of the toolkit does, before it opens anything: it makes sure that
// the console it was started with can neither slip into the data nor end the work.
//
// - A closed descriptor 0, 1 or 2 would be the next one that open() hands out. The serial port,
//   the picture or the output file would then be "standard output", and the banner and progress
//   lines would land between the data bytes. /dev/null takes those places first.
// - A console that goes away (a pipe into a reader that has seen enough) raises SIGPIPE at the
//   next line printed, which would kill a transfer or a conversion halfway. The console is not
//   the job: with SIGPIPE ignored such a write merely fails, the programs never look at the
//   results of their console writes, and the run ends with the status of its own work. A file or
//   port written to a vanished reader still fails, now with EPIPE, as an error of the run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace startup {

inline bool descriptor_is_closed(int fd) {
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed. False when /dev/null cannot
// be opened: the program must then not go on, as its files could become its console.
inline bool fill_closed_standard_descriptors() {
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

inline void ignore_broken_pipes() {
    signal(SIGPIPE, SIG_IGN);
}

// Call first in main(); when it returns false, end with status 1 at once.
inline bool prepare_standard_streams() {
    ignore_broken_pipes();
    return fill_closed_standard_descriptors();
}

}  // namespace startup
