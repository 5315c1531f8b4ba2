#!/usr/bin/env python3
"""Draws the product icon: a folder with a broken link on it.

Writes one 32 x 32 image, 8 bits per pixel with a 256-entry palette and a
1-bit mask, as a Windows .ico file. Usage: make-icon.py OUTPUT.ico
"""
import struct
import sys

SIZE = 32

# Palette index -> (r, g, b). The rest of the 256 entries stay black.
PALETTE = {
    0: (0, 0, 0),          # transparent (masked)
    1: (64, 48, 0),        # outline
    2: (240, 200, 64),     # folder front
    3: (208, 160, 32),     # folder back and tab
    4: (200, 32, 32),      # broken link
    5: (255, 255, 255),    # highlight
}


def draw():
    px = [[0] * SIZE for _ in range(SIZE)]

    def rect(x0, y0, x1, y1, colour):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                px[y][x] = colour

    # Folder: tab, back, front, then the outline around them.
    rect(3, 6, 12, 8, 3)
    rect(2, 8, 29, 26, 3)
    rect(2, 12, 29, 26, 2)
    for x in range(2, 30):
        px[26][x] = 1
        px[12][x] = 1
    for y in range(8, 27):
        px[y][2] = 1
        px[y][29] = 1
    for x in range(3, 13):
        px[6][x] = 1
    for x in range(13, 30):
        px[8][x] = 1
    rect(4, 14, 27, 14, 5)

    # Two link halves with a gap between them.
    def ring(cx, cy, colour):
        for y in range(cy - 3, cy + 4):
            for x in range(cx - 4, cx + 5):
                d = ((x - cx) / 4.5) ** 2 + ((y - cy) / 3.5) ** 2
                if 0.45 <= d <= 1.0:
                    px[y][x] = colour

    ring(11, 19, 4)
    ring(21, 20, 4)
    for x in range(15, 18):
        px[19][x] = 2
        px[20][x] = 2
    return px


def write_ico(path, px):
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 8, 0, 0, 0, 0, 256, 0)
    palette = b''.join(
        struct.pack('<BBBB', *(PALETTE.get(i, (0, 0, 0))[::-1]), 0) for i in range(256))
    # Rows are stored bottom-up.
    xor = b''.join(bytes(px[y]) for y in reversed(range(SIZE)))
    mask = b''
    for y in reversed(range(SIZE)):
        bits = 0
        for x in range(SIZE):
            bits = (bits << 1) | (1 if px[y][x] == 0 else 0)
        mask += struct.pack('>I', bits)
    image = header + palette + xor + mask
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 0, 0, 1, 8, len(image), 6 + 16)
    with open(path, 'wb') as f:
        f.write(struct.pack('<HHH', 0, 1, 1) + entry + image)


if __name__ == '__main__':
    write_ico(sys.argv[1], draw())
