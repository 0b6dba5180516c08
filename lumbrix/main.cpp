/*
 * Readies the standard streams and answers help or version, then arms the clean interruption on
 * stdout before the send runs, returning its status.
 */
#include <cstdio>

#include "interrupt.h"
#include "sender.h"
#include "startup.h"

int main(int argc, char* argv[]) {
    if (!startup::prepare_standard_streams()) {
        return 1;
    }
    if (lumbrix::answered_help_or_version(argc, argv, stdout)) {
        return 0;
    }
    lumbrix::stop_cleanly_on_interrupt(stdout);
    return lumbrix::run_lumbrix(argc, argv, stdout);
}
