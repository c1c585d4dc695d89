// Service tasks of the board layer: the LCD task draws on SPI displays by DMA,
// the storage task writes SD-card blocks, SPI flash and files, the service
// task decodes QR codes, scans the key matrix and encodes JPEG images. Work
// reaches them only as events sent by the functions below, from any task or
// interrupt handler; heap parameters pass to the receiving task.
#pragma once

#include "bsp_common.h"
#include "core_task.h"
#include "jpeg_encode.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    COLOR_MODE_RGB_565 = 0,
    COLOR_MODE_GRAY = 1,
    COLOR_MODE_RGB_888 = 2,
    COLOR_MODE_YCBCR_422_UYVY = 3,
    COLOR_MODE_YCBCR_422_YUYV = 4,
    COLOR_MODE_YCBCR_422_CBYCRY = 5,
};

enum : uint32_t {
    SERVICE_LCD_DRAW = SERVICE_EVENT_ID_START + 1, // LCD: LCD_DrawStruct*
    SERVICE_CAMERA_DRAW,                           // LCD: LCD_DrawStruct*
    SERVICE_SDHC_WRITE,                            // storage: card, data, {first block, count}
    SERVICE_SPIFLASH_ERASE,                        // storage: address, length, done callback
    SERVICE_SPIFLASH_WRITE,                        // storage: address, data, length
    SERVICE_SPIFLASH_CLOSE,                        // storage
    SERVICE_FILE_WRITE,                            // storage: path, data, length
    SERVICE_DECODE_QR,                             // service: image, width | height << 16, callback
    SERVICE_SCAN_KEYBOARD,                         // service
    SERVICE_ENCODE_JPEG_START,                     // service: height | width << 16, quality
    SERVICE_ENCODE_JPEG_RUN,                       // service: band, length, colour mode
    SERVICE_ENCODE_JPEG_END,                       // service: callback, its parameter
    SERVICE_RUN_USER_API,                          // service or storage: callback, argument 1, 2
};

// One window of pixels for the LCD task, which frees the record (and, for a
// draw, its Data). Coordinates are inclusive; the offsets are added to them.
typedef struct {
    uint32_t Speed; // SPI clock, Hz
    uint16_t x1, y1, x2, y2;
    uint16_t xoffset, yoffset;
    uint32_t Size;    // bytes of pixel data
    uint32_t DCDelay; // us between data/command going low and the command byte
    uint8_t *Data;
    uint8_t SpiID;
    uint8_t Mode;
    uint8_t CSPin;
    uint8_t DCPin;
    uint8_t ColorMode;
} LCD_DrawStruct;

// Above this clock a draw runs the port transmit-only.
#define LCD_TX_ONLY_SPEED 30000000u
#define LCD_DMA_TX_STREAM 6u
#define LCD_DMA_RX_STREAM 7u
#define LCD_GRAY_SLICES 10u

typedef void (*CoreQRResult_t)(const char *Text, uint32_t Len);
typedef void (*CoreUserAPI_t)(void *pData, void *pParam);

// Start functions of the task array.
void Core_LCDTaskInit(void);
void Core_ServiceInit(void);
void Core_StorgeTaskInit(void);

int32_t Core_LCDDraw(LCD_DrawStruct *Draw);
// The pixels stay the caller's.
int32_t Core_CameraDraw(LCD_DrawStruct *Draw);
// Bytes queued to the LCD task and not yet drawn.
uint32_t Core_LCDDrawCacheLen(void);

// SD-card blocks written by the storage task: StartLBA, BlockNums of the card
// pCard, from pData (heap, freed after the write).
int32_t Core_WriteSDHCBlocks(void *pCard, uint8_t *pData, uint32_t StartLBA, uint32_t BlockNums);
// Supplied by the SD-card driver; without it the storage task only frees the data.
int32_t SDHC_SpiWriteBlocks(void *pCard, const uint8_t *Buf, uint32_t StartLBA, uint32_t BlockNums)
    __attribute__((weak));
// Non-zero once the card was released and waits for a restart.
uint8_t SDHC_IsWaitFree(void *pCard) __attribute__((weak));

// ImageData: W x H grey bytes from the heap, freed by the service task. CB gets
// the first symbol's text (valid during the call only) or (null, 0).
int32_t Core_DecodeQR(uint8_t *ImageData, uint16_t ImageW, uint16_t ImageH, CoreQRResult_t CB);
// One scan of the key matrix by its driver (weak: absent until it is linked).
int32_t Core_ScanKeyBoard(void);
void SoftKB_ScanOnce(void) __attribute__((weak));

// JPEG: the sink (null discards), then start, one run per band of 8 rows
// (heap, freed by the service task) and end for one image at a time. CB(0,
// pParam) runs when the image is complete, or was refused.
void Core_EncodeJPEGSetup(tje_write_func *Fun, void *pParam);
int32_t Core_EncodeJPEGStart(uint32_t Width, uint32_t Height, uint8_t Quality);
int32_t Core_EncodeJPEGRun(uint8_t *Data, uint32_t Len, uint8_t ColorMode);
int32_t Core_EncodeJPEGEnd(CBFuncEx_t CB, void *pParam);

// CB(pData, pParam) on the service task; ...WithFile on the storage task.
int32_t Core_ServiceRunUserAPI(CoreUserAPI_t CB, void *pData, void *pParam);
int32_t Core_ServiceRunUserAPIWithFile(CoreUserAPI_t CB, void *pData, void *pParam);

// "curalloc, totfree, maxfree" of the board heap.
void Core_PrintMemInfo(void);
// Call stacks of the LCD, script, service and storage tasks, for fatal paths.
void Core_PrintServiceStack(void);

// Handles of the four tasks (null before their start functions ran).
void *Core_LCDTaskHandle(void);
void *Core_ServiceTaskHandle(void);
void *Core_StorgeTaskHandle(void);
void *Core_UserTaskHandle(void);

#ifdef __cplusplus
}
#endif
