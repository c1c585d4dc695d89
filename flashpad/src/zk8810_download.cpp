// zk8810 download: the boot loader through the chip's boot ROM, then the
// firmware, script image and file-system area through that boot loader.
#include <cstring>
#include <memory>

#include "os.h"
#include "zk8810.h"

// The command's lines carry its name, whichever helper prints them.
#define ZK_REPORT(...) FP_REPORT_AS("Zk8810_Download", __VA_ARGS__)

namespace {
constexpr uint32_t kROMBaud = 256000;
constexpr uint32_t kResetPulseMs = 100;
constexpr uint32_t kSyncWindowMs = 15000;
constexpr uint32_t kPreambleReplyMs = 10;
constexpr uint32_t kHeadReplyMs = 100;
constexpr uint32_t kEraseReplyMs = 1000;
constexpr uint32_t kWriteReplyMs = 100;
constexpr uint32_t kReplyGapMs = 20;
constexpr uint32_t kKeyTextLength = 128;

enum Arg {
    ARG_PORT = 2,
    ARG_BAUD,
    ARG_DIR,
    ARG_LOADER,
    ARG_LOADER_ADDR,
    ARG_APP,
    ARG_APP_ADDR,
    ARG_SCRIPT,
    ARG_SCRIPT_ADDR,
    ARG_POLARITY,
    ARG_SCRIPT_ONLY,
    ARG_FS_ADDR,
    ARG_FS_LEN,
    ARG_KEY,
};

// Everything one run holds; released on every way out.
struct Run {
    Zk8810_State st{};
    ByteBuffer loader{}, app{}, script{};
    uint32_t polarity = 0;
    uint64_t sync_tick = 0;
    uint8_t chip_id[16] = {};
    bool have_chip_id = false;
    ~Run() {
        Port_Close(&st.port);
        Buffer_Free(&st.reply);
        Buffer_Free(&loader);
        Buffer_Free(&app);
        Buffer_Free(&script);
    }
};

// Polarity 0 drives RTS then DTR set while the board is held; otherwise cleared.
int32_t SetResetLines(Run &run, bool assert_reset) {
    bool level = (run.polarity == 0) == assert_reset;
    int32_t rc = Port_SetRTS(&run.st.port, level);
    if (rc == FP_OK) rc = Port_SetDTR(&run.st.port, level);
    return rc;
}

int32_t ResetPulse(Run &run) {
    int32_t rc = SetResetLines(run, true);
    OS_SleepMS(kResetPulseMs);
    if (rc == FP_OK) rc = SetResetLines(run, false);
    return rc;
}

// Moves what the port has received into the boot-ROM reply buffer.
int32_t TakeReceived(Zk8810_State *st) {
    if (Buffer_Append(&st->reply, st->port.rx.data, st->port.rx.length) != FP_OK) return FP_ERR_NO_MEMORY;
    Buffer_Clear(&st->port.rx);
    return FP_OK;
}

// Parses the reply buffer until a frame of `command` is found.
bool FindFrame(Zk8810_State *st, uint8_t command, const uint8_t **payload, uint32_t *n) {
    uint8_t cmd;
    uint32_t len;
    while ((len = Zk8810_ISPAnalyze(st, &cmd, payload)) != 0) {
        if (cmd == command) {
            *n = len - 6;
            return true;
        }
    }
    return false;
}

} // namespace

// Holds the board in reset, then keeps sending the sync byte until the boot
// ROM answers; the lines are released once 100 ms have passed.
static bool Zk8810_Sync(Run &run) {
    Zk8810_State *st = &run.st;
    const uint8_t sync = ISP_SYNC_BYTE;
    int32_t rc = SetResetLines(run, true);
    run.sync_tick = OS_GetTickMS();
    const uint64_t start = run.sync_tick;
    uint64_t released_at = 0;
    bool released = false;
    while (rc == FP_OK) {
        rc = PortRW(&st->port, &sync, 1, 0, 1, 0);
        if (rc != FP_OK) break;
        st->port.poll(1);
        if ((rc = AIOPortRW(&st->port, nullptr, 0)) != FP_OK) break;
        if ((rc = TakeReceived(st)) != FP_OK) break;
        const uint8_t *payload;
        uint32_t n;
        if (FindFrame(st, ISP_CMD_SYNC_ACK, &payload, &n)) {
            run.have_chip_id = n >= 17;
            if (run.have_chip_id) memcpy(run.chip_id, payload + 1, 16);
            return true;
        }
        uint64_t now = OS_GetTickMS();
        if (!released && now - start >= kResetPulseMs) {
            if ((rc = SetResetLines(run, false)) != FP_OK) break;
            released = true;
            released_at = now;
        }
        if (released && now - released_at >= kSyncWindowMs) {
            FP_REPORT("download error:zk8810 sync failed");
            return false;
        }
    }
    FP_REPORT_COM_ERROR(&st->port, rc);
    return false;
}

// The 0x7C preamble until the boot ROM's 0x82 answer, for up to 15 s.
static bool Zk8810_Preamble(Run &run) {
    Zk8810_State *st = &run.st;
    uint8_t preamble[16];
    memset(preamble, ISP_PREAMBLE_BYTE, sizeof(preamble));
    const uint64_t start = OS_GetTickMS();
    Buffer_Clear(&st->reply);
    for (;;) {
        if (Zk8810_ComXfer(st, preamble, sizeof(preamble), kPreambleReplyMs) != FP_OK) return false;
        const uint8_t *payload;
        uint32_t n;
        if (FindFrame(st, ISP_CMD_PREAMBLE_ACK, &payload, &n)) return true;
        if (OS_GetTickMS() - start >= kSyncWindowMs) {
            ZK_REPORT("download error:zk8810 sync failed");
            return false;
        }
    }
}

// The answer to a request: the first valid frame that is not a late answer to
// the sync byte or the preamble. Bytes that make no frame, or only part of one,
// keep the wait going until timeout_ms after the request has left.
// Its length, 0 when none came, FP_ERR_IO on a port error (line printed).
static int32_t Zk8810_AwaitAnswer(Zk8810_State *st, uint32_t timeout_ms, uint8_t *cmd,
                                  const uint8_t **reply) {
    // Past the time-out the port gets one last look: an answer that came in
    // time counts even when we were late to read it.
    const uint64_t start = Port_NowMS(&st->port);
    for (bool last = false;;) {
        uint32_t got;
        while ((got = Zk8810_ISPAnalyze(st, cmd, reply)) != 0) {
            if (*cmd != ISP_CMD_SYNC_ACK && *cmd != ISP_CMD_PREAMBLE_ACK) return int32_t(got);
        }
        if (last) return 0;
        uint64_t elapsed = Port_NowMS(&st->port) - start;
        last = elapsed >= timeout_ms;
        int32_t rc = PortRW(&st->port, nullptr, 0, last ? 0 : uint32_t(timeout_ms - elapsed), kReplyGapMs, 1);
        if (rc == FP_OK) rc = TakeReceived(st);
        if (rc != FP_OK) {
            FP_REPORT_COM_ERROR_AS("Zk8810_ComXfer", &st->port, rc);
            return FP_ERR_IO;
        }
    }
}

// One request to the boot ROM; true when it answered 0x80 with 0x28.
static bool Zk8810_Request(Run &run, uint8_t command, const uint8_t *payload, uint32_t n, uint32_t timeout_ms,
                           uint8_t *frame) {
    Zk8810_State *st = &run.st;
    uint32_t len = Zk8810_BuildFrame(command, payload, uint16_t(n), frame);
    // A late answer to an earlier request must not pass for this one's.
    Buffer_Clear(&st->reply);
    if (Zk8810_ComXfer(st, frame, len, 0) != FP_OK) return false;
    uint8_t cmd;
    const uint8_t *reply;
    int32_t got = Zk8810_AwaitAnswer(st, timeout_ms, &cmd, &reply);
    if (got < 0) return false;
    if (got == 0) {
        ZK_REPORT("download error:zk8810 xfer failed");
        return false;
    }
    uint8_t first = got > 6 ? reply[0] : 0;
    if (cmd != ISP_CMD_RESULT || got <= 6 || first != ISP_RESULT_OK) {
        // ERASE and WRITE answers are judged, and reported, like HEAD's.
        ZK_REPORT("download error:send head failed.%x,%x", cmd, first);
        return false;
    }
    return true;
}

static bool Zk8810_WriteLoader(Run &run, uint32_t address) {
    const uint32_t size = run.loader.length;
    std::unique_ptr<uint8_t[]> payload(new uint8_t[4 + kISPWriteChunk]);
    std::unique_ptr<uint8_t[]> frame(new uint8_t[4 + kISPWriteChunk + 6]);

    ZK_REPORT("download stage bl:2");
    uint8_t head[kISPHeadSize];
    Zk8810_BuildHead(run.st.crc_table, address, run.loader.data, size, head);
    if (!Zk8810_Request(run, ISP_CMD_HEAD, head, sizeof(head), kHeadReplyMs, frame.get())) return false;

    ZK_REPORT("download stage bl:3");
    uint8_t erase[12];
    Put_U32LE(erase, 0);
    Put_U32LE(erase + 4, size / kISPWriteChunk + 2);
    Put_U32LE(erase + 8, kISPWriteChunk);
    if (!Zk8810_Request(run, ISP_CMD_ERASE, erase, sizeof(erase), kEraseReplyMs, frame.get())) return false;

    ZK_REPORT("download stage bl:4");
    ZK_REPORT("download percent:0");
    for (uint32_t done = 0; done < size;) {
        uint32_t n = size - done < kISPWriteChunk ? size - done : kISPWriteChunk;
        Put_U32LE(payload.get(), address + done);
        memcpy(payload.get() + 4, run.loader.data + done, n);
        if (!Zk8810_Request(run, ISP_CMD_WRITE, payload.get(), 4 + n, kWriteReplyMs, frame.get()))
            return false;
        done += n;
        ZK_REPORT("download percent:%d", int(uint64_t(done) * 100 / size));
    }
    return true;
}

// Reads dir\name into buf. 0, -1 when it does not open, FP_ERR_PARAM for a
// path that would not fit (reported here).
static int32_t ReadArgFile(const char *dir, const char *name, ByteBuffer *buf) {
    char path[kPathMax + 1];
    if (OS_JoinPath(path, sizeof(path), dir, name) != FP_OK) {
        ZK_REPORT("download error:path too long");
        return FP_ERR_PARAM;
    }
    return OS_ReadFile(path, buf) == FP_OK ? FP_OK : -1;
}

// The part of a joined path that names the file (as the stage lines show it).
static const char *BaseName(const char *name) {
    const char *base = name;
    for (const char *p = name; *p; p++) {
        if (*p == '\\' || *p == '/') base = p + 1;
    }
    return base;
}

static void Zk8810_Run(Run &run, int argc, char **argv) {
    Zk8810_State *st = &run.st;
    const char *dir = argv[ARG_DIR];
    const uint32_t port_no = Arg_Dec(argv[ARG_PORT]);
    const uint32_t bl_baud = Arg_Dec(argv[ARG_BAUD]);
    const uint32_t loader_addr = Arg_Hex(argv[ARG_LOADER_ADDR]);
    const uint32_t app_addr = Arg_Hex(argv[ARG_APP_ADDR]);
    const uint32_t script_addr = Arg_Hex(argv[ARG_SCRIPT_ADDR]);
    run.polarity = Arg_Dec(argv[ARG_POLARITY]);
    const bool script_only = Arg_Dec(argv[ARG_SCRIPT_ONLY]) != 0;
    uint32_t fs_addr = 0, fs_len = 0;
    if (argc >= 15) {
        fs_addr = Arg_Hex(argv[ARG_FS_ADDR]);
        fs_len = Arg_Hex(argv[ARG_FS_LEN]);
    }
    CRC32_CreateTable(st->crc_table);

    // A key is used only when it has the key file's length; such a key must
    // also decode, or the board would get an image it cannot unwrap.
    bool use_key = argc >= 16 && strlen(argv[ARG_KEY]) == kKeyTextLength;
    FlashpadSecrets secrets;
    uint8_t image_iv[16], image_key[16];
    if (use_key) {
        if (Secrets_Load(&secrets) != 0) {
            ZK_REPORT("download error:key setting error");
            return;
        }
        if (Key_Decode(secrets, argv[ARG_KEY], image_iv, image_key) != 0) {
            ZK_REPORT("download error:key error");
            return;
        }
    }

    // An empty file is a mistake, never an image: an empty loader would still
    // have its two spare sectors erased, wiping the loader on the board.
    int32_t rc = ReadArgFile(dir, argv[ARG_LOADER], &run.loader);
    if (rc == -1) ZK_REPORT("download error:open bootloader file error");
    if (rc != FP_OK) return;
    if (!script_only && run.loader.length == 0) {
        ZK_REPORT("download error:empty bootloader file");
        return;
    }
    if (use_key && run.loader.length < kKeyRecordOffset + kKeyRecordSize) {
        ZK_REPORT("download error:bootloader too short for key");
        return;
    }
    rc = ReadArgFile(dir, argv[ARG_APP], &run.app);
    if (rc == -1) ZK_REPORT("download error:open app file error");
    if (rc != FP_OK) return;
    if (!script_only && run.app.length == 0) {
        ZK_REPORT("download error:empty app file");
        return;
    }
    rc = ReadArgFile(dir, argv[ARG_SCRIPT], &run.script);
    if (rc == FP_ERR_PARAM) return;
    if (rc != FP_OK && script_only) {
        // Script-only mode exists to send the script: without it there is nothing to do.
        ZK_REPORT("download error:open script file error");
        return;
    }
    // A missing script counts as none; one that is there must hold something.
    if (rc == FP_OK && run.script.length == 0) {
        ZK_REPORT("download error:empty script file");
        return;
    }

    ZK_REPORT("download stage bl:0");
    Port_Init(&st->port, port_no, kROMBaud);
    st->port.poll = Port_SleepCB;
    if (Port_Open(&st->port) != FP_OK) {
        ZK_REPORT("download error:open COM%d failed", int(port_no));
        return;
    }
    if (!Zk8810_Sync(run)) return;

    if (use_key) {
        if (!run.have_chip_id) {
            ZK_REPORT("download error:zk8810 sync failed");
            return;
        }
        uint8_t record[kKeyRecordSize];
        if (Key_BuildStoreRecord(secrets, run.sync_tick, run.chip_id, image_iv, image_key, record) != 0) {
            ZK_REPORT("download error:key error");
            return;
        }
        memcpy(run.loader.data + kKeyRecordOffset, record, kKeyRecordSize);
    }
    ZK_REPORT("download stage bl:1");

    if (script_only) {
        if ((rc = ResetPulse(run)) != FP_OK) {
            FP_REPORT_COM_ERROR_AS("Zk8810_Download", &st->port, rc);
            return;
        }
    } else {
        if (!Zk8810_Preamble(run)) return;
        if (!Zk8810_WriteLoader(run, loader_addr)) return;
    }

    ZK_REPORT("download stage bl:5");
    if (!script_only && (rc = ResetPulse(run)) != FP_OK) {
        FP_REPORT_COM_ERROR_AS("Zk8810_Download", &st->port, rc);
        return;
    }
    if (!Port_SetBaud(&st->port, bl_baud)) {
        FP_REPORT_COM_ERROR_AS("Zk8810_Download", &st->port, FP_ERR_IO);
        return;
    }
    // The first image meets a loader just out of reset.
    bool after_reset = true;
    auto send = [&](const uint8_t *data, uint32_t size, uint32_t address, const char *name) {
        bool ok =
            BL_DownloadBinWithLzma(&st->port, data, size, address, name, st->crc_table, after_reset) == 0;
        after_reset = false;
        return ok;
    };
    if (!script_only && !send(run.app.data, run.app.length, app_addr, BaseName(argv[ARG_APP]))) return;
    if (run.script.length &&
        !send(run.script.data, run.script.length, script_addr, BaseName(argv[ARG_SCRIPT])))
        return;
    if (fs_addr && fs_len) {
        std::unique_ptr<uint8_t[]> fs(new (std::nothrow) uint8_t[fs_len]);
        if (!fs) {
            ZK_REPORT("download error:no memory");
            return;
        }
        memset(fs.get(), 0xFF, fs_len);
        if (!send(fs.get(), fs_len, fs_addr, "FileSystem")) return;
    }
    ZK_REPORT("download OK");
}

int Zk8810_Download(int argc, char **argv) {
    if (argc < 13) {
        ZK_REPORT("download error:param error");
        return -1;
    }
    auto run = std::make_unique<Run>();
    Zk8810_Run(*run, argc, argv);
    return 0;
}

uint32_t Zk8810_BuildFrame(uint8_t command, const uint8_t *payload, uint16_t n, uint8_t *out) {
    out[0] = 0x02;
    out[1] = command;
    Put_U16LE(out + 2, n);
    if (n) memcpy(out + 4, payload, n);
    Put_U16LE(out + 4 + n, CRC16_Cal(out, 4u + n, kCRC16_BootROM));
    return 6u + n;
}

void Zk8810_BuildHead(const uint32_t crc_table[256], uint32_t address, const uint8_t *loader, uint32_t size,
                      uint8_t out[kISPHeadSize]) {
    memset(out, 0, kISPHeadSize);
    out[0] = 0xAA;
    out[1] = 0xAA;
    out[2] = 0x55;
    out[3] = 0x55;
    Put_U32LE(out + 8, address);
    Put_U32LE(out + 12, size);
    Put_U32LE(out + 20, 2);
    Crypto_SHA256(loader, size, out + 24);
    Put_U32LE(out + 88, ~CRC32_Update(crc_table, 0xFFFFFFFFu, out + 4, 84));
}

// Where a later 0x02 opens a complete frame with a good CRC, or 0.
static uint32_t NextValidFrame(const ByteBuffer *b) {
    for (uint32_t at = 1; at + 6 <= b->length; at++) {
        if (b->data[at] != 0x02) continue;
        uint32_t n = Get_U16LE(b->data + at + 2);
        if (n > kISPMaxReplyPayload || at + n + 6 > b->length) continue;
        if (Get_U16LE(b->data + at + 4 + n) == CRC16_Cal(b->data + at, 4 + n, kCRC16_BootROM)) return at;
    }
    return 0;
}

uint32_t Zk8810_ISPAnalyze(Zk8810_State *st, uint8_t *command, const uint8_t **payload) {
    ByteBuffer *b = &st->reply;
    while (b->length >= 6) {
        auto *stx = static_cast<uint8_t *>(memchr(b->data, 0x02, b->length));
        if (stx && stx != b->data) {
            Buffer_Consume(b, uint32_t(stx - b->data));
            continue;
        }
        uint32_t n = Get_U16LE(b->data + 2);
        if (n > kISPMaxReplyPayload) {
            Buffer_Consume(b, 1);
            continue;
        }
        if (b->length < n + 6) {
            // Stray bytes shaped like a frame start promise more than will
            // come: a whole frame behind them is taken instead of waiting.
            uint32_t next = NextValidFrame(b);
            if (next == 0) return 0;
            Buffer_Consume(b, next);
            continue;
        }
        uint16_t received = Get_U16LE(b->data + 4 + n);
        uint16_t computed = CRC16_Cal(b->data, 4 + n, kCRC16_BootROM);
        if (received == computed) {
            memcpy(st->frame, b->data, n + 6);
            Buffer_Consume(b, n + 6);
            *command = st->frame[1];
            *payload = st->frame + 4;
            return n + 6;
        }
        FP_REPORT("crc error %x,%x", received, computed);
        Buffer_Consume(b, 1);
    }
    return 0;
}

int32_t Zk8810_ComXfer(Zk8810_State *st, const uint8_t *frame, uint32_t len, uint32_t timeout_ms) {
    COM_Port *port = &st->port;
    Port_ClearBuffers(port);
    int32_t rc = PortRW(port, frame, len, 0, 1, 0);
    if (rc == FP_OK) rc = PortRW(port, nullptr, 0, timeout_ms, kReplyGapMs, 1);
    if (rc == FP_OK) rc = TakeReceived(st);
    if (rc != FP_OK) {
        FP_REPORT_COM_ERROR(port, rc);
        return FP_ERR_IO;
    }
    return FP_OK;
}
