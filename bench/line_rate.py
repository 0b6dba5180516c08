#!/usr/bin/env python3
"""Line-rate harness for lumbrix: a reader on the master side of a pseudo-terminal takes bytes at
the rate of a serial line (baud / 10 bytes a second); the table shows the throughput lumbrix
achieved against that rate, and its CPU time against the wall time. Lines beginning "row:" are
for the summary table of bench/run.
Usage: line_rate.py LUMBRIX [SECONDS]"""
import os
import pty
import select
import sys
import tempfile
import time

lumbrix = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0


def measure(baud):
    rate = baud / 10
    size = int(rate * seconds)
    master, slave = pty.openpty()
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "data.bin")
        with open(data, "wb") as f:
            f.write(os.urandom(size))
        os.symlink(os.ttyname(slave), os.path.join(work, "com3"))
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os.environ["LUMBRIX_COM_DIR"] = work
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.execv(lumbrix, [lumbrix, data, "3", str(baud), "-q"])
        got = 0
        status = None
        while got < size:
            allowed = int((time.perf_counter() - start) * rate) - got
            if allowed <= 0:
                time.sleep(0.001)
                continue
            ready, _, _ = select.select([master], [], [], 0.01)
            if ready:
                got += len(os.read(master, min(allowed, 65536)))
        elapsed = time.perf_counter() - start
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
        os.close(master)
        os.close(slave)
    cpu = usage.ru_utime + usage.ru_stime
    return size / elapsed / rate, cpu / wall, os.waitstatus_to_exitcode(status)


print(f"{'baud':>9} {'throughput / line rate':>24} {'CPU / wall':>12} {'status':>7}")
for baud in (115200, 460800, 921600, 1500000, 3000000):
    ratio, cpu, status = measure(baud)
    print(f"{baud:>9} {ratio:>24.3f} {100 * cpu:>11.2f}% {status:>7}")
    print(f"row:lumbrix at {baud} baud, throughput / line rate|CPU {100 * cpu:.2f}%, "
          f"exit {status}|{ratio:.3f}|1.000")
