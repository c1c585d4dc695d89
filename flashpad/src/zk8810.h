// zk8810 download: the boot ROM's in-system-programming exchange and the
// boot loader's LZMA image transfer.
#pragma once

#include <cstdint>

#include "flashpad.h"
#include "serial.h"

// ---------------------------------------------------------------------------
// Boot loader (frames between 0x7E flags, CRC-16 from 0x1D0F)
// ---------------------------------------------------------------------------
enum : uint8_t {
    BL_REQ_START = 1,
    BL_REQ_DATA = 2,
    BL_REQ_BLOCK_END = 5,
    BL_REPLY_READY = 0, // a frame some loaders announce themselves with; it answers no request
    BL_REPLY_RESULT = 0x81,
    BL_REPLY_TEXT = 0xFF,
    BL_STATUS_OK = 0,
    BL_STATUS_RESEND = 4,
    BL_STATUS_BUSY = 7,
};
constexpr uint32_t kBLBodySize = 65536;                               // unescaped body area
constexpr uint32_t kBLChunkHead = 7;                                  // type, offset, length
constexpr uint32_t kBLFrameSize = 2 * (kBLChunkHead + 32768 + 2) + 2; // 65,556: full data request
constexpr uint32_t kBLChunkSize = 32768;                              // largest data request payload

// Body (type and fields) + CRC-16, escaped and flagged into out (2 * len + 6 bytes).
uint32_t BL_BuildFrame(const uint8_t *body, uint32_t len, uint8_t *out);
// The first valid frame in buffer: body into body_out (kBLBodySize bytes),
// returning its length without the CRC (>= 3), or 0. Device text frames are
// printed, counted in *texts when given, and skipped. A frame that fails
// (too short, bad escape, CRC) is reported and skipped, and parsing goes on
// from its closing flag.
uint32_t BL_ResponseAnalyze(ByteBuffer *buffer, uint8_t *body_out, uint32_t *texts = nullptr);
// Send frame (when given; the receive buffer and send queue are emptied
// first), then receive with a 2 ms gap and parse until a valid frame has come
// (a request's answer: not the ready announcement) or timeout_ms has passed.
// The body length, 0 when no such frame came, FP_ERR_IO on a port error.
int32_t BL_ComXfer(COM_Port *port, const uint8_t *frame, uint32_t len, uint8_t *body_out,
                   uint32_t timeout_ms);
// One image to the boot loader. after_reset: the loader has just been reset,
// so it gets up to 3 s to start (ended by any frame it sends). 0 on success,
// -1 on failure (its one error line printed).
int32_t BL_DownloadBinWithLzma(COM_Port *port, const uint8_t *image, uint32_t size, uint32_t address,
                               const char *name, const uint32_t crc_table[256], bool after_reset);

// ---------------------------------------------------------------------------
// Boot ROM (frames opened by 0x02, CRC-16 from 0xFFFF, no byte stuffing)
// ---------------------------------------------------------------------------
enum : uint8_t {
    ISP_SYNC_BYTE = 0xF8,
    ISP_PREAMBLE_BYTE = 0x7C,
    ISP_CMD_RESULT = 0x80,
    ISP_CMD_SYNC_ACK = 0x81,
    ISP_CMD_PREAMBLE_ACK = 0x82,
    ISP_CMD_HEAD = 0x20,
    ISP_CMD_WRITE = 0x21,
    ISP_CMD_ERASE = 0x22,
    ISP_RESULT_OK = 0x28,
};
constexpr uint32_t kISPMaxReplyPayload = 256;
constexpr uint32_t kISPWriteChunk = 4096;
constexpr uint32_t kISPHeadSize = 92;

struct Zk8810_State {
    COM_Port port;
    uint32_t crc_table[256];
    ByteBuffer reply;                       // boot-ROM reply buffer
    uint8_t frame[kISPMaxReplyPayload + 6]; // last frame handed out
};

// 0x02, command, n, payload, CRC-16. out needs n + 6 bytes. Returns n + 6.
uint32_t Zk8810_BuildFrame(uint8_t command, const uint8_t *payload, uint16_t n, uint8_t *out);
// The 92-byte HEAD payload for a loader image.
void Zk8810_BuildHead(const uint32_t crc_table[256], uint32_t address, const uint8_t *loader, uint32_t size,
                      uint8_t out[kISPHeadSize]);
// Length of the first valid frame in st->reply, or 0; command and payload
// stay valid until the next call.
uint32_t Zk8810_ISPAnalyze(Zk8810_State *st, uint8_t *command, const uint8_t **payload);
// 0, or FP_ERR_IO (line printed).
int32_t Zk8810_ComXfer(Zk8810_State *st, const uint8_t *frame, uint32_t len, uint32_t timeout_ms);
