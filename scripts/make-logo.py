#!/usr/bin/env python3
"""Draws the Korvalink logo: 48 x 48 (resources/images/korvalink_logo.png) and
96 x 96 for high-density screens (korvalink_logo@2x.png beside it; Qt picks it
by its name).

A blue disc with a white "K" and a ring, written as an RGBA PNG with zlib
and struct only, so that the picture is ours and reproducible. The larger
picture is drawn from the same shapes at its own resolution, not scaled up.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 48


def shape(x, y, scale):
    """The colour at (x, y), in units of the 48 x 48 picture (whole numbers
    are pixel centres there); scale widens the anti-aliased disc edge to one
    pixel of the picture being drawn."""
    cx = cy = (SIZE - 1) / 2.0
    r = math.hypot(x - cx, y - cy)
    edge = max(0.0, min(1.0, (22.5 - r) * scale))
    if edge == 0.0:
        return (0, 0, 0, 0)
    colour = (28, 92, 170)
    if 18.0 <= r <= 19.5:
        colour = (120, 190, 240)
    # The "K": a vertical bar and two arms meeting at its middle.
    bar = 13.5 <= x <= 19.5 and 10.5 <= y <= 36.5
    arm_up = abs((x - 19) - (23 - y)) <= 2.6 and 18.5 <= x <= 33.5 and 9.5 <= y <= 24.5
    arm_down = abs((x - 19) - (y - 23)) <= 2.6 and 18.5 <= x <= 33.5 and 22.5 <= y <= 37.5
    if bar or arm_up or arm_down:
        colour = (255, 255, 255)
    return colour + (255 * edge,)


def pixel(px, py, scale):
    """One pixel of the picture at the given scale. At scale 1 the shape is
    taken at the pixel's centre; larger pictures average 2 x 2 samples, so
    that the K's and the ring's edges are smooth."""
    if scale == 1:
        r, g, b, a = shape(px, py, 1)
        return (r, g, b, int(round(a)))
    samples = []
    for sy in (0.25, 0.75):
        for sx in (0.25, 0.75):
            samples.append(shape((px + sx) / scale - 0.5, (py + sy) / scale - 0.5, scale))
    alpha = sum(s[3] for s in samples)
    if alpha == 0:
        return (0, 0, 0, 0)
    rgb = tuple(int(round(sum(s[i] * s[3] for s in samples) / alpha)) for i in range(3))
    return rgb + (int(round(alpha / len(samples))),)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, scale):
    side = SIZE * scale
    rows = bytearray()
    for y in range(side):
        rows.append(0)  # filter: none
        for x in range(side):
            rows.extend(pixel(x, y, scale))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


def main(path):
    write_png(path, 1)
    stem, extension = os.path.splitext(path)
    write_png(stem + "@2x" + extension, 2)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "resources/images/korvalink_logo.png")
