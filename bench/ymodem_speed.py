#!/usr/bin/env python3
"""One YMODEM transfer of 300,000 bytes into lrzsz's rb through a pseudo-terminal pair, sent by
lumbrix or by lrzsz's own `sb -k`, for farm-bench to time the two against each other:

  farm-bench --timeout 600 --vs 'python3 bench/ymodem_speed.py sb' -- \\
      python3 bench/ymodem_speed.py lumbrix build/lumbrix/lumbrix

rb talks through a socket that a relay copies to and from the pair's master side (as in the
tests: rb flushes its terminal as it ends, which on a pair can discard its last ACK); the relay
is the same for both senders. Exit status 0 when rb wrote the file whole."""
import os
import pty
import select
import socket
import subprocess
import sys
import tempfile
import threading
import tty

SIZE = 300_000


def main():
    sender = sys.argv[1]
    with tempfile.TemporaryDirectory() as scratch:
        content = os.urandom(SIZE)
        source = os.path.join(scratch, "data.bin")
        with open(source, "wb") as out:
            out.write(content)
        received = os.path.join(scratch, "in")
        os.mkdir(received)
        master, slave = pty.openpty()
        tty.setraw(slave)
        ours, theirs = socket.socketpair()
        receiver = subprocess.Popen(["rb"], stdin=theirs, stdout=theirs,
                                    stderr=subprocess.DEVNULL, cwd=received)
        theirs.close()
        stop = threading.Event()

        def relay():
            while not stop.is_set():
                ready, _, _ = select.select([master, ours], [], [], 0.05)
                if master in ready:
                    ours.sendall(os.read(master, 65536))
                if ours in ready:
                    data = ours.recv(65536)
                    if data:
                        os.write(master, data)

        copier = threading.Thread(target=relay, daemon=True)
        copier.start()
        name = os.ttyname(slave)
        if sender == "lumbrix":
            subprocess.run([sys.argv[2], source, name, "115200", "--ymodem", "-q"], check=True)
        else:
            with open(name, "r+b", buffering=0) as line:
                subprocess.run(["sb", "-k", "-q", source], stdin=line, stdout=line,
                               stderr=subprocess.DEVNULL, check=True)
        receiver.wait(timeout=60)
        stop.set()
        copier.join()
        with open(os.path.join(received, "data.bin"), "rb") as got:
            return 0 if got.read() == content else 1


if __name__ == "__main__":
    sys.exit(main())
