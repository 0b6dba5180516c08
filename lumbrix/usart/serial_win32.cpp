// The serial platform on Windows: the Win32 communications interface, one system call for each
// operation of the module. The port is opened for synchronous input and output, so WriteFile
// returns when the bytes are in the driver's transmit queue or the write time-outs have run out.
#include "serial_win32.h"

#include <cstdio>

namespace usart {

struct SerialPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The time-outs set last: a read sets its own read time-outs and keeps the write ones.
    COMMTIMEOUTS timeouts{};
};

namespace {

constexpr DWORD kFarewellWaitMs = 250;

BYTE system_parity(Parity parity) {
    switch (parity) {
        case Parity::odd:
            return ODDPARITY;
        case Parity::even:
            return EVENPARITY;
        case Parity::mark:
            return MARKPARITY;
        case Parity::space:
            return SPACEPARITY;
        case Parity::none:
            break;
    }
    return NOPARITY;
}

BYTE system_stop_bits(StopBits stop_bits) {
    switch (stop_bits) {
        case StopBits::one_and_a_half:
            return ONE5STOPBITS;
        case StopBits::two:
            return TWOSTOPBITS;
        case StopBits::one:
            break;
    }
    return ONESTOPBIT;
}

}  // namespace

std::string win32_port_name(int32_t port, DWORD major_version) {
    // Ports above COM9 open only through the device namespace, which systems before version 5
    // do not know.
    char name[16];
    std::snprintf(name, sizeof name, major_version < 5 ? "COM%d" : "\\\\.\\COM%d",
                  static_cast<int>(port));
    return name;
}

DCB dcb_with_format(const DCB& reported, const LineFormat& format) {
    DCB dcb = reported;
    // Bytes pass as they are: binary, with null bytes kept, and an error on the line does not
    // stop the transfer.
    dcb.fBinary = 1;
    dcb.fNull = 0;
    dcb.fAbortOnError = 0;
    dcb.BaudRate = format.baud_rate;
    dcb.ByteSize = format.data_bits;
    dcb.Parity = system_parity(format.parity);
    dcb.StopBits = system_stop_bits(format.stop_bits);
    dcb.fOutxCtsFlow = format.cts_flow;
    dcb.fOutxDsrFlow = format.dsr_flow;
    // The receiver's XOFF stops the output when asked for; otherwise the port keeps its own
    // setting, as before.
    if (format.xon_xoff) {
        dcb.fOutX = 1;
    }
    dcb.fRtsControl = format.rts_handshake ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fDtrControl = format.dtr_handshake ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    return dcb;
}

bool platform_is_device_path(const char*) {
    return false;
}

std::string platform_port_name(int32_t port) {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    // The result is not examined: a failed query leaves 0, which gives the plain name.
    GetVersionExA(&version);
    return win32_port_name(port, version.dwMajorVersion);
}

PortHandle platform_open(const std::string& device) {
    // No sharing: a second process cannot open the port while this one holds it.
    HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    SerialPort* port = new SerialPort;
    port->handle = handle;
    return port;
}

bool platform_set_queue_sizes(PortHandle port, uint32_t receive, uint32_t transmit) {
    return SetupComm(port->handle, receive, transmit) != 0;
}

FormatResult platform_set_format(PortHandle port, const LineFormat& format) {
    // The line format is written onto the DCB the port reports, so that every field the module
    // does not set keeps the port's own value.
    DCB reported{};
    reported.DCBlength = sizeof(DCB);
    if (!GetCommState(port->handle, &reported)) {
        return FormatResult::unreadable;
    }
    DCB dcb = dcb_with_format(reported, format);
    return SetCommState(port->handle, &dcb) ? FormatResult::set : FormatResult::refused;
}

bool platform_set_timeouts(PortHandle port, const Timeouts& timeouts) {
    COMMTIMEOUTS system{};
    system.ReadIntervalTimeout = timeouts.read_interval;
    system.ReadTotalTimeoutMultiplier = timeouts.read_total_multiplier;
    system.ReadTotalTimeoutConstant = timeouts.read_total_constant;
    system.WriteTotalTimeoutMultiplier = timeouts.write_total_multiplier;
    system.WriteTotalTimeoutConstant = timeouts.write_total_constant;
    if (!SetCommTimeouts(port->handle, &system)) {
        return false;
    }
    port->timeouts = system;
    return true;
}

COMMTIMEOUTS read_timeouts(const COMMTIMEOUTS& set, uint32_t wait_ms) {
    // Both MAXDWORD and a constant between: ReadFile returns at once with what the queue holds,
    // or, when it is empty, with the first bytes to arrive within the constant, or with none.
    // Without a wait, the interval alone at MAXDWORD: ReadFile returns at once with what is there.
    COMMTIMEOUTS timeouts = set;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = wait_ms == 0 ? 0 : MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = wait_ms == MAXDWORD ? MAXDWORD - 1 : wait_ms;
    return timeouts;
}

bool platform_read(PortHandle port, void* bytes, uint32_t count, uint32_t wait_ms, uint32_t* got) {
    *got = 0;
    COMMTIMEOUTS timeouts = read_timeouts(port->timeouts, wait_ms);
    if (!SetCommTimeouts(port->handle, &timeouts)) {
        return false;
    }
    DWORD done = 0;
    const bool read = ReadFile(port->handle, bytes, count, &done, nullptr) != 0;
    // The port's own read time-outs are put back, so that a read without a wait of its own
    // behaves as they say.
    SetCommTimeouts(port->handle, &port->timeouts);
    if (!read) {
        return false;
    }
    *got = done;
    return true;
}

bool platform_tx_queued(PortHandle port, uint32_t* count) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(port->handle, &errors, &status)) {
        return false;
    }
    *count = status.cbOutQue;
    return true;
}

bool platform_write(PortHandle port, const void* bytes, uint32_t count, uint32_t* written) {
    DWORD done = 0;
    if (!WriteFile(port->handle, bytes, count, &done, nullptr)) {
        return false;
    }
    *written = done;
    return true;
}

void platform_purge_tx(PortHandle port) {
    if (port == nullptr || port->handle == INVALID_HANDLE_VALUE) {
        return;
    }
    // Only what the driver still holds is discarded: after a normal end the queue is empty and
    // nothing is purged, so a slow device still gets the last bytes.
    uint32_t queued = 0;
    if (platform_tx_queued(port, &queued) && queued > 0) {
        PurgeComm(port->handle, PURGE_TXABORT | PURGE_TXCLEAR);
    }
}

void platform_close(PortHandle port) {
    if (port == nullptr) {
        return;
    }
    if (port->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(port->handle);
    }
    delete port;
}

void platform_abort(PortHandle port, const char* farewell, uint32_t farewell_size) {
    // PURGE_TXABORT also ends a WriteFile that is waiting on another thread, PURGE_RXABORT a
    // ReadFile, so that the farewell is not held up behind them.
    PurgeComm(port->handle, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT);
    if (farewell_size > 0) {
        // A quarter of a second for the few bytes to leave: about seven of them at 300 baud.
        COMMTIMEOUTS timeouts = port->timeouts;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = kFarewellWaitMs;
        SetCommTimeouts(port->handle, &timeouts);
        DWORD done = 0;
        WriteFile(port->handle, farewell, farewell_size, &done, nullptr);
        for (DWORD waited = 0; waited < kFarewellWaitMs; ++waited) {
            uint32_t queued = 0;
            if (!platform_tx_queued(port, &queued) || queued == 0) {
                break;
            }
            Sleep(1);
        }
    }
    CloseHandle(port->handle);
    port->handle = INVALID_HANDLE_VALUE;
}

}  // namespace usart
