#!/usr/bin/env python3
"""Draws the 48 x 48 Korvalink logo (resources/images/korvalink_logo.png).

A blue disc with a white "K" and a ring, written as an RGBA PNG with zlib
and struct only, so that the picture is ours and reproducible.
"""
import math
import struct
import sys
import zlib

SIZE = 48


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2.0
    r = math.hypot(x - cx, y - cy)
    # Anti-aliased disc edge.
    edge = max(0.0, min(1.0, 22.5 - r))
    if edge == 0.0:
        return (0, 0, 0, 0)
    colour = (28, 92, 170)
    if 18.0 <= r <= 19.5:
        colour = (120, 190, 240)
    # The "K": a vertical bar and two arms meeting at its middle.
    bar = 14 <= x <= 19 and 11 <= y <= 36
    arm_up = abs((x - 19) - (23 - y)) <= 2.6 and 19 <= x <= 33 and 10 <= y <= 24
    arm_down = abs((x - 19) - (y - 23)) <= 2.6 and 19 <= x <= 33 and 23 <= y <= 37
    if bar or arm_up or arm_down:
        colour = (255, 255, 255)
    return colour + (int(round(255 * edge)),)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(path):
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "resources/images/korvalink_logo.png")
