#include <cstdio>
#include <cstring>

#include "sender.h"
#include "startup.h"

namespace {

// --help and --version, asked for by a first argument spelled exactly so, print the banner (the
// version) and, for --help, the usage line and what the program does. False for any other run.
bool answered_help_or_version(int argc, char* argv[]) {
    const bool help = argc >= 2 && std::strcmp(argv[1], "--help") == 0;
    if (!help && !(argc >= 2 && std::strcmp(argv[1], "--version") == 0)) {
        return false;
    }
    std::printf("Simple COM port file sender by Orvandel, %s,\nversion V1.00, 2012-05-29.\n",
                lumbrix::kContactAddress);
    if (help) {
        std::fputs(
            "usage: lumbrix.exe file_path com_number com_baud [-q[uiet]]\n\n"
            "Sends the file through serial port com_number (COMn on Windows; on Linux\n"
            "/dev/ttyS<n-1>, or $LUMBRIX_COM_DIR/com<n>) at com_baud baud (300 to 3000000), 8 "
            "data\n"
            "bits, no parity, one stop bit, showing the progress in per cent; -q or -quiet (any\n"
            "case) prints nothing unless something fails. Give a file named --help as ./--help.\n",
            stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!startup::prepare_standard_streams()) {
        return 1;
    }
    if (answered_help_or_version(argc, argv)) {
        return 0;
    }
    return lumbrix::run_lumbrix(argc, argv, stdout);
}
