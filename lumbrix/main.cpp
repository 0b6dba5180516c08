#include <cstdio>

#include "sender.h"
#include "startup.h"

int main(int argc, char* argv[]) {
    if (!startup::prepare_standard_streams()) {
        return 1;
    }
    return lumbrix::run_lumbrix(argc, argv, stdout);
}
