// Image transfer to the board's boot loader: 64 KiB blocks, each LZMA
// compressed on its own and sent in chunks of at most 32 KiB.
#include <algorithm>
#include <cstring>
#include <memory>

#include "os.h"
#include "zk8810.h"

// Every line of a transfer carries the transfer's function name.
#define BL_REPORT(...) FP_REPORT_AS("BL_DownloadBinWithLzma", __VA_ARGS__)

namespace {
constexpr uint32_t kAnnounceWaitMs = 3000;
constexpr uint32_t kStartReplyMs = 200;
constexpr uint32_t kChunkReplyMs = 100;
constexpr uint32_t kBlockEndReplyMs = 200;
constexpr uint32_t kResultWaitMs = 5000;
constexpr uint32_t kReplyGapMs = 2;
constexpr uint32_t kErrorLimit = 6;
// Busy answers, resend requests and foreign frames before the result are not
// counted as errors, but a board that never stops sending them must not keep
// the tool forever.
constexpr uint32_t kBusyLimit = 1000;   // 10 ms apart: over 10 s per block
constexpr uint32_t kResendLimit = 256;  // per block
constexpr uint32_t kForeignLimit = 100; // frames before the final result

struct Transfer {
    COM_Port *port;
    const char *name;
    std::unique_ptr<uint8_t[]> body{new uint8_t[kBLBodySize]};
    std::unique_ptr<uint8_t[]> frame{new uint8_t[kBLFrameSize]};
    std::unique_ptr<uint8_t[]> packed{new uint8_t[kLzmaBlockSize]};
    uint32_t errors = 0;
    // The image's final result, whenever it came: the loader may send it while
    // the tool still waits for another answer (one that was lost on the way).
    bool started = false; // results before the start was accepted belong to an earlier image
    bool have_result = false;
    uint8_t result = 0;
};

void KeepResult(Transfer &t, int32_t r) {
    if (t.started && r > 0 && t.body[0] == BL_REPLY_RESULT) {
        t.have_result = true;
        t.result = t.body[1];
    }
}

// Sends body[0..len) as a frame and parses the reply into t.body. A result
// still waiting in the receive buffer is kept before the request clears it.
int32_t Exchange(Transfer &t, const uint8_t *body, uint32_t len, uint32_t timeout_ms) {
    while (t.port->rx.length) {
        int32_t r = int32_t(BL_ResponseAnalyze(&t.port->rx, t.body.get()));
        if (r == 0) break;
        KeepResult(t, r);
    }
    uint32_t n = BL_BuildFrame(body, len, t.frame.get());
    int32_t r = BL_ComXfer(t.port, t.frame.get(), n, t.body.get(), timeout_ms);
    KeepResult(t, r);
    return r;
}

// A failed final result ends the transfer wherever it comes.
bool ResultFailed(Transfer &t) {
    if (!t.have_result || t.result == BL_STATUS_OK) return false;
    BL_REPORT("download error:%s result %x", t.name, t.result);
    return true;
}

bool TooManyErrors(Transfer &t) {
    if (t.errors <= kErrorLimit) return false;
    BL_REPORT("download error:transfer error too much");
    return true;
}

int32_t SendChunks(Transfer &t, const uint8_t *data, uint32_t len) {
    std::unique_ptr<uint8_t[]> req(new uint8_t[kBLChunkHead + kBLChunkSize]);
    uint32_t offset = 0, resends = 0;
    while (offset < len) {
        uint32_t n = len - offset < kBLChunkSize ? len - offset : kBLChunkSize;
        req[0] = BL_REQ_DATA;
        Put_U32LE(&req[1], offset);
        Put_U16LE(&req[5], uint16_t(n));
        memcpy(&req[kBLChunkHead], data + offset, n);
        int32_t r = Exchange(t, req.get(), kBLChunkHead + n, kChunkReplyMs);
        const uint8_t *b = t.body.get();
        if (ResultFailed(t)) return -1;
        if (r <= 0) {
            BL_REPORT("download info:error in %u", offset);
            t.errors++;
        } else if (b[0] == BL_REQ_DATA && b[1] == BL_STATUS_OK) {
            offset += n;
            t.errors = 0;
        } else if (b[0] == BL_REQ_DATA && b[1] == BL_STATUS_RESEND) {
            uint32_t to = r >= 7 ? Get_U32LE(b + 3) : UINT32_MAX;
            if (to > len) {
                // Too short to hold an offset, or one outside the block.
                BL_REPORT("download info:error in %u", offset);
                t.errors++;
            } else if (++resends > kResendLimit) {
                BL_REPORT("download error:transfer error too much");
                return -1;
            } else {
                BL_REPORT("download info:point to %u", to);
                offset = to;
            }
        } else if (b[0] == BL_REQ_DATA) {
            BL_REPORT("%x", b[1]);
            t.errors++;
        } else {
            BL_REPORT("%x, %x", b[0], b[1]);
            t.errors++;
        }
        if (TooManyErrors(t)) return -1;
    }
    return 0;
}

int32_t SendBlockEnd(Transfer &t, const uint8_t props[kLzmaPropsSize]) {
    uint8_t req[2 + kLzmaPropsSize];
    req[0] = BL_REQ_BLOCK_END;
    req[1] = kLzmaPropsSize;
    memcpy(req + 2, props, kLzmaPropsSize);
    uint32_t busy = 0;
    for (;;) {
        int32_t r = Exchange(t, req, sizeof(req), kBlockEndReplyMs);
        const uint8_t *b = t.body.get();
        if (ResultFailed(t)) return -1;
        if (r <= 0) {
            t.errors++;
            if (TooManyErrors(t)) return -1;
            OS_SleepMS(100);
            continue;
        }
        // The image's result in place of the answer: the loader took the block.
        if (b[0] == BL_REPLY_RESULT) return 0;
        if (b[0] != BL_REQ_BLOCK_END) {
            t.errors++;
            return TooManyErrors(t) ? -1 : 0;
        }
        if (b[1] == BL_STATUS_OK) {
            t.errors = 0;
            return 0;
        }
        if (b[1] != BL_STATUS_BUSY) {
            BL_REPORT("download error:protocol error %x,%x", b[0], b[1]);
            return -1;
        }
        if (++busy > kBusyLimit) {
            BL_REPORT("download error:transfer error too much");
            return -1;
        }
        OS_SleepMS(10);
    }
}

} // namespace

uint32_t BL_BuildFrame(const uint8_t *body, uint32_t len, uint8_t *out) {
    // Escaping works in place from a copy that carries the CRC.
    std::unique_ptr<uint8_t[]> raw(new uint8_t[len + 2]);
    memcpy(raw.get(), body, len);
    Put_U16LE(&raw[len], CRC16_Cal(body, len, kCRC16_BootLoader));
    return Frame_Pack(kFrameBootLoader, raw.get(), len + 2, out);
}

uint32_t BL_ResponseAnalyze(ByteBuffer *buf, uint8_t *body_out, uint32_t *texts) {
    for (;;) {
        uint8_t *start = buf->data ? static_cast<uint8_t *>(memchr(buf->data, 0x7E, buf->length)) : nullptr;
        if (!start) {
            Buffer_Clear(buf);
            return 0;
        }
        Buffer_Consume(buf, uint32_t(start - buf->data));
        uint8_t *end =
            buf->length >= 2 ? static_cast<uint8_t *>(memchr(buf->data + 1, 0x7E, buf->length - 1)) : nullptr;
        if (!end) {
            FP_REPORT("rest %dbyte", int(buf->length));
            return 0;
        }
        uint32_t escaped = uint32_t(end - buf->data) - 1;
        if (escaped == 0) {
            Buffer_Consume(buf, 1); // two flags in a row
            continue;
        }
        // Each escape pair shrinks to one byte; anything else is one byte each.
        uint32_t unescaped = escaped - uint32_t(std::count(buf->data + 1, end, uint8_t(0x7D)));
        uint32_t n = 0;
        if (unescaped <= kBLBodySize) n = Frame_Unpack(kFrameBootLoader, buf->data + 1, escaped, body_out);
        // A frame that is not one may have been stray bytes with a flag among
        // them: its closing flag can still open the next frame.
        const uint32_t whole = escaped + 2, rejected = escaped + 1;
        if (unescaped > kBLBodySize) {
            Buffer_Consume(buf, rejected);
            continue;
        }
        if (n < 5) {
            Buffer_Consume(buf, rejected);
            FP_REPORT("%d", int(n));
            continue;
        }
        uint16_t computed = CRC16_Cal(body_out, n - 2, kCRC16_BootLoader);
        uint16_t received = Get_U16LE(body_out + n - 2);
        if (computed != received) {
            Buffer_Consume(buf, rejected);
            FP_REPORT("check error %04x %04x", computed, received);
            continue;
        }
        Buffer_Consume(buf, whole);
        if (body_out[0] == BL_REPLY_TEXT) {
            FP_REPORT("%.*s", int(n - 3), reinterpret_cast<const char *>(body_out + 1));
            if (texts) ++*texts;
            continue;
        }
        return n - 2;
    }
}

// The first valid frame in the receive buffer that answers what we wait for:
// the loader's ready announcement answers no request.
static uint32_t TakeFrame(COM_Port *port, uint8_t *body_out, bool request) {
    while (port->rx.length) {
        uint32_t n = BL_ResponseAnalyze(&port->rx, body_out);
        if (n == 0 || !(request && body_out[0] == BL_REPLY_READY)) return n;
    }
    return 0;
}

int32_t BL_ComXfer(COM_Port *port, const uint8_t *frame, uint32_t len, uint8_t *body_out,
                   uint32_t timeout_ms) {
    const bool request = frame && len;
    int32_t rc = FP_OK;
    if (request) {
        Port_ClearBuffers(port);
        rc = PortRW(port, frame, len, 0, 1, 0);
    }
    // A stray byte, a frame still arriving or one that is not the answer leaves
    // the wait running until its time-out: a quiet gap alone does not end it.
    // Past the time-out the port gets one last look: an answer that came in
    // time counts even when we were late to read it.
    const uint64_t start = Port_NowMS(port);
    bool last = false;
    while (rc == FP_OK) {
        if (uint32_t n = TakeFrame(port, body_out, request)) return int32_t(n);
        if (last) return 0;
        uint64_t elapsed = Port_NowMS(port) - start;
        last = elapsed >= timeout_ms;
        rc = PortRW(port, nullptr, 0, last ? 0 : uint32_t(timeout_ms - elapsed), kReplyGapMs, 1);
    }
    FP_REPORT_COM_ERROR(port, rc);
    return FP_ERR_IO;
}

// Stage 0: a loader that has just been reset may announce itself, with any
// frame or a text; one that stays silent is no error. Ends at the first such
// frame or after timeout_ms. 0, or FP_ERR_IO (line printed).
static int32_t AwaitLoader(COM_Port *port, uint8_t *body, uint32_t timeout_ms) {
    const uint64_t start = Port_NowMS(port);
    for (;;) {
        uint32_t texts = 0;
        if (BL_ResponseAnalyze(&port->rx, body, &texts) > 0 || texts) return FP_OK;
        uint64_t elapsed = Port_NowMS(port) - start;
        if (elapsed >= timeout_ms) return FP_OK;
        int32_t rc = PortRW(port, nullptr, 0, uint32_t(timeout_ms - elapsed), kReplyGapMs, 1);
        if (rc != FP_OK) {
            FP_REPORT_COM_ERROR_AS("BL_ComXfer", port, rc);
            return FP_ERR_IO;
        }
    }
}

int32_t BL_DownloadBinWithLzma(COM_Port *port, const uint8_t *image, uint32_t size, uint32_t address,
                               const char *name, const uint32_t crc_table[256], bool after_reset) {
    Transfer t;
    t.port = port;
    t.name = name;
    const uint32_t crc = CRC32_Update(crc_table, 0xFFFFFFFFu, image, size);

    BL_REPORT("download stage %s:0", name);
    // Only a loader just out of reset gets time to start; later images follow
    // a result that showed it running.
    if (after_reset && AwaitLoader(port, t.body.get(), kAnnounceWaitMs) != FP_OK) return -1;

    BL_REPORT("download stage %s:1", name);
    uint8_t start[13];
    start[0] = BL_REQ_START;
    Put_U32LE(start + 1, address);
    Put_U32LE(start + 5, size);
    Put_U32LE(start + 9, crc);
    int32_t r = Exchange(t, start, sizeof(start), kStartReplyMs);
    if (r <= 0) {
        if (r == 0) BL_REPORT("download error:disconnect"); // a port error has its line
        return -1;
    }
    if (t.body[0] != BL_REQ_START || t.body[1] != BL_STATUS_OK) {
        BL_REPORT("download error:protocol error %x,%x", t.body[0], t.body[1]);
        return -1;
    }
    t.started = true;

    BL_REPORT("download stage %s:2", name);
    const uint64_t started = OS_GetTickMS();
    uint32_t done = 0;
    while (done < size) {
        uint32_t raw = size - done < kLzmaBlockSize ? size - done : kLzmaBlockSize;
        uint8_t props[kLzmaPropsSize];
        uint32_t packed = Lzma_PackBlock(image + done, raw, t.packed.get(), props);
        if (SendChunks(t, t.packed.get(), packed) != 0) return -1;
        if (SendBlockEnd(t, props) != 0) return -1;
        done += raw;
        BL_REPORT("download percent:%d", int(uint64_t(done) * 100 / size));
    }

    BL_REPORT("download stage %s:3", name);
    for (uint32_t round = 0; !t.have_result; round++) {
        if (round) BL_REPORT("download stage %s:3", name);
        // The result may already have come with the last block's answer.
        r = int32_t(BL_ResponseAnalyze(&port->rx, t.body.get()));
        if (r <= 0) {
            r = BL_ComXfer(port, nullptr, 0, t.body.get(), kResultWaitMs);
            if (r <= 0) {
                if (r == 0) BL_REPORT("download error:disconnect");
                return -1;
            }
        }
        KeepResult(t, r);
        if (t.have_result) break;
        BL_REPORT("%x", t.body[0]);
        if (round + 1 >= kForeignLimit) {
            BL_REPORT("download error:transfer error too much");
            return -1;
        }
    }
    if (ResultFailed(t)) return -1;
    uint64_t ms = OS_GetTickMS() - started;
    if (ms == 0) ms = 1;
    BL_REPORT("speed %uB/S", unsigned(uint64_t(size) * 1000 / ms));
    return 0;
}
