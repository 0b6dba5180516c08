#!/usr/bin/env python3
"""The Windows zip as its users get it: one folder named like the zip holding the three programs
as built, each with the manifest that asks for UTF-8 and long paths, a README for Windows users
and the licence, both Windows text (every line ends in CR LF).
Usage: windows_zip_test.py ZIP PELVANE_EXE QUORVET_EXE LUMBRIX_EXE"""
import os
import sys
import zipfile

zip_path, programs = sys.argv[1], sys.argv[2:5]

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


folder = os.path.basename(zip_path)[:-len(".zip")]
with zipfile.ZipFile(zip_path) as archive:
    files = {name[len(folder) + 1:]: archive.read(name) for name in archive.namelist()
             if not name.endswith("/")}
    check(all(name.startswith(folder + "/") for name in archive.namelist()),
          f"everything in {folder}/: {archive.namelist()}")

expected = {os.path.basename(p) for p in programs} | {"README.txt", "LICENSE.txt"}
check(set(files) == expected, f"files {sorted(files)}")

for program in programs:
    name = os.path.basename(program)
    shipped = files.get(name, b"")
    check(shipped == open(program, "rb").read(), f"{name} is the program as built")
    for setting in (b"<activeCodePage", b">UTF-8</activeCodePage>", b"<longPathAware",
                    b">true</longPathAware>"):
        check(setting in shipped, f"{name}: no {setting.decode()} in its manifest")

for name in ("README.txt", "LICENSE.txt"):
    text = files.get(name, b"")
    line_ends, crlf = text.count(b"\n"), text.count(b"\r\n")
    check(line_ends > 0 and line_ends == crlf, f"{name}: {line_ends} line ends, {crlf} CR LF")

# The licences of the libraries linked into the programs travel with them.
licence = files.get("LICENSE.txt", b"").decode("utf-8", "replace")
for library in ("libspng", "zlib"):
    check(f"\r\n{library}\r\n" in licence, f"LICENSE.txt lacks {library}'s licence")

readme = files.get("README.txt", b"").decode("utf-8", "replace")
# How to run each program from a command prompt, and which COM port is which.
for needed in ("command prompt", "pelvane.exe source_path.bmp", "quorvet.exe bmp_path",
               "lumbrix.exe file_path com_number com_baud", "Device Manager", "COM10",
               "LongPathsEnabled", "1903"):
    check(needed in readme, f"README.txt says nothing of {needed!r}")
# Nothing of building or testing on Linux.
for linux in ("make ", "cmake", "apt-get", "apt install", "/dev/tty", "lumbrix_com_dir",
              "wine"):
    check(linux not in readme.lower(), f"README.txt speaks of {linux!r}")

if failures:
    sys.exit(1)
print(f"{os.path.basename(zip_path)}: {len(files)} files as Windows users need them")
