#!/usr/bin/env python3
"""An ESP32-family chip on a UART with the usual two-transistor auto-reset,
written from the published serial protocol: the ROM loader (SLIP frames,
4 status bytes) and, once the right flasher stub is started, the stub's
dialect (2 status bytes, raw 16-byte MD5 digests).

usage: esp32_peer.py FLASH_FILE STUB_FILE [options]
  STUB_FILE          the only stub this chip runs: a stub image ("FPSB", entry,
                     code address, code length, data address, data length,
                     code, data); any other code it jumps into hangs the chip
  --stray-sync       a stray 0xC0 and two bytes ahead of the ROM's one SYNC answer
  --flash-end ERR    the stub refuses FLASH_END with error code ERR (hex)

Prints the TCP port, serves one client, then writes the 4 MiB flash and
prints one line per refusal: "refused WHAT".
"""
import hashlib
import sys

from line import Line, stuff, unstuff

FLASH_SIZE, SECTOR = 4 * 1024 * 1024, 4096
SYNC_DATA = bytes([0x07, 0x07, 0x12, 0x20]) + b"\x55" * 32
FLASH_ID = 0x164020  # maker 0x20, type 0x40, capacity 0x16 (4 MiB)
SPI_CMD, SPI_USER2, SPI_W0, SPI_USR = 0x60002000, 0x60002020, 0x60002058, 1 << 18


def le32(b, at=0):
    return int.from_bytes(b[at:at + 4], "little")


def checksum(data):
    c = 0xEF
    for b in data:
        c ^= b
    return c


class Chip:
    def __init__(self, stub, options):
        self.stub = stub
        self.opt = options
        self.flash = bytearray(b"\xff" * FLASH_SIZE)
        self.refusals = []
        self.mode = "off"
        self.dtr = self.rts = False
        self.epoch = 0
        self.rx = None  # inside a frame: its bytes so far
        self.ram = {}  # address -> bytes loaded there
        self.mem = None
        self.flashing = None
        self.regs = {}
        self.answered_sync = False

    def refuse(self, what):
        self.refusals.append(what)

    def on_baud(self, baud):
        pass

    # EN is low while RTS is set without DTR; IO0 low while DTR is set without RTS.
    def on_lines(self, dtr, rts):
        was_reset = self.rts and not self.dtr
        self.dtr, self.rts = dtr, rts
        reset = rts and not dtr
        if reset:
            self.mode = "reset"
            self.epoch += 1
        elif was_reset:
            epoch = self.epoch = self.epoch + 1
            line.after(0.005, lambda: self.boot(epoch))

    def boot(self, epoch):
        if epoch != self.epoch:
            return
        download = self.dtr and not self.rts
        self.mode = "rom" if download else "off"
        self.rx, self.ram, self.mem, self.flashing, self.regs = None, {}, None, None, {}
        if download:
            line.send(b"waiting for download\r\n")

    def on_byte(self, b):
        if self.mode not in ("rom", "stub"):
            return
        if b == 0xC0:
            if self.rx:
                body = unstuff(bytes(self.rx), 0xDB, 0xDC, 0xDD, 0xC0)
                if body is not None:
                    self.request(body)
            self.rx = bytearray()
        elif self.rx is not None:
            self.rx.append(b)

    def respond(self, command, value=0, data=b"", status=0, error=0):
        tail = bytes([status, error]) + (b"" if self.mode == "stub" else b"\x00\x00")
        payload = data + tail
        body = bytes([1, command]) + len(payload).to_bytes(2, "little") + value.to_bytes(4, "little") + payload
        line.send(stuff(body, 0xC0, 0xDB, 0xDC, 0xDD))

    def fail(self, command, what, error):
        self.refuse(what)
        self.respond(command, status=1, error=error)

    def request(self, body):
        if len(body) < 8 or body[0] != 0:
            return
        command, size, check = body[1], int.from_bytes(body[2:4], "little"), le32(body, 4)
        d = body[8:]
        if size != len(d):
            return self.fail(command, "size", 0x05)
        handler = getattr(self, "cmd_%02x" % command, None)
        if handler is None:
            return self.fail(command, "command %x" % command, 0x05)
        handler(command, d, check)

    # ---- ROM -----------------------------------------------------------
    def cmd_08(self, c, d, _):  # SYNC
        if d != SYNC_DATA:
            return self.refuse("sync pattern")
        if self.opt.get("stray_sync"):
            if self.answered_sync:
                return
            self.answered_sync = True  # this ROM answers once
            line.send(b"\xc0\x11\x22")
        self.respond(c)

    def cmd_05(self, c, d, _):  # MEM_BEGIN
        if self.mode != "rom" or len(d) != 16:
            return self.fail(c, "mem begin", 0x05)
        size, blocks, block, address = (le32(d, i) for i in range(0, 16, 4))
        if blocks * block < size:
            return self.fail(c, "mem begin size", 0x06)
        self.mem = {"address": address, "size": size, "block": block, "seq": 0, "data": bytearray()}
        self.respond(c)

    def cmd_07(self, c, d, check):  # MEM_DATA
        m = self.mem
        if not m or len(d) < 16 or le32(d) != len(d) - 16:
            return self.fail(c, "mem data", 0x05)
        payload = d[16:]
        if check != checksum(payload):
            return self.fail(c, "mem data checksum", 0x07)
        if le32(d, 4) != m["seq"] or len(payload) > m["block"] or len(m["data"]) + len(payload) > m["size"]:
            return self.fail(c, "mem data sequence", 0x06)
        m["data"] += payload
        m["seq"] += 1
        if len(m["data"]) == m["size"]:
            self.ram[m["address"]] = bytes(m["data"])
        self.respond(c)

    def cmd_06(self, c, d, _):  # MEM_END
        if len(d) != 8:
            return self.fail(c, "mem end", 0x05)
        self.respond(c)
        if le32(d) != 0:
            return
        s = self.stub
        if le32(d, 4) == s["entry"] and self.ram.get(s["code_at"]) == s["code"] and \
                (not s["data"] or self.ram.get(s["data_at"]) == s["data"]):
            line.after(0.002, self.start_stub)
        else:
            self.refuse("jump into code this chip cannot run")
            self.mode = "hung"

    def start_stub(self):
        self.mode = "stub"
        line.send(stuff(b"OHAI", 0xC0, 0xDB, 0xDC, 0xDD))

    # ---- stub ----------------------------------------------------------
    def stub_only(self, c):
        if self.mode != "stub":
            self.fail(c, "stub command to the ROM", 0x05)
            return False
        return True

    def cmd_0f(self, c, d, _):  # CHANGE_BAUDRATE
        if self.stub_only(c):
            self.respond(c)

    def cmd_0a(self, c, d, _):  # READ_REG
        if self.stub_only(c):
            self.respond(c, value=self.regs.get(le32(d), 0))

    def cmd_09(self, c, d, _):  # WRITE_REG
        if not self.stub_only(c):
            return
        address, value, mask = le32(d), le32(d, 4), le32(d, 8)
        self.regs[address] = (self.regs.get(address, 0) & ~mask) | (value & mask)
        if address == SPI_CMD and value & SPI_USR:
            if self.regs.get(SPI_USER2, 0) & 0xFF == 0x9F:
                self.regs[SPI_W0] = FLASH_ID
            self.regs[SPI_CMD] &= ~SPI_USR
        self.respond(c)

    def cmd_02(self, c, d, _):  # FLASH_BEGIN
        if not self.stub_only(c):
            return
        size, packets, packet, offset = (le32(d, i) for i in range(0, 16, 4))
        if offset % SECTOR or offset + size > FLASH_SIZE or packets * packet < size or packet > 0x4000:
            return self.fail(c, "flash begin", 0xC2)
        erase = min((size + SECTOR - 1) // SECTOR * SECTOR, FLASH_SIZE - offset)
        self.flash[offset:offset + erase] = b"\xff" * erase
        self.flashing = {"offset": offset, "size": size, "packet": packet, "seq": 0}
        self.respond(c)

    def cmd_03(self, c, d, check):  # FLASH_DATA
        if not self.stub_only(c):
            return
        f = self.flashing
        if not f or len(d) < 16 or le32(d) != len(d) - 16 or le32(d) != f["packet"]:
            return self.fail(c, "flash data", 0xC0)
        payload = d[16:]
        if check != checksum(payload):
            return self.fail(c, "flash data checksum", 0xC1)
        if le32(d, 4) != f["seq"]:
            return self.fail(c, "flash data sequence", 0xC0)
        at = f["seq"] * f["packet"]
        keep = max(0, min(len(payload), f["size"] - at))
        self.flash[f["offset"] + at:f["offset"] + at + keep] = payload[:keep]
        f["seq"] += 1
        self.respond(c)

    def cmd_13(self, c, d, _):  # SPI_FLASH_MD5
        if self.stub_only(c):
            address, size = le32(d), le32(d, 4)
            self.respond(c, data=hashlib.md5(self.flash[address:address + size]).digest())

    def cmd_04(self, c, d, _):  # FLASH_END
        if not self.stub_only(c):
            return
        if "flash_end" in self.opt:
            return self.fail(c, "flash end", self.opt["flash_end"])
        self.respond(c)
        if le32(d) == 0:
            self.mode = "off"  # reboots into what it was given


def read_stub(path):
    b = open(path, "rb").read()
    assert b[:4] == b"FPSB", "not a stub image"
    entry, code_at, code_len, data_at, data_len = (le32(b, i) for i in range(4, 24, 4))
    return {"entry": entry, "code_at": code_at, "code": b[24:24 + code_len], "data_at": data_at,
            "data": b[24 + code_len:24 + code_len + data_len]}


def main():
    args = sys.argv[1:]
    flash_path, stub = args.pop(0), read_stub(args.pop(0))
    options = {}
    while args:
        a = args.pop(0)
        if a == "--stray-sync":
            options["stray_sync"] = True
        elif a == "--flash-end":
            options["flash_end"] = int(args.pop(0), 16)
        else:
            sys.exit("esp32_peer: unknown option " + a)
    chip = Chip(stub, options)
    line.serve(chip)
    line.report(flash_path, chip)


line = Line()

if __name__ == "__main__":
    main()
