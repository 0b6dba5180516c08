#!/usr/bin/env python3
"""quorvet on 4000x3000 PNG files against ffmpeg making the same bytes, and quorvet's peak memory.

Two pictures, written by Pillow with its default compression: one like a photograph (gradients
under strong noise, so that deflate gains little, as on a real photograph) and one of flat
colours (shapes on a plain ground, as a logo or a screenshot). ffmpeg's command is the one that
gives quorvet's bytes for 8-bit pictures without alpha; the script checks that it does before it
times anything. The commands run in turn, A B A B ..., after one untimed warm-up each, each
writing a new file (the outputs are removed between runs, untimed), and the figure is the median
of the pair-by-pair ratios ffmpeg / quorvet (goal >= 2). Peak memory is the maximum resident set
of one more run, measured by /usr/bin/time. Lines beginning "row:" are for the table of bench/run.
Usage: png_speed.py BUILD_DIR [PAIRS]   (Debian's python3, for python3-pil)"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops, ImageDraw

build = os.path.abspath(sys.argv[1])
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
quorvet = os.path.join(build, "quorvet", "quorvet")
WIDTH, HEIGHT = 4000, 3000


def photo_like(path):
    bands = []
    for sigma, gradient in ((60, "L"), (45, None), (70, "radial")):
        noise = Image.effect_noise((WIDTH, HEIGHT), sigma)
        if gradient == "L":
            base = Image.linear_gradient("L").resize((WIDTH, HEIGHT))
        elif gradient == "radial":
            base = Image.radial_gradient("L").resize((WIDTH, HEIGHT))
        else:
            base = Image.linear_gradient("L").rotate(90).resize((WIDTH, HEIGHT))
        bands.append(ImageChops.blend(base, noise, 0.5))
    Image.merge("RGB", bands).save(path)


def flat_colours(path):
    image = Image.new("RGB", (WIDTH, HEIGHT), (250, 250, 245))
    draw = ImageDraw.Draw(image)
    colours = [(200, 30, 40), (20, 90, 180), (250, 200, 0), (30, 150, 60), (40, 40, 40)]
    for i in range(60):
        x, y = (i * 377) % WIDTH, (i * 613) % HEIGHT
        box = [x, y, x + 200 + (i * 53) % 900, y + 150 + (i * 97) % 700]
        colour = colours[i % len(colours)]
        (draw.ellipse if i % 2 else draw.rectangle)(box, fill=colour)
    image.save(path)


def remove(outputs):
    for path in outputs:
        if os.path.lexists(path):
            os.unlink(path)


def run(argv, outputs):
    remove(outputs)
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak_kib(argv, outputs):
    remove(outputs)
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1])


def ms(seconds):
    return f"{1000 * seconds:.0f} ms"


work = tempfile.mkdtemp(prefix="bench-png-", dir=build)
try:
    os.chdir(work)
    for name, make in (("photo", photo_like), ("flat", flat_colours)):
        make(name + ".png")
        ffmpeg = ["ffmpeg", "-loglevel", "error", "-y", "-i", name + ".png", "-sws_flags",
                  "neighbor", "-sws_dither", "none", "-f", "rawvideo", "-pix_fmt", "bgr565le",
                  "peer.raw"]
        ours = [quorvet, name + ".png"]
        run(ffmpeg, [])
        run(ours, [])
        if open("peer.raw", "rb").read() != open(name + ".raw", "rb").read():
            sys.exit(f"{name}: quorvet and ffmpeg differ")
        run(ffmpeg, ["peer.raw"])
        run(ours, [name + ".raw"])
        peer_times, our_times, ratios = [], [], []
        for _ in range(pairs):
            peer = run(ffmpeg, ["peer.raw"])
            mine = run(ours, [name + ".raw"])
            peer_times.append(peer)
            our_times.append(mine)
            ratios.append(peer / mine)
        peak = peak_kib(ours, [name + ".raw"])
        size_mib = os.path.getsize(name + ".png") / (1 << 20)
        peer, mine, ratio = (statistics.median(peer_times), statistics.median(our_times),
                             statistics.median(ratios))
        print(f"{name} 4000x3000 PNG ({size_mib:.1f} MiB): ffmpeg {ms(peer)}, quorvet {ms(mine)}, "
              f"same bytes; median ffmpeg / quorvet of {pairs} pairs {ratio:.2f} (goal >= 2); "
              f"quorvet's peak {peak} KiB ({peak / 1024:.0f} MiB; its 24-bit pixels are "
              f"{WIDTH * HEIGHT * 3 / (1 << 20):.0f} MiB)")
        print(f"row:ffmpeg / quorvet, {name} 4000x3000 PNG, same bytes|ffmpeg {ms(peer)}, "
              f"quorvet {ms(mine)}, peak {peak} KiB|{ratio:.2f}|>= 2")
finally:
    os.chdir(build)
    shutil.rmtree(work)
