"""One run of the serial test machines: each machine's image made, then the machines booted
(as many at a time as asked) and their case tables run, each case reported as it ends."""

import os
import threading
import time

from .cases import MACHINES, file_bytes
from .image import make_image
from .machine import CaseFailure, Machine, MachineStuck

print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


def format_figures(figures):
    return ", ".join(f"{key} {value}" for key, value in figures.items())


def prepare(arch, build_dir):
    folder = os.path.join(build_dir, arch)
    began = time.monotonic()
    files = {name: file_bytes(name) for name in MACHINES[arch].files}
    image = make_image(arch, folder, files)
    say(f"[{arch}] kernel, busybox and programs ready in {time.monotonic() - began:.1f} s")
    kernel_first = sorted(image.packages, key=lambda package: not package.startswith("linux-"))
    say(f"[{arch}] Debian packages: {', '.join(kernel_first)}")
    return folder, image


def run_machine(arch, folder, image, results):
    setup = MACHINES[arch]
    began = time.monotonic()
    machine = None
    failures = 0
    try:
        machine = Machine(arch, folder, image, setup.lines, setup.usb_ports, setup.vmports)
        wall, guest = machine.boot()
        say(f"[{arch}] booted: {wall:.1f} s wall, {guest:.1f} s guest time")
        for case in setup.cases:
            case_began = time.monotonic()
            try:
                figures = case.run(machine)
                say(f"[{arch}] PASS {case.name} ({time.monotonic() - case_began:.2f} s): "
                    f"{format_figures(figures)}")
            except CaseFailure as failure:
                failures += 1
                say(f"[{arch}] FAIL {case.name} ({time.monotonic() - case_began:.2f} s): "
                    f"{failure}")
                if isinstance(failure, MachineStuck):
                    say(f"[{arch}] the cases after this one were not run")
                    break
    except CaseFailure as failure:
        failures += 1
        say(f"[{arch}] FAIL {failure}")
    except Exception as error:  # this script's own fault: the machine still goes down
        failures += 1
        say(f"[{arch}] FAIL {error!r}")
    finally:
        if machine:
            machine.power_off()
    say(f"[{arch}] {'failed' if failures else 'passed'} in {time.monotonic() - began:.1f} s; "
        f"console and QEMU trace in {os.path.join(folder, 'run')}")
    results[arch] = failures


def run_all(arches, build_dir, jobs):
    """Returns the machines that failed."""
    began = time.monotonic()
    prepared = {arch: prepare(arch, build_dir) for arch in arches}
    results = {}
    threads = []
    for arch in arches:
        thread = threading.Thread(target=run_machine, args=(arch, *prepared[arch], results))
        thread.start()
        threads.append(thread)
        if len(threads) >= jobs:
            threads.pop(0).join()
    for thread in threads:
        thread.join()
    failed = [arch for arch in arches if results.get(arch, 1)]
    say(f"serial VMs: {'FAILED ' + ' '.join(failed) if failed else 'all passed'} "
        f"in {time.monotonic() - began:.1f} s")
    return failed
