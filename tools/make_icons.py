#!/usr/bin/env python3
"""Draws the application icons (icons/*.png) without outside artwork.

A rounded square in the product's dark ink with a light "N" made of three
strokes, anti-aliased by 4x4 supersampling. Run it again after changing the
drawing; the PNG files it writes are committed.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "icons")

BACKGROUND = (24, 30, 48)
FOREGROUND = (240, 243, 250)
ACCENT = (99, 132, 255)


def inside_rounded_square(x, y, radius):
    # Coordinates in [0, 1]; a square with a margin and rounded corners.
    margin = 0.06
    lo, hi = margin + radius, 1 - margin - radius
    cx, cy = min(max(x, lo), hi), min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and margin <= x <= 1 - margin and margin <= y <= 1 - margin


def near_segment(x, y, ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return math.hypot(x - px, y - py) <= width / 2


def sample(x, y):
    if not inside_rounded_square(x, y, 0.2):
        return None
    w = 0.11
    strokes = [(0.3, 0.72, 0.3, 0.28), (0.3, 0.28, 0.7, 0.72), (0.7, 0.72, 0.7, 0.28)]
    for ax, ay, bx, by in strokes:
        if near_segment(x, y, ax, ay, bx, by, w):
            return FOREGROUND
    if 0.26 <= x <= 0.74 and 0.8 <= y <= 0.84:
        return ACCENT
    return BACKGROUND


def render(size):
    ss = 4
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            r = g = b = a = 0
            for sy in range(ss):
                for sx in range(ss):
                    c = sample((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    if c:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = ss * ss
            if a:
                row += bytes([r // a, g // a, b // a, 255 * a // n])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b""))


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
