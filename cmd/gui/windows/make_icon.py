"""Draws Ferrovane's application icon and writes it as a Windows .ico file.

    make_icon.py ferrovane.ico

The mark is two opposed arrows, one file going each way, in white on a rounded square
of the toolkit's primary blue. Each size is drawn from the shapes themselves rather than
scaled down from the largest, so that the small sizes stay sharp: 16, 32 and 48 pixels
as 32-bit bitmaps (what every part of Windows reads), 256 pixels as PNG (what Explorer
reads for its large views). Only the standard library is used, and the output depends
on nothing but this file.
"""

import struct
import sys
import zlib

BLUE = (36, 112, 230)  # toolkit::theme::primary
WHITE = (255, 255, 255)
SIZES = (16, 32, 48, 256)

# Shapes in a unit square, y downwards, on a grid of sixteenths so that their straight
# edges fall on pixel edges at 16, 32 and 48 pixels.
SQUARE_MARGIN = 1 / 16
SQUARE_RADIUS = 3 / 16
ARROWS = tuple(
    tuple((x / 16, y / 16) for x, y in polygon)
    for polygon in (
        # right-pointing, above: shaft, then head
        ((3, 4), (10, 4), (10, 6), (3, 6)),
        ((9, 2.5), (13, 5), (9, 7.5)),
        # left-pointing, below
        ((6, 10), (13, 10), (13, 12), (6, 12)),
        ((7, 8.5), (7, 13.5), (3, 11)),
    )
)


def rounded_square_distance(x, y):
    """Signed distance from the rounded square: negative inside."""
    half = 0.5 - SQUARE_MARGIN - SQUARE_RADIUS
    qx = abs(x - 0.5) - half
    qy = abs(y - 0.5) - half
    outside = (max(qx, 0.0) ** 2 + max(qy, 0.0) ** 2) ** 0.5
    return outside + min(max(qx, qy), 0.0) - SQUARE_RADIUS


def polygon_distance(polygon, x, y):
    """Signed distance from a convex polygon (clockwise on screen): exact inside, a
    little short outside near corners, which only softens the edge there."""
    distance = -1.0
    for (ax, ay), (bx, by) in zip(polygon, polygon[1:] + polygon[:1]):
        ex, ey = bx - ax, by - ay
        length = (ex * ex + ey * ey) ** 0.5
        # (ey, -ex) is the outward normal of a clockwise edge when y runs downwards
        distance = max(distance, ((x - ax) * ey - (y - ay) * ex) / length)
    return distance


def coverage(distance, size):
    """Anti-aliasing: the share of a pixel inside, from the distance in pixels."""
    return min(max(0.5 - distance * size, 0.0), 1.0)


def draw(size):
    """Rows of (r, g, b, a) pixels, top row first, straight (not premultiplied) alpha."""
    rows = []
    for j in range(size):
        row = []
        for i in range(size):
            x, y = (i + 0.5) / size, (j + 0.5) / size
            fill = coverage(rounded_square_distance(x, y), size)
            mark = coverage(min(polygon_distance(p, x, y) for p in ARROWS), size)
            rgb = tuple(round(b * (1 - mark) + w * mark) for b, w in zip(BLUE, WHITE))
            row.append(rgb + (round(255 * fill),))
        rows.append(row)
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    size = len(rows)
    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def bitmap(rows):
    """An icon's DIB: header with twice the height (colour image and mask), BGRA rows
    from the bottom up, then the 1-bit mask, which alpha makes unused (all zero)."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_stride = (size + 31) // 32 * 4
    return header + pixels + bytes(mask_stride * size)


def icon(sizes):
    images = [png(draw(s)) if s >= 256 else bitmap(draw(s)) for s in sizes]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for s, image in zip(sizes, images):
        side = s if s < 256 else 0  # 0 means 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as out:
        out.write(icon(SIZES))


if __name__ == "__main__":
    main()
