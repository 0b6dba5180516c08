// The start-up on Windows: nothing to prepare for the standard streams (see startup.h).
#include <windows.h>

#include "startup.h"

namespace startup {

bool prepare_standard_streams() {
    return true;
}

namespace {

BOOL WINAPI end_with_failure(DWORD) {
    TerminateProcess(GetCurrentProcess(), 1);
    return TRUE;
}

}  // namespace

void end_interrupted_runs_as_failures() {
    SetConsoleCtrlHandler(end_with_failure, TRUE);
}

}  // namespace startup
