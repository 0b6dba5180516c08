#!/usr/bin/env python3
"""quorvet.exe killed while it writes, as TerminateProcess, a crash or the end of a session would
end it: its outputs are written aside and take their names only when whole, so under the
outputs' names there is the old content or nothing, never a short file. Each run makes a C
array and a preview of a 2000x1500 picture (some 25 MB and 9 MB) and is killed with SIGKILL once
the C array written aside holds 25%, 50% or 90% of its bytes (read from the file's size, so the
moment is the byte count; each run is asserted to have got there), with and without old outputs,
and once with its whole Wine session (its server too) at 50%. Under tools/wine-run the session
ends with its program, before the server can delete the files marked for deletion: the files
aside stay under their own names (pic.h.<process id>-<n>.tmp), never under the outputs', and the
next run writing those outputs removes them and leaves the complete outputs alone.
Usage: windows_kill_test.py WINE_RUN PREFIX QUORVET_EXE"""
import glob
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

wine_run, prefix, quorvet = sys.argv[1:4]
WIDTH, HEIGHT = 2000, 1500
OUTPUTS = ["pic.h", "pic.preview.bmp"]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


def random_bmp():
    """A 24-bit picture of random pixels, rows bottom-up, each padded to 4 bytes."""
    row = WIDTH * 3 + (-WIDTH * 3) % 4
    pixels = random.Random(30).randbytes(row * HEIGHT)
    return (b"BM" + struct.pack("<IIIIiiHHIIiiII", 54 + len(pixels), 0, 54, 40, WIDTH, HEIGHT, 1,
                                24, 0, len(pixels), 0, 0, 0, 0) + pixels)


def command():
    return [wine_run, prefix, quorvet, "--c-array", "--preview", "pic.bmp"]


def descendants(root):
    """The processes below `root`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def program_process(root):
    """The Wine process that runs quorvet.exe, below `root`; None while there is none."""
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"quorvet.exe" in f.read():
                    return pid
        except OSError:
            continue
    return None


def aside_size(folder):
    """The size of the C array written aside (pic.h.<process id>-<n>.tmp); -1 while none."""
    for path in glob.glob(os.path.join(folder, "pic.h.*.tmp")):
        try:
            return os.path.getsize(path)
        except OSError:
            pass
    return -1


def kill_at(folder, threshold, whole_session):
    """Runs quorvet.exe in `folder` and sends SIGKILL to it (or to the whole Wine session) once
    the C array aside holds `threshold` bytes. Whether the kill came there."""
    run = subprocess.Popen(command(), cwd=folder, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    reached = False
    deadline = time.monotonic() + 300
    while run.poll() is None and time.monotonic() < deadline:
        size = aside_size(folder)
        if size >= threshold:
            victim = run.pid if whole_session else program_process(run.pid)
            if victim is not None:
                os.kill(victim, signal.SIGKILL)
                reached = True
                break
        time.sleep(0.002)
    try:
        run.wait(timeout=120)
    except subprocess.TimeoutExpired:
        run.kill()
        run.wait()
    return reached and run.returncode != 0


with tempfile.TemporaryDirectory() as master:
    with open(os.path.join(master, "pic.bmp"), "wb") as f:
        f.write(random_bmp())
    result = subprocess.run(command(), cwd=master, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=600)
    check(result.returncode == 0, f"the complete run ended with {result.returncode}")
    complete = {}
    for name in OUTPUTS:
        with open(os.path.join(master, name), "rb") as f:
            complete[name] = f.read()
    cases = [(old, percent, False) for old in (False, True) for percent in (25, 50, 90)]
    cases.append((True, 50, True))
    for old, percent, whole_session in cases:
        what = (f"{'replacing old outputs' if old else 'new outputs'}, killed at {percent}%"
                + (" with its whole Wine session" if whole_session else ""))
        folder = tempfile.mkdtemp(dir=master)
        os.link(os.path.join(master, "pic.bmp"), os.path.join(folder, "pic.bmp"))
        if old:
            for name in OUTPUTS:
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(b"old " + name.encode())
        threshold = len(complete["pic.h"]) * percent // 100
        reached = kill_at(folder, threshold, whole_session)
        check(reached, f"{what}: the run ended before the byte count")
        for name in OUTPUTS:
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                check(not old, f"{what}: {name} is gone")
                continue
            with open(path, "rb") as f:
                left = f.read()
            check(left == (b"old " + name.encode() if old else None) or left == complete[name],
                  f"{what}: {name} holds {len(left)} bytes, neither old nor complete")
        print(f"{what}: {'reached' if reached else 'not reached'}; left "
              f"{sorted(os.listdir(folder))}")
        again = subprocess.run(command(), cwd=folder, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=600)
        check(again.returncode == 0 and sorted(os.listdir(folder)) == ["pic.bmp"] + OUTPUTS,
              f"{what}, then a whole run: status {again.returncode}, left "
              f"{sorted(os.listdir(folder))}")
        for name in OUTPUTS:
            with open(os.path.join(folder, name), "rb") as f:
                check(f.read() == complete[name], f"{what}, then a whole run: {name} differs")
        shutil.rmtree(folder)

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("every kill left the old outputs or none")
