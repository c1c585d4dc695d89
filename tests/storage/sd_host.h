// An SPI-mode SD host written from the physical layer specification, over
// a ByteHost: commands with their CRC7, R1 found within NCR (up to 8 bytes),
// data blocks with CRC-16, busy polling, and the initialisation flow.
#pragma once

#include "raw_spi.h"
#include "sdcard.h"

class SdHost {
  public:
    explicit SdHost(ByteHost &s) : s_(s) {}

    // Sends a command (with its correct CRC unless `crc` is given) and returns
    // R1, or 0xFF when none came within 9 bytes.
    uint8_t Cmd(uint8_t index, uint32_t arg, int crc = -1) {
        uint8_t f[6] = {static_cast<uint8_t>(0x40 | index), static_cast<uint8_t>(arg >> 24),
                        static_cast<uint8_t>(arg >> 16),    static_cast<uint8_t>(arg >> 8),
                        static_cast<uint8_t>(arg),          0};
        f[5] = crc < 0 ? static_cast<uint8_t>(ByteHost::Crc7(f, 5) << 1 | 1) : static_cast<uint8_t>(crc);
        for (uint8_t b : f)
            s_.X(b);
        for (int i = 0; i < 9; i++) {
            uint8_t r = s_.X(0xFF);
            if (!(r & 0x80)) return r;
        }
        return 0xFF;
    }
    uint8_t Acmd(uint8_t index, uint32_t arg) {
        uint8_t r = Cmd(55, 0);
        if (r & ~0x01) return r;
        return Cmd(index, arg);
    }
    std::vector<uint8_t> Bytes(size_t n) { return s_.Read(n); }

    // Waits (bounded) for a data token, then reads `len` bytes and the CRC.
    // Returns the token (0xFE), an error token, or 0xFF on a time-out.
    uint8_t ReadData(std::vector<uint8_t> &data, size_t len, bool &crc_ok,
                     vx::sim::Tick limit = 100 * vx::sim::kTicksPerMs) {
        uint8_t t = 0xFF;
        for (vx::sim::Tick waited = 0; waited < limit; waited += ByteHost::kByteTime) {
            t = s_.X(0xFF);
            if (t != 0xFF) break;
        }
        if (t != 0xFE) return t;
        data = s_.Read(len);
        auto crc = s_.Read(2);
        crc_ok = (crc[0] << 8 | crc[1]) == ByteHost::Crc16(data.data(), len);
        return t;
    }

    // One gap byte, the token, the block and its CRC; returns the data
    // response (low five bits) and waits until the card is no longer busy.
    uint8_t WriteData(uint8_t token, const uint8_t *data, int crc = -1) {
        s_.X(0xFF);
        s_.X(token);
        for (int i = 0; i < 512; i++)
            s_.X(data[i]);
        uint16_t c = crc < 0 ? ByteHost::Crc16(data, 512) : static_cast<uint16_t>(crc);
        s_.X(static_cast<uint8_t>(c >> 8));
        s_.X(static_cast<uint8_t>(c));
        uint8_t resp = 0xFF;
        for (int i = 0; i < 8 && resp == 0xFF; i++)
            resp = s_.X(0xFF);
        WaitBusy();
        return resp & 0x1F;
    }
    // Clocks until the card stops signalling busy (0x00); the time it took.
    vx::sim::Tick WaitBusy(vx::sim::Tick limit = vx::sim::kTicksPerSecond) {
        s_.Flush();
        vx::sim::Tick t0 = Now();
        while (s_.X(0xFF) == 0x00 && Now() - t0 < limit)
            s_.Flush();
        return Now() - t0;
    }

    // Power-up clocks, CMD0, CMD8 (when `cmd8`), ACMD41 every 10 ms for up to
    // one second, then CMD58. Returns the OCR, or 0 when the card never left
    // idle.
    uint32_t Init(uint32_t acmd41_arg, bool cmd8 = true) {
        s_.Idle(10);
        s_.select(true);
        if (Cmd(0, 0) != 0x01) return 0;
        if (cmd8) {
            uint8_t r = Cmd(8, 0x1AA);
            if (r == 0x01) Bytes(4);
        }
        for (int i = 0; i < 100; i++) {
            uint8_t r = Acmd(41, acmd41_arg);
            if (r == 0x00) {
                Cmd(58, 0);
                auto ocr = Bytes(4);
                return uint32_t{ocr[0]} << 24 | uint32_t{ocr[1]} << 16 | uint32_t{ocr[2]} << 8 | ocr[3];
            }
            if (r != 0x01) return 0;
            s_.Wait(10 * vx::sim::kTicksPerMs);
        }
        return 0;
    }

    static vx::sim::Tick Now() {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::now();
    }

  private:
    ByteHost &s_;
};
