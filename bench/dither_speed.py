#!/usr/bin/python3
"""Speed of quorvet's dithers on a 4000x3000 picture: each dither and format against cp of the
picture's file, and Floyd-Steinberg into monob against Pillow's convert("1") of the same grey
picture (loading and writing included, the bytes checked equal first).

Each comparison runs its two commands in turn, A B A B ..., after one untimed warm-up each, and
quotes the median of the pair-by-pair ratios; the outputs are removed between runs, untimed.
Lines beginning "row:" are for the table of bench/run. Debian's python3, for Pillow.
Usage: dither_speed.py BUILD_DIR [PAIRS]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1])
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
quorvet = os.path.join(build, "quorvet", "quorvet")
PILLOW = ("from PIL import Image\n"
          "open('pil.raw', 'wb').write(Image.open('grey.bmp').convert('1').tobytes())\n")


def run(argv, outputs):
    for path in outputs:
        if os.path.lexists(path):
            os.unlink(path)
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def compare(a, a_outputs, b, b_outputs):
    run(a, a_outputs)
    run(b, b_outputs)
    a_times, b_times, ratios = [], [], []
    for _ in range(pairs):
        a_took, b_took = run(a, a_outputs), run(b, b_outputs)
        a_times.append(a_took)
        b_times.append(b_took)
        ratios.append(a_took / b_took)
    return statistics.median(a_times), statistics.median(b_times), statistics.median(ratios)


def ms(seconds):
    return f"{1000 * seconds:.1f} ms"


work = tempfile.mkdtemp(prefix="bench-", dir=build)
try:
    os.chdir(work)
    subprocess.run([sys.executable, os.path.join(here, "make_bmp.py"), "4000", "3000", "photo.bmp"],
                   check=True)
    Image.open("photo.bmp").convert("L").convert("RGB").save("grey.bmp")

    cases = [("bgr565le", "bayer", []), ("rgb565be", "bayer", []), ("rgb8", "bayer", []),
             ("monob", "bayer", []), ("mono-pages", "bayer", []),
             ("bgr565le", "bayer", ["--rotate=90"]), ("monob", "bayer", ["--rotate=90"])]
    for dither in ("floyd-steinberg", "atkinson"):
        cases += [(fmt, dither, []) for fmt in ("bgr565le", "rgb8", "monob", "mono-pages")]
    cases += [("monob", "floyd-steinberg", ["--rotate=90"])]
    for fmt, dither, turn in cases:
        argv = [quorvet, "photo.bmp", "--pix-fmt=" + fmt, "--dither=" + dither] + turn
        ours, copy, ratio = compare(argv, ["photo.raw"], ["cp", "photo.bmp", "copy.bmp"],
                                    ["copy.bmp"])
        goal = "<= 2" if dither == "bayer" else ""
        name = f"quorvet 4000x3000 {fmt} --dither={dither} {' '.join(turn) or 'upright'}"
        print(f"{name}: {ms(ours)}; cp of the source {ms(copy)}; median ratio {ratio:.2f}")
        print(f"row:{name} / cp of its source|{ms(ours)}, cp {ms(copy)}|{ratio:.2f}|{goal}")

    ours = [quorvet, "grey.bmp", "--pix-fmt=monob", "--dither=floyd-steinberg"]
    pillow = ["/usr/bin/python3", "-c", PILLOW]
    run(ours, [])
    run(pillow, [])
    if open("grey.raw", "rb").read() != open("pil.raw", "rb").read():
        sys.exit("quorvet and Pillow differ")
    peer, mine, ratio = compare(pillow, ["pil.raw"], ours, ["grey.raw"])
    print(f"Pillow convert(\"1\") of the grey picture: {ms(peer)}; quorvet floyd-steinberg monob "
          f"{ms(mine)}; Pillow / quorvet {ratio:.2f} (goal >= 2)")
    print(f"row:Pillow convert(\"1\") / quorvet --dither=floyd-steinberg monob, 4000x3000 grey|"
          f"Pillow {ms(peer)}, quorvet {ms(mine)}|{ratio:.2f}|>= 2")
finally:
    os.chdir(build)
    shutil.rmtree(work)
