#!/usr/bin/env python3
"""What each form of a picture costs an FPGA user: pelvane's package as branches (the default) or
as a ROM (--rom), through the open flow for an iCE40 HX8K: `ghdl --synth --out=verilog` of a top
entity that registers the functions on a clock, yosys `synth_ice40`, `nextpnr-ice40 --hx8k` and
`icepack`. For each: the package size, the GHDL synthesis time, yosys' time and peak memory, the
LUTs and block RAMs it uses, and whether nextpnr places and routes it.

The ROM's layout is measured both ways: "rom" is the layout pelvane writes, a dense array
addressed by row * bmpx + col; "padded" is the same package rewritten here with each row padded
to 2**bitx words, addressed by row and column side by side (no multiplier, more memory).

Pictures: the bundled sample (64x48, flat colours), and random pictures of 128x96 and, for the
layout, 100x75 (a width that is not a power of two), all with -rgb 5. Cases are named
PICTURE-FORM-TOP, TOP being "channels" (pix_r, pix_g, pix_b registered) or "rgb" (pix_rgb). Yosys
is stopped after --limit seconds (default 1200). Run by hand: it is not part of make test.
Lines beginning "row:" are for a table.
Usage: fpga_forms.py BUILD_DIR [--limit SECONDS] [CASE ...]

With --verilog [PAIRS] it measures the Verilog module instead: yosys `synth_ice40` on pelvane's
`--verilog` module of a random 160x120 picture, -rgb 4, against a hand-written module that reads
the same words through one $readmemh, alternating the two, PAIRS times (default 3) with a new
picture each pair. It prints the medians of wall-clock and processor time, their ratio (goal: at
most 1.2x) and the block RAMs and LUTs of each.
Usage: fpga_forms.py BUILD_DIR --verilog [PAIRS]"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
build = os.path.abspath(args.pop(0))
limit = 1200
if args and args[0] == "--limit":
    limit = int(args[1])
    args = args[2:]
pelvane = os.path.join(build, "pelvane", "pelvane")
all_cases = [
    "sample-branches-channels", "sample-rom-channels", "sample-rom-rgb",
    "odd-rom-rgb", "odd-padded-rgb", "odd-rom-channels", "odd-padded-channels",
    "big-rom-channels", "big-rom-rgb", "big-branches-channels",
]
cases = args or all_cases
pictures = {"sample": None, "odd": (100, 75), "big": (128, 96)}

TOP = """library ieee;
use ieee.std_logic_1164.all;
use work.pic.all;
entity top is
  port (clk: in std_logic;
        col: in std_logic_vector(bitx-1 downto 0);
        row: in std_logic_vector(bity-1 downto 0);
{ports});
end top;
architecture rtl of top is
begin
  process (clk)
  begin
    if rising_edge(clk) then
{body}
    end if;
  end process;
end rtl;
"""
CHANNELS = ("        r: out std_logic_vector(4 downto 0);\n"
            "        g: out std_logic_vector(5 downto 0);\n"
            "        b: out std_logic_vector(4 downto 0)",
            "      r <= pix_r(col, row);\n      g <= pix_g(col, row);\n      b <= pix_b(col, row);")
RGB = ("        rgb: out std_logic_vector(15 downto 0)", "      rgb <= pix_rgb(col, row);")


def padded(text):
    """The dense ROM package rewritten with each row padded to 2**col_bits words."""
    width = int(re.search(r"constant bmpx: integer := (\d+);", text).group(1))
    col_bits = int(re.search(r"constant col_bits: integer := (\d+);", text).group(1))
    start = text.index("constant words: word_table := (\n") + len("constant words: word_table := (\n")
    end = text.index(");\n", start)
    words = re.findall(r'x"[0-9a-f]{4}"|\'[01]\'', text[start:end])
    zero = 'x"0000"' if words[0].startswith("x") else "'0'"
    rows = [words[i:i + width] + [zero] * (2 ** col_bits - width)
            for i in range(0, len(words), width)]
    body = ",\n".join("\t\t" + ", ".join(row) for row in rows)
    text = text[:start] + body + text[end:]
    text = text.replace("array (0 to bmpx * bmpy - 1)", "array (0 to bmpy * 2**col_bits - 1)")
    return text.replace(" * bmpx\n\t\t\t+ ", " * 2**col_bits\n\t\t\t+ ")


def timed(argv, timeout=None, stdout=None):
    """(status, seconds, peak KiB, stderr) of one run under /usr/bin/time."""
    start = time.perf_counter()
    try:
        result = subprocess.run(["/usr/bin/time", "-f", "peak %M"] + argv, stdout=stdout,
                                stderr=subprocess.PIPE, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, time.perf_counter() - start, "?", ""
    took = time.perf_counter() - start
    peak = re.findall(r"peak (\d+)", result.stderr)
    return result.returncode, took, int(peak[-1]) if peak else "?", result.stderr


def run_case(name):
    picture, form, top = name.split("-")
    os.makedirs(name)
    os.chdir(name)
    try:
        if pictures[picture] is None:
            shutil.copyfile(os.path.join(here, "..", "samples", "logo.bmp"), "pic.bmp")
        else:
            w, h = pictures[picture]
            subprocess.run([sys.executable, os.path.join(here, "make_bmp.py"), str(w), str(h),
                            "pic.bmp"], check=True)
        option = [] if form == "branches" else ["--rom"]
        subprocess.run([pelvane] + option + ["pic.bmp", "-rgb", "5"], check=True,
                       stdout=subprocess.DEVNULL)
        if form == "padded":
            with open("pic.vhd") as f:
                text = padded(f.read())
            with open("pic.vhd", "w") as f:
                f.write(text)
        size = os.path.getsize("pic.vhd")
        ports, body = CHANNELS if top == "channels" else RGB
        with open("top.vhd", "w") as f:
            f.write(TOP.format(ports=ports, body=body))
        os.makedirs("lib")
        subprocess.run(["ghdl", "-a", "--std=08", "-fsynopsys", "--workdir=lib", "pic.vhd",
                        "top.vhd"], check=True)
        with open("net.v", "w") as net:
            status, ghdl_s, _, err = timed(["ghdl", "--synth", "--std=08", "-fsynopsys",
                                            "--workdir=lib", "--out=verilog", "top"], stdout=net)
        if status != 0:
            sys.exit(f"{name}: ghdl --synth failed\n{err}")
        roms = err.count("found ROM")
        # The log file is written as yosys goes, so that a stopped run shows its last pass.
        status, yosys_s, yosys_kib, _ = timed(
            ["yosys", "-q", "-l", "yosys.log", "-p",
             "read_verilog net.v; synth_ice40 -top top -json net.json; tee -o stat.txt stat"],
            timeout=limit, stdout=subprocess.DEVNULL)
        with open("yosys.log") as f:
            log = f.read()
        if status is None:
            passes = re.findall(r"^\d+(?:\.\d+)*\. Executing ([^\n]*)", log, re.M)
            where = passes[-1] if passes else "start"
            print(f"{name}: {size} bytes; ghdl --synth {ghdl_s:.1f} s ({roms} ROMs); yosys "
                  f"stopped after {limit} s in: {where}", flush=True)
            print(f"row:{name}|{size // 1024} kB|{ghdl_s:.1f} s|> {limit} s, stopped in "
                  f"{where}|-|-|-", flush=True)
            return
        with open("stat.txt") as f:
            stats = f.read()
        luts = re.search(r"SB_LUT4\s+(\d+)", stats)
        brams = re.search(r"SB_RAM40_4K\s+(\d+)", stats)
        luts = int(luts.group(1)) if luts else 0
        brams = int(brams.group(1)) if brams else 0
        pnr = subprocess.run(["nextpnr-ice40", "--hx8k", "--package", "ct256", "--json",
                              "net.json", "--asc", "net.asc"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        fits = pnr.returncode == 0 and subprocess.run(
            ["icepack", "net.asc", "net.bin"]).returncode == 0
        why = "" if fits else " (" + (re.findall(r"ERROR: ([^\n]*)", pnr.stderr) or ["?"])[-1] + ")"
        print(f"{name}: {size} bytes; ghdl --synth {ghdl_s:.1f} s ({roms} ROMs); yosys "
              f"{yosys_s:.0f} s, peak {yosys_kib // 1024} MiB; {luts} LUTs, {brams} block RAMs; "
              f"nextpnr + icepack: {'fits' if fits else 'no'}{why}", flush=True)
        print(f"row:{name}|{size // 1024} kB|{ghdl_s:.1f} s|{yosys_s:.0f} s, "
              f"{yosys_kib // 1024} MiB|{luts}|{brams}|{'yes' if fits else 'no' + why}",
              flush=True)
    finally:
        os.chdir("..")


HANDWRITTEN = """module pic (input wire clk, input wire [14:0] address, output reg [15:0] word);
    reg [15:0] words [0:19199];
    initial $readmemh("hand.mem", words);
    always @(posedge clk) word <= words[address];
endmodule
"""


def yosys_run(source):
    """(wall s, processor s, block RAMs, LUTs) of yosys synth_ice40 on one file."""
    start = time.perf_counter()
    before = os.times()
    subprocess.run(["yosys", "-q", "-p", f"read_verilog {source}; synth_ice40 -top pic; "
                    "tee -q -o stat.txt stat"], check=True, stdout=subprocess.DEVNULL)
    after = os.times()
    wall = time.perf_counter() - start
    cpu = after.children_user - before.children_user + after.children_system - before.children_system
    with open("stat.txt") as f:
        stats = f.read()
    brams = re.search(r"SB_RAM40_4K\s+(\d+)", stats)
    luts = re.search(r"SB_LUT4\s+(\d+)", stats)
    return wall, cpu, int(brams.group(1)) if brams else 0, int(luts.group(1)) if luts else 0


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def verilog_against_readmemh(pairs):
    """pelvane --verilog against a hand-written $readmemh module of the same words."""
    runs = {"verilog": [], "hand": []}
    for pair in range(pairs):
        subprocess.run([sys.executable, os.path.join(here, "make_bmp.py"), "160", "120",
                        "pic.bmp"], check=True)
        subprocess.run([pelvane, "--verilog", "pic.bmp", "-rgb", "4"], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.copyfile("pic.mem", "hand.mem")
        with open("hand.v", "w") as f:
            f.write(HANDWRITTEN)
        # Alternating which goes first, so that neither always meets the other's cache.
        order = ["verilog", "hand"] if pair % 2 == 0 else ["hand", "verilog"]
        for form in order:
            runs[form].append(yosys_run("pic.v" if form == "verilog" else "hand.v"))
            wall, cpu, brams, luts = runs[form][-1]
            print(f"pair {pair + 1}: {form}: {wall:.1f} s, processor {cpu:.1f} s, {brams} block "
                  f"RAMs, {luts} LUTs", flush=True)
    wall = {form: median([r[0] for r in runs[form]]) for form in runs}
    cpu = {form: median([r[1] for r in runs[form]]) for form in runs}
    print(f"yosys on --verilog of 160x120 -rgb 4: median {wall['verilog']:.1f} s (processor "
          f"{cpu['verilog']:.1f} s) against a hand-written $readmemh module: {wall['hand']:.1f} s "
          f"(processor {cpu['hand']:.1f} s): {wall['verilog'] / wall['hand']:.2f}x wall, "
          f"{cpu['verilog'] / cpu['hand']:.2f}x processor")
    print(f"row:yosys on --verilog 160x120 -rgb 4 against a hand-written $readmemh module|"
          f"{wall['verilog']:.1f} s against {wall['hand']:.1f} s|"
          f"{wall['verilog'] / wall['hand']:.2f}x|at most 1.2x, under 60 s")


work = tempfile.mkdtemp(prefix="bench-fpga-", dir=build)
try:
    os.chdir(work)
    if cases and cases[0] == "--verilog":
        verilog_against_readmemh(int(cases[1]) if len(cases) > 1 else 3)
    else:
        for case in cases:
            run_case(case)
finally:
    os.chdir(build)
    shutil.rmtree(work)
