// "esp32_download": reset an ESP32-family chip into its serial ROM loader,
// start a flasher stub in its RAM and write the images into SPI flash, each
// checked afterwards with the flash MD5 command.
#include "esp32_download.h"

#include <cstring>

#include "os.h"

namespace {

const ESP32_Env *g_env = nullptr;

uint64_t Now() {
    return g_env && g_env->now_ms ? g_env->now_ms() : OS_GetTickMS();
}

void Delay(uint32_t ms) {
    if (g_env && g_env->sleep_ms) {
        g_env->sleep_ms(ms);
    } else {
        OS_SleepMS(ms);
    }
}

int PollDelay(int ms) {
    Delay(uint32_t(ms));
    return 0;
}

// Reply time-outs and limits.
constexpr uint32_t kTimeoutCommand = 100;
constexpr uint32_t kTimeoutStubCode = 1000;
constexpr uint32_t kTimeoutGreeting = 2000;
constexpr uint32_t kTimeoutFlashData = 1500;
constexpr uint32_t kTimeoutFlashMD5 = 10000;
constexpr uint32_t kRxGapMs = 2;
constexpr int kSyncAttempts = 30;
constexpr int kFlashDataAttempts = 7;
constexpr uint32_t kNoAddress = 0xFFFFFFFF;

// The published sync pattern: 07 07 12 20 and 32 bytes of 0x55.
constexpr uint8_t kSyncFrame[46] = {0xC0, 0x00, 0x08, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x07, 0x12,
                                    0x20, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                    0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                    0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xC0};

// SPI controller registers used to read the flash identifier (command 0x9F).
constexpr uint32_t kRegChipProbe = 0x60000014;
constexpr uint32_t kRegSpiCmd = 0x60002000;
constexpr uint32_t kRegSpiUser = 0x60002018;
constexpr uint32_t kRegSpiUser2 = 0x60002020;
constexpr uint32_t kRegSpiMosiLen = 0x60002028;
constexpr uint32_t kRegSpiW0 = 0x60002058;
constexpr uint32_t kSpiUserCommandMiso = 0x90000000;
constexpr uint32_t kSpiUser2ReadId = 0x7000009F; // 8-bit command 0x9F
constexpr uint32_t kSpiMisoBits = 23;            // 24 bits of identifier
constexpr uint32_t kSpiCmdUsr = 0x40000;

// Flash sizes reported as "spiinfo": identifier capacity byte -> size code.
constexpr uint8_t kFlashCapacity[5] = {0x14, 0x15, 0x16, 0x17, 0x18};
constexpr uint8_t kFlashSizeCode[5] = {0x00, 0x10, 0x20, 0x30, 0x40};

// Little-endian words into out; what does not fit is left out.
template <size_t N> void Put32s(uint8_t (&out)[N], std::initializer_list<uint32_t> words) {
    size_t at = 0;
    for (uint32_t w : words) {
        if (at + 4 > N) break;
        Put_U32LE(out + at, w);
        at += 4;
    }
}

// One command exchange with the words as its data. Returns ESP_ComXfer's result.
int32_t Command(COM_Port *port, uint8_t command, std::initializer_list<uint32_t> words, uint32_t status_bytes,
                uint8_t *reply, bool quiet = false) {
    uint8_t data[16];
    if (words.size() > 4) return FP_ERR_PARAM;
    Put32s(data, words);
    ByteBuffer req{};
    if (ESP_BuildRequest(command, data, uint32_t(4 * words.size()), 0, &req) != FP_OK) {
        if (!quiet) FP_REPORT("download error:no memory");
        return FP_ERR_NO_MEMORY;
    }
    ESP_Xfer x{};
    x.command = command;
    x.frame = req.data;
    x.frame_len = req.length;
    x.timeout_ms = kTimeoutCommand;
    x.status_bytes = status_bytes;
    x.quiet = quiet;
    int32_t rc = ESP_ComXfer(port, x, reply);
    Buffer_Free(&req);
    return rc;
}

bool ReadReg(COM_Port *port, uint32_t address, uint32_t *value) {
    uint8_t reply[kEspMaxBody];
    if (Command(port, ESP_READ_REG, {address}, kEspStatusStub, reply) <= 0) return false;
    *value = Get_U32LE(reply + 4);
    return true;
}

bool WriteReg(COM_Port *port, uint32_t address, uint32_t value) {
    uint8_t reply[kEspMaxBody];
    return Command(port, ESP_WRITE_REG, {address, value, 0xFFFFFFFF, 0}, kEspStatusStub, reply) > 0;
}

// The flash identifier read through the SPI controller's user command.
bool ReadFlashId(COM_Port *port, uint32_t *id) {
    uint32_t probe, user, user2, cmd;
    if (!ReadReg(port, kRegChipProbe, &probe)) return false;
    if (!ReadReg(port, kRegSpiUser, &user) || !ReadReg(port, kRegSpiUser2, &user2)) return false;
    bool ok = WriteReg(port, kRegSpiMosiLen, kSpiMisoBits) &&
              WriteReg(port, kRegSpiUser, kSpiUserCommandMiso) &&
              WriteReg(port, kRegSpiUser2, kSpiUser2ReadId) && WriteReg(port, kRegSpiW0, 0) &&
              WriteReg(port, kRegSpiCmd, kSpiCmdUsr) && ReadReg(port, kRegSpiCmd, &cmd) &&
              ReadReg(port, kRegSpiW0, id);
    return ok && WriteReg(port, kRegSpiUser, user) && WriteReg(port, kRegSpiUser2, user2);
}

// The published two-line reset into download mode, or the USB port's sequence.
void ResetIntoLoader(COM_Port *port, bool usb) {
    if (usb) {
        Port_SetRTS(port, false);
        Port_SetDTR(port, false);
        Delay(100);
        Port_SetRTS(port, false);
        Port_SetDTR(port, true);
        Delay(100);
        Port_SetRTS(port, true);
        Port_SetDTR(port, false);
        Port_SetRTS(port, true);
        Delay(100);
        Port_SetDTR(port, false);
        Port_SetRTS(port, false);
    } else {
        Port_SetRTS(port, true);
        Port_SetDTR(port, false);
        Delay(100);
        Port_SetRTS(port, false);
        Port_SetDTR(port, true);
        Delay(100);
        Port_SetDTR(port, false);
    }
    Port_Purge(port);
}

// One segment into RAM: MEM_BEGIN, then MEM_DATA per block of block_size.
// An empty segment is not sent. False once a failure has printed its line.
bool UploadSegment(COM_Port *port, const std::vector<uint8_t> &bytes, uint32_t address, uint32_t block_size,
                   uint32_t timeout_ms, uint8_t *reply) {
    if (bytes.empty()) return true;
    const uint32_t size = uint32_t(bytes.size());
    const uint32_t blocks = (size + block_size - 1) / block_size;
    if (Command(port, ESP_MEM_BEGIN, {size, blocks, block_size, address}, kEspStatusRom, reply) <= 0)
        return false;
    ByteBuffer req{};
    bool ok = true;
    for (uint32_t k = 0; ok && k < blocks; k++) {
        const uint32_t at = k * block_size, n = size - at < block_size ? size - at : block_size;
        if (ESP_BuildDataRequest(ESP_MEM_DATA, k, bytes.data() + at, n, &req) != FP_OK) {
            FP_REPORT_AS("ESP32_Download", "download error:no memory");
            ok = false;
            break;
        }
        ESP_Xfer x{};
        x.command = ESP_MEM_DATA;
        x.frame = req.data;
        x.frame_len = req.length;
        x.timeout_ms = timeout_ms;
        x.status_bytes = kEspStatusRom;
        ok = ESP_ComXfer(port, x, reply) > 0;
    }
    Buffer_Free(&req);
    return ok;
}

struct Image {
    const char *name; // the file name as given: it names the image in the stage lines
    uint32_t address;
    ByteBuffer data;
    uint8_t md5[16];
};

// dir\name read whole, rounded up to 4 bytes with 0xFF. A path that would be
// cut is refused like a file that does not open.
bool ReadImage(const char *dir, Image *image) {
    char path[kPathMax + 1];
    if (OS_JoinPath(path, sizeof(path), dir, image->name) != FP_OK) return false;
    return OS_ReadFile(path, &image->data, 4, 0xFF) == FP_OK;
}

} // namespace

void ESP32_SetEnv(const ESP32_Env *env) {
    g_env = env;
}

int32_t ESP_BuildRequest(uint8_t command, const uint8_t *data, uint32_t len, uint32_t checksum,
                         ByteBuffer *out) {
    if (len > 0xFFFF) return FP_ERR_PARAM;
    ByteBuffer raw{};
    Buffer_Init(&raw, kEspHeaderSize + len);
    Buffer_ReInit(out, 2 * (kEspHeaderSize + len) + 2);
    if (!raw.data || !out->data) {
        Buffer_Free(&raw);
        Buffer_Free(out);
        return FP_ERR_NO_MEMORY;
    }
    raw.data[0] = kEspDirRequest;
    raw.data[1] = command;
    Put_U16LE(raw.data + 2, uint16_t(len));
    Put_U32LE(raw.data + 4, checksum);
    if (len) memcpy(raw.data + kEspHeaderSize, data, len);
    out->length = Frame_Pack(kFrameSLIP, raw.data, kEspHeaderSize + len, out->data);
    Buffer_Free(&raw);
    return FP_OK;
}

int32_t ESP_BuildDataRequest(uint8_t command, uint32_t sequence, const uint8_t *payload, uint32_t len,
                             ByteBuffer *out) {
    ByteBuffer data{};
    Buffer_Init(&data, kEspDataPacketHead + len);
    if (!data.data) return FP_ERR_NO_MEMORY;
    uint8_t head[kEspDataPacketHead];
    Put32s(head, {len, sequence, 0, 0});
    memcpy(data.data, head, sizeof(head));
    if (len) memcpy(data.data + kEspDataPacketHead, payload, len);
    int32_t rc =
        ESP_BuildRequest(command, data.data, kEspDataPacketHead + len, ESP_Checksum(payload, len), out);
    Buffer_Free(&data);
    return rc;
}

uint32_t ESP_ResponseAnalyze(ByteBuffer *buffer, uint8_t *body_out, uint8_t command, bool raw) {
    for (;;) {
        const uint8_t *d = buffer->data;
        uint32_t n = buffer->length;
        uint32_t start = 0;
        while (start < n && d[start] != 0xC0)
            start++;
        if (start == n) { // no frame begins in what is here
            Buffer_Clear(buffer);
            return 0;
        }
        Buffer_Consume(buffer, start);
        d = buffer->data;
        n = buffer->length;
        if (n >= 2 && d[1] == 0xC0) { // the end of one frame and the start of the next
            Buffer_Consume(buffer, 1);
            continue;
        }
        uint32_t end = 1;
        while (end < n && d[end] != 0xC0)
            end++;
        if (end == n) return 0; // not complete yet
        uint32_t escaped = end - 1;
        uint32_t len = escaped <= kEspMaxBody ? Frame_Unpack(kFrameSLIP, d + 1, escaped, body_out) : 0;
        // What is neither a response nor a 4-byte frame may be stray bytes
        // after a stray 0xC0: its closing flag can still open the next frame.
        const bool framed = len == 4 || (len >= 10 && body_out[0] == kEspDirResponse);
        Buffer_Consume(buffer, framed ? end + 1 : end);
        if (len == 0) continue; // bad escape, or too long for us
        if (raw) {
            if (len == 4) return len;
            continue;
        }
        if (len < 10) {
            FP_REPORT("%d", int(len));
            continue;
        }
        if (body_out[0] != kEspDirResponse || body_out[1] != command) continue;
        return len;
    }
}

int32_t ESP_ComXfer(COM_Port *port, const ESP_Xfer &xfer, uint8_t *reply) {
    if (!xfer.keep_rx) Port_ClearBuffers(port);
    uint64_t deadline = Now() + xfer.timeout_ms;
    int32_t rc = FP_OK;
    if (xfer.frame) rc = PortRW(port, xfer.frame, xfer.frame_len, 0, 1, 0);
    // Past the deadline the port gets one last look: an answer that came in
    // time counts even when we were late to read it.
    bool last = false;
    while (rc == FP_OK) {
        uint32_t n = ESP_ResponseAnalyze(&port->rx, reply, xfer.command, xfer.raw);
        if (n && xfer.raw) return int32_t(n);
        if (n) {
            // A ROM answer's status is its first two of four status bytes, and
            // a short answer has the stub's two. The stub's two bytes are the
            // failure flag and the error code: either set is a failure.
            uint32_t status_bytes = xfer.status_bytes;
            if (n - kEspHeaderSize < status_bytes) status_bytes = kEspStatusStub;
            const uint8_t *status = reply + n - status_bytes;
            const bool stub = status_bytes == kEspStatusStub;
            if (status[0] != 0 || (stub && status[1] != 0)) {
                if (!xfer.quiet) FP_REPORT("download error:device resp %x", status[1]);
                return FP_ERR_DEVICE;
            }
            return int32_t(n);
        }
        if (last) {
            if (xfer.command != ESP_SYNC && !xfer.quiet) {
                FP_REPORT("download error:device no response for cmd %x", xfer.command);
            }
            return 0;
        }
        uint64_t now = Now();
        last = now >= deadline;
        rc = PortRW(port, nullptr, 0, last ? 0 : uint32_t(deadline - now), kRxGapMs, 1);
    }
    if (!xfer.quiet) {
        FP_REPORT("download error:com error,%d,%08x,%d", int(rc), unsigned(port->comm_errors),
                  int(port->last_error));
    }
    return FP_ERR_IO;
}

int32_t ESP32_FlashDownload(COM_Port *port, const ByteBuffer &image, uint32_t address, const char *name,
                            uint32_t packet_size, const uint8_t *digest) {
    uint8_t reply[kEspMaxBody];
    const uint32_t size = image.length;
    const uint32_t packets = (size + packet_size - 1) / packet_size;
    FP_REPORT("download stage %s:1", name);
    if (Command(port, ESP_FLASH_BEGIN, {size, packets, packet_size, address}, kEspStatusStub, reply) <= 0) {
        return -1;
    }
    FP_REPORT("download stage %s:2", name);
    const uint64_t started = Now();

    ByteBuffer packet{}, req{};
    Buffer_Init(&packet, packet_size);
    int32_t result = packet.data ? 0 : -1;
    if (result) FP_REPORT("download error:no memory");
    for (uint32_t k = 0; result == 0 && k < packets; k++) {
        const uint32_t offset = k * packet_size;
        const uint32_t chunk = size - offset < packet_size ? size - offset : packet_size;
        memcpy(packet.data, image.data + offset, chunk);
        memset(packet.data + chunk, 0xFF, packet_size - chunk);
        if (ESP_BuildDataRequest(ESP_FLASH_DATA, k, packet.data, packet_size, &req) != FP_OK) {
            FP_REPORT("download error:no memory");
            result = -1;
            break;
        }
        ESP_Xfer x{};
        x.command = ESP_FLASH_DATA;
        x.frame = req.data;
        x.frame_len = req.length;
        x.timeout_ms = kTimeoutFlashData;
        x.status_bytes = kEspStatusStub;
        int32_t rc = 0;
        for (int attempt = 1; attempt <= kFlashDataAttempts; attempt++) {
            // Only the last attempt's failure is an error; earlier ones are retried.
            x.quiet = attempt < kFlashDataAttempts;
            rc = ESP_ComXfer(port, x, reply);
            if (rc == FP_ERR_IO && x.quiet) FP_REPORT_COM_ERROR(port, rc);
            if (rc > 0 || rc == FP_ERR_IO) break;
            if (x.quiet) FP_REPORT("download info:retry packet %u", unsigned(k));
        }
        if (rc <= 0) {
            result = -1;
            break;
        }
        FP_REPORT("download percent:%d", int(uint64_t(k) * 100 / packets));
    }
    Buffer_Free(&packet);
    Buffer_Free(&req);
    if (result) return result;

    uint64_t elapsed = Now() - started;
    if (elapsed == 0) elapsed = 1;
    FP_REPORT("speed %uB/S", unsigned(uint64_t(size) * 1000 / elapsed));
    Delay(100);
    FP_REPORT("download stage %s:3", name);
    if (!digest) return 0;

    uint8_t data[16];
    Put32s(data, {address, size, 0, 0});
    ByteBuffer md5_req{};
    if (ESP_BuildRequest(ESP_SPI_FLASH_MD5, data, sizeof(data), 0, &md5_req) != FP_OK) {
        FP_REPORT("download error:no memory");
        return -1;
    }
    ESP_Xfer x{};
    x.command = ESP_SPI_FLASH_MD5;
    x.frame = md5_req.data;
    x.frame_len = md5_req.length;
    x.timeout_ms = kTimeoutFlashMD5;
    x.status_bytes = kEspStatusStub;
    int32_t n = ESP_ComXfer(port, x, reply);
    Buffer_Free(&md5_req);
    if (n <= 0) return -1;
    if (uint32_t(n) < kEspHeaderSize + 16 + kEspStatusStub) {
        FP_REPORT("download error:device resp too short %d", int(n));
        return -1;
    }
    const uint8_t *chip = reply + kEspHeaderSize;
    if (memcmp(chip, digest, 16) != 0) {
        FP_REPORT("download error:MD5 error");
        Report_HexDump16(chip);
        Report_HexDump16(digest);
        return -1;
    }
    return 0;
}

namespace {

struct Session {
    COM_Port port;
    bool opened;
    bool usb;
};

// The command's lines carry its name, also those printed by its steps here.
constexpr const char *kCommandName = "ESP32_Download";

// Everything between reading the arguments and the closing steps; false once
// a failure has printed its line.
bool Run(Session &s, int argc, char **argv) {
    const char *dir = argv[4];
    Image boot{argv[5], Arg_Hex(argv[6]), {}, {}};
    Image app{argv[7], Arg_Hex(argv[8]), {}, {}};
    Image script{argv[9], Arg_Hex(argv[10]), {}, {}};
    Image part{argv[11], Arg_Hex(argv[12]), {}, {}};
    const uint32_t chip_word = Arg_Hex(argv[13]);
    const bool script_only = Arg_Dec(argv[14]) != 0;
    const uint32_t fs_address = argc >= 17 ? Arg_Hex(argv[15]) : 0;
    const uint32_t fs_length = argc >= 17 ? Arg_Hex(argv[16]) : 0;
    uint32_t baud = Arg_Dec(argv[3]);
    Image *images[] = {&boot, &app, &script, &part};

    struct Cleanup {
        Image **images;
        ~Cleanup() {
            for (int i = 0; i < 4; i++)
                Buffer_Free(&images[i]->data);
        }
    } cleanup{images};

    // 2. The files, as far as this run uses them.
    const bool want_boot = !script_only && boot.address != kNoAddress;
    const bool want_part = !script_only && part.address != kNoAddress;
    if (want_boot && !ReadImage(dir, &boot)) {
        FP_REPORT_AS(kCommandName, "download error:open bootloader file error");
        return false;
    }
    if (!script_only && !ReadImage(dir, &app)) {
        FP_REPORT_AS(kCommandName, "download error:open app file error");
        return false;
    }
    if (!ReadImage(dir, &script) && script_only) {
        FP_REPORT_AS(kCommandName, "download error:open script file error");
        return false;
    }
    if (want_part && !ReadImage(dir, &part)) {
        FP_REPORT_AS(kCommandName, "download error:open partition file error");
        return false;
    }
    // An empty file is a mistake, never an image. A missing script counts as
    // none; one that is there must hold something.
    const struct {
        bool sent;
        const Image &image;
        const char *line;
    } empties[] = {
        {want_boot, boot, "download error:empty bootloader file"},
        {!script_only, app, "download error:empty app file"},
        {script.data.data != nullptr, script, "download error:empty script file"},
    };
    for (const auto &e : empties) {
        if (e.sent && e.image.data.length == 0) {
            FP_REPORT_AS(kCommandName, "%s", e.line);
            return false;
        }
    }
    ESP32_Stub stub;
    if (ESP32_LoadStub(chip_word, &stub) != 0) {
        FP_REPORT_AS(kCommandName, "download error:stub file error");
        return false;
    }

    // 3-4.
    FP_REPORT_AS(kCommandName, "download stage ramrun:0");
    if (s.usb) {
        FP_REPORT_AS(kCommandName, "download by usb mode");
        baud = kEspRomBaud;
    }
    for (Image *image : images) {
        if (image->data.data) Crypto_MD5(image->data.data, image->data.length, image->md5);
    }

    // 5. Port and reset into the ROM loader.
    if (Port_Open(&s.port) != FP_OK) {
        FP_REPORT_AS(kCommandName, "download error:open COM%d failed", int(s.port.port_no));
        return false;
    }
    s.opened = true;
    ResetIntoLoader(&s.port, s.usb);

    // 6. SYNC.
    uint8_t reply[kEspMaxBody];
    ESP_Xfer sync{};
    sync.command = ESP_SYNC;
    sync.frame = kSyncFrame;
    sync.frame_len = sizeof(kSyncFrame);
    sync.timeout_ms = kTimeoutCommand;
    sync.status_bytes = kEspStatusRom;
    int32_t rc = 0;
    for (int i = 0; i < kSyncAttempts && rc == 0; i++)
        rc = ESP_ComXfer(&s.port, sync, reply);
    if (rc < 0) return false;
    if (rc == 0) {
        FP_REPORT_AS(kCommandName, "download error:no device connected");
        return false;
    }
    FP_REPORT_AS(kCommandName, "download stage ramrun:1");

    // 7. Stub upload and start: its code, then its data.
    if (!UploadSegment(&s.port, stub.code, stub.load_address, stub.ram_block_size, kTimeoutStubCode, reply) ||
        !UploadSegment(&s.port, stub.data, stub.data_address, stub.ram_block_size, kTimeoutCommand, reply))
        return false;
    if (Command(&s.port, ESP_MEM_END, {0, stub.entry}, kEspStatusRom, reply) <= 0) return false;
    // The greeting may have come with the MEM_END answer.
    if (ESP_ResponseAnalyze(&s.port.rx, reply, 0, true) == 4 && memcmp(reply, kEspStubGreeting, 4) == 0) {
        FP_REPORT_AS(kCommandName, "ramrun ok");
    } else {
        // What does not come here is the answer MEM_END started.
        ESP_Xfer greet{};
        greet.command = ESP_MEM_END;
        greet.timeout_ms = kTimeoutGreeting;
        greet.raw = true;
        greet.keep_rx = true;
        if (ESP_ComXfer(&s.port, greet, reply) <= 0) return false;
    }

    // 8. Working baud rate (UART only).
    if (!s.usb) {
        FP_REPORT_AS(kCommandName, "download stage ramrun:2");
        if (Command(&s.port, ESP_CHANGE_BAUDRATE, {baud, kEspRomBaud}, kEspStatusStub, reply) <= 0) {
            return false;
        }
        FP_REPORT_AS(kCommandName, "download stage ramrun:3");
        if (Port_SetBaud(&s.port, baud) != 1) {
            FP_REPORT_AS(kCommandName, "download error:set baud %u failed", unsigned(baud));
            return false;
        }
        Delay(50);
    }

    // 9. Flash identifier, for the size report.
    const uint32_t stub_choice = chip_word >> 24;
    if (stub_choice == 0 || stub_choice == 1) {
        uint32_t id = 0;
        if (!ReadFlashId(&s.port, &id)) return false;
        const uint32_t flash_bits = (chip_word >> 16) & 0xFF;
        if (flash_bits >= 0xF0 && id != 0) {
            for (int j = 0; j < 5; j++) {
                if (((id >> 16) & 0xFF) == kFlashCapacity[j]) {
                    FP_REPORT_AS(kCommandName, "spiinfo %x",
                                 unsigned(((chip_word >> 16) & 0xF) | kFlashSizeCode[j]));
                }
            }
        }
    }

    // 10. The images.
    Image *writes[4];
    int count = 0;
    if (script_only) {
        writes[count++] = &script;
    } else {
        if (want_boot) writes[count++] = &boot;
        if (want_part) writes[count++] = &part;
        writes[count++] = &app;
        writes[count++] = &script;
    }
    for (int i = 0; i < count; i++) {
        Image *image = writes[i];
        if (image == &script && script.data.length == 0) continue; // nothing to write
        if (ESP32_FlashDownload(&s.port, image->data, image->address, image->name, stub.flash_packet_size,
                                image->md5) != 0) {
            return false;
        }
    }

    // 11. The file-system area, erased to 0xFF.
    if (fs_address != 0 && fs_length != 0) {
        ByteBuffer fs{};
        Buffer_Init(&fs, fs_length);
        if (!fs.data) {
            FP_REPORT_AS(kCommandName, "download error:no memory");
            return false;
        }
        memset(fs.data, 0xFF, fs_length);
        fs.length = fs_length;
        int32_t r =
            ESP32_FlashDownload(&s.port, fs, fs_address, "FileSystem", stub.flash_packet_size, nullptr);
        Buffer_Free(&fs);
        if (r != 0) return false;
    }
    return true;
}

} // namespace

int ESP32_Download(int argc, char **argv) {
    if (argc < 15) {
        FP_REPORT("download error:param error");
        return -1;
    }
    Session s{};
    Port_Init(&s.port, Arg_Dec(argv[2]), kEspRomBaud);
    if (g_env) {
        s.port.ops = g_env->ops;
        s.port.now_ms = g_env->now_ms;
    }
    s.port.poll = PollDelay;
    s.usb = Arg_Dec(argv[3]) == 0;

    bool ok = Run(s, argc, argv);

    // 12. Leave the chip running its new firmware; only a port we opened.
    // After a failure the chip's answer changes nothing; after success it is
    // the stub's last word, and a refusal is the run's one error.
    if (s.opened) {
        uint8_t reply[kEspMaxBody];
        if (Command(&s.port, ESP_FLASH_END, {0}, ok ? kEspStatusStub : kEspStatusRom, reply, !ok) <= 0)
            ok = false;
        if (s.usb) {
            Port_SetDTR(&s.port, false);
            Port_SetRTS(&s.port, true);
        } else {
            Port_SetRTS(&s.port, true);
            Delay(100);
            Port_SetRTS(&s.port, false);
        }
    }
    Port_Close(&s.port);
    if (ok) FP_REPORT("download OK");
    return 0;
}
