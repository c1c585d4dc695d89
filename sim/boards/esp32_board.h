// An ESP32-family board as flashpad meets it: the two-line reset into the
// serial ROM loader (or the USB port's sequence), the ROM's SLIP protocol,
// and the flasher stub the tool uploads into RAM, which then takes the line.
//
// The tool carries its own stub records. The board recognises an upload as a
// stub when the code lands at the stub load address of its core (RISC-V or
// Xtensa) and MEM_END jumps into that code; it then announces "OHAI" and speaks
// the stub's dialect (2 status bytes, 16-byte binary digests).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board_common.h"
#include "rfc2217_server.h"

namespace vx::boards {

class Esp32Board : public bridge::SerialDevice {
  public:
    enum : uint8_t {
        SLIP_END = 0xC0,
        SLIP_ESC = 0xDB,
        SLIP_ESC_END = 0xDC,
        SLIP_ESC_ESC = 0xDD,
        DIR_REQUEST = 0x00,
        DIR_RESPONSE = 0x01,
        CMD_FLASH_BEGIN = 0x02,
        CMD_FLASH_DATA = 0x03,
        CMD_FLASH_END = 0x04,
        CMD_MEM_BEGIN = 0x05,
        CMD_MEM_END = 0x06,
        CMD_MEM_DATA = 0x07,
        CMD_SYNC = 0x08,
        CMD_WRITE_REG = 0x09,
        CMD_READ_REG = 0x0A,
        CMD_CHANGE_BAUDRATE = 0x0F,
        CMD_SPI_FLASH_MD5 = 0x13,
    };
    // Error codes in the second status byte: the ROM's, then the stub's.
    enum : uint8_t {
        ROM_INVALID_MESSAGE = 0x05,
        ROM_FAILED_TO_ACT = 0x06,
        ROM_INVALID_CRC = 0x07,
        ROM_FLASH_WRITE_ERR = 0x08,
        STUB_BAD_DATA_LEN = 0xC0,
        STUB_BAD_DATA_CHECKSUM = 0xC1,
        STUB_BAD_BLOCKSIZE = 0xC2,
        STUB_INVALID_COMMAND = 0xC3,
        STUB_FAILED_SPI_OP = 0xC4,
        STUB_NOT_IN_FLASH_MODE = 0xC6,
        STUB_TOO_MUCH_DATA = 0xC9,
        STUB_CMD_NOT_IMPLEMENTED = 0xFF,
    };
    static constexpr uint32_t STUB_LOAD_RISCV = 0x40380000, STUB_LOAD_XTENSA = 0x40378000;
    static constexpr uint32_t RAM_BLOCK_MAX = 0x1800, FLASH_BLOCK_MAX = 0x4000, SECTOR = 4096;

    // The SPI flash controller registers the tool reads the flash identifier through.
    enum : uint32_t {
        SPI_BASE = 0x60002000,
        SPI_CMD = SPI_BASE + 0x00,
        SPI_USER = SPI_BASE + 0x18,
        SPI_USER2 = SPI_BASE + 0x20,
        SPI_MISO_DLEN = SPI_BASE + 0x28,
        SPI_W0 = SPI_BASE + 0x58,
        SPI_CMD_USR = 1u << 18,
        SPI_USER2_COMMAND_VALUE = 0xFFFF,
        SPI_FLASH_RDID = 0x9F,
        CHIP_ID_REG = 0x60000014,
    };

    struct Options {
        std::string flash_path;
        uint32_t chip_word = 0; // the tool's chip-and-flash word: bits 24-31 pick the core, 20-23 the size
        uint32_t flash_mib = 0; // 0: from the chip word (4 MiB when it says nothing)
        bool usb = false;       // the chip's USB serial port instead of a UART with the two-line circuit
        uint8_t flash_maker = 0x5A;
        bool verbose = false;
        std::vector<Fault> faults;
    };

    enum class Mode { OFF, RESET, ROM, STUB, DEAD };

    explicit Esp32Board(Options options);
    int open();
    void attach(bridge::Rfc2217Server &line) { line_ = &line; }

    void on_data(std::span<const uint8_t> bytes) override;
    void on_lines(bool dtr, bool rts) override;

    Mode mode() const { return mode_; }
    bool xtensa() const { return (options_.chip_word >> 24) == 1; }
    uint32_t flash_size() const { return flash_size_; }
    uint32_t flash_id() const;
    const FlashImage &flash() const { return flash_; }
    const std::vector<std::string> &log() const { return log_; }

  private:
    struct Segment {
        uint32_t address = 0, declared = 0;
        std::vector<uint8_t> bytes;
    };

    void note(std::string text);
    void boot(bool download);
    void parse();
    void request(std::span<const uint8_t> body);
    void respond(uint8_t command, uint32_t value, std::span<const uint8_t> data, uint8_t status,
                 uint8_t error);
    void send_frame(std::span<const uint8_t> body);
    // Each handler answers through respond(); a return of false says "already answered".
    void on_sync(std::span<const uint8_t> d);
    void on_mem_begin(std::span<const uint8_t> d);
    void on_mem_data(std::span<const uint8_t> d, uint32_t checksum);
    void on_mem_end(std::span<const uint8_t> d);
    void on_flash_begin(std::span<const uint8_t> d);
    void on_flash_data(std::span<const uint8_t> d, uint32_t checksum);
    void on_flash_end(std::span<const uint8_t> d);
    void on_md5(std::span<const uint8_t> d);
    void on_read_reg(std::span<const uint8_t> d);
    void on_write_reg(std::span<const uint8_t> d);
    void on_change_baud(std::span<const uint8_t> d);
    void fail(uint8_t command, uint8_t rom_error, uint8_t stub_error);
    void ok(uint8_t command, uint32_t value = 0, std::span<const uint8_t> data = {});
    const char *loader() const { return mode_ == Mode::STUB ? "stub" : "rom"; }

    Options options_;
    bridge::Rfc2217Server *line_ = nullptr;
    FlashImage flash_;
    uint32_t flash_size_ = 0;
    FaultPlan faults_;
    Mode mode_ = Mode::OFF;
    uint32_t epoch_ = 0;
    std::vector<std::string> log_;
    bool dtr_ = false, rts_ = false, strap_latched_ = false;
    uint32_t uart_baud_ = 115200;
    bool garbled_noted_ = false;
    std::vector<uint8_t> rx_;

    // One request in flight.
    bool reply_lost_ = false, reply_corrupt_ = false;

    // RAM loading.
    std::vector<Segment> ram_;
    uint32_t mem_size_ = 0, mem_blocks_ = 0, mem_block_size_ = 0, mem_seq_ = 0;
    bool mem_active_ = false;

    // Flash writing.
    bool flashing_ = false;
    uint32_t flash_offset_ = 0, flash_len_ = 0, flash_packets_ = 0, flash_packet_size_ = 0, flash_seq_ = 0;
    std::vector<uint8_t> last_packet_;

    std::map<uint32_t, uint32_t> regs_;
};

} // namespace vx::boards
