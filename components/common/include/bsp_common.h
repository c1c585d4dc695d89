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

#ifdef __cplusplus
}
#endif
