#!/usr/bin/python3
"""quorvet against Pillow and ffmpeg where they are the reference: Floyd-Steinberg dithering into
the 1-bit formats is bit for bit what Pillow's convert("1") makes of the same grey picture, turned
first; an X11 bitmap reads back, in ffmpeg (1 = black) and in Pillow (1 = 255), as the 1-bit
picture of the same options; the formats with alpha are ffmpeg's for the PngSuite's 8-bit
pictures with alpha and random RGBA pictures, turned too; --background and the alpha formats'
preview are the blend written out here, on Pillow's reading of the picture.

    quorvet_peers.py QUORVET BMPSUITE_DIR PNGSUITE_DIR
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

QUORVET, BMPSUITE, PNGSUITE = sys.argv[1], sys.argv[2], sys.argv[3]
ALPHA_FORMATS = ("rgba", "bgra", "argb", "abgr")
# ffmpeg's filters for some of the turns above.
FFMPEG_TURNS = [(["--rotate=90"], "transpose=1"), (["--rotate=270", "--vflip"], "transpose=2,vflip"),
                (["--hflip", "--vflip"], "hflip,vflip")]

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


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


def check_alpha_formats(folder, name, turns):
    """Every alpha format of pic.png, upright and turned, against ffmpeg's, made in one run."""
    cases = [(fmt, options, flt) for fmt in ALPHA_FORMATS for options, flt in [([], None)] + turns]
    argv = ["ffmpeg", "-loglevel", "error", "-y", "-i", "pic.png"]
    for index, (fmt, _, flt) in enumerate(cases):
        argv += (["-vf", flt] if flt else []) + ["-f", "rawvideo", "-pix_fmt", fmt, f"peer{index}.raw"]
    subprocess.run(argv, cwd=folder, check=True)
    for index, (fmt, options, _) in enumerate(cases):
        run(folder, ["pic.png", f"--pix-fmt={fmt}"] + options)
        if read(folder, "pic.raw") != read(folder, f"peer{index}.raw"):
            failures.append(f"{fmt} {name} {options} differs from ffmpeg's")


def blend(c, a, bg):
    return (c * a + bg * (255 - a) + 127) // 255


def check_background(folder, name):
    """--background against the blend of Pillow's RGBA, and black against no background."""
    with Image.open(os.path.join(folder, "pic.png")) as im:
        rgba = list(im.convert("RGBA").getdata())
    for text, bg in (("#12aB3c", (0x12, 0xAB, 0x3C)), ("FFFFFF", (255, 255, 255))):
        run(folder, ["pic.png", "--pix-fmt=rgb24", "--background=" + text])
        want = bytes(blend(p[k], p[3], bg[k]) for p in rgba for k in range(3))
        if read(folder, "pic.raw") != want:
            failures.append(f"--background={text} {name}")
    run(folder, ["pic.png", "--pix-fmt=rgb24", "--rotate=90"])
    plain = read(folder, "pic.raw")
    run(folder, ["pic.png", "--pix-fmt=rgb24", "--rotate=90", "--background=000000"])
    if read(folder, "pic.raw") != plain:
        failures.append(f"--background=000000 {name} is not the default")


def check_alpha_preview(folder):
    """The preview of an alpha format: the colours drawn over 8-pixel squares of 255 and 204."""
    run(folder, ["pic.png", "--pix-fmt=argb", "--preview"])
    with Image.open(os.path.join(folder, "pic.png")) as im:
        rgba = im.convert("RGBA")
    with Image.open(os.path.join(folder, "pic.preview.bmp")) as shown:
        got = list(shown.convert("RGB").getdata())
    want = []
    for y in range(rgba.height):
        for x in range(rgba.width):
            p = rgba.getpixel((x, y))
            square = 255 if (x // 8 + y // 8) % 2 == 0 else 204
            want.append(tuple(blend(p[k], p[3], square) for k in range(3)))
    if got != want:
        failures.append("the preview of argb is not the picture over the checkerboard")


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
    with tempfile.TemporaryDirectory() as folder:
        # The PngSuite's pictures of 8-bit samples with alpha: an alpha channel, or tRNS.
        for entry in ("basn4a08.png", "basn6a08.png", "tbbn3p08.png", "tbrn2c08.png",
                      "tbwn3p08.png", "tp1n3p08.png", "tm3n3p02.png"):
            shutil.copyfile(os.path.join(PNGSUITE, entry), os.path.join(folder, "pic.png"))
            check_alpha_formats(folder, entry, FFMPEG_TURNS if entry == "basn6a08.png" else [])
            check_background(folder, entry)
        rng = random.Random(6)
        for width, height in ((1, 1), (13, 7), (61, 19)):
            im = Image.new("RGBA", (width, height))
            im.putdata([tuple(rng.randrange(256) for _ in range(4)) for _ in range(width * height)])
            im.save(os.path.join(folder, "pic.png"))
            check_alpha_formats(folder, f"random {width}x{height}", FFMPEG_TURNS)
            check_background(folder, f"random {width}x{height}")
        check_alpha_preview(folder)
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


main()
