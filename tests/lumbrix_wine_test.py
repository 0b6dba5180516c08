#!/usr/bin/env python3
"""lumbrix.exe run under Wine as a user runs it, sending through COM ports that are pseudo-terminal
pairs: the test opens each pair, links PREFIX/dosdevices/comN to its slave, and reads the master
side, checking every byte; stopped with Ctrl+C, which CONSOLE_EVENT_EXE presses; and the flow
control it set on a port read back by COMM_STATE_EXE, in a Wine session of its own.
Usage: lumbrix_wine_test.py WINE_RUN PREFIX LUMBRIX_EXE CONSOLE_EVENT_EXE COMM_STATE_EXE"""
import os
import pty
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

wine_run, prefix, lumbrix, console_event, comm_state = sys.argv[1:6]

BANNER = (b"Simple COM port file sender by Orvandel, orvandel@example.org,\r\n"
          b"version V1.00, 2012-05-29.\r\n")
USAGE = b"usage: lumbrix.exe file_path com_number com_baud [-q[uiet]]\r\n\r\n"

# Ports far above the numbers Wine gives this machine's own serial devices when a prefix starts.
FIRST_PORT = 101

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


class ComPort:
    """A pseudo-terminal pair whose slave is COM port `number` of the prefix."""

    def __init__(self, number):
        self.number = number
        self.master, self.slave = pty.openpty()
        self.link = os.path.join(prefix, "dosdevices", f"com{number}")
        if os.path.lexists(self.link):
            os.remove(self.link)
        os.symlink(os.ttyname(self.slave), self.link)

    def close(self):
        os.remove(self.link)
        os.close(self.master)
        os.close(self.slave)


def send(cwd, args, port=None, chunk=65536, pause=0.0, stdout_closed=False):
    """Runs lumbrix.exe with `args`, reading the port's master side `chunk` bytes at a time with
    `pause` seconds between reads. Returns (status, console output, bytes received)."""
    sender = subprocess.Popen([wine_run, prefix, lumbrix] + args, cwd=cwd,
                              stdout=subprocess.DEVNULL if stdout_closed else subprocess.PIPE,
                              stderr=subprocess.DEVNULL,
                              preexec_fn=(lambda: os.close(1)) if stdout_closed else None)
    if not stdout_closed:
        os.set_blocking(sender.stdout.fileno(), False)
    output = b""
    received = b""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        sources = ([] if stdout_closed else [sender.stdout]) + ([port.master] if port else [])
        ready, _, _ = select.select(sources, [], [], 0.5)
        if port and port.master in ready:
            received += os.read(port.master, chunk)
            if pause:
                # A slow line, not an order of events: the sender must wait for it to take more.
                time.sleep(pause)
        if not stdout_closed and sender.stdout in ready:
            data = sender.stdout.read()
            if not data:
                break
            output += data
        if stdout_closed and not ready and sender.poll() is not None:
            break
    else:
        sender.kill()
    status = sender.wait()
    # The last bytes may still be in the terminal after the sender has gone.
    while port and select.select([port.master], [], [], 0.5)[0]:
        received += os.read(port.master, chunk)
    return status, output, received


def windows_path(path):
    """The path of a file of this machine as a Windows program names it: on drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def sender_process(port):
    """The /proc folder of the lumbrix.exe process that holds the port's terminal open (the Wine
    server holds it too), or None."""
    slave = os.ttyname(port.slave)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != os.path.basename(lumbrix):
                    continue
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == slave
                   for fd in os.listdir(f"/proc/{pid}/fd")):
                return f"/proc/{pid}"
        except OSError:
            continue  # it ended, or hides its descriptors
    return None


def scheduling(proc):
    """The process's state (R, S ...) and how often it has gone to sleep of its own accord, or
    None once it has gone."""
    try:
        with open(proc + "/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(proc + "/status") as f:
            switches = [line for line in f if line.startswith("voluntary_ctxt_switches")]
        return state, switches
    except OSError:
        return None


def wait_until_blocked(proc, deadline, quiet=0.05):
    """Waits until the process waits in one blocking call: asleep, and not woken once in `quiet`
    seconds, longer than the sender's 5 ms between two passes. False at the deadline."""
    while proc and time.monotonic() < deadline:
        before = scheduling(proc)
        if before is None:
            return False
        if before[0] != "S":
            time.sleep(0.001)
            continue
        time.sleep(quiet)
        if scheduling(proc) == before:
            return True
    return False


def interrupted(cwd, args, port):
    """Runs lumbrix.exe with `args` through console_event.exe, stops reading the port once 100 KB
    have arrived, and presses Ctrl+C once the sender waits in a write. Returns (the helper's
    report, console output, bytes that arrived after the key press, whether the sender was seen
    waiting)."""
    helper = subprocess.Popen([wine_run, prefix, console_event, windows_path(lumbrix)] + args,
                              cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    received = 0
    deadline = time.monotonic() + 120
    while received < 100_000 and time.monotonic() < deadline:
        if select.select([port.master], [], [], 0.5)[0]:
            received += len(os.read(port.master, 65536))
    # The terminal fills up and the sender waits in its write. Its process shows that, not the
    # terminal: a pseudo-terminal may look writable again while a writer sleeps, as the kernel
    # moves bytes on to the master's reading side without waking the writer.
    waiting = wait_until_blocked(sender_process(port), deadline)
    helper.stdin.write(b"\n")
    helper.stdin.flush()
    try:
        output, report = helper.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        helper.kill()
        output, report = helper.communicate()
    after = 0
    while select.select([port.master], [], [], 0.5)[0]:
        after += len(os.read(port.master, 65536))
    return report, output, after, waiting


def flow_read_back(cwd, options, number, file, expected):
    """lumbrix.exe with `options` sends `file` through COM port `number` at 115200 baud, while the
    test reads nothing until comm_state.exe, in a Wine session of its own, has reported the DCB
    of the port (read until it shows the rate lumbrix.exe set); the terminal fills, so the port
    stays open and set up meanwhile. Then every byte is read. Returns (the DCB's fields as a
    dict, or None; status; bytes received)."""
    port = ComPort(number)
    tty.setraw(port.slave)
    sender = subprocess.Popen([wine_run, prefix, lumbrix, file, str(number), "115200", "-q"]
                              + options, cwd=cwd, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    fields = None
    received = b""
    try:
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline and sender.poll() is None:
            if sender_process(port) is None:
                time.sleep(0.1)
                continue
            report = subprocess.run([wine_run, prefix, comm_state, str(number)],
                                    capture_output=True, timeout=120)
            line = dict(field.split("=") for field in report.stdout.decode().split())
            if line.get("BaudRate") == "115200":
                fields = line
                break
            time.sleep(0.1)
        while len(received) < len(expected) and time.monotonic() < deadline:
            if select.select([port.master], [], [], 0.5)[0]:
                received += os.read(port.master, 65536)
        try:
            status = sender.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            sender.kill()
            status = sender.wait()
    finally:
        port.close()
    return fields, status, received


def progress_is_well_formed(output):
    if not output.startswith(BANNER) or not output.endswith(b"progress: done!\r\n\r\n"):
        return False
    lines = output[len(BANNER):-len(b"progress: done!\r\n\r\n")].split(b"\r")
    percents = []
    for line in lines[:-1]:
        match = re.fullmatch(rb"progress: ([ \d]{2}\d)%", line)
        if not match:
            return False
        percents.append(int(match.group(1)))
    return lines[-1] == b"" and percents == sorted(percents) and percents[-1] == 100


def ymodem_into_rb(cwd, file, number):
    """lumbrix.exe sends `file` with --ymodem through COM port `number` to lrzsz's rb. rb flushes
    its terminal's output as it ends, which on a pseudo-terminal pair can discard its last ACK,
    so it talks through a socket that a relay copies to and from the master side. Returns
    (status, console output, the file rb wrote or None)."""
    port = ComPort(number)
    tty.setraw(port.slave)  # as a real line: no echo, no line editing
    folder = tempfile.mkdtemp(dir=cwd)
    ours, theirs = socket.socketpair()
    receiver = subprocess.Popen(["timeout", "120", "rb"], stdin=theirs, stdout=theirs,
                                stderr=subprocess.DEVNULL, cwd=folder)
    theirs.close()
    stop = threading.Event()

    def relay():
        while not stop.is_set():
            ready, _, _ = select.select([port.master, ours], [], [], 0.1)
            for end in ready:
                try:
                    data = os.read(end if end == port.master else ours.fileno(), 65536)
                except OSError:
                    data = b""
                if data:
                    if end == port.master:
                        ours.sendall(data)
                    else:
                        os.write(port.master, data)

    copier = threading.Thread(target=relay, daemon=True)
    copier.start()
    try:
        sender = subprocess.run([wine_run, prefix, lumbrix, file, f"COM{number}", "115200",
                                 "--ymodem"], cwd=cwd, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=300)
        receiver.wait(timeout=120)
    finally:
        stop.set()
        copier.join()
        ours.close()
        port.close()
    written = os.path.join(folder, os.path.basename(file))
    received = open(written, "rb").read() if os.path.exists(written) else None
    shutil.rmtree(folder)
    return sender.returncode, sender.stdout, received


with tempfile.TemporaryDirectory() as scratch:
    content = random.Random(13).randbytes(300_000)
    with open(os.path.join(scratch, "data.bin"), "wb") as f:
        f.write(content)
    small = bytes(range(256)) * 4
    with open(os.path.join(scratch, "small.bin"), "wb") as f:
        f.write(small)
    # A source named in Cyrillic and Chinese, more than 300 characters below the scratch folder.
    deep = os.path.join(*["Картинки图片folder" * 4] * 5)
    os.makedirs(os.path.join(scratch, deep))
    deep_file = os.path.join(deep, "данные数据.bin")
    with open(os.path.join(scratch, deep_file), "wb") as f:
        f.write(small)

    # name, file, baud, quiet, reader's chunk and pause, standard output closed, the port as
    # given ({n} its number)
    transfers = [
        ("300 KB at 115200 baud", "data.bin", content, "115200", False, 65536, 0.0, False,
         "COM{n}"),
        ("300 KB to a slow reader, quiet", "data.bin", content, "3000000", True, 4096, 0.002,
         False, "{n}"),
        ("1 KB at 9600 baud", "small.bin", small, "9600", False, 65536, 0.0, False, "com{n}"),
        ("1 KB with standard output closed", "small.bin", small, "9600", False, 65536, 0.0, True,
         "{n}"),
        ("1 KB from a long path in Cyrillic and Chinese", deep_file.replace("/", "\\"), small,
         "115200", False, 65536, 0.0, False, "COM{n}"),
    ]
    for number, (name, file, expected, baud, quiet, chunk, pause, closed, form) in enumerate(
            transfers, FIRST_PORT):
        port = ComPort(number)
        try:
            args = [file, form.format(n=number), baud] + (["-q"] if quiet else [])
            status, output, received = send(scratch, args, port, chunk, pause, closed)
        finally:
            port.close()
        check(status == 0, f"{name}: status {status}")
        # With no console, nothing of the banner or the progress lines may reach the line.
        check(received == expected,
              f"{name}: {len(received)} of {len(expected)} bytes arrived, "
              + ("in order" if expected.startswith(received) else "not in order"))
        if quiet:
            check(output == b"", f"{name}: quiet, yet printed {output[:200]!r}")
        elif not closed:
            check(progress_is_well_formed(output), f"{name}: console output {output[:300]!r}")

    # YMODEM into rb: the file itself arrives, named as lumbrix.exe found it; reads with
    # COMMTIMEOUTS carry the receiver's answers.
    status, output, received = ymodem_into_rb(scratch, "data.bin", FIRST_PORT + 30)
    check(status == 0 and output.endswith(b"progress: 100%\rprogress: done!\r\n\r\n"),
          f"YMODEM into rb: status {status}, output ends {output[-60:]!r}")
    check(received == content, "YMODEM into rb: " + ("no file" if received is None else
                                                     f"{len(received)} bytes, not the file"))

    # The flow control lumbrix.exe sets, read back from the port by another program: fOutX for
    # XON/XOFF, the CTS handshake for RTS/CTS, neither without the option; the receiver's own
    # XON/XOFF (fInX) stays off. Wine keeps a port's settings as the terminal's, where RTS/CTS is
    # one flag (CRTSCTS), and reports fRtsControl from the modem lines, which a pseudo-terminal
    # has none of: the RTS half of the DCB is shown by serial_win32_test.
    with open(os.path.join(scratch, "flow.bin"), "wb") as f:
        f.write(content[:65536])
    for number, (options, out_x, cts_flow) in enumerate([
            (["--flow=xonxoff"], "1", "0"),
            (["--flow=rtscts"], "0", "1"),
            ([], "0", "0")], FIRST_PORT + 40):
        name = " ".join(options) or "no flow option"
        fields, status, received = flow_read_back(scratch, options, number, "flow.bin",
                                                  content[:65536])
        check(fields is not None, f"{name}: the port's DCB was never read with the rate set")
        if fields:
            check(fields["fOutX"] == out_x and fields["fInX"] == "0"
                  and fields["fOutxCtsFlow"] == cts_flow,
                  f"{name}: the port's DCB reads {fields}")
        check(status == 0 and received == content[:65536],
              f"{name}: status {status}, {len(received)} of 65536 bytes arrived")

    # A port nobody made: Wine has no such device, so it cannot be opened.
    status, output, _ = send(scratch, ["small.bin", str(FIRST_PORT + 50), "9600", "-q"])
    check(status == 1 and output == BANNER + USAGE + b"Error - opening COM port failed!\r\n\r\n",
          f"unknown port: status {status}, output {output!r}")
    # A source that cannot be opened, with a port that can.
    port = ComPort(FIRST_PORT + 10)
    try:
        status, output, received = send(scratch, ["missing.bin", str(port.number), "9600"], port)
    finally:
        port.close()
    check(status == 1 and received == b"" and
          output == BANNER + BANNER + USAGE + b"Error - can't open source file!\r\n\r\n",
          f"missing source: status {status}, output {output!r}")

    # Ctrl+C while the sender waits in a write: the run ends at once with the status of Ctrl+C,
    # the progress line ended, the bytes still queued discarded (only what the terminal's reading
    # side had already taken in, at most 4096 bytes, may still arrive) and the port free again.
    with open(os.path.join(scratch, "big.bin"), "wb") as f:
        f.write(random.Random(7).randbytes(3_000_000))
    port = ComPort(FIRST_PORT + 20)
    try:
        report, output, after, waiting = interrupted(
            scratch, ["big.bin", f"COM{port.number}", "115200"], port)
        check(waiting, "Ctrl+C: the sender was never seen waiting in a write")
        check(b"exit code 0xC000013A" in report, f"Ctrl+C: {report!r}")
        check(output.startswith(BANNER + b"progress: ") and output.endswith(b"%\r\r\n"),
              f"Ctrl+C: console output ends {output[-40:]!r}")
        check(after <= 4096, f"Ctrl+C: {after} bytes still arrived")
        status, output, received = send(scratch, ["small.bin", f"COM{port.number}", "9600", "-q"],
                                         port)
        check(status == 0 and received == small,
              f"after Ctrl+C the port does not open: status {status}, output {output!r}")
    finally:
        port.close()

if failures:
    sys.exit(1)
print("lumbrix.exe sent every byte through its COM ports")
