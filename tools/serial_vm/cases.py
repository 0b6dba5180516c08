"""What is checked on the serial test machines: each case is a record of a table, typed as one
command line on the guest's console, while the host reads the other end of the line and checks
every byte, the driver's queue (from the guest's line probe) and the rate QEMU's UART was set
to (from QEMU's trace)."""

import random
import re
import time
from typing import NamedTuple

from .machine import CaseFailure, SlowReceiver

UNPLUG_LIMIT_S = 5  # pulling an adapter out ends the transfer within this, in wall time
BAUD_TOLERANCE = 0.03  # what lumbrix accepts between the rate asked for and the rate set
FIRST_SENDER_LIMIT_S = 30  # the first of two senders has its first bytes on the host by then

FILES = {"empty": 0, "one": 1, "500": 500, "4k": 4000, "8k": 8192, "30k": 30_000,
         "100k": 100_000, "200k": 200_000, "300k": 300_001, "2m": 2_000_000, "5m": 5_000_000}


def file_bytes(name):
    return random.Random(name).randbytes(FILES[name])


def port_device(com):
    """The guest's device of port `com`: the guest's init links /ports/com{n} to it."""
    return f"/ports/com{com}"


def lumbrix(file, com, baud, *options):
    """The guest's command line that sends one of the test files; the port is given by its
    number, through LUMBRIX_COM_DIR=/ports."""
    return " ".join(["/bin/lumbrix", f"/data/{file}", str(com), str(baud), *options])


# The PL011's reference clock on QEMU's virt board, as its device tree tells the guest; QEMU
# traces the divisors the driver programs, but no rate, as the clock is not wired inside QEMU.
PL011_CLOCK_HZ = 24_000_000


def rate_set(trace):
    """The rate the emulated UART was last set to, from QEMU's trace of its registers."""
    rates = []
    for line in trace:
        found = re.search(r"(?:baudrate=|baud rate )(\d+)", line)
        if found:
            rates.append(int(found.group(1)))
        found = re.search(r"ibrd: (\d+), fbrd: (\d+)", line)
        if found:
            divisor_64ths = 64 * int(found.group(1)) + int(found.group(2))
            rates.append(round(PL011_CLOCK_HZ * 4 / divisor_64ths) if divisor_64ths else 0)
    return rates[-1] if rates else None


def check_rate(trace, baud, figures):
    actual = rate_set(trace)
    figures["uart_rate"] = actual
    if actual is None or abs(actual - baud) > baud * BAUD_TOLERANCE:
        raise CaseFailure(f"the UART runs at {actual}, not {baud}")


def check_prefix(arrived, expected, what):
    if len(arrived) > len(expected):
        raise CaseFailure(f"{what}: {len(arrived)} bytes, {len(expected)} sent")
    if arrived != expected[:len(arrived)]:
        bad = next(i for i, (a, b) in enumerate(zip(arrived, expected)) if a != b)
        raise CaseFailure(f"{what}: byte {bad} differs")


# QEMU's 16550 holds its data back when the host side of the line takes no more, so the guest's
# 8250 driver queues the rest as behind a real line. QEMU's USB adapter and PL011 instead stop the
# whole emulator until the host takes each byte: from inside the guest their transfers complete at
# once, and their queues are never seen holding data.
QUEUE_SHOWS = {"ttyS1"}


def send_case(machine, line, com, file, baud, paced=False, xoff=False):
    """lumbrix sends a file, while the probe watches the port's queue and the host reads the line
    as fast as it can, or at the pace of the baud rate. Every byte must be on the host by the
    time lumbrix prints "progress: done!", with none added."""
    data = file_bytes(file)
    start = line.size()
    figures = {"bytes": len(data)}
    at_done = []
    injected = [0]

    def on_line(text):
        if "progress: done!" in text and not at_done:
            at_done.append(line.size() - start)
        elif xoff and text.startswith("progress:"):
            injected[0] += line.send(b"\x13")

    began = time.monotonic()
    with line.paced(baud / 10 if paced else None):
        status, output = machine.command(
            f"lineprobe watch {port_device(com)} {lumbrix(file, com, baud)}", on_line)
    if paced:
        figures["line_time_s"] = round(len(data) / (baud / 10), 2)
        figures["sent_in_s"] = round(time.monotonic() - began, 2)
    trace = machine.trace.new_lines()
    if status != 0:
        raise CaseFailure(f"status {status}: {output[-2:]}")
    if not at_done:
        raise CaseFailure("no 'progress: done!'")
    figures["on_host_at_done"] = at_done[0]
    if at_done[0] != len(data):
        raise CaseFailure(f"{at_done[0]} of {len(data)} bytes on the host at 'progress: done!'")
    arrived = line.bytes(start)
    if arrived != data:
        check_prefix(arrived, data, "the line")
        raise CaseFailure(f"{len(arrived)} bytes arrived, {len(data)} sent")
    report = next((t for t in output if t.startswith("@@queue")), None)
    if report is None:
        raise CaseFailure(f"no report from the probe: {output[-3:]}")
    queue = {key: int(value) for key, value in re.findall(r"(\w+)=(-?\d+)", report)}
    figures.update({"queue_max": queue["max"], "readings": queue["readings"],
                    "nonzero": queue["nonzero"], "topups": queue["topups"]})
    if queue["last"] != 0:
        raise CaseFailure(f"{queue['last']} bytes still queued after lumbrix ended")
    # Behind a line of its baud rate, a file of several queues' worth must have filled the queue,
    # and lumbrix must have refilled it before it ran empty.
    if paced and line.name in QUEUE_SHOWS and len(data) >= 16384 and (
            queue["max"] == 0 or queue["topups"] == 0):
        raise CaseFailure(f"the queue never filled and was topped up: {queue}")
    if xoff:
        figures.update({"xoff_sent": injected[0], "driver_rx": queue["rx"]})
        if injected[0] == 0 or queue["rx"] == 0:
            raise CaseFailure(f"no 0x13 reached the driver: {injected[0]} sent, rx {queue['rx']}")
    check_rate(trace, baud, figures)
    return figures


# The slow receiver behind the line: a 256-byte buffer, XOFF at 192 bytes held and XON at 64.
RECEIVER_BUFFER, RECEIVER_XOFF_AT, RECEIVER_XON_AT = 256, 192, 64
SETTLE_LIMIT_S = 30  # the receiver has emptied its buffer by then, once lumbrix has ended


def slow_receiver_case(machine, line, com, file, baud, takes_per_s, flow):
    """A receiver that takes `takes_per_s` bytes a second out of its buffer, while the line brings
    them faster, loses bytes unless lumbrix obeys its XOFF and XON. Under --flow=xonxoff lumbrix
    adds at most a 5 ms share of the line rate to the queue each pass, so bytes come at the line
    rate at most, and a late XOFF lets few more in; without it, lumbrix hands over the whole file
    at once and QEMU's UART sends it in a burst. Either way every byte crosses the line, and the
    receiver asked for a pause at least once."""
    data = file_bytes(file)
    start = line.size()
    options = ["-q", "--flow=xonxoff"] if flow else ["-q"]
    receiver = SlowReceiver(RECEIVER_BUFFER, RECEIVER_XOFF_AT, RECEIVER_XON_AT, takes_per_s)
    with line.into(receiver):
        status, output = machine.command(lumbrix(file, com, baud, *options))
        if status != 0:
            raise CaseFailure(f"status {status}: {output[-2:]}")
        if not line.wait_for_size(start + len(data), SETTLE_LIMIT_S):
            raise CaseFailure(f"{line.size() - start} of {len(data)} bytes crossed the line")
        deadline = time.monotonic() + SETTLE_LIMIT_S
        while not receiver.settled() and time.monotonic() < deadline:
            time.sleep(0.05)
    machine.trace.new_lines()
    arrived = line.bytes(start)
    if arrived != data:
        check_prefix(arrived, data, "the line")
        raise CaseFailure(f"{len(arrived)} bytes crossed the line, {len(data)} sent")
    figures = {"bytes": len(data), "kept": len(receiver.kept), "lost": receiver.lost,
               "most_held": receiver.most_held, "xoffs": receiver.xoffs, "xons": receiver.xons}
    if not receiver.settled():
        raise CaseFailure(f"the receiver did not empty its buffer: {figures}")
    if receiver.xoffs == 0:
        raise CaseFailure(f"the receiver never filled up to its XOFF: {figures}")
    if flow and (receiver.lost or receiver.kept != data):
        raise CaseFailure(f"the receiver lost bytes under --flow=xonxoff: {figures}")
    if not flow and receiver.lost == 0:
        raise CaseFailure(f"the receiver lost nothing without flow control: {figures}")
    return figures


def refused_rate_case(machine, line, com, baud):
    """A rate the UART cannot make: the driver falls back to another, lumbrix reads that back
    and stops before sending anything."""
    start = line.size()
    status, output = machine.command(lumbrix("100k", com, baud))
    if status != 1 or "Error - setting COM format failed!" not in output:
        raise CaseFailure(f"status {status}: {output}")
    if line.size() != start:
        raise CaseFailure(f"{line.size() - start} bytes went out")
    return {"status": status, "message": "Error - setting COM format failed!"}


def rough_rate_case(machine, line, com, baud, runs_at):
    """A rate within the UART's reach that its divisor makes only roughly: the 8250 driver
    reports the rate asked for, so lumbrix takes it, and the UART runs at the divisor's rate."""
    status, output = machine.command(lumbrix("one", com, baud, "-q"))
    actual = rate_set(machine.trace.new_lines())
    if status != 0 or actual != runs_at:
        raise CaseFailure(f"status {status}, UART at {actual}: {output}")
    line.size()
    return {"status": status, "uart_rate": actual}


def second_sender_case(machine, line, com):
    """A second lumbrix on a port that one is sending through is refused, and the line carries
    the first one's file alone. The line runs at its pace, so the first is still sending. The
    second starts once the first one's bytes reach the host, when the first holds the port for
    certain: the guest waits for the host's word on its console."""
    data = file_bytes("100k")
    start = line.size()

    def on_line(text):
        if text == "@@first-started":
            # Past the limit the second starts all the same, and the checks below tell.
            line.wait_for_size(start + 1, FIRST_SENDER_LIMIT_S)
            machine.type("go")

    with line.paced(921600 / 10):
        status, output = machine.command(
            f"{lumbrix('100k', com, 921600, '-q')} & first=$!; echo @@first-started; read -r go; "
            f"{lumbrix('one', com, 921600)}; second=$?; "
            f"kill -0 $first 2>/dev/null && echo @@first-still-running; "
            f"wait $first; echo \"@@result first=$? second=$second\"", on_line)
    result = next((t for t in output if t.startswith("@@result")), "")
    if status != 0 or result != "@@result first=0 second=1":
        raise CaseFailure(f"{result or output}")
    if "Error - opening COM port failed!" not in output:
        raise CaseFailure(f"the second sender said: {output}")
    if "@@first-still-running" not in output:
        raise CaseFailure("the first sender had ended before the second tried")
    if line.bytes(start) != data:
        raise CaseFailure("the line does not carry exactly the first sender's file")
    return {"bytes": len(data), "second": "Error - opening COM port failed!"}


def unplug_case(machine, line, device, com, file, baud, during_drain):
    """The adapter is pulled out (device_del) while lumbrix sends, or once it has handed over the
    whole file and has yet to see the queue run empty: lumbrix must say so and end with status 1
    at once. QEMU's adapter passes every transfer on at once, so its queue is never seen holding
    data; for the second case the guest stops lumbrix at 100% (lineprobe hold) until the adapter
    is gone."""
    data = file_bytes(file)
    start = line.size()
    moments = {}

    def on_line(text):
        now = time.monotonic()
        progress = re.match(r"progress: +(\d+)%", text)
        if progress:
            moments["last_progress"] = int(progress.group(1))
        if "unplug" not in moments and (text == "@@holding" if during_drain else
                                        progress and int(progress.group(1)) >= 10):
            moments["unplug"] = now
            moments["progress"] = f"progress: {moments['last_progress']}%"
            machine.qmp({"execute": "device_del", "arguments": {"id": device}})
        if text.startswith("Error - ") and "error" not in moments:
            moments["error"] = now
            moments["message"] = text

    sender = lumbrix(file, com, baud)
    if during_drain:
        sender = f"lineprobe hold {port_device(com)} {sender}"
    _, output = machine.command(f"{sender}; echo \"@@lumbrix-status $?\"", on_line)
    expected = ("Error - can't read COM tx queue!" if during_drain
                else "Error - can't write into COM tx buffer!")
    if "unplug" not in moments:
        raise CaseFailure(f"the transfer ended before the adapter was pulled out: {output[-3:]}")
    figures = {"unplugged_at": moments["progress"].strip(),
               "last_progress": moments.get("last_progress")}
    if "@@lumbrix-status 1" not in output or moments.get("message") != expected:
        raise CaseFailure(f"{moments.get('message')} / {output[-4:]}")
    figures["message"] = moments["message"]
    figures["unplug_to_error_s"] = round(moments["error"] - moments["unplug"], 3)
    if figures["unplug_to_error_s"] > UNPLUG_LIMIT_S:
        raise CaseFailure(f"the error came {figures['unplug_to_error_s']} s after the unplug")
    arrived = line.bytes(start)
    figures["bytes_arrived"] = len(arrived)
    check_prefix(arrived, data, "what arrived before the unplug")
    if not during_drain and len(arrived) >= len(data):
        raise CaseFailure("the whole file arrived: the unplug came too late")
    return figures


# ---------------------------------------------------------------------------------------------
# The case tables


class Port(NamedTuple):
    label: str  # the driver, as the cases' names show it
    line: str  # the machine's line that carries it; a USB adapter's QEMU device has its name
    com: int  # lumbrix's port number in the guest


class Send(NamedTuple):
    port: Port
    file: str
    baud: int
    paced: bool = False
    xoff: bool = False  # the host sends 0x13 into the line while lumbrix sends

    @property
    def name(self):
        return (f"{self.port.label} {FILES[self.file]} B at {self.baud}"
                f"{', paced' if self.paced else ''}{', 0x13 from the host' if self.xoff else ''}")

    def run(self, machine):
        return send_case(machine, machine.lines[self.port.line], self.port.com, self.file,
                         self.baud, self.paced, self.xoff)


class SlowReceiverSend(NamedTuple):
    port: Port
    file: str
    baud: int
    takes_per_s: int  # what the receiver takes out of its buffer, far below the line rate
    flow: bool  # lumbrix runs with --flow=xonxoff

    @property
    def name(self):
        return (f"{self.port.label} {FILES[self.file]} B at {self.baud} into a receiver taking "
                f"{self.takes_per_s} B/s, {'--flow=xonxoff' if self.flow else 'no flow control'}")

    def run(self, machine):
        return slow_receiver_case(machine, machine.lines[self.port.line], self.port.com,
                                  self.file, self.baud, self.takes_per_s, self.flow)


class RefusedRate(NamedTuple):
    port: Port
    baud: int
    most: int  # the UART's highest rate

    @property
    def name(self):
        return f"{self.port.label} {self.baud} baud ({self.most} at most)"

    def run(self, machine):
        return refused_rate_case(machine, machine.lines[self.port.line], self.port.com, self.baud)


class RoughRate(NamedTuple):
    port: Port
    baud: int
    runs_at: int

    @property
    def name(self):
        return f"{self.port.label} {self.baud} baud (the divisor makes {self.runs_at})"

    def run(self, machine):
        return rough_rate_case(machine, machine.lines[self.port.line], self.port.com, self.baud,
                               self.runs_at)


class SecondSender(NamedTuple):
    port: Port

    @property
    def name(self):
        return f"{self.port.label} second sender while one runs"

    def run(self, machine):
        return second_sender_case(machine, machine.lines[self.port.line], self.port.com)


class Unplug(NamedTuple):
    port: Port
    file: str
    baud: int
    during_drain: bool

    @property
    def name(self):
        when = "during the drain" if self.during_drain else "mid-transfer"
        return f"{self.port.label} pulled out {when}"

    def run(self, machine):
        return unplug_case(machine, machine.lines[self.port.line], self.port.line, self.port.com,
                           self.file, self.baud, self.during_drain)


S1 = Port("8250", "ttyS1", 2)
USB1, USB2, USB3 = (Port("USB", f"usb{n}", com) for n, com in ((1, 5), (2, 6), (3, 7)))
AMA0 = Port("PL011", "ttyAMA0", 1)

X86_64_CASES = [
    Send(S1, "empty", 57600, paced=True),
    Send(S1, "one", 300, paced=True),
    Send(S1, "8k", 9600),
    Send(S1, "100k", 38400),
    Send(S1, "300k", 115200),
    Send(S1, "30k", 115200, paced=True),
    Send(S1, "30k", 115200, paced=True, xoff=True),
    SlowReceiverSend(S1, "500", 4800, takes_per_s=100, flow=True),
    SlowReceiverSend(S1, "500", 4800, takes_per_s=100, flow=False),
    RefusedRate(S1, 250000, most=115200),
    RoughRate(S1, 100000, runs_at=115200),
    Send(USB1, "300k", 115200),
    Send(USB1, "300k", 250000),
    Send(USB1, "2m", 3000000),
    Send(USB1, "200k", 921600, paced=True),
    Send(USB1, "100k", 921600, paced=True, xoff=True),
    SecondSender(USB1),
    Unplug(USB2, "5m", 3000000, during_drain=False),
    Unplug(USB3, "4k", 921600, during_drain=True),
]

ARM64_CASES = [
    Send(AMA0, "one", 9600, paced=True),
    Send(AMA0, "100k", 115200),
    Send(AMA0, "300k", 921600),
    Send(AMA0, "300k", 1500000),
    Send(AMA0, "200k", 1500000, paced=True),
    Send(AMA0, "30k", 115200, paced=True, xoff=True),
    RefusedRate(AMA0, 3000000, most=1500000),
]


class Setup(NamedTuple):
    lines: list[str]
    usb_ports: dict[int, str]  # QEMU's USB serial adapters by xHCI port, named as their lines
    vmports: str  # the guest's port numbers, for its init (tools/serial-vm-guest/init)
    cases: list
    files: list[str]  # what the guest holds in /data


MACHINES = {
    "x86_64": Setup(lines=["ttyS1", "usb1", "usb2", "usb3"],
                    usb_ports={1: "usb1", 2: "usb2", 3: "usb3"},
                    vmports="vmports=com2=ttyS1,com5=1-1,com6=1-2,com7=1-3",
                    cases=X86_64_CASES,
                    files=["empty", "one", "500", "4k", "8k", "30k", "100k", "200k", "300k", "2m",
                           "5m"]),
    "arm64": Setup(lines=["ttyAMA0"], usb_ports={}, vmports="vmports=com1=ttyAMA0",
                   cases=ARM64_CASES, files=["one", "30k", "100k", "200k", "300k"]),
}
