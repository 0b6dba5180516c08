#include <cstdio>

#include "raw565.h"
#include "startup.h"

int main(int argc, char* argv[]) {
    if (!startup::prepare_standard_streams()) {
        return 1;
    }
    startup::end_interrupted_runs_as_failures();
    return quorvet::run_quorvet(argc, argv, stdout);
}
