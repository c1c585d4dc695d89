// The zk8810 board as flashpad meets it on its serial line: the chip's boot ROM
// (in-system programming of the boot loader) and, after a reset, the board's
// boot loader (LZMA block transfer of the images into flash).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "board_common.h"
#include "rfc2217_server.h"

namespace vx::boards {

class Zk8810Board : public bridge::SerialDevice {
  public:
    static constexpr uint32_t FLASH_BASE = 0x01000000;
    static constexpr uint32_t FLASH_SIZE = 4 * 1024 * 1024;
    static constexpr uint32_t SECTOR = 4096;

    // Boot ROM frames: 0x02, command, length, payload, CRC-16 (init 0xFFFF).
    enum : uint8_t {
        ROM_STX = 0x02,
        ROM_SYNC_BYTE = 0xF8,
        ROM_PREAMBLE_BYTE = 0x7C,
        ROM_PREAMBLE_LEN = 16,
        ROM_SYNC_ANSWER = 0x81,
        ROM_PREAMBLE_ANSWER = 0x82,
        ROM_RESULT = 0x80,
        ROM_HEAD = 0x20,
        ROM_WRITE = 0x21,
        ROM_ERASE = 0x22,
    };
    // Payload byte 0 of a ROM result.
    enum : uint8_t {
        ROM_OK = 0x28,
        ROM_ERR_CRC = 0x30,
        ROM_ERR_FIELD = 0x31,
        ROM_ERR_ORDER = 0x32,
        ROM_ERR_VERIFY = 0x33,
        ROM_ERR_COMMAND = 0x34,
        ROM_ERR_FLASH = 0x35,
    };
    // Boot loader frames: 0x7E flags, 0x7D escapes, CRC-16 (init 0x1D0F).
    enum : uint8_t {
        BL_FLAG = 0x7E,
        BL_ESC = 0x7D,
        BL_START = 1,
        BL_DATA = 2,
        BL_BLOCK_END = 5,
        BL_RESULT = 0x81,
        BL_TEXT = 0xFF,
    };
    // Reply status bytes.
    enum : uint8_t {
        BL_OK = 0,
        BL_ERR_FIELD = 1,
        BL_ERR_ORDER = 2,
        BL_ERR_PROPS = 3,
        BL_RESEND = 4,
        BL_ERR_DECODE = 5,
        BL_ERR_LENGTH = 6,
        BL_BUSY = 7,
        BL_ERR_FLASH = 8,
        BL_ERR_RAW = 9, // a raw block whose data would have fitted compressed
        BL_ERR_CRC = 2,
    };
    static constexpr size_t BL_BLOCK = 65536, BL_CHUNK = 32768;

    struct Options {
        std::string flash_path;
        uint32_t loader_address = FLASH_BASE; // where the ROM boots the loader from
        int polarity = 0;                     // 0: reset while RTS and DTR are set; else while both are clear
        uint32_t rom_window_ms = 50;          // after reset, the ROM waits this long for a sync byte
        std::array<uint8_t, 16> chip_id{0x5A, 0x4B, 0x88, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        std::string banner;       // text frame the loader sends 20 ms after it starts
        bool sync_glitch = false; // stray bytes shaped like a frame start just ahead of the first sync answer
        bool boot_glitch = false; // a stray 0x00 as the boot loader starts
        bool verbose = false;
        std::vector<Fault> faults;
    };

    enum class Mode { OFF, RESET, ROM_WAIT, ROM_SYNCED, ROM_ISP, LOADER };

    explicit Zk8810Board(Options options);
    int open(); // the flash image
    void attach(bridge::Rfc2217Server &line) { line_ = &line; }

    void on_data(std::span<const uint8_t> bytes) override;
    void on_lines(bool dtr, bool rts) override;
    void on_connect() override;

    Mode mode() const { return mode_; }
    const FlashImage &flash() const { return flash_; }
    // Each image the boot loader received: where, how much, when (host time).
    struct ImageRecord {
        uint32_t address, size;
        uint64_t start_ns, end_ns;
        uint8_t result;
    };
    const std::vector<ImageRecord> &images() const { return images_; }
    // What happened, one line per event, for tests and --verbose.
    const std::vector<std::string> &log() const { return log_; }

  private:
    void note(std::string text);
    void enter_reset();
    void leave_reset();
    void boot_from_flash();

    void rom_byte_stream(std::span<const uint8_t> bytes);
    void rom_parse();
    void rom_frame(uint8_t command, std::span<const uint8_t> payload);
    void rom_send(uint8_t command, std::span<const uint8_t> payload, bool bad_crc = false);
    uint8_t rom_head(std::span<const uint8_t> p);
    uint8_t rom_erase(std::span<const uint8_t> p);
    uint8_t rom_write(std::span<const uint8_t> p);

    void bl_parse();
    void bl_frame(std::span<const uint8_t> body);
    void bl_send(uint8_t type, uint8_t status, std::span<const uint8_t> data = {}, bool bad_crc = false);
    void bl_reply(uint8_t type, uint8_t status, std::span<const uint8_t> data = {});
    void bl_send_body(std::vector<uint8_t> body, bool bad_crc);
    void bl_start(std::span<const uint8_t> f);
    void bl_data(std::span<const uint8_t> f);
    void bl_block_end(std::span<const uint8_t> f);
    void bl_finish();
    void clear_block();

    Options options_;
    bridge::Rfc2217Server *line_ = nullptr;
    FlashImage flash_;
    FaultPlan faults_;
    Mode mode_ = Mode::OFF;
    uint32_t epoch_ = 0; // bumped at every reset, so a stale timer does nothing
    std::vector<std::string> log_;
    std::vector<ImageRecord> images_;

    // Boot ROM.
    std::vector<uint8_t> rx_;
    uint32_t preamble_run_ = 0;
    uint64_t last_sync_answer_ns_ = 0;
    enum class Isp { IDLE, HEAD, ERASED, DONE } isp_ = Isp::IDLE;
    uint32_t head_address_ = 0, head_size_ = 0, written_ = 0;
    uint8_t head_sha_[32]{};
    bool rom_frame_lost_ = false, rom_frame_badcrc_ = false;

    // Boot loader.
    struct Image {
        bool active = false;
        uint32_t address = 0, size = 0, crc = 0, done = 0, reg = 0xFFFFFFFF;
        bool finished = false;
        uint8_t result = 0;
    } image_;
    std::vector<uint8_t> block_;
    bool block_closed_ = false; // a chunk shorter than 32 KiB came: the block's data is complete
    bool last_was_block_end_ = false, prev_block_end_ = false;
    bool reply_lost_ = false, reply_badcrc_ = false;
};

} // namespace vx::boards
