// The first thing each program of the toolkit does, before it opens anything: it makes sure that
// the console it was started with can neither slip into the data nor end the work. On Linux
// (startup_posix.cpp):
//
// - A closed descriptor 0, 1 or 2 would be the next one that open() hands out. The serial port,
//   the picture or the output file would then be "standard output", and the banner and progress
//   lines would land between the data bytes. /dev/null takes those places first.
// - A console that goes away (a pipe into a reader that has seen enough) raises SIGPIPE at the
//   next line printed, which would kill a transfer or a conversion halfway. The console is not
//   the job: with SIGPIPE ignored such a write merely fails, the programs never look at the
//   results of their console writes, and the run ends with the status of its own work. A file or
//   port written to a vanished reader still fails, now with EPIPE, as an error of the run.
//
// On Windows (startup_win32.cpp) neither needs doing: the C runtime keeps descriptors 0, 1
// and 2 as its own even when the program has no console handles, the pictures, outputs and ports
// are system handles that never take their place, and a pipe whose reader has gone fails the
// write without ending the program. What Windows needs instead is a console that shows the
// UTF-8 the programs print (file names in any script): its output code page is UTF-8 for the run.
#pragma once

namespace startup {

// Call first in main(); when it returns false, end with status 1 at once.
bool prepare_standard_streams();

}  // namespace startup
