// The flasher stubs: the built-in placeholders, or the chip maker's stubs read
// from the files the settings name.
#include <cstdlib>
#include <cstring>

#include "esp32_download.h"
#include "os.h"

namespace {

constexpr uint32_t kRamBlockSize = 0x1800;
constexpr uint32_t kFlashPacketSize = 0x4000;
constexpr uint32_t kPlaceholderVersion = 1; // the placeholders' data word
constexpr uint32_t kPlaceholderCodeSize = 64;

// "VEXORA FLASHER STUB <arch>" padded with zeros, and one data word: code no
// chip can run, which the simulated boards recognise by where it is loaded.
ESP32_Stub Placeholder(int index) {
    const bool xtensa = index == 1;
    ESP32_Stub s;
    s.arch = xtensa ? "Xtensa" : "RISC-V";
    std::string text = std::string("VEXORA FLASHER STUB ") + s.arch;
    s.code.assign(kPlaceholderCodeSize, 0);
    memcpy(s.code.data(), text.data(), text.size());
    s.data.resize(4);
    Put_U32LE(s.data.data(), kPlaceholderVersion);
    s.ram_block_size = kRamBlockSize;
    s.flash_packet_size = kFlashPacketSize;
    s.load_address = xtensa ? 0x40378000 : 0x40380000;
    s.entry = s.load_address;
    s.data_address = xtensa ? 0x3FCB0000 : 0x3FC8E000;
    return s;
}

} // namespace

int ESP32_StubIndex(uint32_t chip_word) {
    return (chip_word >> 24) == 1 ? 1 : 0;
}

ESP32_Stub ESP32_PlaceholderStub(int index) {
    return Placeholder(index == 1 ? 1 : 0);
}

int32_t ESP32_ParseStubImage(const uint8_t *file, uint32_t len, ESP32_Stub *out) {
    if (len < kEspStubImageHead || memcmp(file, kEspStubImageMagic, 4) != 0) return -1;
    const uint32_t entry = Get_U32LE(file + 4), code_at = Get_U32LE(file + 8),
                   code_len = Get_U32LE(file + 12), data_at = Get_U32LE(file + 16),
                   data_len = Get_U32LE(file + 20);
    if (code_len == 0 || uint64_t(kEspStubImageHead) + code_len + data_len != len) return -1;
    const uint8_t *code = file + kEspStubImageHead;
    out->code.assign(code, code + code_len);
    out->data.assign(code + code_len, code + code_len + data_len);
    out->ram_block_size = kRamBlockSize;
    out->flash_packet_size = kFlashPacketSize;
    out->load_address = code_at;
    out->entry = entry;
    out->data_address = data_at;
    return 0;
}

int32_t ESP32_LoadStub(uint32_t chip_word, ESP32_Stub *out) {
    const int index = ESP32_StubIndex(chip_word);
    *out = Placeholder(index);
    const char *path = getenv(index == 1 ? kEspStub1Env : kEspStub0Env);
    if (!path || !*path) return 0;
    ByteBuffer file{};
    int32_t rc = OS_ReadFile(path, &file) == FP_OK ? ESP32_ParseStubImage(file.data, file.length, out) : -1;
    Buffer_Free(&file);
    return rc;
}
