"""A serial test machine running: Debian's kernel in QEMU system emulation (TCG, no KVM
needed), its serial lines as FIFOs on this side, its console and QEMU's monitor (QMP) as unix
sockets, and QEMU's trace of the UART registers. No QEMU option names a device of this machine.
QEMU runs under a time limit and is killed by its pid when it runs over."""

import contextlib
import fcntl
import json
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from typing import NamedTuple

BOOT_LIMIT_S = 180  # TCG on a loaded machine: Debian's kernel boots in 10 to 15 s when idle
CASE_LIMIT_S = 90
MACHINE_LIMIT_S = 420  # the whole run of one machine, boot to power-off
START_LIMIT_S = 30  # QEMU connects to its console and monitor sockets within this
QMP_LIMIT_S = 30


class Board(NamedTuple):
    qemu: str
    machine: list[str]
    console: str  # the kernel command line's words for the guest's console


BOARDS = {
    "x86_64": Board(qemu="qemu-system-x86_64", machine=["-M", "pc", "-m", "512"],
                    console="console=ttyS0"),
    # The PL011 carries the data, so the console is a virtio console, which exists only once its
    # module is loaded: the kernel has no console until then.
    "arm64": Board(qemu="qemu-system-aarch64",
                   machine=["-M", "virt", "-cpu", "cortex-a57", "-m", "512"],
                   console="console=hvc0 vmconsole=hvc0"),
}


class CaseFailure(Exception):
    pass


class MachineStuck(CaseFailure):
    """The guest stopped answering: the cases after this one cannot run on it."""


class Line:
    """One serial line of the guest, a QEMU pipe character device: QEMU writes what the guest
    sends into the FIFO `.out`, which this script reads, as fast as it can or at the pace of the
    line's baud rate; what is written into the FIFO `.in` reaches the guest.

    The FIFO holds one page: a receiver that reads at the line's pace holds the emulated UART
    back, so the guest's driver queue fills as it does behind a real line; QEMU's UARTs
    themselves send at once, whatever the baud rate."""

    def __init__(self, run_dir, name):
        self.name = name
        self.base = os.path.join(run_dir, name)
        os.mkfifo(self.base + ".out")
        os.mkfifo(self.base + ".in")
        # Both held open for both directions, so that QEMU's opens do not wait and the FIFOs
        # never report an end.
        self.out_fd = os.open(self.base + ".out", os.O_RDWR | os.O_NONBLOCK)
        fcntl.fcntl(self.out_fd, fcntl.F_SETPIPE_SZ, 4096)
        self.into_fd = os.open(self.base + ".in", os.O_RDWR | os.O_NONBLOCK)
        self.received = bytearray()
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.pace = None  # bytes a second the receiver takes, or None for all it can
        self.allowance = 0.0
        self.receiver = None  # a SlowReceiver behind the line, or None

    def chardev(self):
        return f"pipe,id={self.name},path={self.base}"

    @contextlib.contextmanager
    def paced(self, bytes_per_s):
        """The receiver takes `bytes_per_s` (None: all it can) until the block ends."""
        self.pace = bytes_per_s
        try:
            yield
        finally:
            self.pace = None

    def take(self, limit=None):
        with self.lock:
            before = len(self.received)
            while limit is None or limit > 0:
                try:
                    chunk = os.read(self.out_fd, 65536 if limit is None else min(limit, 65536))
                except BlockingIOError:
                    break
                self.received += chunk
                if self.receiver is not None:
                    self.receiver.arrive(chunk, self.send)
                if limit is not None:
                    limit -= len(chunk)
            if len(self.received) != before:
                self.arrived.notify_all()

    @contextlib.contextmanager
    def into(self, receiver):
        """Everything the line carries also goes into `receiver` until the block ends, as it is
        read (as fast as it can be); the receiver takes bytes out of its buffer on the clock."""
        with self.lock:
            self.receiver = receiver
        try:
            yield receiver
        finally:
            with self.lock:
                self.receiver = None

    def take_paced(self, seconds):
        if self.receiver is not None:
            self.take()
            with self.lock:
                if self.receiver is not None:
                    self.receiver.take(seconds, self.send)
            return
        if self.pace is None:
            self.take()
            return
        # A receiver that was held up does not catch up in one burst.
        self.allowance = min(self.allowance + self.pace * seconds, max(64.0, self.pace * 0.02))
        before = len(self.received)
        self.take(int(self.allowance))
        self.allowance -= len(self.received) - before

    def size(self):
        """Everything QEMU has sent so far, paced or not."""
        self.take()
        return len(self.received)

    def wait_for_size(self, size, limit_s):
        """Waits until the receiver has taken `size` bytes in all, at its pace: the reading
        thread takes them. False when they have not come within `limit_s`."""
        with self.arrived:
            return self.arrived.wait_for(lambda: len(self.received) >= size, limit_s)

    def bytes(self, start):
        self.take()
        return bytes(self.received[start:])

    def send(self, data):
        try:
            return os.write(self.into_fd, data)
        except BlockingIOError:
            return 0


class SlowReceiver:
    """A receiver with a small buffer that takes bytes out of it slower than a line brings them,
    and loses what arrives while the buffer is full; it asks the sender to stop (XOFF) once the
    buffer holds `xoff_at` bytes, and to go on (XON) once it is down to `xon_at`. Only the
    states reached are kept: what was kept and lost, and each XOFF and XON sent."""

    XOFF, XON = b"\x13", b"\x11"

    def __init__(self, size, xoff_at, xon_at, takes_per_s):
        self.size, self.xoff_at, self.xon_at = size, xoff_at, xon_at
        self.takes_per_s = takes_per_s
        self.kept = bytearray()
        self.held = 0
        self.most_held = 0
        self.lost = 0
        self.stopped = False
        self.xoffs = 0
        self.xons = 0
        self.allowance = 0.0

    def arrive(self, arrived, send):
        for byte in arrived:
            if self.held >= self.size:
                self.lost += 1
                continue
            self.kept.append(byte)
            self.held += 1
            self.most_held = max(self.most_held, self.held)
            if self.held >= self.xoff_at and not self.stopped and send(self.XOFF):
                self.stopped = True
                self.xoffs += 1

    def take(self, seconds, send):
        # Taken on the clock, with no catching up after a long tick.
        self.allowance = min(self.allowance + self.takes_per_s * seconds,
                             max(1.0, self.takes_per_s * 0.02))
        taken = min(self.held, int(self.allowance))
        self.held -= taken
        self.allowance -= taken
        if self.stopped and self.held <= self.xon_at and send(self.XON):
            self.stopped = False
            self.xons += 1

    def settled(self):
        return self.held == 0 and not self.stopped


class Trace:
    """QEMU's trace of the UART registers, read piece by piece: each reading returns the lines
    QEMU wrote since the one before, so that a case sees the rates its own run set (and those of
    cases that did not read it)."""

    def __init__(self, path):
        self.path = path
        self.end = 0

    def new_lines(self):
        if not os.path.exists(self.path):
            self.end = 0
            return []
        with open(self.path, "rb") as log:
            log.seek(self.end)
            text = log.read()
        self.end += len(text)
        return text.decode("latin-1").splitlines()


class Machine:
    def __init__(self, arch, folder, image, lines, usb_ports, vmports):
        self.arch = arch
        self.sockets = tempfile.mkdtemp(prefix="serial-vm-")
        self.run_dir = os.path.join(folder, "run")
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir)
        self.lines = {name: Line(self.run_dir, name) for name in lines}
        self.trace = Trace(os.path.join(self.run_dir, "qemu-trace.log"))
        self.console_log = open(os.path.join(self.run_dir, "console.log"), "wb")
        listeners = {}
        for name in ("console", "qmp"):
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(os.path.join(self.sockets, name))
            listener.listen(1)
            listeners[name] = listener
        board = BOARDS[arch]
        extra_append = os.environ.get("SERIAL_VM_APPEND", "")
        command = [board.qemu, *board.machine, "-nodefaults", "-no-user-config",
                   "-display", "none", "-monitor", "none", "-no-reboot",
                   "-kernel", image.kernel, "-initrd", image.initramfs,
                   "-append", f"{board.console} {vmports} quiet loglevel=1 panic=-1 {extra_append}",
                   "-chardev", f"socket,id=console,path={self.sockets}/console",
                   "-chardev", f"socket,id=qmp,path={self.sockets}/qmp",
                   "-mon", "chardev=qmp,mode=control",
                   "-D", self.trace.path, "-trace", "serial_update_parameters",
                   "-trace", "usb_serial_set_baud", "-trace", "pl011_baudrate_change"]
        for line in self.lines.values():
            command += ["-chardev", line.chardev()]
        if arch == "x86_64":
            command += ["-serial", "chardev:console"]
            command += ["-serial", "chardev:ttyS1"]
            command += ["-device", "qemu-xhci,id=xhci"]
            for port, name in usb_ports.items():
                command += ["-device", f"usb-serial,id={name},chardev={name},bus=xhci.0,"
                            f"port={port}"]
        else:
            command += ["-serial", "chardev:ttyAMA0"]
            command += ["-device", "virtio-serial-device",
                        "-device", "virtconsole,chardev=console"]
        self.qmp_buffer = b""
        self.pending = b""
        self.reading = threading.Event()
        self.reading.set()
        self.reader = threading.Thread(target=self.read_lines, daemon=True)
        self.started = time.monotonic()
        with open(os.path.join(self.run_dir, "qemu.err"), "wb") as errors:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=errors)
        # Readable once QEMU has ended, so that every wait on the guest also ends then.
        self.ended = os.pidfd_open(self.process.pid)
        # Whatever this script does or fails to do, QEMU ends by this time.
        self.watchdog = threading.Timer(MACHINE_LIMIT_S + 60, self.process.kill)
        self.watchdog.daemon = True
        self.watchdog.start()
        try:
            self.reader.start()
            self.console = self.accept(listeners["console"])
            self.qmp_socket = self.accept(listeners["qmp"])
            self.qmp({"execute": "qmp_capabilities"})
        except BaseException:
            self.kill()
            raise

    def read_lines(self):
        last = time.monotonic()
        while self.reading.is_set():
            # The lines are read on a clock, as there is nothing else to wait for: a paced line
            # is read by the time that has passed, whatever its FIFO holds, and the others are
            # emptied on the same tick, which sets how fast QEMU's USB adapter and PL011 (which
            # stop the emulator until the host takes each byte) can send.
            time.sleep(0.002)
            now = time.monotonic()
            for line in self.lines.values():
                line.take_paced(now - last)
            last = now

    def accept(self, listener):
        deadline = time.monotonic() + START_LIMIT_S
        ready = []
        while listener not in ready:
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                raise CaseFailure("QEMU did not start; see " + self.run_dir + "/qemu.err")
            ready, _, _ = select.select([listener, self.ended], [], [], left)
        connection, _ = listener.accept()
        listener.close()
        connection.setblocking(False)
        return connection

    def check_limit(self):
        if time.monotonic() - self.started > MACHINE_LIMIT_S:
            raise MachineStuck(f"the machine ran over its {MACHINE_LIMIT_S} s")

    def qmp(self, message):
        self.qmp_socket.sendall(json.dumps(message).encode() + b"\n")
        deadline = time.monotonic() + QMP_LIMIT_S
        while True:
            while b"\n" in self.qmp_buffer:
                text, self.qmp_buffer = self.qmp_buffer.split(b"\n", 1)
                reply = json.loads(text)
                if "return" in reply:
                    return reply["return"]
                if "error" in reply:
                    raise CaseFailure(f"QMP {message['execute']}: {reply['error']}")
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                break
            select.select([self.qmp_socket, self.ended], [], [], left)
            try:
                chunk = self.qmp_socket.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                break
            if not chunk:
                break
            self.qmp_buffer += chunk
        raise MachineStuck("QMP did not answer " + message["execute"])

    def lines_until(self, pattern, limit_s, on_line=None):
        """Reads console lines (lumbrix's progress ends in a carriage return) until one matches
        `pattern`; returns its match. `on_line(text)` sees every line as it arrives."""
        deadline = time.monotonic() + limit_s
        while True:
            while True:
                found = re.search(rb"[\r\n]", self.pending)
                if not found:
                    break
                text = self.pending[:found.start()].decode("latin-1")
                self.pending = self.pending[found.end():]
                if not text:
                    continue
                if on_line:
                    on_line(text)
                if text.startswith("@@error"):
                    raise CaseFailure("guest: " + text)
                match = re.match(pattern, text)
                if match:
                    return match
            self.check_limit()
            now = time.monotonic()
            left = deadline - now
            if left <= 0:
                raise MachineStuck(f"nothing matched {pattern} within {limit_s} s")
            if self.process.poll() is not None:
                raise MachineStuck("QEMU ended unexpectedly")
            machine_left = self.started + MACHINE_LIMIT_S - now
            select.select([self.console, self.ended], [], [], max(0, min(left, machine_left)))
            try:
                chunk = self.console.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                # Only QEMU's end closes its side of the console.
                raise MachineStuck("QEMU ended unexpectedly")
            self.console_log.write(chunk)
            self.console_log.flush()
            self.pending += chunk

    def boot(self):
        """Waits for the guest's init to report its ports ready; returns the wall time and the
        guest's uptime then. QEMU's trace of the boot is passed over."""
        booted = self.lines_until(r"@@ready (\S+)", BOOT_LIMIT_S)
        self.trace.new_lines()
        return time.monotonic() - self.started, float(booted.group(1))

    def command(self, text, on_line=None, limit_s=CASE_LIMIT_S):
        """Runs one shell command line in the guest; returns its status and output lines."""
        seen = []

        def collect(line):
            seen.append(line)
            if on_line:
                on_line(line)

        self.type(text)
        status = self.lines_until(r"@@status (\d+)", limit_s, collect)
        return int(status.group(1)), seen[:-1]

    def type(self, text):
        """Types one line on the guest's console."""
        self.console.sendall(text.encode() + b"\n")

    def power_off(self):
        try:
            self.console.sendall(b"poweroff -f\n")
            self.process.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.kill()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.watchdog.cancel()
        self.reading.clear()
        if self.reader.is_alive():
            self.reader.join()
        if self.ended is not None:
            os.close(self.ended)
            self.ended = None
        shutil.rmtree(self.sockets, ignore_errors=True)
