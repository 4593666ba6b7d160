#!/usr/bin/env python3
"""Renders the Tarnwick icon into icons/: 32x32.png, 128x128.png,
128x128@2x.png (256x256), icon.icns and icon.ico.

The mark is a stylised tower that doubles as a 'T': a crenellated top bar on a
stem with an arched doorway, cream on a deep teal rounded square. Run by hand
after changing the drawing (python3, standard library only) and commit the
outputs; the build only reads them.

    python3 scripts/render-icons.py [OUTPUT_DIR]
"""
import os
import struct
import sys
import zlib

BACKGROUND = (31, 78, 95)
MARK = (244, 234, 208)
SHADOW = (20, 52, 64)

# Shapes in unit coordinates (0..1, y downwards); later shapes paint over
# earlier ones.


def rounded_square(x, y, margin=0.0625, radius=0.19):
    lo, hi = margin, 1.0 - margin
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def rect(x, y, x0, y0, x1, y1):
    return x0 <= x <= x1 and y0 <= y <= y1


def tower(x, y, dx=0.0, dy=0.0):
    x -= dx
    y -= dy
    # Top bar with three merlons (the gaps between them are the crenels).
    top = rect(x, y, 0.22, 0.27, 0.78, 0.40)
    merlons = (rect(x, y, 0.22, 0.19, 0.34, 0.27) or rect(x, y, 0.44, 0.19, 0.56, 0.27)
               or rect(x, y, 0.66, 0.19, 0.78, 0.27))
    stem = rect(x, y, 0.39, 0.40, 0.61, 0.76)
    base = rect(x, y, 0.31, 0.74, 0.69, 0.81)
    solid = top or merlons or stem or base
    if not solid:
        return False
    # Arched doorway cut out of the stem.
    door = rect(x, y, 0.46, 0.60, 0.54, 0.76) or (x - 0.50) ** 2 + (y - 0.60) ** 2 <= 0.04 ** 2
    return not door


def colour_at(x, y):
    """RGBA of one sample point, or None for transparent."""
    if not rounded_square(x, y):
        return None
    if tower(x, y):
        return MARK
    if tower(x, y, 0.018, 0.022):
        return SHADOW
    return BACKGROUND


def render(size):
    """Size x size RGBA bytes, anti-aliased by supersampling."""
    n = 4 if size <= 256 else 2
    out = bytearray()
    for py in range(size):
        for px in range(size):
            r = g = b = a = 0
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a == 0:
                out += b"\0\0\0\0"
            else:
                # Colour averaged over the covered samples only (straight alpha).
                out += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def icns(pngs):
    # PNG-bearing entries by their type codes.
    kinds = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[s] + struct.pack(">I", 8 + len(d)) + d for s, d in sorted(pngs.items()))
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(pngs):
    sizes = sorted(pngs)
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    entries, data = b"", b""
    for s in sizes:
        d = pngs[s]
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(d), offset + len(data))
        data += d
    return header + entries + data


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")
    os.makedirs(out, exist_ok=True)
    pngs = {s: png(s, render(s)) for s in (16, 32, 48, 64, 128, 256, 512)}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.icns": icns({s: pngs[s] for s in (16, 32, 64, 128, 256, 512)}),
        "icon.ico": ico({s: pngs[s] for s in (16, 32, 48, 256)}),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
