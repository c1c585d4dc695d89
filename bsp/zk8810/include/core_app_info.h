// The application header: the first 1,024 bytes of the firmware image, read by
// the board's boot loader (the firmware itself never reads it). Plain data, so
// host tools that build images share this one layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define APP_INFO_MAGIC 0x5AE1F0B5u
#define APP_INFO_IMAGE_ADDR 0x01010000u  // where the image starts in flash
#define APP_INFO_VECTOR_ADDR 0x01010400u // vector table, right after the header
#define APP_INFO_SCRIPT_ADDR 0x01300000u // script image area
#define APP_INFO_FS_ADDR 0x01380000u     // file-system area
#define APP_INFO_SIZE 1024u
// Byte offsets of the encrypted region's start and length, filled in by the
// PC tool's image encryption.
#define APP_INFO_ENCRYPT_START_OFFSET 24u
#define APP_INFO_ENCRYPT_LEN_OFFSET 28u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t Magic;
    uint32_t VectorAddr;
    uint32_t Const1; // 1
    uint32_t Const8; // 8
    uint32_t ScriptAddr;
    uint32_t FsAddr;
    uint32_t Reserved[2];
} Core_AppInfoStruct;

typedef struct {
    uint32_t Magic;
    uint32_t VectorAddr;
    uint32_t Const1; // 1
    uint32_t Const8; // 8
    uint32_t Zero[2];
    uint32_t EncryptStart; // 0 until encrypted
    uint32_t EncryptLen;
    Core_AppInfoStruct CAppInfo; // g_CAppInfo, at offset 32
    uint8_t Reserved[APP_INFO_SIZE - 64];
} Core_AppHeaderStruct;

#ifdef __cplusplus
}

static_assert(sizeof(Core_AppHeaderStruct) == APP_INFO_SIZE, "the header is one 1,024-byte block");
static_assert(offsetof(Core_AppHeaderStruct, CAppInfo) == 32, "g_CAppInfo sits at offset 32");

// The header as built: words little-endian, as on the chip.
constexpr Core_AppHeaderStruct Core_AppHeader() {
    Core_AppHeaderStruct h{};
    h.Magic = APP_INFO_MAGIC;
    h.VectorAddr = APP_INFO_VECTOR_ADDR;
    h.Const1 = 1;
    h.Const8 = 8;
    h.CAppInfo.Magic = APP_INFO_MAGIC;
    h.CAppInfo.VectorAddr = APP_INFO_VECTOR_ADDR;
    h.CAppInfo.Const1 = 1;
    h.CAppInfo.Const8 = 8;
    h.CAppInfo.ScriptAddr = APP_INFO_SCRIPT_ADDR;
    h.CAppInfo.FsAddr = APP_INFO_FS_ADDR;
    return h;
}
#endif
