#!/usr/bin/env python3
"""The Windows programs, run under Wine, do what the Linux programs do: on every BMP Suite image,
the bundled sample and a table of failing runs, each in a folder of its own, both builds end with
the same status, print the same console text and leave the same files. The Windows text (console,
.vhd, .mem, .mif and .coe) has CR LF where the Linux text has LF; RAW files are the same bytes. Only the system's
own words may differ: the path and description in "Cannot open file", and the code and
description of "System Error" (22 and 12 on Linux are 87 and 8 on Windows).

The Windows runs go through one cmd.exe under Wine, so that a few hundred runs cost one start.
The PngSuite runs the same way when its folder is given: every picture and every damaged file,
so that both builds show the same pixels and the same messages for PNG files too.
Usage: windows_matches_linux.py WINE_RUN PREFIX LINUX_BUILD WINDOWS_BUILD SAMPLES BMPSUITE [PNGSUITE]"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

wine_run, prefix, linux_build, windows_build, samples, bmpsuite = map(os.path.abspath, sys.argv[1:7])
pngsuite = os.path.abspath(sys.argv[7]) if len(sys.argv) > 7 else None


def bmp_header(width, height, bits=24):
    return b"BM" + struct.pack("<IIIIiiHHIIiiII", 54, 0, 54, 40, width, height, 1, bits, 0, 0,
                               0, 0, 0, 0)


# Runs: (name, program, arguments, the files the run's folder starts with: name -> bytes, or
# None for a folder).
runs = []
logo = open(os.path.join(samples, "logo.bmp"), "rb").read()
for folder in sorted(os.listdir(bmpsuite)):
    if not os.path.isdir(os.path.join(bmpsuite, folder)):
        continue
    for image in sorted(os.listdir(os.path.join(bmpsuite, folder))):
        if image.endswith(".bmp"):
            data = open(os.path.join(bmpsuite, folder, image), "rb").read()
            name = f"{folder}-{image[:-4]}"
            runs.append((name + " rgb", "pelvane", ["in.bmp", "-rgb"], {"in.bmp": data}))
            runs.append((name + " rotated", "quorvet", ["in.bmp", "-r"], {"in.bmp": data}))
for image in sorted(os.listdir(pngsuite)) if pngsuite else []:
    if image.endswith(".png"):
        data = open(os.path.join(pngsuite, image), "rb").read()
        name = f"png-{image[:-4]}"
        runs.append((name + " rgb", "pelvane", ["in.png", "-rgb"], {"in.png": data}))
        runs.append((name + " rotated", "quorvet", ["in.png", "-r"], {"in.png": data}))
runs += [
    ("logo monochrome", "pelvane", ["logo.bmp"], {"logo.bmp": logo}),
    ("logo rgb 4", "pelvane", ["logo.bmp", "-RGB", "4"], {"logo.bmp": logo}),
    ("logo rgb 0", "pelvane", ["logo.bmp", "-rgb", "0"], {"logo.bmp": logo}),
    ("logo upright", "quorvet", ["logo.bmp"], {"logo.bmp": logo}),
    ("logo -ROTATE", "quorvet", ["logo.bmp", "-ROTATE"], {"logo.bmp": logo}),
    ("logo -x", "quorvet", ["logo.bmp", "-x"], {"logo.bmp": logo}),
    ("a name with no dot", "pelvane", ["logo", "-rgb"], {"logo": logo}),
    ("the source is its own .vhd", "pelvane", ["self.vhd"], {"self.vhd": logo}),
    ("the source is its own .raw", "quorvet", ["self.raw", "-r"], {"self.raw": logo}),
    ("pelvane without arguments", "pelvane", [], {}),
    ("quorvet without arguments", "quorvet", [], {}),
    ("pelvane, missing source", "pelvane", ["missing.bmp"], {}),
    ("quorvet, missing source", "quorvet", ["sub/missing.bmp"], {"sub": None}),
    ("pelvane, a folder as source", "pelvane", ["sub"], {"sub": None}),
    ("quorvet, empty source", "quorvet", ["empty.bmp"], {"empty.bmp": b""}),
    ("pelvane, 8-bit source", "pelvane", ["pal.bmp"], {"pal.bmp": bmp_header(4, 4, 8)}),
    ("pelvane, zero width", "pelvane", ["zero.bmp"], {"zero.bmp": bmp_header(0, 4)}),
    ("quorvet, zero height", "quorvet", ["zero.bmp"], {"zero.bmp": bmp_header(4, 0)}),
    ("pelvane, 2 GiB of pixels", "pelvane", ["huge.bmp"], {"huge.bmp": bmp_header(40000, 20000)}),
    ("quorvet, 2 GiB of pixels", "quorvet", ["huge.bmp"], {"huge.bmp": bmp_header(40000, 20000)}),
    ("quorvet, 13 bytes", "quorvet", ["short.bmp"], {"short.bmp": logo[:13]}),
    ("pelvane, cut-off rows", "pelvane", ["cut.bmp", "-rgb"], {"cut.bmp": logo[:5000]}),
    ("quorvet, cut-off rows", "quorvet", ["cut.bmp"], {"cut.bmp": logo[:5000]}),
    ("pelvane, output is a folder", "pelvane", ["logo.bmp"], {"logo.bmp": logo, "logo.vhd": None}),
    ("pelvane --rom", "pelvane", ["--rom", "logo.bmp", "-rgb", "5"], {"logo.bmp": logo}),
    ("pelvane --rom monochrome", "pelvane", ["--rom", "logo.bmp"], {"logo.bmp": logo}),
    ("pelvane --mem", "pelvane", ["--mem", "logo.bmp", "-rgb"], {"logo.bmp": logo}),
    ("pelvane --mif", "pelvane", ["--mif", "sub/logo.bmp"], {"sub": None, "sub/logo.bmp": logo}),
    ("pelvane --coe", "pelvane", ["--coe", "logo", "-rgb", "3"], {"logo": logo}),
    ("pelvane --mem, output is a folder", "pelvane", ["--mem", "logo.bmp"],
     {"logo.bmp": logo, "logo.mem": None}),
    ("quorvet, output is a folder", "quorvet", ["logo.bmp"], {"logo.bmp": logo, "logo.raw": None}),
    ("pelvane, the form after bits", "pelvane", ["logo.bmp", "-rgb", "5", "--rom"],
     {"logo.bmp": logo}),
    ("pelvane, two forms", "pelvane", ["--mif", "logo.bmp", "--coe"], {"logo.bmp": logo}),
    ("pelvane, unknown option", "pelvane", ["logo.bmp", "--rgb"], {"logo.bmp": logo}),
    ("quorvet, options after -r", "quorvet", ["logo.bmp", "-r", "--pix-fmt=rgb565be", "--hflip"],
     {"logo.bmp": logo}),
    ("quorvet, bare option", "quorvet", ["logo.bmp", "--pix-fmt", "rgb8"], {"logo.bmp": logo}),
    ("quorvet, unknown option", "quorvet", ["logo.bmp", "--pixfmt=rgb8"], {"logo.bmp": logo}),
]


def make_folder(path, files):
    os.makedirs(path)
    for name, content in files.items():
        if content is None:
            os.makedirs(os.path.join(path, name))
        else:
            with open(os.path.join(path, name), "wb") as f:
                f.write(content)


def folder_files(path):
    found = {}
    for root, folders, files in os.walk(path):
        for name in folders + files:
            full = os.path.join(root, name)
            relative = os.path.relpath(full, path)
            if relative in ("stdout.txt", "status.txt"):
                continue
            found[relative] = None if os.path.isdir(full) else open(full, "rb").read()
    return found


# The system's own words, in each build's form, replaced by what they stand for.
CANNOT_OPEN = re.compile(rb'Cannot open file \\?"[^"]*\\?"\. [^"\r\n]*')
SYSTEM_ERRORS = [
    (re.compile(rb"System Error\.  Code: 22\.\r\n[^\"]*"), b"<invalid size>"),
    (re.compile(rb"System Error\.  Code: 12\.\r\n[^\"]*"), b"<too large>"),
    (re.compile(rb"System Error\.  Code: 87\.\r\r\n[^\"]*"), b"<invalid size>"),
    (re.compile(rb"System Error\.  Code: 8\.\r\r\n[^\"]*"), b"<too large>"),
]


def system_words_masked(text):
    text = CANNOT_OPEN.sub(b"Cannot open file <path>. <description>", text)
    for pattern, meaning in SYSTEM_ERRORS:
        text = pattern.sub(meaning, text)
    return text


def as_windows_text(linux_text):
    return linux_text.replace(b"\n", b"\r\n")


failures = []
with tempfile.TemporaryDirectory() as scratch:
    batch = ["@echo off"]
    for number, (name, program, args, files) in enumerate(runs):
        for side in ("linux", "windows"):
            make_folder(os.path.join(scratch, side, str(number)), files)
        folder = os.path.join(scratch, "linux", str(number))
        result = subprocess.run([os.path.join(linux_build, program, program)] + args, cwd=folder,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
        with open(os.path.join(folder, "stdout.txt"), "wb") as f:
            f.write(result.stdout)
        with open(os.path.join(folder, "status.txt"), "w") as f:
            f.write(str(result.returncode))
        # Wine shows this machine's / as drive Z:.
        windows_folder = "Z:" + os.path.join(scratch, "windows", str(number)).replace("/", "\\")
        exe = "Z:" + os.path.join(windows_build, program, program + ".exe").replace("/", "\\")
        batch.append(f'cd /d "{windows_folder}"')
        batch.append(f'"{exe}" {" ".join(args)} > stdout.txt')
        batch.append("> status.txt echo %ERRORLEVEL%")
    with open(os.path.join(scratch, "runs.cmd"), "w", newline="\r\n") as f:
        f.write("\n".join(batch + ["exit /b 0"]) + "\n")
    subprocess.run([wine_run, prefix, "cmd", "/c", os.path.join(scratch, "runs.cmd")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1200, check=True)

    for number, (name, program, args, files) in enumerate(runs):
        linux = folder_files(os.path.join(scratch, "linux", str(number)))
        windows = folder_files(os.path.join(scratch, "windows", str(number)))
        problems = []

        def read(side, file):
            return open(os.path.join(scratch, side, str(number), file), "rb").read()

        linux_status = int(read("linux", "status.txt"))
        windows_status = int(read("windows", "status.txt"))
        if linux_status != windows_status:
            problems.append(f"status {windows_status} on Windows, {linux_status} on Linux")
        linux_console = read("linux", "stdout.txt")
        windows_console = read("windows", "stdout.txt")
        if system_words_masked(windows_console) != as_windows_text(
                system_words_masked(linux_console)):
            problems.append(f"console\n  Windows: {windows_console!r}\n  Linux:   {linux_console!r}")
        if sorted(linux) != sorted(windows):
            problems.append(f"files {sorted(windows)} on Windows, {sorted(linux)} on Linux")
        for file, content in linux.items():
            if content is None or file not in windows:
                continue
            expected = (as_windows_text(content)
                        if file.endswith((".vhd", ".mem", ".mif", ".coe")) else content)
            if windows[file] != expected:
                problems.append(f"{file}: {len(windows[file])} bytes on Windows, "
                                f"{len(expected)} expected")
        if problems:
            failures.append(name)
            print(f"FAILED: {program} {' '.join(args)} ({name}):\n  " + "\n  ".join(problems))

if failures:
    print(f"{len(failures)} of {len(runs)} runs differ")
    sys.exit(1)
print(f"all {len(runs)} runs end alike on Windows and Linux")
