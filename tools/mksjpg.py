#!/usr/bin/env python3
"""Makes a split JPEG from a picture: bands of rows, each a baseline JPEG of
its own (Debian's cjpeg), behind a header the GUI toolkit's JPEG decoder
reads one band at a time.

    mksjpg.py IN OUT [--rows 16] [--quality 90]

IN is a binary PPM (P6, 8 or 16 bits); any other picture goes through ImageMagick's
convert first. Header: "_SJPG__\\0", "V1.00\\0", then width, height, the
number of bands and the band height, then each band's length (16 bits each,
little-endian), then the bands.
"""
import argparse
import struct
import subprocess
import sys


def read_ppm(data):
    # Header fields are separated by whitespace; comments run to the line end.
    fields, i = [], 2
    if data[:2] != b"P6":
        raise ValueError("not a binary PPM")
    while len(fields) < 3:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] not in (b"\n", b""):
                i += 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(int(data[i:j]))
        i = j
    w, h, maxval = fields
    if not 0 < maxval < 65536:
        raise ValueError("not a PPM picture")
    size = 2 if maxval > 255 else 1  # samples of two bytes, most significant first
    raw = data[i + 1:i + 1 + w * h * 3 * size]
    if len(raw) != w * h * 3 * size:
        raise ValueError("the PPM picture is cut short")
    if maxval == 255:
        return w, h, raw
    samples = raw if size == 1 else [raw[k] << 8 | raw[k + 1] for k in range(0, len(raw), 2)]
    return w, h, bytes((v * 255 + maxval // 2) // maxval for v in samples)


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"P6":
        data = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True,
                              stdout=subprocess.PIPE).stdout
    return read_ppm(data)


def band_jpeg(w, rows, pixels, quality):
    ppm = b"P6\n%d %d\n255\n" % (w, rows) + pixels
    return subprocess.run(["cjpeg", "-baseline", "-quality", str(quality)], input=ppm, check=True,
                          stdout=subprocess.PIPE).stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--rows", type=int, default=16, help="rows per band (default 16)")
    ap.add_argument("--quality", type=int, default=90, help="JPEG quality (default 90)")
    a = ap.parse_args()
    w, h, pixels = load(a.input)
    if not (0 < w <= 2047 and 0 < h <= 2047):
        sys.exit("mksjpg: the picture must be 1 to 2047 pixels a side")
    if not 0 < a.rows <= h:
        sys.exit("mksjpg: --rows must be 1 to the picture's height")
    bands = []
    for top in range(0, h, a.rows):
        rows = min(a.rows, h - top)
        bands.append(band_jpeg(w, rows, pixels[top * w * 3:(top + rows) * w * 3], a.quality))
        if len(bands[-1]) > 0xFFFF:
            sys.exit("mksjpg: a band exceeds 65535 bytes: use fewer --rows")
    out = b"_SJPG__\0V1.00\0" + struct.pack("<4H", w, h, len(bands), a.rows)
    out += b"".join(struct.pack("<H", len(b)) for b in bands) + b"".join(bands)
    with open(a.output, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
