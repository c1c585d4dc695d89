#!/usr/bin/env python3
"""Reads the camera's video stream as a host program would, from the packet
format alone: each packet is "VCAM", width, height (16 bits), first line of
the slice (32 bits), raw slice length, payload length (16 bits), all
little-endian, then the payload: the slice itself when it is as long as the
slice, else its deflate (zlib) data.

    vcam_reader.py STREAM BYTES_PER_PIXEL SOURCE.rgb565...

Rebuilds every whole frame (slices from line 0 to the last line in order)
and prints one line per frame: its size, the packets sent raw and deflated,
and which source (index) it equals byte for byte, or "none".
"""
import struct
import sys
import zlib

HEADER = struct.Struct("<4sHHIHH")


def packets(data):
    pos = 0
    while True:
        at = data.find(b"VCAM", pos)
        if at < 0 or at + HEADER.size > len(data):
            return
        _, w, h, line, raw_len, pay_len = HEADER.unpack_from(data, at)
        end = at + HEADER.size + pay_len
        if end > len(data):
            return
        payload = data[at + HEADER.size:end]
        if pay_len == raw_len:
            sl, raw = payload, True
        else:
            sl, raw = zlib.decompress(payload), False
            if len(sl) != raw_len:
                sys.exit("packet at %d inflates to %d bytes, not %d" % (at, len(sl), raw_len))
        yield w, h, line, sl, raw
        pos = end


def frames(data, bpp):
    cur = None
    for w, h, line, sl, raw in packets(data):
        row = w * bpp
        if line == 0:
            cur = {"w": w, "h": h, "next": 0, "bytes": bytearray(), "raw": 0, "deflate": 0}
        if cur is None or (w, h) != (cur["w"], cur["h"]) or line != cur["next"] or len(sl) % row:
            cur = None  # a lost or foreign slice: wait for the next frame
            continue
        cur["bytes"] += sl
        cur["next"] += len(sl) // row
        cur["raw" if raw else "deflate"] += 1
        if cur["next"] == h:
            yield cur
            cur = None


def main():
    data = open(sys.argv[1], "rb").read()
    bpp = int(sys.argv[2])
    sources = [open(p, "rb").read() for p in sys.argv[3:]]
    for f in frames(data, bpp):
        same = [i for i, s in enumerate(sources) if s == bytes(f["bytes"])]
        print("frame %dx%d raw=%d deflate=%d source=%s" %
              (f["w"], f["h"], f["raw"], f["deflate"], same[0] if same else "none"))


if __name__ == "__main__":
    main()
