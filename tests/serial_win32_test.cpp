// The Win32 serial platform's translations: port names by system version, and the module's line
// settings into and out of the system's DCB.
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

TEST(Win32LineSettings, EachModuleValueIsTheSystemsValue) {
    struct Row {
        uint8_t parity, stop_bits, rts, dtr;
        BYTE system_parity, system_stop_bits;
        DWORD system_rts, system_dtr;
    };
    const std::vector<Row> rows = {
        {kNoParity, kOneStopBit, kControlEnable, kControlEnable, NOPARITY, ONESTOPBIT,
         RTS_CONTROL_ENABLE, DTR_CONTROL_ENABLE},
        {kOddParity, kOne5StopBits, kControlHandshake, kControlEnable, ODDPARITY, ONE5STOPBITS,
         RTS_CONTROL_HANDSHAKE, DTR_CONTROL_ENABLE},
        {kEvenParity, kTwoStopBits, kControlEnable, kControlHandshake, EVENPARITY, TWOSTOPBITS,
         RTS_CONTROL_ENABLE, DTR_CONTROL_HANDSHAKE},
        {kMarkParity, kOneStopBit, kControlDisable, kControlDisable, MARKPARITY, ONESTOPBIT,
         RTS_CONTROL_DISABLE, DTR_CONTROL_DISABLE},
        {kSpaceParity, kOneStopBit, kControlEnable, kControlEnable, SPACEPARITY, ONESTOPBIT,
         RTS_CONTROL_ENABLE, DTR_CONTROL_ENABLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int{row.parity});
        LineSettings settings;
        settings.parity = row.parity;
        settings.stop_bits = row.stop_bits;
        settings.rts_control = row.rts;
        settings.dtr_control = row.dtr;
        DCB dcb = dcb_with_settings(reported_dcb(), settings);
        EXPECT_EQ(dcb.Parity, row.system_parity);
        EXPECT_EQ(dcb.StopBits, row.system_stop_bits);
        EXPECT_EQ(dcb.fRtsControl, row.system_rts);
        EXPECT_EQ(dcb.fDtrControl, row.system_dtr);
        EXPECT_EQ(settings_of_dcb(dcb), settings);
    }
}

TEST(Win32LineSettings, TheSettingsGoInAndTheOtherFieldsKeepThePortsValues) {
    LineSettings settings;
    settings.baud_rate = 3000000;
    settings.byte_size = 5;
    settings.binary = true;
    settings.parity_check = false;
    settings.out_cts_flow = false;
    settings.out_dsr_flow = true;
    settings.dsr_sensitivity = false;
    settings.tx_continue_on_xoff = false;
    settings.out_x = false;
    settings.in_x = true;
    settings.null_strip = false;
    settings.abort_on_error = false;
    settings.xon_char = 0x11;
    settings.xoff_char = 0x13;
    const DCB reported = reported_dcb();
    const DCB dcb = dcb_with_settings(reported, settings);

    EXPECT_EQ(dcb.BaudRate, 3000000u);
    EXPECT_EQ(dcb.ByteSize, 5);
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fParity, 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 1u);
    EXPECT_EQ(dcb.fDsrSensitivity, 0u);
    EXPECT_EQ(dcb.fTXContinueOnXoff, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 1u);
    EXPECT_EQ(dcb.fNull, 0u);
    EXPECT_EQ(dcb.fAbortOnError, 0u);
    EXPECT_EQ(dcb.XonChar, 0x11);
    EXPECT_EQ(dcb.XoffChar, 0x13);

    EXPECT_EQ(dcb.DCBlength, reported.DCBlength);
    EXPECT_EQ(dcb.fErrorChar, reported.fErrorChar);
    EXPECT_EQ(dcb.XonLim, reported.XonLim);
    EXPECT_EQ(dcb.XoffLim, reported.XoffLim);
    EXPECT_EQ(dcb.ErrorChar, reported.ErrorChar);
    EXPECT_EQ(dcb.EofChar, reported.EofChar);
    EXPECT_EQ(dcb.EvtChar, reported.EvtChar);
}

TEST(Win32LineSettings, ThePortsDcbReadsAsItIs) {
    const LineSettings settings = settings_of_dcb(reported_dcb());
    EXPECT_EQ(settings.baud_rate, 1200u);
    EXPECT_EQ(settings.byte_size, 7);
    EXPECT_EQ(settings.parity, kEvenParity);
    EXPECT_EQ(settings.stop_bits, kTwoStopBits);
    EXPECT_FALSE(settings.binary);
    EXPECT_TRUE(settings.parity_check);
    EXPECT_TRUE(settings.out_cts_flow);
    EXPECT_TRUE(settings.out_dsr_flow);
    EXPECT_EQ(settings.rts_control, RTS_CONTROL_TOGGLE);
    EXPECT_EQ(settings.dtr_control, kControlDisable);
    EXPECT_TRUE(settings.dsr_sensitivity);
    EXPECT_TRUE(settings.tx_continue_on_xoff);
    EXPECT_TRUE(settings.out_x);
    EXPECT_TRUE(settings.in_x);
    EXPECT_TRUE(settings.null_strip);
    EXPECT_TRUE(settings.abort_on_error);
    EXPECT_EQ(settings.xon_char, 'q');
    EXPECT_EQ(settings.xoff_char, 's');
}
