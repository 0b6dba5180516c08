#!/usr/bin/env python3
"""Speed of the two image tools against copying the same bytes with cp, and of quorvet against
ffmpeg's bit-exact conversion, on pictures of random pixels.

Each comparison runs its two commands in turn, A B A B ..., after one untimed warm-up each, and
quotes the median of the pair-by-pair ratios, so that drift in the machine's speed cancels out.
Both sides write a new file every time: the outputs are removed between runs, untimed, since
writing over an existing file costs a different amount than writing a new one. Peak memory is
the maximum resident set of one more run, measured by /usr/bin/time (a child of this script
would inherit the script's own figure). Lines beginning "row:" are for the table of bench/run.
With --against OTHER_BUILD_DIR it instead compares the two builds' programs with each other on
the same pictures (quorvet 4000x3000 writing a new output and replacing an old one, pelvane
1000x1000 -rgb), as a change to the output side is measured.
Usage: image_speed.py BUILD_DIR [PAIRS] [--against OTHER_BUILD_DIR]"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
arguments = sys.argv[1:]
against = None
if "--against" in arguments:
    at = arguments.index("--against")
    against = os.path.abspath(arguments[at + 1])
    del arguments[at:at + 2]
build = os.path.abspath(arguments[0])
pairs = int(arguments[1]) if len(arguments) > 1 else 15
pelvane = os.path.join(build, "pelvane", "pelvane")
quorvet = os.path.join(build, "quorvet", "quorvet")


def remove(outputs):
    for path in outputs:
        if os.path.lexists(path):
            os.unlink(path)


def run(argv, outputs):
    """Wall seconds of one run, after removing `outputs` untimed."""
    remove(outputs)
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def peak_kib(argv, outputs):
    if not os.path.exists("/usr/bin/time"):
        return "?"
    remove(outputs)
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return result.stderr.strip().splitlines()[-1]


def compare(a, a_outputs, b, b_outputs, count):
    run(a, a_outputs)
    run(b, b_outputs)
    a_times, b_times, ratios = [], [], []
    for _ in range(count):
        a_took = run(a, a_outputs)
        b_took = run(b, b_outputs)
        a_times.append(a_took)
        b_times.append(b_took)
        ratios.append(a_took / b_took)
    return (statistics.median(a_times), statistics.median(b_times), statistics.median(ratios),
            peak_kib(a, a_outputs))


def ms(seconds):
    return f"{1000 * seconds:.1f} ms"


def builds_against_each_other(other):
    """This build's programs against `other`'s, writing new outputs and replacing old ones."""
    other_quorvet = os.path.join(other, "quorvet", "quorvet")
    other_pelvane = os.path.join(other, "pelvane", "pelvane")
    subprocess.run([sys.executable, os.path.join(here, "make_bmp.py"), "4000", "3000", "photo.bmp"],
                   check=True)
    subprocess.run([sys.executable, os.path.join(here, "make_bmp.py"), "1000", "1000", "logo.bmp"],
                   check=True)
    for name, ours, theirs, outputs in (
            ("quorvet 4000x3000", [quorvet, "photo.bmp"], [other_quorvet, "photo.bmp"],
             ["photo.raw"]),
            ("pelvane 1000x1000 -rgb", [pelvane, "logo.bmp", "-rgb"],
             [other_pelvane, "logo.bmp", "-rgb"], ["logo.vhd"])):
        a, b, ratio, _ = compare(ours, outputs, theirs, outputs, pairs)
        print(f"{name}, new output: {ms(a)} against {ms(b)}; median ratio of {pairs} pairs "
              f"{ratio:.3f}")
        # Replacing: the old output stays between runs (each run replaces the last one's).
        run(ours, outputs)
        a_times, b_times, ratios = [], [], []
        for _ in range(pairs):
            start = time.perf_counter()
            subprocess.run(ours, stdout=subprocess.DEVNULL, check=True)
            a_took = time.perf_counter() - start
            start = time.perf_counter()
            subprocess.run(theirs, stdout=subprocess.DEVNULL, check=True)
            b_took = time.perf_counter() - start
            a_times.append(a_took)
            b_times.append(b_took)
            ratios.append(a_took / b_took)
        print(f"{name}, replacing: {ms(statistics.median(a_times))} against "
              f"{ms(statistics.median(b_times))}; median ratio of {pairs} pairs "
              f"{statistics.median(ratios):.3f}")


work = tempfile.mkdtemp(prefix="bench-", dir=build)
if against is not None:
    try:
        os.chdir(work)
        builds_against_each_other(against)
    finally:
        os.chdir(build)
        shutil.rmtree(work)
    sys.exit(0)
try:
    os.chdir(work)
    subprocess.run([sys.executable, os.path.join(here, "make_bmp.py"), "1000", "1000", "logo.bmp"],
                   check=True)
    subprocess.run([sys.executable, os.path.join(here, "make_bmp.py"), "4000", "3000", "photo.bmp"],
                   check=True)

    run([pelvane, "logo.bmp", "-rgb"], ["logo.vhd"])
    shutil.copyfile("logo.vhd", "text.vhd")
    ours, copy, ratio, peak = compare([pelvane, "logo.bmp", "-rgb"], ["logo.vhd"],
                                      ["cp", "text.vhd", "copy.vhd"], ["copy.vhd"], pairs)
    size = os.path.getsize("text.vhd")
    print(f"pelvane 1000x1000 -rgb ({size} bytes of VHDL): {ms(ours)}; cp of that output: "
          f"{ms(copy)}; median ratio of {pairs} pairs {ratio:.2f} (goal <= 1.3); peak {peak} KiB")
    print(f"row:pelvane 1000x1000 -rgb / cp of its output|{ms(ours)}, cp {ms(copy)}, "
          f"peak {peak} KiB|{ratio:.2f}|<= 1.3")

    # The forms for block RAM: the ROM package and a memory file, each against cp of itself.
    for option, output in (("--rom", "logo.vhd"), ("--mem", "logo.mem"), ("--mif", "logo.mif")):
        run([pelvane, option, "logo.bmp", "-rgb"], [output])
        copied = "text" + output[4:]
        shutil.copyfile(output, copied)
        ours, copy, ratio, peak = compare([pelvane, option, "logo.bmp", "-rgb"], [output],
                                          ["cp", copied, "copy" + output[4:]],
                                          ["copy" + output[4:]], pairs)
        name = f"pelvane {option} 1000x1000 -rgb"
        print(f"{name} ({os.path.getsize(copied)} bytes): {ms(ours)}; cp of that output: "
              f"{ms(copy)}; median ratio of {pairs} pairs {ratio:.2f} (goal <= 1.3); "
              f"peak {peak} KiB")
        print(f"row:{name} / cp of its output|{ms(ours)}, cp {ms(copy)}, peak {peak} KiB|"
              f"{ratio:.2f}|<= 1.3")

    for rotate in ([], ["-r"]):
        ours, copy, ratio, peak = compare([quorvet, "photo.bmp"] + rotate, ["photo.raw"],
                                          ["cp", "photo.bmp", "copy.bmp"], ["copy.bmp"], pairs)
        name = "quorvet 4000x3000" + (" -r" if rotate else "")
        print(f"{name}: {ms(ours)}; cp of the source: {ms(copy)}; median ratio of {pairs} pairs "
              f"{ratio:.2f} (goal <= 1.5); peak {peak} KiB, source "
              f"{os.path.getsize('photo.bmp') // 1024} KiB")
        print(f"row:{name} / cp of its source|{ms(ours)}, cp {ms(copy)}, peak {peak} KiB|"
              f"{ratio:.2f}|<= 1.5")

    # Every other pixel format and turn of the RAW file, against the same cp: upright, turned or
    # flipped at most 1.5x, turned by 90 or 270 degrees (the picture held in memory) at most 2x.
    formats = ["bgr565le", "bgr565be", "rgb565le", "rgb565be", "rgb8", "rgb24", "bgr24", "gray",
               "monob", "monow", "mono-pages"]
    turns = [([], 1.5), (["--rotate=180"], 1.5), (["--hflip"], 1.5), (["--vflip"], 1.5),
             (["--rotate=90"], 2.0), (["--rotate=270"], 2.0)]
    for pix_fmt in formats:
        for turn, goal in turns:
            if pix_fmt == "bgr565le" and turn in ([], ["--rotate=180"]):
                continue  # the rows above
            argv = [quorvet, "--pix-fmt=" + pix_fmt] + turn + ["photo.bmp"]
            ours, copy, ratio, peak = compare(argv, ["photo.raw"], ["cp", "photo.bmp", "copy.bmp"],
                                              ["copy.bmp"], pairs)
            name = f"quorvet 4000x3000 {pix_fmt} {' '.join(turn) or 'upright'}"
            print(f"{name}: {ms(ours)}; cp {ms(copy)}; median ratio {ratio:.2f} (goal <= {goal}); "
                  f"peak {peak} KiB")
            print(f"row:{name} / cp of its source|{ms(ours)}, cp {ms(copy)}, peak {peak} KiB|"
                  f"{ratio:.2f}|<= {goal}")

    if shutil.which("ffmpeg"):
        ffmpeg = ["ffmpeg", "-loglevel", "error", "-y", "-i", "photo.bmp", "-vf",
                  "scale=flags=neighbor+full_chroma_int+accurate_rnd:sws_dither=none,"
                  "format=bgr565le", "-f", "rawvideo", "peer.raw"]
        run(ffmpeg, [])
        run([quorvet, "photo.bmp"], [])
        if open("peer.raw", "rb").read() != open("photo.raw", "rb").read():
            sys.exit("quorvet and ffmpeg differ")
        peer, ours, ratio, _ = compare(ffmpeg, ["peer.raw"], [quorvet, "photo.bmp"],
                                       ["photo.raw"], max(5, pairs // 3))
        print(f"ffmpeg, same bytes: {ms(peer)}; quorvet {ms(ours)}; ffmpeg / quorvet {ratio:.1f} "
              f"(goal >= 25)")
        print(f"row:ffmpeg / quorvet 4000x3000, same bytes|ffmpeg {ms(peer)}|{ratio:.1f}|>= 25")
finally:
    os.chdir(build)
    shutil.rmtree(work)
