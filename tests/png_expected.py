#!/usr/bin/env python3
"""Writes, for every PNG given, the 24-bit BMP a converted PNG must equal: into OUT_DIR/<name>.bmp.

    png_expected.py OUT_DIR file.png...

The pixels come from the stored samples, read by the small reader below (Python's zlib inflates,
the rest is here: chunks, unfiltering, Adam7), under the toolkit's rules: a 16-bit sample keeps
its high byte, grey of 1, 2 or 4 bits is scaled as v * 255 / (2^d - 1), and alpha (the alpha
channel or tRNS, matched at the stored depth) is taken to 8 bits the same way and composited over
black as (c * a + 127) / 255. For pictures of 8 bits a sample (and palettes) Pillow's decoding,
composited by the same rule, must agree, or the script fails: two readers that disagree show a
fault in one. Pillow is no judge of 16-bit samples (it clips grey instead of keeping the high
byte) nor of grey below 8 bits with tRNS (it ignores the tRNS), so those rest on the reader alone.
Files that are not valid PNGs (the suite's x* files) get no BMP.
"""
import os
import struct
import sys
import zlib

from PIL import Image

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
# Adam7 passes: x start, y start, x step, y step.
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def read_chunks(data):
    if data[:8] != SIGNATURE:
        raise ValueError("no PNG signature")
    chunks, pos = [], 8
    while True:
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        crc = data[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc) != 4 or \
                struct.unpack(">I", crc)[0] != zlib.crc32(kind + body):
            raise ValueError("damaged chunk")
        chunks.append((kind, body))
        pos += 12 + length
        if kind == b"IEND":
            return chunks


def unfilter(kind, line, prev, bpp):
    for i in range(len(line)):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 1:
            line[i] = (line[i] + a) & 255
        elif kind == 2:
            line[i] = (line[i] + b) & 255
        elif kind == 3:
            line[i] = (line[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            line[i] = (line[i] + pred) & 255
        elif kind != 0:
            raise ValueError("unknown filter")


def samples_of(line, count, depth):
    if depth == 8:
        return list(line[:count])
    if depth == 16:
        return [line[2 * i] << 8 | line[2 * i + 1] for i in range(count)]
    per_byte = 8 // depth
    mask = (1 << depth) - 1
    return [(line[i // per_byte] >> (8 - depth * (i % per_byte + 1))) & mask for i in range(count)]


def stored_samples(data):
    """Width, height, header fields, PLTE, tRNS and each pixel's tuple of stored samples."""
    chunks = read_chunks(data)
    header = chunks[0][1]
    width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", header)
    allowed = {0: (1, 2, 4, 8, 16), 2: (8, 16), 3: (1, 2, 4, 8), 4: (8, 16), 6: (8, 16)}
    if chunks[0][0] != b"IHDR" or depth not in allowed.get(colour_type, ()) or width == 0 \
            or height == 0 or interlace > 1:
        raise ValueError("bad header")
    plte = b"".join(body for kind, body in chunks if kind == b"PLTE")
    trns = b"".join(body for kind, body in chunks if kind == b"tRNS")
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    channels = CHANNELS[colour_type]
    bits = channels * depth
    bpp = max(1, bits // 8)
    pixels = [[None] * width for _ in range(height)]
    pos = 0
    for x0, y0, dx, dy in ADAM7 if interlace else [(0, 0, 1, 1)]:
        pass_width = (width - x0 + dx - 1) // dx if width > x0 else 0
        pass_height = (height - y0 + dy - 1) // dy if height > y0 else 0
        if pass_width == 0 or pass_height == 0:
            continue
        row_bytes = (pass_width * bits + 7) // 8
        prev = bytearray(row_bytes)
        for r in range(pass_height):
            line = bytearray(raw[pos + 1:pos + 1 + row_bytes])
            unfilter(raw[pos], line, prev, bpp)
            pos += 1 + row_bytes
            values = samples_of(line, pass_width * channels, depth)
            for i in range(pass_width):
                pixels[y0 + r * dy][x0 + i * dx] = tuple(values[i * channels:(i + 1) * channels])
            prev = line
    return width, height, depth, colour_type, plte, trns, pixels


def to_8(v, depth):
    if depth == 16:
        return v >> 8
    return v if depth == 8 else v * 255 // ((1 << depth) - 1)


def over_black(c, a):
    return (c * a + 127) // 255


def expected_rgb(data):
    """Rows of (red, green, blue) by the toolkit's rules from the stored samples."""
    width, height, depth, colour_type, plte, trns, pixels = stored_samples(data)
    rows = []
    for row in pixels:
        out = []
        for s in row:
            if colour_type == 3:
                r, g, b = plte[3 * s[0]:3 * s[0] + 3]
                a = trns[s[0]] if s[0] < len(trns) else 255
            elif colour_type in (0, 4):
                r = g = b = to_8(s[0], depth)
                a = to_8(s[1], depth) if colour_type == 4 else 255
                if colour_type == 0 and trns and s[0] == struct.unpack(">H", trns[:2])[0]:
                    a = 0
            else:
                r, g, b = (to_8(v, depth) for v in s[:3])
                a = to_8(s[3], depth) if colour_type == 6 else 255
                if colour_type == 2 and trns and s[:3] == struct.unpack(">HHH", trns[:6]):
                    a = 0
            out.append(tuple(over_black(c, a) for c in (r, g, b)))
        rows.append(out)
    return width, height, depth, colour_type, trns, rows


def pillow_rgb(path):
    with Image.open(path) as image:
        rgba = image.convert("RGBA")
        w, h = rgba.size
        values = list(rgba.getdata())
    return [[tuple(over_black(c, p[3]) for c in p[:3]) for p in values[y * w:(y + 1) * w]]
            for y in range(h)]


def bmp_of(width, height, rows):
    stride = (3 * width + 3) // 4 * 4
    body = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        body += line + bytes(stride - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    return header + info + bytes(body)


def main():
    out_dir, paths = sys.argv[1], sys.argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    written = 0
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        try:
            width, height, depth, colour_type, trns, rows = expected_rgb(data)
        except (ValueError, zlib.error, struct.error, KeyError, IndexError, TypeError):
            continue  # not a valid PNG: the tests expect its load to fail
        judged_by_pillow = depth == 8 or colour_type == 3 or (colour_type == 0 and not trns)
        if judged_by_pillow and depth != 16 and pillow_rgb(path) != rows:
            sys.exit(f"{path}: Pillow and the stored samples disagree")
        name = os.path.splitext(os.path.basename(path))[0]
        with open(os.path.join(out_dir, name + ".bmp"), "wb") as f:
            f.write(bmp_of(width, height, rows))
        written += 1
    print(f"{written} expected pictures written")


if __name__ == "__main__":
    main()
