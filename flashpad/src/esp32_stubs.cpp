// The two flasher stub records. The frames are built at compile time from
// the placeholder code (see esp32_download.h), so the record and its frame
// cannot drift apart.
#include <array>
#include <cstddef>

#include "esp32_download.h"

namespace {

constexpr uint32_t kRamBlockSize = 0x1800;
constexpr uint32_t kFlashPacketSize = 0x4000;
constexpr uint32_t kStubVersion = 1; // the data word: the placeholder's version

using Code = std::array<uint8_t, kEspStubCodeSize>;
constexpr size_t kRequestSize = kEspHeaderSize + kEspDataPacketHead + kEspStubCodeSize;
using Request = std::array<uint8_t, kRequestSize>;

constexpr Code MakeCode(const char *text) {
    Code code{};
    for (size_t i = 0; text[i] && i < code.size(); i++)
        code[i] = uint8_t(text[i]);
    return code;
}

constexpr void Put32(Request &r, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; i++)
        r[at + i] = uint8_t(v >> (8 * i));
}

// MEM_DATA, sequence 0, the whole code as the payload.
constexpr Request MakeRequest(const Code &code) {
    Request r{};
    uint8_t sum = 0xEF;
    for (uint8_t b : code)
        sum ^= b;
    r[0] = kEspDirRequest;
    r[1] = ESP_MEM_DATA;
    r[2] = uint8_t(kEspDataPacketHead + kEspStubCodeSize);
    r[3] = uint8_t((kEspDataPacketHead + kEspStubCodeSize) >> 8);
    Put32(r, 4, sum);
    Put32(r, 8, kEspStubCodeSize);
    Put32(r, 12, 0); // sequence
    for (size_t i = 0; i < code.size(); i++)
        r[kEspHeaderSize + kEspDataPacketHead + i] = code[i];
    return r;
}

constexpr size_t SlipSize(const Request &r) {
    size_t n = 2;
    for (uint8_t b : r)
        n += (b == 0xC0 || b == 0xDB) ? 2 : 1;
    return n;
}

template <size_t N> constexpr std::array<uint8_t, N> Slip(const Request &r) {
    std::array<uint8_t, N> f{};
    size_t o = 0;
    f[o++] = 0xC0;
    for (uint8_t b : r) {
        if (b == 0xC0) {
            f[o++] = 0xDB;
            f[o++] = 0xDC;
        } else if (b == 0xDB) {
            f[o++] = 0xDB;
            f[o++] = 0xDD;
        } else {
            f[o++] = b;
        }
    }
    f[o++] = 0xC0;
    return f;
}

constexpr Request kRequestRiscV = MakeRequest(MakeCode("VEXORA FLASHER STUB RISC-V"));
constexpr Request kRequestXtensa = MakeRequest(MakeCode("VEXORA FLASHER STUB Xtensa"));
constexpr auto kFrameRiscV = Slip<SlipSize(kRequestRiscV)>(kRequestRiscV);
constexpr auto kFrameXtensa = Slip<SlipSize(kRequestXtensa)>(kRequestXtensa);

} // namespace

const ESP32_StubRecord kESP32_Stubs[2] = {
    {"RISC-V", kFrameRiscV.data(), uint32_t(kFrameRiscV.size()), kEspStubCodeSize, kRamBlockSize,
     kFlashPacketSize, 0x40380000, kStubVersion, 0x40380000, 0x3FC8E000},
    {"Xtensa", kFrameXtensa.data(), uint32_t(kFrameXtensa.size()), kEspStubCodeSize, kRamBlockSize,
     kFlashPacketSize, 0x40378000, kStubVersion, 0x40378000, 0x3FCB0000},
};

const ESP32_StubRecord &ESP32_SelectStub(uint32_t chip_word) {
    return kESP32_Stubs[(chip_word >> 24) == 1 ? 1 : 0];
}
