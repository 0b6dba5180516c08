/*
 * Runs the converter on the command line, reporting to standard output.
 */
#include <cstdio>

#include "pelvane.h"

int main(int argc, char* argv[]) {
    return pelvane::run_pelvane(argc, argv, stdout);
}
