// The Win32 serial platform's translations: port names by system version, and the module's line
// format into the DCB the port reported.
#include "serial_win32.h"

#include <gtest/gtest.h>

#include <vector>

using namespace usart;

namespace {

// A DCB as a port might report it, every field set to something other than its default, so that
// a field that is overwritten or lost shows.
DCB reported_dcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 1200;
    dcb.fBinary = 0;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fOutxDsrFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = 1;
    dcb.fTXContinueOnXoff = 1;
    dcb.fOutX = 1;
    dcb.fInX = 1;
    dcb.fErrorChar = 1;
    dcb.fNull = 1;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.fAbortOnError = 1;
    dcb.XonLim = 111;
    dcb.XoffLim = 222;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.XonChar = 'q';
    dcb.XoffChar = 's';
    dcb.ErrorChar = '?';
    dcb.EofChar = 'z';
    dcb.EvtChar = '!';
    return dcb;
}

}  // namespace

TEST(Win32PortNames, VersionChoosesTheNameForm) {
    const std::vector<std::tuple<int32_t, DWORD, std::string>> rows = {
        {12, 4, "COM12"},        {12, 0, "COM12"},       {1, 4, "COM1"},
        {12, 5, "\\\\.\\COM12"}, {3, 10, "\\\\.\\COM3"}, {256, 6, "\\\\.\\COM256"},
    };
    for (const auto& [port, major, name] : rows) {
        EXPECT_EQ(win32_port_name(port, major), name) << port << " on version " << major;
    }
}

TEST(Win32LineFormat, EachValueBecomesTheSystemsValue) {
    struct Row {
        LineFormat format;
        BYTE parity, stop_bits;
        DWORD cts_flow, dsr_flow, rts_control, dtr_control;
    };
    const std::vector<Row> rows = {
        {{9600, 8, StopBits::one, Parity::none, false, false, false, false},
         NOPARITY,
         ONESTOPBIT,
         0,
         0,
         RTS_CONTROL_ENABLE,
         DTR_CONTROL_ENABLE},
        {{300, 5, StopBits::one_and_a_half, Parity::odd, true, false, true, false},
         ODDPARITY,
         ONE5STOPBITS,
         1,
         0,
         RTS_CONTROL_HANDSHAKE,
         DTR_CONTROL_ENABLE},
        {{115200, 7, StopBits::two, Parity::even, false, true, false, true},
         EVENPARITY,
         TWOSTOPBITS,
         0,
         1,
         RTS_CONTROL_ENABLE,
         DTR_CONTROL_HANDSHAKE},
        {{3000000, 6, StopBits::one, Parity::mark, false, false, false, false},
         MARKPARITY,
         ONESTOPBIT,
         0,
         0,
         RTS_CONTROL_ENABLE,
         DTR_CONTROL_ENABLE},
        {{1, 8, StopBits::one, Parity::space, false, false, false, false},
         SPACEPARITY,
         ONESTOPBIT,
         0,
         0,
         RTS_CONTROL_ENABLE,
         DTR_CONTROL_ENABLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format.baud_rate);
        const DCB dcb = dcb_with_format(reported_dcb(), row.format);
        EXPECT_EQ(dcb.BaudRate, row.format.baud_rate);
        EXPECT_EQ(dcb.ByteSize, row.format.data_bits);
        EXPECT_EQ(dcb.Parity, row.parity);
        EXPECT_EQ(dcb.StopBits, row.stop_bits);
        EXPECT_EQ(dcb.fOutxCtsFlow, row.cts_flow);
        EXPECT_EQ(dcb.fOutxDsrFlow, row.dsr_flow);
        EXPECT_EQ(dcb.fRtsControl, row.rts_control);
        EXPECT_EQ(dcb.fDtrControl, row.dtr_control);
        // Bytes pass as they are, whatever the port had.
        EXPECT_EQ(dcb.fBinary, 1u);
        EXPECT_EQ(dcb.fNull, 0u);
        EXPECT_EQ(dcb.fAbortOnError, 0u);
    }
}

// Software flow control and parity checking stay as the port had them, and so does every other
// field the format does not name.
TEST(Win32LineFormat, TheOtherFieldsKeepThePortsValues) {
    const DCB reported = reported_dcb();
    const DCB dcb = dcb_with_format(reported, LineFormat{});
    EXPECT_EQ(dcb.DCBlength, reported.DCBlength);
    EXPECT_EQ(dcb.fParity, reported.fParity);
    EXPECT_EQ(dcb.fDsrSensitivity, reported.fDsrSensitivity);
    EXPECT_EQ(dcb.fTXContinueOnXoff, reported.fTXContinueOnXoff);
    EXPECT_EQ(dcb.fOutX, reported.fOutX);
    EXPECT_EQ(dcb.fInX, reported.fInX);
    EXPECT_EQ(dcb.fErrorChar, reported.fErrorChar);
    EXPECT_EQ(dcb.XonLim, reported.XonLim);
    EXPECT_EQ(dcb.XoffLim, reported.XoffLim);
    EXPECT_EQ(dcb.XonChar, reported.XonChar);
    EXPECT_EQ(dcb.XoffChar, reported.XoffChar);
    EXPECT_EQ(dcb.ErrorChar, reported.ErrorChar);
    EXPECT_EQ(dcb.EofChar, reported.EofChar);
    EXPECT_EQ(dcb.EvtChar, reported.EvtChar);
}

// XON/XOFF turns the port's output XON/XOFF on (fOutX) and leaves its input side (fInX) as it
// was: the sender obeys the receiver, and does not itself send XOFF.
TEST(Win32LineFormat, XonXoffSetsOutputFlowOnly) {
    DCB reported = reported_dcb();
    reported.fOutX = 0;
    reported.fInX = 0;
    LineFormat format;
    format.xon_xoff = true;
    const DCB dcb = dcb_with_format(reported, format);
    EXPECT_EQ(dcb.fOutX, 1u);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
}
