// The storage hooks behind the USB disk, in slot order: a medium (the RAM
// disk, the SD card) supplies one table and its context. Hooks 2-10 get the
// logical unit first and the context last; 0 is success.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t (*GetMaxLUN)(uint8_t *LUN, void *pUserData);
    int32_t (*Init)(uint8_t LUN, void *pUserData);
    int32_t (*GetCapacity)(uint8_t LUN, uint32_t *BlockNum, uint32_t *BlockSize, void *pUserData);
    int32_t (*IsReady)(uint8_t LUN, void *pUserData);
    int32_t (*IsWriteProtected)(uint8_t LUN, void *pUserData);
    int32_t (*PreRead)(uint8_t LUN, uint32_t BlockAddress, uint32_t BlockNums, void *pUserData);
    // The next chunk of at most Len bytes: it stays valid until it has gone.
    int32_t (*Read)(uint8_t LUN, uint32_t Len, uint8_t **pOutData, uint32_t *pOutLen, void *pUserData);
    int32_t (*ReadNext)(uint8_t LUN, void *pUserData);
    int32_t (*PreWrite)(uint8_t LUN, uint32_t BlockAddress, uint32_t BlockNums, void *pUserData);
    int32_t (*Write)(uint8_t LUN, uint8_t *Data, uint32_t Len, void *pUserData);
    int32_t (*UserCmd)(void *pEpData, void *pMSC);
    const uint8_t *pStandardInquiry;   // 36 bytes
    const uint8_t *pPage00InquiryData; // 6 bytes
    const uint8_t *pPage80InquiryData; // 8 bytes
    const uint8_t *pModeSense6Data;    // USB_MSC_MODE_SENSE6_LEN bytes
    const uint8_t *pModeSense10Data;   // USB_MSC_MODE_SENSE10_LEN bytes
} USB_StorageSCSITypeDef;

// Mode sense answers: header and the 20-byte caching page.
#define USB_MSC_MODE_SENSE6_LEN 24u
#define USB_MSC_MODE_SENSE10_LEN 28u

// The vital-product pages and mode-sense data belong to the USB application;
// until it is linked they are null.
extern const uint8_t USB_MSC_Page00InquiryData[] __attribute__((weak));
extern const uint8_t USB_MSC_Page80InquiryData[] __attribute__((weak));
extern const uint8_t USB_MSC_ModeSense6Data[] __attribute__((weak));
extern const uint8_t USB_MSC_ModeSense10Data[] __attribute__((weak));

#ifdef __cplusplus
}
#endif
