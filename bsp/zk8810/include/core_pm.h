// Power management: the idle task may sleep only while no busy bit is set.
#pragma once

#include "bsp_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PM_HW_UART_0 = 0,
    PM_HW_UART_1,
    PM_HW_UART_2,
    PM_HW_UART_3,
    PM_HW_UART_4,
    PM_HW_UART_5,
    PM_HW_UART_6,
    PM_HW_UART_7,
    PM_HW_SPI_0 = 8,
    PM_HW_SPI_1,
    PM_HW_SPI_2,
    PM_HW_SPI_3,
    PM_HW_SPI_4,
    PM_HW_SPI_5,
    PM_HW_HSPI = 14,
    PM_HW_QSPI = 15,
    PM_HW_TIMER_0 = 16,
    PM_HW_TIMER_1,
    PM_HW_TIMER_2,
    PM_HW_TIMER_3,
    PM_HW_TIMER_4,
    PM_HW_TIMER_5,
    PM_HW_TIMER_6,
    PM_HW_TIMER_7,
    PM_HW_I2C_0 = 24,
    PM_HW_I2C_1,
    PM_HW_I2C_2,
    PM_HW_I2C_3,
    PM_HW_I2C_4,
    PM_HW_I2C_5,
    PM_HW_DAC_0 = 30,
    PM_HW_DCMI_0 = 31,
};

enum {
    PM_DRV_USB = 0,
    PM_DRV_DBG = 1,
    PM_DRV_SOFT_UART = 2,
    PM_DRV_USER = 3,
};

void PM_Init(void);
void PM_SetHardwareRunFlag(uint32_t PmHWSn, uint32_t OnOff);
void PM_SetDriverRunFlag(uint32_t PmDrvSn, uint32_t OnOff);
// 0 after a sleep, -ERROR_DEVICE_BUSY while any busy bit is set.
int32_t PM_Sleep(void);
void PM_Set12MSource(uint8_t XTAL, uint32_t DelayCnt);
void PM_Set32KSource(uint8_t XTAL);

#ifdef __cplusplus
}
#endif
