#!/usr/bin/env python3
"""Writes the program's icon files into icons/: 32x32.png, 128x128.png, 128x128@2x.png (256 px),
icon.icns and icon.ico, and the desktop theme's sizes (48, 64 and 512 px, and a scalable SVG) that
the install step puts into the hicolor theme. The drawing is the window icon's (a rounded blue tile with a light ring),
scaled. Standard library only; run it again after changing the drawing."""

import math
import os
import struct
import zlib


def pixels(n):
    s = n / 32.0
    rows = []
    for y in range(n):
        row = bytearray()
        for x in range(n):
            fx, fy = (x + 0.5) / s, (y + 0.5) / s
            dx, dy = fx - 16, fy - 16
            r = math.hypot(dx, dy)
            cx = 4 if fx < 4 else 28 if fx > 28 else fx
            cy = 4 if fy < 4 else 28 if fy > 28 else fy
            if math.hypot(fx - cx, fy - cy) > 4:
                row += bytes(4)
                continue
            ring = 7 < r < 11
            row += bytes((235, 242, 255, 255) if ring else (37, 99, 235, 255))
        rows.append(bytes(row))
    return rows


# The same drawing on the 32-unit grid: a tile with corners of radius 4 and a ring from 7 to 11.
SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <rect width="32" height="32" rx="4" fill="#2563eb"/>
  <circle cx="16" cy="16" r="9" fill="none" stroke="#ebf2ff" stroke-width="4"/>
</svg>
"""


def png(n):
    raw = b"".join(b"\x00" + r for r in pixels(n))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for n, blob in images:
        entries += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(blob) + 8) + blob for kind, blob in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")
    os.makedirs(out, exist_ok=True)
    p32, p128, p256 = png(32), png(128), png(256)
    files = {
        "32x32.png": p32,
        "128x128.png": p128,
        "128x128@2x.png": p256,
        "icon.ico": ico([(32, p32), (128, p128), (256, p256)]),
        "icon.icns": icns([(b"icp5", p32), (b"ic07", p128), (b"ic08", p256)]),
        "48x48.png": png(48),
        "64x64.png": png(64),
        "512x512.png": png(512),
        "scalable.svg": SVG.encode(),
    }
    for name, blob in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
