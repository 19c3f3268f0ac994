#!/usr/bin/env python3
"""Draws the application icon, a fern frond on a rounded green square, and writes it in the two forms
the server carries: src/server/assets/favicon.svg (vector) and src/server/assets/favicon.ico (PNG
images of 16, 32, 48 and 256 pixels), plus src/server/favicon_data.inc with the bytes of both for the
build. The vector and the pixel images come from the same shapes below; the output is deterministic.

Usage: tools/gen-favicon.py   (from anywhere; paths are relative to the repository)
"""
import math
import os
import struct
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
ASSETS = os.path.join(ROOT, "src", "server", "assets")
INC = os.path.join(ROOT, "src", "server", "favicon_data.inc")

VIEW = 64.0
BACKGROUND = (0x1D, 0x5B, 0x38)  # deep green
FROND = (0xB7, 0xE3, 0x8B)  # light green
CORNER = 12.0
STEM_WIDTH = 2.6

# The stem: a quadratic curve from the foot of the frond to its tip.
P0, P1, P2 = (22.0, 58.0), (25.0, 30.0), (44.0, 8.0)


def bezier(t):
    a = (1 - t) ** 2
    b = 2 * (1 - t) * t
    c = t * t
    return (a * P0[0] + b * P1[0] + c * P2[0], a * P0[1] + b * P1[1] + c * P2[1])


def tangent(t):
    dx = 2 * (1 - t) * (P1[0] - P0[0]) + 2 * t * (P2[0] - P1[0])
    dy = 2 * (1 - t) * (P1[1] - P0[1]) + 2 * t * (P2[1] - P1[1])
    n = math.hypot(dx, dy)
    return (dx / n, dy / n)


def leaflets():
    """Ellipses (cx, cy, rx, ry, angle in degrees): pairs of leaflets that shrink towards the tip."""
    out = []
    for i in range(8):
        t = 0.13 + i * 0.105
        x, y = bezier(t)
        tx, ty = tangent(t)
        length = 16.0 * (1.0 - t) ** 0.9 + 3.0
        base = math.degrees(math.atan2(ty, tx))
        for side in (-1, 1):
            ang = math.radians(base + side * 62.0)
            dx, dy = math.cos(ang), math.sin(ang)
            cx, cy = x + dx * length / 2, y + dy * length / 2
            out.append((cx, cy, length / 2, length * 0.15, math.degrees(ang)))
    tx, ty = tangent(1.0)
    x, y = P2
    out.append((x - tx * 2.0, y - ty * 2.0, 4.0, 1.6, math.degrees(math.atan2(ty, tx))))
    return out


ELLIPSES = leaflets()
STEM = [bezier(i / 40.0) for i in range(41)]


def fmt(v):
    s = "%.2f" % v
    s = s.rstrip("0").rstrip(".")
    return "0" if s == "-0" else s


def svg():
    color = "#%02x%02x%02x" % FROND
    parts = [
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">',
        "<title>Fern Cast</title>",
        '<rect x="0" y="0" width="64" height="64" rx="%s" fill="#%02x%02x%02x"/>' % ((fmt(CORNER),) + BACKGROUND),
        '<path d="M%s %sQ%s %s %s %s" fill="none" stroke="%s" stroke-width="%s" stroke-linecap="round"/>'
        % (fmt(P0[0]), fmt(P0[1]), fmt(P1[0]), fmt(P1[1]), fmt(P2[0]), fmt(P2[1]), color, fmt(STEM_WIDTH)),
        '<g fill="%s">' % color,
    ]
    for cx, cy, rx, ry, a in ELLIPSES:
        parts.append(
            '<ellipse cx="%s" cy="%s" rx="%s" ry="%s" transform="rotate(%s %s %s)"/>'
            % (fmt(cx), fmt(cy), fmt(rx), fmt(ry), fmt(a), fmt(cx), fmt(cy))
        )
    parts.append("</g>")
    parts.append("</svg>")
    return ("\n".join(parts) + "\n").encode()


def in_round_rect(x, y):
    if x < 0 or y < 0 or x > VIEW or y > VIEW:
        return False
    cx = min(max(x, CORNER), VIEW - CORNER)
    cy = min(max(y, CORNER), VIEW - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


PREPARED = []
for cx, cy, rx, ry, a in ELLIPSES:
    r = math.radians(a)
    PREPARED.append((cx, cy, rx, ry, math.cos(r), math.sin(r), max(rx, ry)))


def in_frond(x, y):
    for cx, cy, rx, ry, c, s, reach in PREPARED:
        dx, dy = x - cx, y - cy
        if abs(dx) > reach or abs(dy) > reach:
            continue
        u = dx * c + dy * s
        v = -dx * s + dy * c
        if (u / rx) ** 2 + (v / ry) ** 2 <= 1.0:
            return True
    half = STEM_WIDTH / 2
    for (ax, ay), (bx, by) in zip(STEM, STEM[1:]):
        if x < min(ax, bx) - half or x > max(ax, bx) + half or y < min(ay, by) - half or y > max(ay, by) + half:
            continue
        vx, vy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
        px, py = ax + vx * t, ay + vy * t
        if (x - px) ** 2 + (y - py) ** 2 <= half * half:
            return True
    return False


def raster(size, samples=4):
    """RGBA rows, each sample point coloured by the topmost shape under it, averaged per pixel."""
    scale = VIEW / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    if not in_round_rect(x, y):
                        continue
                    col = FROND if in_frond(x, y) else BACKGROUND
                    acc[0] += col[0]
                    acc[1] += col[1]
                    acc[2] += col[2]
                    acc[3] += 1
            n = samples * samples
            if acc[3] == 0:
                row += bytes(4)
            else:
                row += bytes((acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], (acc[3] * 255 + n // 2) // n))
        rows.append(bytes(row))
    return rows


def png(size):
    rows = raster(size)
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        dim = 0 if s >= 256 else s
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def c_array(name, data):
    lines = ["inline constexpr unsigned char %s[] = {" % name]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in data[i : i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    os.makedirs(ASSETS, exist_ok=True)
    svg_bytes = svg()
    ico_bytes = ico([16, 32, 48, 256])
    with open(os.path.join(ASSETS, "favicon.svg"), "wb") as f:
        f.write(svg_bytes)
    with open(os.path.join(ASSETS, "favicon.ico"), "wb") as f:
        f.write(ico_bytes)
    with open(INC, "w") as f:
        f.write("// Generated by tools/gen-favicon.py together with src/server/assets/favicon.{svg,ico}; do not edit.\n")
        f.write("// The application icon as an ICO file (16, 32, 48 and 256 pixels) and as an SVG image.\n")
        f.write(c_array("kFaviconICO", ico_bytes) + "\n")
        f.write(c_array("kFaviconSVG", svg_bytes) + "\n")
    print("favicon.svg %d bytes, favicon.ico %d bytes" % (len(svg_bytes), len(ico_bytes)))


if __name__ == "__main__":
    main()
