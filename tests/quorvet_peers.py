#!/usr/bin/python3
"""quorvet against Pillow and ffmpeg where they are the reference: Floyd-Steinberg dithering into
the 1-bit formats is bit for bit what Pillow's convert("1") makes of the same grey picture, turned
first; an X11 bitmap reads back, in ffmpeg (1 = black) and in Pillow (1 = 255), as the 1-bit
picture of the same options.

    quorvet_peers.py QUORVET BMPSUITE_DIR
"""
import os
import random
import subprocess
import sys
import tempfile

from PIL import Image

QUORVET, BMPSUITE = sys.argv[1], sys.argv[2]

# Each turn as quorvet's options and as Pillow's transposes (quorvet turns clockwise).
TURNS = [
    ([], []),
    (["--rotate=90"], [Image.Transpose.ROTATE_270]),
    (["--rotate=180", "--hflip"], [Image.Transpose.ROTATE_180, Image.Transpose.FLIP_LEFT_RIGHT]),
    (["--rotate=270", "--vflip"], [Image.Transpose.ROTATE_90, Image.Transpose.FLIP_TOP_BOTTOM]),
    (["--hflip", "--vflip"], [Image.Transpose.FLIP_LEFT_RIGHT, Image.Transpose.FLIP_TOP_BOTTOM]),
]

failures = []


def run(folder, args):
    done = subprocess.run([QUORVET] + args, cwd=folder, capture_output=True)
    if done.returncode != 0:
        raise SystemExit(f"quorvet {args} failed: {done.stdout.decode()}")


def pack(ones, width, height, fmt):
    """The bytes of a 1-bit picture, given where its bits are 1 (white for monob)."""
    out = bytearray()
    if fmt == "mono-pages":
        for top in range(0, height, 8):
            for x in range(width):
                out.append(sum(ones(x, top + k) << k for k in range(min(8, height - top))))
        return bytes(out)
    for y in range(height):
        for left in range(0, width, 8):
            byte = 0
            for k in range(min(8, width - left)):
                byte |= ones(left + k, y) << (7 - k)
            out.append(byte)
    return bytes(out)


def pillow_expected(grey, transposes, fmt):
    for t in transposes:
        grey = grey.transpose(t)
    bits = grey.convert("1")
    px = bits.load()
    white = (lambda x, y: int(px[x, y] != 0)) if fmt != "monow" else (lambda x, y: int(px[x, y] == 0))
    return pack(white, bits.width, bits.height, fmt)


def check_floyd_steinberg(folder, name, grey, turns):
    grey.convert("RGB").save(os.path.join(folder, "pic.bmp"))
    for options, transposes in turns:
        for fmt in ("monob", "monow", "mono-pages"):
            run(folder, ["pic.bmp", f"--pix-fmt={fmt}", "--dither=floyd-steinberg"] + options)
            with open(os.path.join(folder, "pic.raw"), "rb") as f:
                got = f.read()
            if got != pillow_expected(grey, transposes, fmt):
                failures.append(f"Floyd-Steinberg {name} {fmt} {options}")


def random_rgb(width, height, seed):
    rng = random.Random(seed)
    im = Image.new("RGB", (width, height))
    im.putdata([(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                for _ in range(width * height)])
    return im


def check_xbm(folder, name, options, identifier=None):
    """The XBM of `options`, read by ffmpeg and Pillow, against the monow file of the same."""
    run(folder, ["pic.bmp", "--pix-fmt=monow"] + options)
    with open(os.path.join(folder, "pic.raw"), "rb") as f:
        monow = f.read()
    run(folder, ["pic.bmp", "--xbm"] + options + ([f"--name={identifier}"] if identifier else []))
    peer = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", "pic.xbm", "-f", "rawvideo",
                           "-pix_fmt", "monow", "-"], cwd=folder, capture_output=True)
    if peer.returncode != 0 or peer.stdout != monow:
        failures.append(f"XBM through ffmpeg {name} {options}: {peer.stderr.decode()}")
    with Image.open(os.path.join(folder, "pic.xbm")) as im:
        # Pillow keeps the bit: 1 (black) reads as 255, packed as monow is.
        if im.mode != "1" or im.tobytes() != monow:
            failures.append(f"XBM through Pillow {name} {options}")


def main():
    with tempfile.TemporaryDirectory() as folder:
        rng = random.Random(33)
        for width, height in ((1, 1), (7, 5), (13, 7), (61, 19), (9, 130)):
            grey = Image.new("L", (width, height))
            grey.putdata([rng.randrange(256) for _ in range(width * height)])
            check_floyd_steinberg(folder, f"random {width}x{height}", grey, TURNS)
        suite = os.path.join(BMPSUITE, "g")
        for entry in sorted(os.listdir(suite)):
            try:
                with Image.open(os.path.join(suite, entry)) as im:
                    grey = im.convert("L")
            except OSError:
                continue  # a picture Pillow does not read is not grey-able here
            # Upright and on the diagonal: the random pictures walk the other turns.
            check_floyd_steinberg(folder, entry, grey, TURNS[:2])

        random_rgb(13, 7, 1).save(os.path.join(folder, "pic.bmp"))
        for options in ([], ["--rotate=90", "--hflip"], ["--dither=floyd-steinberg"],
                        ["--dither=bayer", "--rotate=270"], ["--threshold=77"]):
            check_xbm(folder, "13x7", options)
        # Pillow looks for the header in the first 512 bytes: with a picture of two digits a
        # side, 3 x 149 characters of identifier and the rest of the header's 69 just fit.
        random_rgb(10, 10, 2).save(os.path.join(folder, "pic.bmp"))
        check_xbm(folder, "10x10", [], "a" * 149)
        run(folder, ["pic.bmp", "--xbm", "--name=" + "a" * 150])
        try:
            Image.open(os.path.join(folder, "pic.xbm")).load()
            failures.append("Pillow read a header longer than its window: the limit moved")
        except (OSError, SyntaxError):
            pass
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


main()
