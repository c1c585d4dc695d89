// Types, error codes and helpers shared by the board layer, the drivers and the libraries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The board layer returns 0 or one of these, negated.
enum {
    ERROR_NONE = 0,
    ERROR_NO_SUCH_ID = 1,
    ERROR_PERMISSION_DENIED = 2,
    ERROR_PARAM_INVALID = 3,
    ERROR_PARAM_OVERFLOW = 4,
    ERROR_DEVICE_BUSY = 5,
    ERROR_OPERATION_FAILED = 6,
    ERROR_BUFFER_FULL = 7,
    ERROR_NO_MEMORY = 8,
    ERROR_CMD_NOT_SUPPORT = 9,
    ERROR_NO_DATA = 10,
    ERROR_NO_FLASH = 11,
    ERROR_NO_TIMER = 12,
    ERROR_TIMEOUT = 13,
    ERROR_SSL_HANDSHAKE = 14,
    ERROR_PROTOCL = 15,
    ERROR_ID_INVALID = 16,
    ERROR_MID_INVALID = 17,
    ERROR_RETRY_TOO_MUCH = 18,
    ERROR_CMD_BLOCK = 19,
};

// Callback used by every HAL driver, board timer and USB endpoint.
typedef int32_t (*CBFuncEx_t)(void *pData, void *pParam);

// Intrusive circular doubly linked list; an empty head points at itself.
typedef struct llist_head {
    struct llist_head *next;
    struct llist_head *prev;
} llist_head;

enum { LIST_FIND = 1, LIST_PASS = 0, LIST_DEL = -1 };

// Growable byte buffer.
typedef struct {
    uint8_t *Data;
    uint32_t Pos;
    uint32_t MaxLen;
} Buffer_Struct;

// Two caches of MaxLen bytes; CurCacheSn names the current one.
typedef struct {
    uint8_t *pCache[2];
    uint32_t pCacheLen[2];
    uint32_t MaxLen;
    uint8_t CurCacheSn;
} DBuffer_Struct;

// A task event as its waiter receives it.
typedef struct {
    uint32_t ID;
    uint32_t Param1;
    uint32_t Param2;
    uint32_t Param3;
} OS_EVENT;

typedef struct {
    uint32_t param_max_num;
    uint32_t param_max_len;
    uint32_t param_num;
    int8_t *param_str;
} CmdParam;

typedef struct {
    uint16_t Year;
    uint8_t Mon;
    uint8_t Day;
} Date_UserDataStruct;

typedef struct {
    uint8_t Sec;
    uint8_t Min;
    uint8_t Hour;
    uint8_t Week;
} Time_UserDataStruct;

// Static buffers over caller memory; they never allocate.
void Buffer_StaticInit(Buffer_Struct *Buf, void *Src, uint32_t MaxLen);
// Appends min(Len, MaxLen - Pos) bytes and returns that count; -1 for Len 0 or no buffer.
int32_t Buffer_StaticWrite(Buffer_Struct *Buf, const void *Data, uint32_t Len);

// Double buffers: two caches of Size bytes from the runtime heap.
void DBuffer_Init(DBuffer_Struct *DBuf, uint32_t Size);
void DBuffer_ReInit(DBuffer_Struct *DBuf, uint32_t Size);
void DBuffer_DeInit(DBuffer_Struct *DBuf);
void *DBuffer_GetCache(DBuffer_Struct *DBuf, uint8_t IsCurrent);
void DBuffer_SwapCache(DBuffer_Struct *DBuf);
void DBuffer_SetDataLen(DBuffer_Struct *DBuf, uint32_t Len, uint8_t IsCurrent);
uint32_t DBuffer_GetDataLen(DBuffer_Struct *DBuf, uint8_t IsCurrent);

// Splits pStr at Cut into CP's rows; 1, or 0 when a parameter is too long.
// Each row keeps a terminating zero: at most param_max_len - 1 characters.
uint32_t CmdParseParam(const int8_t *pStr, CmdParam *CP, int8_t Cut);

// Bit Sn is bit Sn % 8 (least significant first) of byte Sn / 8.
void BSP_SetBit(uint8_t *Data, uint32_t Sn, uint8_t Value);
uint8_t BSP_TestBit(uint8_t *Data, uint32_t Sn);

// Bitwise CRC-16 without final XOR; IsReverse processes bits LSB first with the
// polynomial reflected.
uint16_t CRC16Cal(const uint8_t *Data, uint16_t Len, uint16_t CRC16Last, uint16_t CRCRoot, uint8_t IsReverse);
// Reflected CRC-32 table of polynomial Gen; left alone when Tab[1] is set.
void CRC32_CreateTable(uint32_t *Tab, uint32_t Gen);
// The register after Size bytes; no inversion on entry or exit.
uint32_t CRC32_Cal(const uint32_t *Table, const uint8_t *Buf, uint32_t Size, uint32_t CRC32Last);

// Days before each month: row 0 common years, row 1 leap years.
extern const uint32_t DayTable[2][12];
uint8_t IsLeapYear(uint32_t Year);
// Seconds since 1970-01-01 00:00:00, no time zone.
uint64_t UTC2Tamp(const Date_UserDataStruct *Date, const Time_UserDataStruct *Time);
// Seconds to date, weekday and time. The date is kept when the day number equals
// LastDDay (a cache for callers that convert often), except on day 0; returns
// the zero-based day of the year when the date was computed, else LastDDay.
uint32_t Tamp2UTC(uint64_t Sec, Date_UserDataStruct *Date, Time_UserDataStruct *Time, uint32_t LastDDay);

// Byte access on any alignment; the caller guarantees room.
uint16_t BytesGetBe16(const void *ptr);
void BytesPutBe16(void *ptr, uint16_t val);
uint32_t BytesGetBe32(const void *ptr);
void BytesPutBe32(void *ptr, uint32_t val);
uint16_t BytesGetLe16(const void *ptr);
void BytesPutLe16(void *ptr, uint16_t val);
uint32_t BytesGetLe32(const void *ptr);
void BytesPutLe32(void *ptr, uint32_t val);
// Append at Buf->Pos (or read there) and advance it.
void BytesPut8ToBuf(Buffer_Struct *Buf, uint8_t val);
void BytesPutBe16ToBuf(Buffer_Struct *Buf, uint16_t val);
void BytesPutBe32ToBuf(Buffer_Struct *Buf, uint32_t val);
void BytesPutLe32ToBuf(Buffer_Struct *Buf, uint32_t val);
uint16_t BytesGetBe16FromBuf(Buffer_Struct *Buf);
uint32_t BytesGetBe32FromBuf(Buffer_Struct *Buf);
uint16_t BSP_Swap16(uint16_t n);

// Byte-stuffed frames: Flag body Flag, with Flag -> Code F1 and Code -> Code F2.
// OutBuf must hold 2 * Len + 2 bytes.
uint32_t TransferPack(uint8_t Flag, uint8_t Code, uint8_t F1, uint8_t F2, const uint8_t *InBuf, uint32_t Len,
                      uint8_t *OutBuf);
// Unescapes a body without its flags; 0 for a bad body. OutBuf holds Len bytes.
uint32_t TransferUnpack(uint8_t Flag, uint8_t Code, uint8_t F1, uint8_t F2, const uint8_t *InBuf,
                        uint32_t Len, uint8_t *OutBuf);

// Intrusive list operations.
#define INIT_LLIST_HEAD(ptr)                                                                                 \
    do {                                                                                                     \
        (ptr)->next = (ptr);                                                                                 \
        (ptr)->prev = (ptr);                                                                                 \
    } while (0)
void llist_add(llist_head *p, llist_head *head);
llist_head *llist_add_tail(llist_head *p, llist_head *head);
void llist_del(llist_head *entry);
// cb(node, pData) returns LIST_FIND (>0), LIST_PASS or LIST_DEL (<0: the node is
// unlinked and freed with the runtime heap's free). The first node found, or null.
void *llist_traversal(llist_head *head, CBFuncEx_t cb, void *pData);
int llist_empty(const llist_head *head);
uint32_t llist_num(const llist_head *head);

// Character-set conversion for the barcode decoder: UTF-8 to UTF-8 only.
typedef void *iconv_t;
iconv_t iconv_open_ext(const char *tocode, const char *fromcode);
size_t iconv_ext(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
int iconv_close_ext(iconv_t cd);

#ifdef __cplusplus
}
#endif
