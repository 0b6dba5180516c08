#!/usr/bin/env python3
"""Every tools/wine-run call is a Wine session of its own. A Wine server opens the files for the
programs it serves, in the mount namespace it was started in, and stays a while after its last
program; were it shared, a call would be served in the surroundings of an earlier or a running
call. Here calls of quorvet.exe alternate between a folder as it is and the same folder
bind-mounted read-only, one after the other and while another call is still running, and each
must see its own surroundings.
Usage: wine_run_test.py WINE_RUN PREFIX QUORVET_EXE"""
import os
import struct
import subprocess
import sys
import tempfile

wine_run, prefix, quorvet = sys.argv[1:4]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


def tiny_bmp():
    """A 2x2 24-bit picture, each row padded to 8 bytes."""
    pixels = bytes([0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0])
    return (b"BM" + struct.pack("<IIIIiiHHIIiiII", 54 + len(pixels), 0, 54, 40, 2, 2, 1, 24, 0,
                                len(pixels), 0, 0, 0, 0) + pixels)


def in_surroundings(command, folder, read_only):
    """`command`, or with `read_only` the same run in a mount namespace of its own in which
    `folder` is a read-only bind mount of itself (as root, or as the root of a user namespace of
    its own)."""
    if not read_only:
        return command
    script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && cd "$0" && exec "$@"'
    privilege = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    return (["unshare"] + privilege + ["--mount", "--propagation", "private", "--", "sh", "-c",
                                       script, folder] + command)


def convert_and_check(folder, read_only, what):
    """Runs quorvet.exe on pic.bmp in `folder`: it must write pic.raw, or where the folder is
    read-only, fail to create it."""
    command = in_surroundings([wine_run, prefix, quorvet, "pic.bmp"], folder, read_only)
    result = subprocess.run(command, cwd=folder, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=300)
    output_file = os.path.join(folder, "pic.raw")
    written = os.path.exists(output_file)
    if read_only:
        refused = (result.returncode == 1 and not written
                   and b"Error - can't create destination file!" in result.stdout)
    else:
        refused = False
    check(refused if read_only else result.returncode == 0 and written,
          f"{what}, {'read-only' if read_only else 'writable'} folder: status "
          f"{result.returncode}, {'a file written' if written else 'no file'}, output "
          f"{result.stdout!r}")
    if written:
        os.remove(output_file)


with tempfile.TemporaryDirectory() as folder:
    with open(os.path.join(folder, "pic.bmp"), "wb") as f:
        f.write(tiny_bmp())
    for step, read_only in enumerate([False, True, False, True], 1):
        convert_and_check(folder, read_only, f"call {step}")

    # A call that keeps its session running meanwhile, in the folder as it is: cmd waiting for a
    # line on its standard input, which stays open until the end.
    running = subprocess.Popen([wine_run, prefix, "cmd", "/c", "set /p line="], cwd=folder,
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        for read_only in [True, False]:
            convert_and_check(folder, read_only, "while another call runs")
        check(running.poll() is None, "the other call ended too soon to show anything")
    finally:
        running.kill()
        running.wait()

if failures:
    sys.exit(1)
print("each wine-run call saw its own surroundings")
