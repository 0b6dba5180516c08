"""U-Boot as the receiver of lumbrix's XMODEM and YMODEM: Debian's U-Boot for QEMU's virt board
(package u-boot-qemu) boots in qemu-system-aarch64 with its console (the PL011) on a unix socket
this script listens on; no QEMU option names a device of this machine. lumbrix sends through a
pseudo-terminal pair this script made, and a relay in this script copies between the pair's master
side and U-Boot's console, corrupting, when asked, one byte in the first send of chosen data
blocks. U-Boot's `crc32` of the loaded bytes must equal the file's CRC-32, and lumbrix must report
every block it sent again.

  uboot.py LUMBRIX

UBOOT_FILE_SIZE sets another file size (bytes); KEEP_UBOOT_LOG=1 keeps the run folder with
U-Boot's console log, and UBOOT_SHOW=1 prints U-Boot's answers of each case.

Each case is a line of the table below; the exit status is 0 when all passed. QEMU runs under a
time limit and is killed by its pid when it runs over.
"""

import os
import pty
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
import zlib

UBOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"
LOAD_ADDRESS = 0x40200000
FILE_SIZE = int(os.environ.get("UBOOT_FILE_SIZE", 1 << 20))
BOOT_LIMIT_S = 120
CASE_LIMIT_S = 600
MACHINE_LIMIT_S = 1200

SOH, STX, EOT = 0x01, 0x02, 0x04

# U-Boot's command, lumbrix's protocol option, the data blocks (numbered from 1, block 0 not
# counted) whose first send is corrupted. QEMU hands the guest's PL011 one received byte per turn
# of its main loop, a few kilobytes a second, so each protocol runs once, 1 MiB with three blocks
# corrupted: the file arrives whole all the same, and the sender reports the three sent again.
# loadx takes 1,024-byte blocks too; with 128-byte ones the ACK's turn, eight times as often,
# makes the run several times longer.
CASES = [
    ("loady", "--ymodem", (3, 7, 11)),
    ("loadx", "--xmodem-1k", (3, 7, 11)),
]


class Failure(Exception):
    pass


class Console:
    """U-Boot's console: what it prints is collected by the relay (when no transfer runs, all of
    it; during one, it goes to lumbrix as well)."""

    def __init__(self, connection, log):
        self.connection = connection
        self.log = log
        self.text = b""

    def read_until(self, pattern, limit_s):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            match = re.search(pattern, self.text)
            if match:
                found = self.text[:match.end()]
                self.text = self.text[match.end():]
                return found
            ready, _, _ = select.select([self.connection], [], [], 0.2)
            if ready:
                data = self.connection.recv(65536)
                if not data:
                    raise Failure("U-Boot's console closed")
                self.log.write(data)
                self.text += data
        raise Failure(f"U-Boot did not print {pattern!r}; last: {self.text[-300:]!r}")

    def command(self, line, limit_s=30):
        self.text = b""
        self.connection.sendall(line.encode() + b"\r")
        return self.read_until(rb"\n=> $", limit_s)


class Relay:
    """Copies between lumbrix's pseudo-terminal and U-Boot's console, frame by frame from the
    sender, corrupting one byte in the first send of the data blocks numbered in `corrupt`."""

    def __init__(self, master, connection, log, protocol, corrupt):
        self.master = master
        self.connection = connection
        self.log = log
        self.corrupt = set(corrupt)
        self.done = set()
        self.ymodem = protocol == "--ymodem"
        self.header_seen = False
        self.pending = b""
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def frames(self):
        out = b""
        while self.pending:
            first = self.pending[0]
            if first not in (SOH, STX):
                out += self.pending[:1]
                self.pending = self.pending[1:]
                continue
            size = (128 if first == SOH else 1024) + 5
            if len(self.pending) < size:
                break
            frame = bytearray(self.pending[:size])
            self.pending = self.pending[size:]
            number = frame[1]
            # The data blocks run 1, 2, ... (modulo 256); YMODEM's block 0 comes before them.
            if self.ymodem and number == 0:
                self.header_seen = True
            elif number in self.corrupt and number not in self.done:
                self.done.add(number)
                frame[3 + 10] ^= 0x5A
            out += bytes(frame)
        return out

    def run(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.master, self.connection], [], [], 0.1)
            if self.master in ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    data = b""
                self.pending += data
                out = self.frames()
                if out:
                    self.connection.sendall(out)
            if self.connection in ready:
                data = self.connection.recv(65536)
                if not data:
                    return
                self.log.write(data)
                os.write(self.master, data)

    def stop(self):
        self.stopping.set()
        self.thread.join()


def boot(folder, log):
    path = os.path.join(folder, "console")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    qemu = subprocess.Popen(
        ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "256",
         "-bios", UBOOT, "-nodefaults", "-no-user-config", "-display", "none",
         "-monitor", "none", "-no-reboot",
         "-chardev", f"socket,id=console,path={path}", "-serial", "chardev:console"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    watchdog = threading.Timer(MACHINE_LIMIT_S, qemu.kill)
    watchdog.daemon = True
    watchdog.start()
    listener.settimeout(30)
    connection, _ = listener.accept()
    listener.close()
    console = Console(connection, log)
    # Any key stops the countdown; the prompt then answers each new line.
    console.read_until(rb"autoboot", BOOT_LIMIT_S)
    connection.sendall(b"\r")
    console.read_until(rb"=> $", BOOT_LIMIT_S)
    return qemu, watchdog, console


def run_case(folder, lumbrix, console, log, command, option, corrupt):
    data = os.urandom(FILE_SIZE)
    source = os.path.join(folder, f"image-{command}.bin")
    with open(source, "wb") as out:
        out.write(data)
    master, slave = pty.openpty()
    tty.setraw(slave)  # as a real line: no echo, no line editing
    try:
        console.command("mw.b 0x%x 0 0x%x" % (LOAD_ADDRESS, FILE_SIZE + 1024))
        console.text = b""
        console.connection.sendall(f"{command} 0x{LOAD_ADDRESS:x}\r".encode())
        console.read_until(rb"Ready for binary", 30)
        relay = Relay(master, console.connection, log, option, corrupt)
        started = time.monotonic()
        try:
            sender = subprocess.run([lumbrix, source, os.ttyname(slave), "115200", option],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=CASE_LIMIT_S)
        finally:
            relay.stop()
        seconds = time.monotonic() - started
    finally:
        os.close(slave)
        os.close(master)
    output = sender.stdout.decode(errors="replace")
    answer = console.read_until(rb"=> $", 30)
    size_line = re.search(rb"## Total Size\s*=\s*0x([0-9a-fA-F]+)", answer)
    crc_text = console.command("crc32 0x%x 0x%x" % (LOAD_ADDRESS, FILE_SIZE)).decode(errors="replace")
    crc = re.search(r"==> ([0-9a-f]{8})", crc_text)
    expected = "%08x" % zlib.crc32(data)
    problems = []
    if sender.returncode != 0 or not output.endswith("progress: done!\n\n"):
        problems.append(f"lumbrix ended with {sender.returncode}: {output[-300:]!r}")
    if crc is None or crc.group(1) != expected:
        problems.append(f"U-Boot's crc32 {crc and crc.group(1)} is not the file's {expected}")
    if command == "loady" and (size_line is None or int(size_line.group(1), 16) != FILE_SIZE):
        problems.append("U-Boot's total size is not the file's")
    again = re.search(r"blocks sent again: (\d+)\n", output)
    if (int(again.group(1)) if again else 0) != len(corrupt):
        problems.append(f"blocks sent again: {again and again.group(1)}, not {len(corrupt)}")
    name = f"{command} {option}" + (f", blocks {corrupt} corrupted" if corrupt else "")
    print(f"{'ok  ' if not problems else 'FAIL'} {name}: {seconds:.1f} s, crc32 {expected}")
    for problem in problems:
        print("     " + problem)
    if problems or os.environ.get("UBOOT_SHOW"):
        print(answer.decode(errors="replace") + crc_text)
        print(output)
    return not problems


def main():
    lumbrix = os.path.abspath(sys.argv[1])
    if not os.path.exists(UBOOT) or shutil.which("qemu-system-aarch64") is None:
        print("U-Boot for QEMU (u-boot-qemu) or qemu-system-aarch64 is missing")
        return 1
    folder = tempfile.mkdtemp(prefix="lumbrix-uboot-")
    log = open(os.path.join(folder, "uboot.log"), "wb", buffering=0)
    qemu = None
    try:
        started = time.monotonic()
        qemu, watchdog, console = boot(folder, log)
        print(f"U-Boot's prompt after {time.monotonic() - started:.1f} s")
        passed = all([run_case(folder, lumbrix, console, log, *case) for case in CASES])
        return 0 if passed else 1
    except (Failure, OSError, subprocess.TimeoutExpired) as failure:
        print(f"FAIL: {failure}")
        return 1
    finally:
        if qemu is not None:
            qemu.kill()
            qemu.wait()
            watchdog.cancel()
        log.close()
        if os.environ.get("KEEP_UBOOT_LOG"):
            print("log: " + os.path.join(folder, "uboot.log"))
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
