#include <cstdio>

#include "sender.h"

int main(int argc, char* argv[]) {
    return lumbrix::run_lumbrix(argc, argv, stdout);
}
