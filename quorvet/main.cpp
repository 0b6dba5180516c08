/*
 * Sets up the standard streams, makes an interruption end the run as a failure, then runs quorvet
 * on stdout.
 */
#include <cstdio>

#include "quorvet.h"
#include "interruptions.h"
#include "startup.h"

int main(int argc, char* argv[]) {
    if (!startup::prepare_standard_streams()) {
        return 1;
    }
    startup::take_interruptions(startup::InterruptedStatus::failure);
    return quorvet::run_quorvet(argc, argv, stdout);
}
