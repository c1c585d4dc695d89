// ESP32-family download over the serial ROM loader and a flasher stub.
//
// Requests go out SLIP-framed: direction 0, command, data size (16-bit),
// checksum (32-bit; the ESP checksum of the payload for the data commands,
// else 0), data. Responses come back as direction 1, command, size, value
// (32-bit), data; the data ends in status bytes, 4 from the ROM, 2 from the
// stub, the first non-zero on failure and the second the error code.
#pragma once

#include <cstdint>
#include <vector>

#include "flashpad.h"
#include "serial.h"

// ---------------------------------------------------------------------------
// Commands of the ROM loader and the stub.
// ---------------------------------------------------------------------------
enum : uint8_t {
    ESP_FLASH_BEGIN = 0x02,
    ESP_FLASH_DATA = 0x03,
    ESP_FLASH_END = 0x04,
    ESP_MEM_BEGIN = 0x05,
    ESP_MEM_END = 0x06,
    ESP_MEM_DATA = 0x07,
    ESP_SYNC = 0x08,
    ESP_WRITE_REG = 0x09,
    ESP_READ_REG = 0x0A,
    ESP_CHANGE_BAUDRATE = 0x0F,
    ESP_SPI_FLASH_MD5 = 0x13,
};

constexpr uint8_t kEspDirRequest = 0x00;
constexpr uint8_t kEspDirResponse = 0x01;
constexpr uint32_t kEspHeaderSize = 8;      // direction, command, size, checksum/value
constexpr uint32_t kEspDataPacketHead = 16; // payload length, sequence, 0, 0
constexpr uint32_t kEspStatusRom = 4;       // status bytes at the end of a ROM answer
constexpr uint32_t kEspStatusStub = 2;      // ... of a stub answer
constexpr uint32_t kEspRomBaud = 115200;
constexpr uint32_t kEspMaxBody = 1024; // longest response body accepted

// A running stub greets with this 4-byte frame.
inline constexpr uint8_t kEspStubGreeting[4] = {'O', 'H', 'A', 'I'};

// ---------------------------------------------------------------------------
// Flasher stubs.
//
// A stub is code loaded into the chip's RAM at load_address, a data segment
// loaded at data_address, and its entry. Each segment goes up in RAM blocks of
// ram_block_size (one MEM_BEGIN, then MEM_DATA per block); once started, the
// stub greets with "OHAI" and writes flash in packets of flash_packet_size.
//
// The built-in stubs are placeholders: the text "VEXORA FLASHER STUB <arch>"
// padded to 64 bytes as code and one data word, which only the simulated
// boards accept (they know the stub by its load address and entry). A real
// chip needs the chip maker's stub for its core, given as a stub image file
// named by FLASHPAD_STUB0_FILE (stub 0, RISC-V) or FLASHPAD_STUB1_FILE (stub 1,
// Xtensa). A stub image file, all words little-endian:
//   0   4  "FPSB"
//   4   4  entry address
//   8   4  code load address
//   12  4  code length C (not 0)
//   16  4  data load address
//   20  4  data length D (0: no data segment)
//   24  C  code, then D bytes of data; nothing after them.
// A file that is named but does not read as one stops the command, as a
// key setting does: a typo never falls back to the placeholder.
// ---------------------------------------------------------------------------
struct ESP32_Stub {
    const char *arch = ""; // "RISC-V" or "Xtensa"
    std::vector<uint8_t> code, data;
    uint32_t ram_block_size = 0;    // 0x1800
    uint32_t flash_packet_size = 0; // 0x4000
    uint32_t load_address = 0;
    uint32_t entry = 0;
    uint32_t data_address = 0;
};

constexpr const char *kEspStub0Env = "FLASHPAD_STUB0_FILE";
constexpr const char *kEspStub1Env = "FLASHPAD_STUB1_FILE";
inline constexpr uint8_t kEspStubImageMagic[4] = {'F', 'P', 'S', 'B'};
constexpr uint32_t kEspStubImageHead = 24;

// Bits 24-31 of the chip-and-flash word: 1 selects stub 1, anything else stub 0.
int ESP32_StubIndex(uint32_t chip_word);
// Stub 0 (RISC-V at 0x40380000) or stub 1 (Xtensa at 0x40378000) as built in.
ESP32_Stub ESP32_PlaceholderStub(int index);
// A stub image file's bytes into out (its arch is left as it is). 0 or -1.
int32_t ESP32_ParseStubImage(const uint8_t *file, uint32_t len, ESP32_Stub *out);
// The stub for the chip word: from its setting's file when one is named,
// otherwise the placeholder. 0, or -1 when the named file does not load.
int32_t ESP32_LoadStub(uint32_t chip_word, ESP32_Stub *out);

// ---------------------------------------------------------------------------
// Requests and responses.
// ---------------------------------------------------------------------------
// A SLIP-framed request in out (old contents replaced). 0 or FP_ERR_NO_MEMORY.
int32_t ESP_BuildRequest(uint8_t command, const uint8_t *data, uint32_t len, uint32_t checksum,
                         ByteBuffer *out);
// A SLIP-framed data request (MEM_DATA, FLASH_DATA): payload length,
// sequence, 0, 0, payload; checksum over the payload.
int32_t ESP_BuildDataRequest(uint8_t command, uint32_t sequence, const uint8_t *payload, uint32_t len,
                             ByteBuffer *out);

// Takes the first 0xC0-delimited frame out of buffer (two adjacent 0xC0 count
// as one) and unframes it into body_out (kEspMaxBody bytes). Returns its
// length, or 0 when no wanted frame is complete yet. In raw mode only 4-byte
// bodies are returned; otherwise bodies shorter than 10 bytes, requests and
// responses to another command are skipped.
uint32_t ESP_ResponseAnalyze(ByteBuffer *buffer, uint8_t *body_out, uint8_t command, bool raw);

// How ESP_ComXfer reports: every result <= 0 has printed one
// "download error:" line unless quiet is set (SYNC never prints a time-out).
struct ESP_Xfer {
    uint8_t command;
    const uint8_t *frame; // ready SLIP frame, or null to only listen
    uint32_t frame_len;
    uint32_t timeout_ms;
    uint32_t status_bytes; // kEspStatusRom or kEspStatusStub
    bool raw;              // wait for a 4-byte frame (the stub's greeting)
    bool quiet;            // print nothing on failure (the caller retries)
    bool keep_rx;          // keep what was already received (listening only)
};
// The response body length in reply (kEspMaxBody bytes), 0 on no reply,
// FP_ERR_IO on a port error, FP_ERR_DEVICE on a failure status or a response
// too short for its status bytes.
int32_t ESP_ComXfer(COM_Port *port, const ESP_Xfer &xfer, uint8_t *reply);

// Writes one image to flash with FLASH_BEGIN / FLASH_DATA and, with a digest,
// checks it with SPI_FLASH_MD5. 0 or -1 (one "download error:" line printed).
int32_t ESP32_FlashDownload(COM_Port *port, const ByteBuffer &image, uint32_t address, const char *name,
                            uint32_t packet_size, const uint8_t *digest);

// ---------------------------------------------------------------------------
// What the command runs on. Null members mean the OS: Port_DefaultOps,
// OS_GetTickMS and OS_SleepMS. Tests put a simulated chip and clock here.
// ---------------------------------------------------------------------------
struct ESP32_Env {
    const PortOps *ops;
    uint64_t (*now_ms)();
    void (*sleep_ms)(uint32_t ms);
};
void ESP32_SetEnv(const ESP32_Env *env); // null restores the OS
