// USB class modules of the composite device: mass storage over the
// Bulk-Only Transport with a subset of SCSI, on a table of storage hooks
// (core_usb_storage.h), and the ASCII-to-key table of the virtual keyboard.
#pragma once

#include "core_usb_stack.h"
#include "core_usb_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MSC_BOT_CBW_SIGNATURE 0x43425355u
#define MSC_BOT_CSW_SIGNATURE 0x53425355u
#define MSC_BOT_CBW_LENGTH 31u
#define MSC_BOT_CSW_LENGTH 13u

typedef struct __attribute__((packed)) {
    uint32_t dSignature;
    uint32_t dTag;
    uint32_t dDataLength;
    uint8_t bmFlags;
    uint8_t bLUN;
    uint8_t bCBLength;
    uint8_t CB[16];
} MSC_BOT_CBWTypeDef;

typedef struct __attribute__((packed)) {
    uint32_t dSignature;
    uint32_t dTag;
    uint32_t dDataResidue;
    uint8_t bStatus;
} MSC_BOT_CSWTypeDef;

typedef struct {
    uint8_t Skey;
    uint8_t ASC;
    uint8_t ASCQ;
    uint32_t uData;
} SCSI_SenseTypeDef;

enum { MSC_BOT_IDLE = 0, MSC_BOT_DATA_OUT = 1, MSC_BOT_DATA_IN = 2, MSC_BOT_STATUS_SENT = 3 };
enum { MSC_MEDIUM_PRESENT = 0, MSC_MEDIUM_LOCKED = 1, MSC_MEDIUM_EJECTED = 2 };

#define SCSI_SKEY_NOT_READY 0x02
#define SCSI_SKEY_ILLEGAL_REQUEST 0x05
#define SCSI_SKEY_UNIT_ATTENTION 0x06
#define SCSI_ASC_INVALID_COMMAND_OPERATION_CODE 0x20
#define SCSI_ASC_INVALID_FIELD_IN_CDB 0x24
#define SCSI_ASC_MEDIUM_MAY_HAVE_CHANGED 0x28
#define SCSI_ASC_MEDIUM_NOT_PRESENT 0x3A

typedef struct {
    MSC_BOT_CBWTypeDef CBW;
    MSC_BOT_CSWTypeDef CSW;
    Buffer_Struct BotDataBuffer;
    SCSI_SenseTypeDef Sense;
    const USB_StorageSCSITypeDef *pSCSIUserFunList;
    void *ReadTimer;
    void *pUserData;
    uint32_t ReadTimeout;
    uint32_t XferDoneLen;
    uint32_t LastXferLen;
    uint32_t XferTotalLen;
    uint8_t BotState;
    uint8_t CSWStatus;
    uint8_t MediumState;
    uint8_t ToHostEpIndex;
    uint8_t ToDeviceEpIndex;
    uint8_t LogicalUnitNum;
    uint8_t USB_ID;
} MSC_SCSICtrlStruct;

void USB_MSCReset(MSC_SCSICtrlStruct *pMSC);
// One endpoint event (USB_EndpointDataStruct), in the USB application task.
void USB_MSCHandle(void *pEpData, MSC_SCSICtrlStruct *pMSC);
void USB_MSCSetToHostData(MSC_SCSICtrlStruct *pMSC, uint8_t USB_ID, const uint8_t *pData, uint32_t Len);

typedef struct {
    uint8_t Value;
    uint8_t Shift;
} USB_HIDKeyValue;

enum { USB_HID_NOT_READY = 0, USB_HID_READY = 1, USB_HID_SEND_DONE = 2, USB_HID_NEW_DATA = 3 };

// Usage code in the low byte, shift flag in the high byte.
uint16_t USB_HIDGetValueFromAscii(uint8_t ascii);

#ifdef __cplusplus
}
#endif
