#include "sender.h"

#include <strings.h>

#include <array>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "interrupt.h"
#include "modem.h"
#include "platform.h"
#include "usart.h"

namespace lumbrix {

namespace {

constexpr int32_t kMinPort = 1;
constexpr int32_t kMinBaud = 300;
// The transfer buffer and the transmit queue have the same size, so one pass can refill an
// empty queue completely.
constexpr int32_t kQueueBytes = 8192;
// Raw sending never reads the port; a protocol reads only the receiver's short answers.
constexpr uint32_t kReceiveQueueBytes = 256;
constexpr uint32_t kPollIntervalMs = 5;

// The line: 8 data bits, no parity, one stop bit, no handshake (RTS and DTR held on).
constexpr uint8_t kStopBitTenths = 10;
constexpr int8_t kParityNone = 0;
constexpr int32_t kDataBits = 8;
constexpr int32_t kHandshakeNone = 0;

// Reads are never made. A write may take 100 ms a byte plus 1 ms: far longer than any baud rate
// needs, so only a port that has stopped taking data runs into it.
constexpr uint32_t kReadIntervalMs = 0;
constexpr uint32_t kReadConstantMs = 0;
constexpr uint32_t kReadMsPerByte = 1;
constexpr uint32_t kWriteConstantMs = 1;
constexpr uint32_t kWriteMsPerByte = 100;

const char* const kUsage = "usage: lumbrix.exe file_path com_number com_baud [-q[uiet]]\n\n";

// A port that goes away while the file is sent (a USB adapter pulled out, the other side of a
// pseudo-terminal closed) fails whichever call comes next, the write or the queue query; both
// mean that the port takes no more of the file, and are reported alike. Once the whole file has
// been handed over, a failed query means instead that its last bytes may not have left.
const char* const kPortTakesNoMore = "Error - can't write into COM tx buffer!\n\n";
const char* const kQueueUnreadable = "Error - can't read COM tx queue!\n\n";
const char* const kSourceUnreadable = "Error - can't read source file!\n\n";

// lumbrix's options, read by the shared rule with --help and --version; any other "--" argument
// after the file is refused. The rows' order is their index in Options below.
constexpr std::string_view kProtocolClash = "choose the protocol";
constexpr std::array<startup::OptionForm, 8> kOptionForms{{
    {.name = "--xmodem", .clash = kProtocolClash},
    {.name = "--xmodem-1k", .clash = kProtocolClash},
    {.name = "--ymodem", .clash = kProtocolClash},
    {.name = "--wait", .value = "SECONDS"},
    {.name = "--wait-for", .value = "TEXT"},
    {.name = "--flow", .value = "NAME"},
    {.name = "--line-delay", .value = "MS"},
    {.name = "--char-delay", .value = "MS"},
}};
enum OptionRow : size_t {
    kXmodemRow,
    kXmodem1kRow,
    kYmodemRow,
    kWaitRow,
    kWaitForRow,
    kFlowRow,
    kLineDelayRow,
    kCharDelayRow
};

constexpr int32_t kDefaultWaitSeconds = 60;
constexpr int32_t kMaxWaitSeconds = 3600;
constexpr int32_t kMaxDelayMs = 10000;

enum class Flow : uint8_t { none, xon_xoff, rts_cts };
constexpr int32_t kHandshakeRtsCts = 1;
constexpr int32_t kHandshakeXonXoff = 3;

// Under XON/XOFF the driver's queue is kept this short, and no more is written in a pass than the
// line carries meanwhile, so that little is on its way when the receiver's XOFF comes.
constexpr int32_t kFlowQueueBytes = 64;

// What the options asked for; without any, the file goes raw, as it always has.
struct Options {
    Protocol protocol = Protocol::raw;
    int32_t wait_seconds = kDefaultWaitSeconds;
    std::string wait_for;  // sent nothing until the receiver has sent this; empty for no wait
    Flow flow = Flow::none;
    int32_t line_delay_ms = 0;  // after each LF, once it has left the transmit queue
    int32_t char_delay_ms = 0;  // after each byte, likewise
};

void print_banner(std::FILE* console) {
    std::fprintf(console, "Simple COM port file sender by Orvandel, %s,\n", kContactAddress);
    std::fputs("version V1.00, 2012-05-29.\n", console);
}

}  // namespace

bool answered_help_or_version(int argc, const char* const argv[], std::FILE* console) {
    const startup::ReadLine line = startup::read_command_line(argc, argv, kOptionForms);
    if (!line.help && !line.version) {
        return false;
    }
    print_banner(console);
    if (line.help) {
        std::fputs(kUsage, console);
        std::fputs(
            "Sends the file through a serial port at com_baud baud (300 to 3000000), 8 data bits,\n"
            "no parity, one stop bit, showing the progress in per cent. The port is a number n\n"
            "or COMn (on Linux /dev/ttyS<n-1>, or $LUMBRIX_COM_DIR/com<n>), or on Linux the\n"
            "device itself (/dev/ttyUSB0). -q or -quiet (any case) prints nothing unless\n"
            "something fails.\n"
            "\n"
            "--xmodem, --xmodem-1k or --ymodem (one of them) sends the file to a receiver that\n"
            "checks it: XMODEM in 128-byte blocks (CRC-16, or the 8-bit sum when the receiver\n"
            "asks for it with NAK), XMODEM-1K in 1,024-byte blocks, or YMODEM, which also tells\n"
            "the receiver the file's name and length. The sender waits for the receiver's C,\n"
            "sends each block until it is acknowledged (at most 10 times) and prints, when any\n"
            "was sent again, \"blocks sent again: N\". --wait=SECONDS (1 to 3600, default 60)\n"
            "is how long it waits for the receiver's first request.\n"
            "\n"
            "--flow=xonxoff (raw sending) obeys the receiver's XOFF and XON; --flow=rtscts sets\n"
            "the hardware handshake. --line-delay=MS and --char-delay=MS (0 to 10000, raw\n"
            "sending) pause after each LF or each byte once it has left the port. --wait-for=TEXT\n"
            "(raw sending) sends nothing until the receiver has sent TEXT, within --wait's time.\n"
            "\n"
            "Options stand anywhere on the line. --help and --version answer wherever they\n"
            "stand. Any other argument that begins with \"--\" is refused after file_path; as\n"
            "the first argument it is the file's path (give a file named --help as ./--help).\n",
            console);
    }
    return true;
}

namespace {

// The error report is printed in quiet mode too, banner included. It starts where a progress
// line stands, writing over it.
int report_error(std::FILE* console, const char* message) {
    mark_progress_line(false);
    print_banner(console);
    std::fputs(kUsage, console);
    std::fputs(message, console);
    std::fflush(console);
    return 1;
}

// usart_close discards what is left in the transmit queue before it closes the port: after a
// failure, nothing the run could not account for goes out once it has ended. An interruption
// must not find the port half closed.
struct PortCloser {
    void operator()(usart::PortHandle port) const {
        startup::InterruptionsHeld held;
        guard_port(nullptr);
        usart::usart_close(&port);
    }
};
using OpenPort = std::unique_ptr<usart::SerialPort, PortCloser>;

// The port is declared before the source, so whichever way the run leaves, the source stream is
// released first and the port after it. Only the normal end closes the port first, by hand, once
// its queue has run empty.
struct Run {
    std::FILE* console;
    bool quiet;
    OpenPort port = nullptr;
    SourceStream source = nullptr;
    int64_t file_size = 0;
    int64_t sent = 0;
    int last_percent = -1;  // of the last progress line printed; -1 before the first
};

// Opens the port with interruptions held, so that it is guarded from the moment it exists.
bool open_port(Run& run, const PortArgument& argument) {
    startup::InterruptionsHeld held;
    usart::PortHandle port = nullptr;
    const int32_t status = argument.device != nullptr
                               ? usart::usart_open_device(&port, argument.device)
                               : usart::usart_open(&port, argument.number);
    if (status != usart::kSuccess) {
        return false;
    }
    guard_port(port);
    run.port.reset(port);
    return true;
}

// Sets the port up for the line. Returns an error message, or null.
const char* configure_port(usart::PortHandle port, int32_t baud, Flow flow) {
    const int32_t receive_handshake = flow == Flow::rts_cts ? kHandshakeRtsCts : kHandshakeNone;
    const int32_t transmit_handshake = flow == Flow::rts_cts    ? kHandshakeRtsCts
                                       : flow == Flow::xon_xoff ? kHandshakeXonXoff
                                                                : kHandshakeNone;
    if (usart::usart_set_buffers(port, kReceiveQueueBytes, kQueueBytes) != usart::kSuccess) {
        return "Error - setting COM buffer size failed!\n\n";
    }
    if (usart::usart_set_format(port, baud, kStopBitTenths, kParityNone, kDataBits,
                                receive_handshake, transmit_handshake) != usart::kSuccess) {
        return "Error - setting COM format failed!\n\n";
    }
    if (usart::usart_set_timeouts(port, kReadIntervalMs, kReadConstantMs, kReadMsPerByte,
                                  kWriteConstantMs, kWriteMsPerByte) != usart::kSuccess) {
        return "Error - setting COM timeouts failed!\n\n";
    }
    return nullptr;
}

// A value of digits alone within [low, high]; false for anything else ("", "5s", "-1").
bool parse_bounded(std::string_view text, int32_t low, int32_t high, int32_t* value) {
    if (text.empty() || text.size() > 9) {
        return false;
    }
    int32_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    if (number < low || number > high) {
        return false;
    }
    *value = number;
    return true;
}

// Reads the options' values and refuses what does not go together. Returns an error message, or
// null.
const char* read_options(const startup::ReadLine& line, Options* options) {
    constexpr Protocol kProtocols[] = {Protocol::xmodem, Protocol::xmodem_1k, Protocol::ymodem};
    for (size_t row : {kXmodemRow, kXmodem1kRow, kYmodemRow}) {
        if (startup::given(line, row) != nullptr) {
            options->protocol = kProtocols[row - kXmodemRow];
        }
    }
    const bool raw = options->protocol == Protocol::raw;
    if (const startup::GivenOption* wait_for = startup::given(line, kWaitForRow)) {
        if (wait_for->value.empty()) {
            return "Error - --wait-for needs a text!\n\n";
        }
        options->wait_for = wait_for->value;
    }
    if (const startup::GivenOption* wait = startup::given(line, kWaitRow)) {
        if (!parse_bounded(wait->value, 1, kMaxWaitSeconds, &options->wait_seconds)) {
            return "Error - --wait takes 1 to 3600 seconds!\n\n";
        }
        if (raw && options->wait_for.empty()) {
            return "Error - --wait needs --xmodem, --xmodem-1k, --ymodem or --wait-for!\n\n";
        }
    }
    if (const startup::GivenOption* flow = startup::given(line, kFlowRow)) {
        if (flow->value == "xonxoff") {
            options->flow = Flow::xon_xoff;
        } else if (flow->value == "rtscts") {
            options->flow = Flow::rts_cts;
        } else {
            return "Error - --flow takes xonxoff or rtscts!\n\n";
        }
        // The protocols' blocks carry every byte value, XON and XOFF among them.
        if (!raw && options->flow == Flow::xon_xoff) {
            return "Error - --flow=xonxoff is for raw sending only!\n\n";
        }
    }
    const startup::GivenOption* line_delay = startup::given(line, kLineDelayRow);
    if (line_delay != nullptr &&
        !parse_bounded(line_delay->value, 0, kMaxDelayMs, &options->line_delay_ms)) {
        return "Error - --line-delay takes 0 to 10000 milliseconds!\n\n";
    }
    const startup::GivenOption* char_delay = startup::given(line, kCharDelayRow);
    if (char_delay != nullptr &&
        !parse_bounded(char_delay->value, 0, kMaxDelayMs, &options->char_delay_ms)) {
        return "Error - --char-delay takes 0 to 10000 milliseconds!\n\n";
    }
    if (!raw && (line_delay != nullptr || char_delay != nullptr || !options->wait_for.empty())) {
        return "Error - --line-delay, --char-delay and --wait-for are for raw sending only!\n\n";
    }
    return nullptr;
}

// Printed only when the percentage has changed: a console that nobody reads (a pipe held open)
// then takes at most 101 lines of a whole transfer and can never hold up the line, and a log
// grows by those lines alone.
void print_progress(Run& run) {
    if (run.quiet) {
        return;
    }
    const int percent = static_cast<int>(run.file_size > 0 ? 100 * run.sent / run.file_size : 100);
    if (percent == run.last_percent) {
        return;
    }
    run.last_percent = percent;
    // Marked first: an interruption that comes as the line is printed still ends it.
    mark_progress_line(true);
    std::fprintf(run.console, "progress: %3d%%\r", percent);
    std::fflush(run.console);
}

// How full each pass may make the transmit queue, and how much it may add at most.
struct Topping {
    int32_t queue_bytes = kQueueBytes;
    int32_t pass_bytes = kQueueBytes;
};

// Under XON/XOFF: a short queue, and per pass what the line carries in one interval (a
// pseudo-terminal, which has no line rate, reports its queue empty however much its reader has
// not taken).
Topping topping_for(const Options& options, int32_t baud) {
    if (options.flow != Flow::xon_xoff) {
        return {};
    }
    const int32_t per_pass = static_cast<int32_t>(int64_t{baud} / 10 * kPollIntervalMs / 1000);
    return {kFlowQueueBytes, std::max<int32_t>(1, std::min(per_pass, kFlowQueueBytes))};
}

// Sends the file: each pass asks how much the transmit queue holds, reads just enough to fill
// it, writes that, and waits 5 ms. The phase ends at the first read that delivers less than it
// asked for. Returns an error message, or null.
const char* send_file(Run& run, const Topping& topping = {}) {
    std::array<char, kQueueBytes> buffer;
    for (;;) {
        int32_t queued = 0;
        if (usart::usart_tx_pending(run.port.get(), &queued) != usart::kSuccess) {
            return kPortTakesNoMore;
        }
        size_t room = queued >= topping.queue_bytes
                          ? 0
                          : static_cast<size_t>(topping.queue_bytes - (queued < 0 ? 0 : queued));
        room = std::min(room, static_cast<size_t>(topping.pass_bytes));
        size_t got = std::fread(buffer.data(), 1, room, run.source.get());
        if (got < room && std::ferror(run.source.get())) {
            return kSourceUnreadable;
        }
        if (got > 0) {
            int32_t written =
                usart::usart_write(run.port.get(), buffer.data(), static_cast<int32_t>(got));
            // A write the port takes only in part would lose the rest of the block.
            if (written != static_cast<int32_t>(got)) {
                return kPortTakesNoMore;
            }
        }
        run.sent += static_cast<int64_t>(got);
        print_progress(run);
        pause_ms(kPollIntervalMs);
        if (got != room) {
            break;
        }
    }
    // A file that shrank while it was being sent did not arrive whole.
    if (run.sent < run.file_size) {
        return kSourceUnreadable;
    }
    return nullptr;
}

// Waits until the transmit queue is empty, for a pause measured from when the last byte left.
const char* wait_until_sent(Run& run) {
    for (;;) {
        int32_t queued = 0;
        if (usart::usart_tx_pending(run.port.get(), &queued) != usart::kSuccess) {
            return kPortTakesNoMore;
        }
        if (queued == 0) {
            return nullptr;
        }
        pause_ms(1);
    }
}

// Sends the file with pauses: after each byte (--char-delay), and after each LF (--line-delay),
// each once the byte has left the transmit queue. Without --char-delay a line goes in one write.
const char* send_paced(Run& run, const Options& options) {
    std::array<char, kQueueBytes> buffer;
    for (;;) {
        const size_t got = std::fread(buffer.data(), 1, buffer.size(), run.source.get());
        if (got < buffer.size() && std::ferror(run.source.get())) {
            return kSourceUnreadable;
        }
        for (size_t at = 0; at < got;) {
            size_t piece = 1;
            if (options.char_delay_ms == 0) {
                const void* lf = std::memchr(buffer.data() + at, '\n', got - at);
                piece = lf == nullptr ? got - at
                                      : static_cast<size_t>(static_cast<const char*>(lf) -
                                                            (buffer.data() + at)) + 1;
            }
            const int32_t written = usart::usart_write(run.port.get(), buffer.data() + at,
                                                       static_cast<int32_t>(piece));
            if (written != static_cast<int32_t>(piece)) {
                return kPortTakesNoMore;
            }
            at += piece;
            run.sent += static_cast<int64_t>(piece);
            print_progress(run);
            const bool line_end = buffer[at - 1] == '\n';
            uint32_t pause = static_cast<uint32_t>(options.char_delay_ms);
            if (line_end) {
                pause += static_cast<uint32_t>(options.line_delay_ms);
            }
            if (pause > 0) {
                if (const char* error = wait_until_sent(run)) {
                    return error;
                }
                pause_ms(pause);
            }
        }
        if (got < buffer.size()) {
            break;
        }
    }
    if (run.sent < run.file_size) {
        return kSourceUnreadable;
    }
    return nullptr;
}

// Takes what the receiver sends until it has sent `text`, within the wait.
const char* wait_for_text(Run& run, const Options& options) {
    const std::string& text = options.wait_for;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(options.wait_seconds);
    std::string heard;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return "Error - the receiver did not send the text to wait for!\n\n";
        }
        // One byte a read: a read returns as soon as its buffer is full, where a system's read
        // time-outs may hold a read of more until its wait is over (Wine's serial ports do).
        char chunk[1];
        const int32_t got = usart::usart_read(run.port.get(), chunk, sizeof chunk,
                                              static_cast<uint32_t>(left.count()));
        if (got < 0) {
            return "Error - can't read from COM port!\n\n";
        }
        heard.append(chunk, static_cast<size_t>(got));
        if (heard.find(text) != std::string::npos) {
            return nullptr;
        }
        // Only the tail can still begin the text.
        if (heard.size() > text.size()) {
            heard.erase(0, heard.size() - text.size());
        }
    }
}

// The raw transfer, as asked for: after the text, at the pace, within the flow control.
const char* send_raw(Run& run, const Options& options, int32_t baud) {
    if (!options.wait_for.empty()) {
        if (const char* error = wait_for_text(run, options)) {
            return error;
        }
    }
    if (options.line_delay_ms > 0 || options.char_delay_ms > 0) {
        return send_paced(run, options);
    }
    return send_file(run, topping_for(options, baud));
}

void show_acknowledged(void* context, int64_t acknowledged) {
    Run& run = *static_cast<Run*>(context);
    run.sent = acknowledged;
    print_progress(run);
}

// Sends the file with a protocol, its name as the system writes it in the path.
const char* send_checked(Run& run, const Options& options, const char* path,
                         int64_t* blocks_sent_again) {
    ModemTransfer transfer;
    transfer.protocol = options.protocol;
    transfer.port = run.port.get();
    transfer.source = run.source.get();
    transfer.file_size = run.file_size;
    transfer.name = base_name(path);
    transfer.start_wait_ms = static_cast<uint32_t>(options.wait_seconds) * 1000;
    transfer.progress = show_acknowledged;
    transfer.context = &run;
    const ModemOutcome outcome = send_with_protocol(transfer);
    *blocks_sent_again = outcome.blocks_sent_again;
    return outcome.error;
}

// Waits until the transmit queue is empty. Returns an error message, or null.
const char* drain_queue(Run& run) {
    for (;;) {
        int32_t queued = 0;
        if (usart::usart_tx_pending(run.port.get(), &queued) != usart::kSuccess) {
            return kQueueUnreadable;
        }
        pause_ms(kPollIntervalMs);
        if (queued == 0) {
            return nullptr;
        }
    }
}

}  // namespace

bool parse_port_argument(const char* text, PortArgument* argument) {
    if (usart::usart_is_device_path(text)) {
        *argument = {0, text};
        return true;
    }
    // "COM3" as Windows shows the port: the same port as "3".
    if (strncasecmp(text, "COM", 3) == 0 && std::isdigit(static_cast<unsigned char>(text[3]))) {
        text += 3;
    }
    *argument = {0, nullptr};
    return parse_decimal(text, &argument->number);
}

int open_source_file(SourceStream* stream, const char* path, int64_t* size) {
    SourceStream opened(std::fopen(path, "rb"));
    if (!opened || !measure_source(opened.get(), size)) {
        return kSourceCannotOpen;
    }
    *stream = std::move(opened);
    return kSourceOpened;
}

int run_lumbrix(int argc, const char* const argv[], std::FILE* console) {
    const startup::ReadLine line = startup::read_command_line(argc, argv, kOptionForms);
    if (line.fault != startup::LineFault::none) {
        return report_error(console, ("Error - " + line.error + "!\n\n").c_str());
    }
    Options options;
    if (const char* error = read_options(line, &options)) {
        return report_error(console, error);
    }
    // The file, the port, the baud rate and -q, counted without the options.
    const std::vector<const char*>& positionals = line.positionals;
    if (positionals.size() < 3) {
        return report_error(console, "Error - not enough parameters!\n\n");
    }
    Run run{console, positionals.size() >= 4 && (strcasecmp(positionals[3], "-q") == 0 ||
                                                 strcasecmp(positionals[3], "-quiet") == 0)};
    if (!run.quiet) {
        print_banner(console);
    }
    PortArgument port_argument;
    if (!parse_port_argument(positionals[1], &port_argument) ||
        (port_argument.device == nullptr && port_argument.number < kMinPort)) {
        return report_error(console, "Error - invalid COM port number!\n\n");
    }
    int32_t baud = 0;
    if (!parse_decimal(positionals[2], &baud) || baud < kMinBaud) {
        return report_error(console, "Error - invalid baud rate!\n\n");
    }

    // From here on every way out releases what `run` holds: see Run.
    if (!open_port(run, port_argument)) {
        return report_error(console, "Error - opening COM port failed!\n\n");
    }
    if (const char* error = configure_port(run.port.get(), baud, options.flow)) {
        return report_error(console, error);
    }
    // The port is configured before the file is looked at.
    if (open_source_file(&run.source, positionals[0], &run.file_size) != kSourceOpened) {
        return report_error(console, "Error - can't open source file!\n\n");
    }
    int64_t blocks_sent_again = 0;
    const char* error = options.protocol == Protocol::raw
                            ? send_raw(run, options, baud)
                            : send_checked(run, options, positionals[0], &blocks_sent_again);
    if (error != nullptr) {
        return report_error(console, error);
    }
    if (const char* drain_error = drain_queue(run)) {
        return report_error(console, drain_error);
    }
    if (!run.quiet) {
        mark_progress_line(false);
        if (blocks_sent_again > 0) {
            std::fprintf(console, "blocks sent again: %lld\n",
                         static_cast<long long>(blocks_sent_again));
        }
        std::fputs("progress: done!\n\n", console);
    }
    run.port.reset();
    run.source.reset();
    return 0;
}

}  // namespace lumbrix
