// A test helper for the Windows build: opens COM port N, as another program has set it up, and
// prints the flow control fields of the DCB the system reports for it, one line, name=value:
//   comm_state.exe N
// so that a test reads back what a program set without relying on that program's own account.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: comm_state.exe com_number\n");
        return 2;
    }
    const std::string name = std::string("\\\\.\\COM") + argv[1];
    const HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "%s: error %lu\n", name.c_str(), GetLastError());
        return 1;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const BOOL read = GetCommState(port, &dcb);
    const DWORD error = GetLastError();
    CloseHandle(port);
    if (!read) {
        std::fprintf(stderr, "GetCommState: error %lu\n", error);
        return 1;
    }
    std::printf("fOutX=%u fInX=%u fOutxCtsFlow=%u fRtsControl=%u BaudRate=%lu\n",
                static_cast<unsigned>(dcb.fOutX), static_cast<unsigned>(dcb.fInX),
                static_cast<unsigned>(dcb.fOutxCtsFlow), static_cast<unsigned>(dcb.fRtsControl),
                dcb.BaudRate);
    return 0;
}
