#!/usr/bin/env python3
"""Writes a 24-bit BMP of random pixels: make_bmp.py WIDTH HEIGHT OUT"""
import os
import struct
import sys

width, height, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
stride = (width * 3 + 3) // 4 * 4
pixels = os.urandom(stride * height)
header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
with open(out, "wb") as f:
    f.write(header + pixels)
