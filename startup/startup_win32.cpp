// The start-up on Windows (see startup.h): the console's output code page.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "console_win32.h"
#include "startup.h"

namespace startup {

namespace {

void restore_console_code_page() {
    std::fflush(stdout);
    restore_console_code_page_now();
}

// The programs print paths as they got them, in the command line's code page: UTF-8 where their
// manifest is honoured. A console shows bytes in its own output code page (the OEM one unless
// someone changed it), so it is set to UTF-8 for the run. The console is the user's and outlives
// the program: at the end it gets its code page back.
void show_utf8_on_the_console() {
    if (GetACP() != CP_UTF8) {
        return;
    }
    const UINT before = GetConsoleOutputCP();  // 0 without a console
    if (before == 0 || before == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) {
        return;
    }
    remember_console_code_page(before);
    std::atexit(restore_console_code_page);
}

}  // namespace

bool prepare_standard_streams() {
    show_utf8_on_the_console();
    return true;
}

}  // namespace startup
