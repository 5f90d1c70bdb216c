#!/usr/bin/env python3
"""Draws the program's icon: a floppy disk with a lit lamp, 32 x 32 and 16 x 16, 16 colours.

Run it to regenerate corvid.ico beside it; the file is committed so the build needs no Python.
"""
import struct
import sys
from pathlib import Path

# The standard 16-colour palette, as (red, green, blue).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
    (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, SILVER, RED, LIME, WHITE = 0, 4, 7, 9, 10, 15
CLEAR = None


def inside_body(x, y):
    # A disk body from 2 to 30 with its top right corner cut.
    return 2 <= x < 30 and 2 <= y < 30 and not (x - 27 > y - 2 and y < 5)


def colour_at(x, y):
    """The colour at a point of the 32-unit grid."""
    if not inside_body(x, y):
        return CLEAR
    if not (inside_body(x - 1, y) and inside_body(x + 1, y) and inside_body(x, y - 1)
            and inside_body(x, y + 1)):
        return BLACK
    for cx, cy, r, c in ((13, 22, 4, RED), (20, 21, 3, LIME)):
        d = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2
        if d <= r * r:
            return BLACK if d > (r - 1) ** 2 else c
    if 17 <= x < 21 and 4 <= y < 10:
        return NAVY
    if 8 <= x < 23 and 2 <= y < 12:
        return SILVER
    if 6 <= x < 26 and 16 <= y < 28:
        return WHITE
    return NAVY


def image(size):
    step = 32 / size
    pixels = []
    for row in range(size):
        pixels.append([colour_at(int(col * step + step / 2), int(row * step + step / 2))
                       for col in range(size)])
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in PALETTE)
    colours = bytearray()
    mask = bytearray()
    for row in reversed(pixels):  # bottom-up
        line = bytearray()
        for i in range(0, size, 2):
            hi, lo = row[i] or 0, row[i + 1] or 0
            line.append(hi << 4 | lo)
        colours += line + bytes(-len(line) % 4)
        bits = bytearray()
        for i in range(0, size, 8):
            byte = 0
            for j in range(8):
                if row[i + j] is CLEAR:
                    byte |= 0x80 >> j
            bits.append(byte)
        mask += bits + bytes(-len(bits) % 4)
    return header + palette + bytes(colours) + bytes(mask)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name('corvid.ico')
    images = [image(32), image(16)]
    data = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, img in zip((32, 16), images):
        data += struct.pack('<BBBBHHII', size, size, 16, 0, 1, 4, len(img), offset)
        offset += len(img)
    out.write_bytes(data + b''.join(images))


if __name__ == '__main__':
    main()
