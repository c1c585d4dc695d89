// I2C master driver for the chip's one controller: 7- or 10-bit addressing at
// 100 or 400 kHz; register reads (register bytes, repeated start, data), reads
// and writes, each run by the controller's interrupt and bounded by a one-shot
// board timer. Completion reaches the callback as
// CB((void *)(I2CID | code << 16), pParam), code 0 done, 6 aborted (no
// acknowledge, lost arbitration or replaced by a new start), 13 timed out,
// 3 bad request. The driver has no bus lock: the blocking calls poll until the
// controller is free.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { I2C_ID0 = 0, I2C_MAX };

enum { I2C_OP_READ_REG = 0, I2C_OP_READ, I2C_OP_WRITE };

enum {
    I2C_STATE_FREE = 0,
    I2C_STATE_INIT_STOP,
    I2C_STATE_ERROR_STOP,
    I2C_STATE_WRITE_ADDRESS,
    I2C_STATE_WRITE_REG,
    I2C_STATE_WRITE_DATA,
    I2C_STATE_WRITE_STOP,
    I2C_STATE_READ_ADDRESS_WR,
    I2C_STATE_READ_REG_WR,
    I2C_STATE_READ_ADDRESS_RD,
    I2C_STATE_READ_DATA_RD,
    I2C_STATE_READ_STOP,
};

#define I2C_DEFAULT_TIMEOUT_MS 50u

void I2C_GlobalInit(void);
// Speed 100000 or 400000 Hz; any other keeps the SCL counts and speed mode.
void I2C_MasterSetup(uint8_t I2CID, uint32_t Speed);
// ChipAddressLen 1: 7-bit address, 2: 10-bit. CB null: no callback.
void I2C_Prepare(uint8_t I2CID, uint16_t ChipAddress, uint8_t ChipAddressLen, CBFuncEx_t CB, void *pParam);
// Starts an operation (Toms 0: 50 ms) and returns at once: 0 started,
// -ERROR_ID_INVALID, or -ERROR_PARAM_INVALID (unknown operation, missing or
// empty buffers; the callback has then had code 3). A transfer still running
// is abandoned first (code 6 to its callback). The buffers stay the caller's
// and must stay valid until completion.
int32_t I2C_MasterXfer(uint8_t I2CID, uint8_t Operate, const uint8_t *RegAddress, uint32_t RegLen,
                       uint8_t *Data, uint32_t Len, uint16_t Toms);
// 0 while a transfer runs; else 1 with the last result in *Result.
int32_t I2C_WaitResult(uint8_t I2CID, int32_t *Result);
void I2C_SetNoBlock(uint8_t I2CID);
// Blocking 7-bit operations: 0, -ERROR_OPERATION_FAILED, -ERROR_TIMEOUT,
// -ERROR_PARAM_INVALID or -ERROR_ID_INVALID. BlockRead reads register Reg
// (RegLen bytes) when both are non-zero, else reads plainly. A task sleeps
// until completion; a handler polls, so it must run below the controller's
// priority 6 (the time-out timer runs at 6 too).
int32_t I2C_BlockWrite(uint8_t I2CID, uint8_t ChipAddress, const uint8_t *Data, uint32_t Len, uint16_t Toms,
                       CBFuncEx_t CB, void *pParam);
int32_t I2C_BlockRead(uint8_t I2CID, uint8_t ChipAddress, const uint8_t *Reg, uint8_t RegLen, uint8_t *Data,
                      uint32_t Len, uint16_t Toms, CBFuncEx_t CB, void *pParam);

#ifdef __cplusplus
}
#endif
