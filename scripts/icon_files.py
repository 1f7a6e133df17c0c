#!/usr/bin/env python3
"""Packs rendered PNGs into icon.ico and icon.icns, and decodes the window icon to raw RGBA.

Usage: icon_files.py RENDER_DIR ICON_DIR, where RENDER_DIR holds SIZE.png for the sizes below and
window.png (32x32, opaque).
"""
import struct
import sys
import zlib
from pathlib import Path

ICO_SIZES = [16, 32, 48, 64, 128, 256]
# ICNS element types that hold PNG data, by pixel size.
ICNS_TYPES = [(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128),
              (b"ic08", 256), (b"ic09", 512), (b"ic10", 1024)]


def write_ico(render: Path, out: Path) -> None:
    images = [(size, (render / f"{size}.png").read_bytes()) for size in ICO_SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, png in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    out.write_bytes(header + entries + data)


def write_icns(render: Path, out: Path) -> None:
    body = b""
    for kind, size in ICNS_TYPES:
        png = (render / f"{size}.png").read_bytes()
        body += kind + struct.pack(">I", 8 + len(png)) + png
    out.write_bytes(b"icns" + struct.pack(">I", 8 + len(body)) + body)


def decode_png_rgba(png: bytes) -> tuple[int, int, bytes]:
    """Decodes an 8-bit, non-interlaced RGB or RGBA PNG to RGBA rows, top row first."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        chunk = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and colour in (2, 6) and interlace == 0
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    pixels = b"".join(rows)
    if bpp == 3:
        pixels = b"".join(pixels[i:i + 3] + b"\xff" for i in range(0, len(pixels), 3))
    return width, height, pixels


def main() -> None:
    render, icons = Path(sys.argv[1]), Path(sys.argv[2])
    write_ico(render, icons / "icon.ico")
    write_icns(render, icons / "icon.icns")
    width, height, rgba = decode_png_rgba((render / "window.png").read_bytes())
    assert (width, height) == (32, 32) and len(rgba) == 4096
    assert all(rgba[i] == 0xFF for i in range(3, len(rgba), 4)), "window icon must be opaque"
    (icons / "window_icon_32x32.rgba").write_bytes(rgba)


if __name__ == "__main__":
    main()
