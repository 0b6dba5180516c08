// The serial platform on Windows: the Win32 communications interface, one system call for each
// operation of the module. The port is opened for synchronous input and output, so WriteFile
// returns when the bytes are in the driver's transmit queue or the write time-outs have run out.
#include "serial_win32.h"

#include <cstdio>

namespace usart {

struct SerialPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The DCB as GetCommState last reported it. The settings are written back onto it, so that
    // every field the module does not set keeps the port's own value.
    DCB reported{};
};

namespace {

BYTE system_parity(uint8_t parity) {
    switch (parity) {
        case kOddParity:
            return ODDPARITY;
        case kEvenParity:
            return EVENPARITY;
        case kMarkParity:
            return MARKPARITY;
        case kSpaceParity:
            return SPACEPARITY;
        default:
            return NOPARITY;
    }
}

BYTE system_stop_bits(uint8_t stop_bits) {
    switch (stop_bits) {
        case kOne5StopBits:
            return ONE5STOPBITS;
        case kTwoStopBits:
            return TWOSTOPBITS;
        default:
            return ONESTOPBIT;
    }
}

// The RTS_CONTROL_ and DTR_CONTROL_ values agree for disable, enable and handshake.
DWORD system_line_control(uint8_t control) {
    switch (control) {
        case kControlDisable:
            return RTS_CONTROL_DISABLE;
        case kControlHandshake:
            return RTS_CONTROL_HANDSHAKE;
        default:
            return RTS_CONTROL_ENABLE;
    }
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

DCB dcb_with_settings(const DCB& reported, const LineSettings& settings) {
    DCB dcb = reported;
    dcb.BaudRate = settings.baud_rate;
    dcb.ByteSize = settings.byte_size;
    dcb.Parity = system_parity(settings.parity);
    dcb.StopBits = system_stop_bits(settings.stop_bits);
    dcb.fBinary = settings.binary;
    dcb.fParity = settings.parity_check;
    dcb.fOutxCtsFlow = settings.out_cts_flow;
    dcb.fOutxDsrFlow = settings.out_dsr_flow;
    // Two-bit fields.
    dcb.fRtsControl = system_line_control(settings.rts_control) & 3;
    dcb.fDtrControl = system_line_control(settings.dtr_control) & 3;
    dcb.fDsrSensitivity = settings.dsr_sensitivity;
    dcb.fTXContinueOnXoff = settings.tx_continue_on_xoff;
    dcb.fOutX = settings.out_x;
    dcb.fInX = settings.in_x;
    dcb.fNull = settings.null_strip;
    dcb.fAbortOnError = settings.abort_on_error;
    dcb.XonChar = settings.xon_char;
    dcb.XoffChar = settings.xoff_char;
    return dcb;
}

LineSettings settings_of_dcb(const DCB& dcb) {
    LineSettings settings;
    settings.baud_rate = dcb.BaudRate;
    settings.byte_size = dcb.ByteSize;
    settings.parity = dcb.Parity;
    settings.stop_bits = dcb.StopBits;
    settings.binary = dcb.fBinary;
    settings.parity_check = dcb.fParity;
    settings.out_cts_flow = dcb.fOutxCtsFlow;
    settings.out_dsr_flow = dcb.fOutxDsrFlow;
    settings.rts_control = static_cast<uint8_t>(dcb.fRtsControl);
    settings.dtr_control = static_cast<uint8_t>(dcb.fDtrControl);
    settings.dsr_sensitivity = dcb.fDsrSensitivity;
    settings.tx_continue_on_xoff = dcb.fTXContinueOnXoff;
    settings.out_x = dcb.fOutX;
    settings.in_x = dcb.fInX;
    settings.null_strip = dcb.fNull;
    settings.abort_on_error = dcb.fAbortOnError;
    settings.xon_char = dcb.XonChar;
    settings.xoff_char = dcb.XoffChar;
    return settings;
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
    port->reported.DCBlength = sizeof(DCB);
    return port;
}

bool platform_set_queue_sizes(PortHandle port, uint32_t receive, uint32_t transmit) {
    return SetupComm(port->handle, receive, transmit) != 0;
}

bool platform_get_settings(PortHandle port, LineSettings* settings) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port->handle, &dcb)) {
        return false;
    }
    port->reported = dcb;
    *settings = settings_of_dcb(dcb);
    return true;
}

bool platform_set_settings(PortHandle port, const LineSettings& settings) {
    DCB dcb = dcb_with_settings(port->reported, settings);
    return SetCommState(port->handle, &dcb) != 0;
}

bool platform_set_timeouts(PortHandle port, const Timeouts& timeouts) {
    COMMTIMEOUTS system{};
    system.ReadIntervalTimeout = timeouts.read_interval;
    system.ReadTotalTimeoutMultiplier = timeouts.read_total_multiplier;
    system.ReadTotalTimeoutConstant = timeouts.read_total_constant;
    system.WriteTotalTimeoutMultiplier = timeouts.write_total_multiplier;
    system.WriteTotalTimeoutConstant = timeouts.write_total_constant;
    return SetCommTimeouts(port->handle, &system) != 0;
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
    if (port == nullptr) {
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
    CloseHandle(port->handle);
    delete port;
}

}  // namespace usart
