"""What goes into a serial test machine: Debian's kernel, its modules and busybox, fetched with
`apt-get download` into the build folder and unpacked there with dpkg-deb, never installed; a
static lumbrix and the guest's line probe built from this source tree; and the initramfs that
holds them with tools/serial-vm-guest/init and the test files."""

import os
import re
import shutil
import stat
import subprocess
from typing import NamedTuple

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUEST = os.path.join(ROOT, "tools", "serial-vm-guest")


class Parts(NamedTuple):
    deb_arch: str
    toolchain: str | None  # CMake toolchain file for lumbrix, None for the host's compiler
    cc: str  # the C compiler of the line probe
    modules: list[str]  # loaded in this order, each after what it depends on


PARTS = {
    "x86_64": Parts(deb_arch="amd64", toolchain=None, cc="gcc",
                    modules=["usbcore", "xhci_pci", "usbserial", "ftdi_sio"]),
    "arm64": Parts(deb_arch="arm64", toolchain="cmake/aarch64-linux-gnu.cmake",
                   cc="aarch64-linux-gnu-gcc", modules=["virtio_mmio", "virtio_console"]),
}


class Image(NamedTuple):
    kernel: str
    initramfs: str
    packages: list[str]  # "name version" of each Debian package it was made from


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def fetch_debian_parts(arch, folder):
    """The kernel image, its modules for serial, USB and virtio, and busybox: downloaded once.
    Returns the packages' names and versions, which the folder keeps as the mark of a finished
    fetch, so that a failure long after can be traced to the kernel it ran on."""
    versions = os.path.join(folder, "versions")
    if os.path.exists(versions):
        with open(versions) as listing:
            return listing.read().splitlines()
    deb_arch = PARTS[arch].deb_arch
    debs = os.path.join(folder, "debs")
    unpacked = os.path.join(folder, "unpacked")
    # Whatever an earlier, unfinished fetch left; lumbrix's build folder beside them is kept.
    for stale in (debs, unpacked, os.path.join(folder, "fetched")):
        if os.path.isdir(stale):
            shutil.rmtree(stale)
        elif os.path.exists(stale):
            os.remove(stale)
    os.makedirs(debs)
    # The kernel package of the moment is what Debian's metapackage depends on.
    depends = subprocess.run(["apt-cache", "depends", f"linux-image-{deb_arch}:{deb_arch}"],
                             check=True, capture_output=True, text=True).stdout
    kernel = re.search(r"Depends: (linux-image-[0-9][^\s:]*)", depends).group(1)
    # The build folder is not the apt sandbox user's to write to.
    run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", f"{kernel}:{deb_arch}",
         f"busybox-static:{deb_arch}"], cwd=debs, stdout=subprocess.DEVNULL)
    os.makedirs(unpacked)
    packages = []
    for deb in sorted(os.listdir(debs)):
        path = os.path.join(debs, deb)
        packages.append(subprocess.run(
            ["dpkg-deb", "--show", "--showformat", "${Package} ${Version}", path],
            check=True, capture_output=True, text=True).stdout.strip())
        if deb.startswith("busybox"):
            run(["dpkg-deb", "-x", path, unpacked])
            continue
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", path], stdout=subprocess.PIPE)
        run(["tar", "-x", "-C", unpacked, "--wildcards", "./boot/vmlinuz-*",
             "./lib/modules/*/kernel/drivers/usb/*", "./lib/modules/*/kernel/drivers/virtio/*",
             "./lib/modules/*/kernel/drivers/char/virtio_console.ko"], stdin=tar.stdout)
        if tar.wait() != 0:
            raise RuntimeError(f"dpkg-deb --fsys-tarfile {deb} failed")
    shutil.rmtree(debs)
    with open(versions + ".part", "w") as listing:
        listing.write("".join(package + "\n" for package in packages))
    os.rename(versions + ".part", versions)
    return packages


def module_order(unpacked, wanted):
    """The module files to load, each after the modules it depends on. A name without a file
    is built into the kernel."""
    files = {}
    for folder, _, names in os.walk(os.path.join(unpacked, "lib", "modules")):
        for name in names:
            if name.endswith(".ko"):
                files[name[:-3].replace("-", "_")] = os.path.join(folder, name)
    order = []

    def visit(name):
        if name in order or name not in files:
            return
        with open(files[name], "rb") as module:
            found = re.search(rb"\0depends=([^\0]*)\0", module.read())
        for dependency in (found.group(1).decode().split(",") if found else []):
            if dependency:
                visit(dependency.replace("-", "_"))
        order.append(name)

    for name in wanted:
        if name not in files:
            raise RuntimeError(f"module {name} is not in the kernel package")
        visit(name)
    return [files[name] for name in order]


def build_programs(arch, folder):
    """A static lumbrix from this source tree, and the guest's line probe."""
    parts = PARTS[arch]
    build = os.path.join(folder, "lumbrix-build")
    command = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
               "-DTOOLKIT_TESTS=OFF", "-DCMAKE_EXE_LINKER_FLAGS=-static"]
    if parts.toolchain:
        command.append("-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, parts.toolchain))
    run(command, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build, "-j", "2", "--target", "lumbrix"], stdout=subprocess.DEVNULL)
    probe = os.path.join(folder, "lineprobe")
    run([parts.cc, "-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o", probe,
         os.path.join(GUEST, "lineprobe.c")])
    return os.path.join(build, "lumbrix", "lumbrix"), probe


def write_initramfs(path, entries):
    """A newc cpio archive of (name, mode, bytes) entries; a symbolic link's bytes are its
    target."""
    with open(path, "wb") as archive:
        def put(number, name, mode, data):
            encoded = name.encode() + b"\0"
            fields = [number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
            archive.write(b"070701" + b"".join(b"%08X" % field for field in fields) + encoded)
            archive.write(b"\0" * (-(110 + len(encoded)) % 4) + data + b"\0" * (-len(data) % 4))

        for number, (name, mode, data) in enumerate(entries, start=1):
            put(number, name, mode, data)
        put(0, "TRAILER!!!", 0, b"")


def read(path):
    with open(path, "rb") as source:
        return source.read()


def make_initramfs(arch, folder, programs, files):
    lumbrix, probe = programs
    unpacked = os.path.join(folder, "unpacked")
    modules = module_order(unpacked, PARTS[arch].modules)
    directory, plain, program = stat.S_IFDIR | 0o755, stat.S_IFREG | 0o644, stat.S_IFREG | 0o755
    entries = [(name, directory, b"")
               for name in ("bin", "dev", "proc", "sys", "tmp", "modules", "data")]
    entries += [("init", program, read(os.path.join(GUEST, "init"))),
                ("bin/busybox", program, read(os.path.join(unpacked, "bin", "busybox"))),
                ("bin/sh", stat.S_IFLNK | 0o777, b"busybox"),
                ("bin/lumbrix", program, read(lumbrix)),
                ("bin/lineprobe", program, read(probe))]
    names = [os.path.basename(module)[:-3] for module in modules]
    entries += [("modules/" + name + ".ko", plain, read(module))
                for name, module in zip(names, modules)]
    entries.append(("modules/order", plain, "".join(name + "\n" for name in names).encode()))
    entries += [("data/" + name, plain, data) for name, data in sorted(files.items())]
    path = os.path.join(folder, "initramfs.cpio")
    write_initramfs(path, entries)
    kernels = [name for name in os.listdir(os.path.join(unpacked, "boot"))
               if name.startswith("vmlinuz-")]
    return os.path.join(unpacked, "boot", kernels[0]), path


def make_image(arch, folder, files):
    """Everything the machine of `arch` boots from, with `files` (name: bytes) in /data."""
    packages = fetch_debian_parts(arch, folder)
    programs = build_programs(arch, folder)
    kernel, initramfs = make_initramfs(arch, folder, programs, files)
    return Image(kernel, initramfs, packages)
