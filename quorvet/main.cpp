#include <cstdio>

#include "raw565.h"

int main(int argc, char* argv[]) {
    return quorvet::run_quorvet(argc, argv, stdout);
}
