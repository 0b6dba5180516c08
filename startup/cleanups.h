// The clean-ups registered with the owner of interruptions, kept once for both platforms: the
// platform files decide when they run (a signal handler, the console's own thread), this list
// only what runs.
#pragma once

namespace startup {

// Runs every registered clean-up in the order of registration. Safe in a signal handler: it
// reads lock-free atomics and calls the clean-ups, nothing else.
void run_cleanups();

}  // namespace startup
