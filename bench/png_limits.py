#!/usr/bin/env python3
"""PNG files that are hard on a reader, through quorvet: a 26000x26000 grey picture of 657 kB
converted row by row, and the same picture interlaced, which is held (peak memory and time), and
files of many tiny IDAT chunks (time, and the
number of read calls strace counts).

The files are written here with zlib, row by row, so that making them needs little memory:
  - big.png: 26000 x 26000 grey, 8 bits, all black (deflate at its best, 1032:1), as one IDAT;
  - big-interlaced.png: the same, interlaced;
  - empty-idats.png: 1,000,000 empty IDAT chunks, then the image data (12 MB);
  - empty-idats-100mb.png: 100 MB of empty IDAT chunks (8.7 million), then the image data;
  - one-byte-idats.png: an 880 x 880 grey picture whose zlib stream (stored blocks) is cut into
    IDAT chunks of one byte each (10 MB of file).
Each time is the median of RUNS runs (default 5) of `quorvet --pix-fmt=monob FILE`; the peak is
the maximum resident set of one run, by /usr/bin/time. With OLD_BUILD the same runs are made with
its quorvet too, for comparison (its 26000x26000 run is made once, for its peak).
Lines beginning "row:" are for the table of bench/run.
Usage: png_limits.py BUILD_DIR [OLD_BUILD_DIR] [RUNS]"""
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

build = os.path.abspath(sys.argv[1])
old_build = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def ihdr(width, height, depth=8, colour_type=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0))


# Adam7: each pass's first column and row, and the steps between its pixels.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def big_grey(path, side=26000, interlaced=False):
    compressor = zlib.compressobj(9)
    data = bytearray()
    passes = ADAM7 if interlaced else [(0, 0, 1, 1)]
    for left, top, column_step, row_step in passes:
        width = (side - left + column_step - 1) // column_step
        height = (side - top + row_step - 1) // row_step
        row = bytes(width + 1)  # filter byte 0, then black
        for _ in range(height):
            data += compressor.compress(row)
    data += compressor.flush()
    header = chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 1 if interlaced else 0))
    with open(path, "wb") as f:
        f.write(SIGNATURE + header + chunk(b"IDAT", bytes(data)) + chunk(b"IEND", b""))


def empty_idats(path, count):
    picture = zlib.compress(bytes(18), 9)  # one row: its filter byte and 17 black pixels
    empty = chunk(b"IDAT", b"")
    with open(path, "wb") as f:
        f.write(SIGNATURE + ihdr(17, 1))
        step = 100000
        for done in range(0, count, step):
            f.write(empty * min(step, count - done))
        f.write(chunk(b"IDAT", picture) + chunk(b"IEND", b""))


def one_byte_idats(path, side=880):
    stream = zlib.compress(bytes((side + 1) * side), 0)
    with open(path, "wb") as f:
        f.write(SIGNATURE + ihdr(side, side))
        f.write(b"".join(chunk(b"IDAT", stream[i:i + 1]) for i in range(len(stream))))
        f.write(chunk(b"IEND", b""))


def command(quorvet_build, name):
    return [os.path.join(quorvet_build, "quorvet", "quorvet"), "--pix-fmt=monob", name]


def timed(argv):
    start = time.perf_counter()
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    took = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed: {result.stdout.decode()}")
    return took


def peak(argv):
    result = subprocess.run(["/usr/bin/time", "-f", "%M %e"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    kib, seconds = result.stderr.strip().splitlines()[-1].split()
    return int(kib), float(seconds)


def read_calls(argv):
    """The read and pread64 calls of one run, as strace -c counts them."""
    result = subprocess.run(["strace", "-f", "-c", "-e", "trace=read,pread64"] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            check=True)
    calls = 0
    for line in result.stderr.splitlines():
        fields = line.split()
        if fields and fields[-1] in ("read", "pread64"):
            calls += int(fields[3])
    return calls


def median_time(argv):
    return statistics.median(timed(argv) for _ in range(runs))


work = tempfile.mkdtemp(prefix="bench-png-limits-", dir=build)
try:
    os.chdir(work)
    builds = [("new", build)] + ([("old", old_build)] if old_build else [])
    for name, interlaced in (("big.png", False), ("big-interlaced.png", True)):
        big_grey(name, interlaced=interlaced)
        what = "26000x26000 grey" + (", interlaced (held)" if interlaced else "")
        print(f"{name}: {what}, {os.path.getsize(name)} bytes")
        for label, where in builds:
            kib, seconds = peak(command(where, name))
            print(f"{label}: quorvet --pix-fmt=monob {name}: peak {kib} KiB "
                  f"({kib / 1024:.1f} MiB), {seconds:.1f} s")
            if label == "new":
                print(f"row:quorvet --pix-fmt=monob, {what} PNG, peak memory|"
                      f"{kib / 1024:.1f} MiB, {seconds:.1f} s|-|"
                      f"{'its 24-bit pixels' if interlaced else '<= 16 MiB'}")
    files = [("empty-idats.png", lambda p: empty_idats(p, 1000000), "1,000,000 empty IDATs"),
             ("empty-idats-100mb.png", lambda p: empty_idats(p, 100000000 // 12),
              "100 MB of empty IDATs"),
             ("one-byte-idats.png", one_byte_idats, "one-byte IDATs")]
    for name, make, what in files:
        make(name)
        size_mb = os.path.getsize(name) / 1e6
        for label, where in builds:
            if label == "old" and size_mb > 20:
                continue  # minutes for the old reader
            took = median_time(command(where, name))
            calls = read_calls(command(where, name))
            print(f"{label}: {what} ({size_mb:.1f} MB): median {took:.2f} s of {runs} runs, "
                  f"{calls} read calls")
            if label == "new":
                print(f"row:quorvet --pix-fmt=monob, {what} ({size_mb:.0f} MB)|{took:.2f} s, "
                      f"{calls} read calls|-|< 2 s")
finally:
    os.chdir(build)
    shutil.rmtree(work)
