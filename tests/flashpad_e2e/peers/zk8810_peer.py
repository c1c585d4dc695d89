#!/usr/bin/env python3
"""A zk8810 board written from the download protocol alone, for flashpad to
meet something it did not grow up with: the chip's boot ROM and, after a reset,
the board's boot loader, which says nothing until it is asked.

usage: zk8810_peer.py FLASH_FILE [options]
  --banner TEXT         the loader sends this text frame (type 0xFF) as it starts
  --stray-sync          bytes shaped like a frame start just ahead of the one sync answer
  --lose-last-answer    the answer to each image's last block end is lost (its result is not)

Prints the TCP port, serves one client, then writes the 4 MiB flash (board
address 0x01000000 at offset 0) and prints one line per refusal: "refused WHAT".

Strict as the protocol: ERASE asks for exactly size/4096 + 2 sectors, chunks
are 32 KiB but the last of a block, a block's properties are 5D 00 00 01 00
(lc 3, lp 0, pb 2, 64 KiB dictionary) and its stream, decoded by python3's
lzma, has no end mark and yields exactly the block; a raw block (5 zero
property bytes) is taken only when it would not have fitted compressed.
"""
import hashlib
import lzma
import sys
import zlib

from line import Line, stuff, unstuff

BASE, SIZE, SECTOR = 0x01000000, 4 * 1024 * 1024, 4096
BLOCK, CHUNK = 65536, 32768
PROPS = bytes([0x5D, 0x00, 0x00, 0x01, 0x00])
LZMA1 = {"id": lzma.FILTER_LZMA1, "dict_size": BLOCK, "lc": 3, "lp": 0, "pb": 2}
CHIP_ID = bytes(range(0x40, 0x50))
# Result byte 0 of the ROM's 0x80 answers, and the loader's statuses.
ROM_OK, ROM_BAD = 0x28, 0x31
BL_OK, BL_FIELD, BL_ORDER, BL_PROPS, BL_RESEND, BL_DECODE, BL_RAW = 0, 1, 2, 3, 4, 5, 9


def crc16(data, crc):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def le32(b, at):
    return int.from_bytes(b[at:at + 4], "little")


class Board:
    def __init__(self, options):
        self.opt = options
        self.flash = bytearray(b"\xff" * SIZE)
        self.refusals = []
        self.mode = "off"
        self.epoch = 0
        self.held = False
        self.rx = bytearray()
        self.synced = False
        self.loader = None  # (address, size, sha256) from HEAD
        self.erased = False
        self.written = 0
        self.image = None
        self.block = bytearray()
        self.closed = False  # a short chunk came: the block's data is complete
        self.last_was_block_end = False

    # ---- the line ------------------------------------------------------
    def on_baud(self, baud):
        pass

    def on_lines(self, dtr, rts):
        held = dtr and rts  # polarity 0
        if held and not self.held:
            self.held, self.mode = True, "reset"
            self.epoch += 1
        elif not held and self.held and not dtr and not rts:
            self.held = False
            self.epoch += 1
            self.mode, self.rx, self.synced = "rom", bytearray(), False
            epoch = self.epoch
            # The ROM listens 50 ms for a sync byte, then starts the loader.
            line.after(0.05, lambda: self.boot(epoch))

    def refuse(self, what):
        self.refusals.append(what)

    def boot(self, epoch):
        if epoch != self.epoch or self.mode != "rom" or self.synced:
            return
        if self.flash[0:4] == b"\xff\xff\xff\xff":
            self.mode = "off"
            return
        self.mode, self.rx, self.image, self.block = "loader", bytearray(), None, bytearray()
        if self.opt.get("banner"):
            self.bl_send(b"\xff" + self.opt["banner"].encode())

    def on_byte(self, b):
        if self.mode in ("rom", "isp"):
            self.rom_byte(b)
        elif self.mode == "loader":
            self.bl_byte(b)

    # ---- boot ROM ------------------------------------------------------
    def rom_send(self, command, payload):
        f = bytes([0x02, command]) + len(payload).to_bytes(2, "little") + payload
        line.send(f + crc16(f, 0xFFFF).to_bytes(2, "little"))

    def rom_byte(self, b):
        if self.mode == "rom":
            if b == 0xF8 and not self.synced:
                self.synced = True  # answered once
                if self.opt.get("stray_sync"):
                    line.send(b"\x02\x81\xf0\x00")
                self.rom_send(0x81, b"\x01" + CHIP_ID)
            elif b == 0x7C and self.synced:
                self.rx.append(b)
                if len(self.rx) == 16:
                    self.mode, self.rx = "isp", bytearray()
                    self.rom_send(0x82, b"\x00")
            return
        if not self.rx and b != 0x02:
            return
        self.rx.append(b)
        if len(self.rx) < 4:
            return
        n = int.from_bytes(self.rx[2:4], "little")
        if len(self.rx) < n + 6:
            return
        f, self.rx = bytes(self.rx), bytearray()
        if crc16(f[:n + 4], 0xFFFF) != int.from_bytes(f[n + 4:], "little"):
            return self.refuse("rom frame crc")
        self.rom_send(0x80, bytes([self.rom_frame(f[1], f[4:n + 4])]))

    def rom_frame(self, command, p):
        if command == 0x20:  # HEAD
            crc = zlib.crc32(p[4:88])
            ok = (len(p) == 92 and p[0:4] == b"\xaa\xaa\x55\x55" and le32(p, 4) == 0 and le32(p, 16) == 0
                  and le32(p, 20) == 2 and p[56:88] == bytes(32) and le32(p, 88) == crc)
            if not ok or le32(p, 12) == 0:
                self.refuse("head")
                return ROM_BAD
            self.loader, self.erased, self.written = (le32(p, 8), le32(p, 12), p[24:56]), False, 0
            return ROM_OK
        if command == 0x22:  # ERASE
            if not self.loader or len(p) != 12:
                self.refuse("erase order")
                return ROM_BAD
            want = self.loader[1] // SECTOR + 2
            if le32(p, 0) != 0 or le32(p, 4) != want or le32(p, 8) != SECTOR:
                self.refuse("erase %d sectors, not %d" % (le32(p, 4), want))
                return ROM_BAD
            at = self.loader[0] - BASE
            self.flash[at:at + want * SECTOR] = b"\xff" * (want * SECTOR)
            self.erased = True
            return ROM_OK
        if command == 0x21:  # WRITE
            address, size = self.loader[0], self.loader[1]
            data = p[4:]
            if not self.erased or le32(p, 0) != address + self.written or not 0 < len(data) <= 4096 \
                    or self.written + len(data) > size:
                self.refuse("write")
                return ROM_BAD
            at = address - BASE + self.written
            self.flash[at:at + len(data)] = data
            self.written += len(data)
            if self.written == size:
                start = address - BASE
                if hashlib.sha256(self.flash[start:start + size]).digest() != self.loader[2]:
                    self.refuse("loader digest")
                    return ROM_BAD
            return ROM_OK
        self.refuse("rom command %x" % command)
        return ROM_BAD

    # ---- boot loader ---------------------------------------------------
    def bl_send(self, body):
        body = bytes(body)
        line.send(stuff(body + crc16(body, 0x1D0F).to_bytes(2, "little"), 0x7E, 0x7D, 0x02, 0x01))

    def reply(self, kind, status, data=b""):
        self.bl_send(bytes([kind, status, len(data)]) + data)

    def bl_byte(self, b):
        if b != 0x7E:
            self.rx.append(b)
            return
        raw, self.rx = bytes(self.rx), bytearray()
        if not raw:
            return
        body = unstuff(raw, 0x7D, 0x02, 0x01, 0x7E)
        if body is None or len(body) < 3 or crc16(body[:-2], 0x1D0F) != int.from_bytes(body[-2:], "little"):
            return  # damaged: no answer
        self.bl_frame(body[:-2])

    def bl_frame(self, f):
        was_block_end, self.last_was_block_end = self.last_was_block_end, False
        kind = f[0]
        if kind == 1 and len(f) == 13:
            address, size = le32(f, 1), le32(f, 5)
            if address % SECTOR or address < BASE or address + size > BASE + SIZE:
                self.refuse("start")
                return self.reply(1, BL_FIELD)
            self.image = {"address": address, "size": size, "crc": le32(f, 9), "done": 0, "reg": 0xFFFFFFFF,
                          "finished": False}
            self.block, self.closed = bytearray(), False
            self.reply(1, BL_OK)
            if size == 0:
                self.finish()
        elif kind == 2 and len(f) >= 7:
            offset, n = le32(f, 1), int.from_bytes(f[5:7], "little")
            if not self.image or self.image["finished"] or len(f) != 7 + n or not 0 < n <= CHUNK:
                self.refuse("data")
                return self.reply(2, BL_FIELD)
            if offset != len(self.block):
                return self.reply(2, BL_RESEND, len(self.block).to_bytes(4, "little"))
            if self.closed or len(self.block) + n > BLOCK:
                self.refuse("chunk after a short chunk" if self.closed else "block too long")
                return self.reply(2, BL_FIELD)
            self.block += f[7:]
            self.closed = n < CHUNK
            self.reply(2, BL_OK)
        elif kind == 5 and len(f) >= 2 and len(f) == 2 + f[1]:
            self.block_end(f[2:], was_block_end)
        else:
            self.refuse("request %x" % kind)

    def block_end(self, props, was_block_end):
        img = self.image
        if img and not self.block and was_block_end:  # our answer went astray: it stands
            self.last_was_block_end = True
            self.reply(5, BL_OK)
            if img["finished"]:
                self.result()
            return
        if not img or img["finished"] or not self.block:
            self.refuse("block end order")
            return self.reply(5, BL_ORDER)
        expect = min(BLOCK, img["size"] - img["done"])
        block, self.block, self.closed = bytes(self.block), bytearray(), False
        if props == bytes(5):
            if len(block) != expect:
                self.refuse("raw block length")
                return self.reply(5, BL_FIELD)
            packed = lzma.compress(block, format=lzma.FORMAT_RAW, filters=[dict(LZMA1, preset=9, nice_len=32)])
            if len(packed) <= BLOCK:  # python's stream carries an end mark, so the tool's is shorter still
                self.refuse("raw block that compresses")
                return self.reply(5, BL_RAW)
            out = block
        elif props == PROPS:
            d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[LZMA1])
            try:
                out = d.decompress(block)
            except lzma.LZMAError:
                out = b""
            if d.eof or len(out) != expect:
                self.refuse("lzma stream (end mark %s, %d bytes for %d)" % (d.eof, len(out), expect))
                return self.reply(5, BL_DECODE)
        else:
            self.refuse("properties " + props.hex())
            return self.reply(5, BL_PROPS)
        at = img["address"] - BASE + img["done"]
        self.flash[at:at + len(out)] = out
        img["done"] += len(out)
        img["reg"] = zlib.crc32(out, img["reg"] ^ 0xFFFFFFFF) ^ 0xFFFFFFFF
        self.last_was_block_end = True
        last = img["done"] == img["size"]
        if not (last and self.opt.get("lose_last_answer")):
            self.reply(5, BL_OK)
        if last:
            self.finish()

    def finish(self):
        self.image["finished"] = True
        line.after(0.01, self.result)

    def result(self):
        img = self.image
        self.reply(0x81, 0 if img["reg"] == img["crc"] else 2)


def main():
    args = sys.argv[1:]
    flash_path = args.pop(0)
    options = {}
    while args:
        a = args.pop(0)
        if a == "--banner":
            options["banner"] = args.pop(0)
        elif a == "--stray-sync":
            options["stray_sync"] = True
        elif a == "--lose-last-answer":
            options["lose_last_answer"] = True
        else:
            sys.exit("zk8810_peer: unknown option " + a)
    board = Board(options)
    line.serve(board)
    line.report(flash_path, board)


line = Line()

if __name__ == "__main__":
    main()
