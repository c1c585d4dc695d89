// OTP driver: the clock is gated on only for each operation.
#include "core_otp.h"

#include "zk8810.h"

namespace {

// Reads, programs and locks the one-time-programmable memory. OTP_Read and OTP_Write check their
// arguments before touching the hardware, then, like OTP_Lock, turn the clock on, select a mode
// and turn the clock off before they return.
void prvOTP_ClockOn() {
    SYSCTRL->CG_CTRL2 |= SYSCTRL_CG_CTRL2_OTP;
}
void prvOTP_ClockOff() {
    SYSCTRL->CG_CTRL2 &= ~SYSCTRL_CG_CTRL2_OTP;
}

void prvOTP_ReadMode() {
    OTP->CFG = OTP_CFG_READ;
    while (!(OTP->CS & OTP_CS_READY)) {
    }
}

// Subtracting avoids the wrap of Address + Len: with Address 4 and Len 0xFFFFFFFE the sum would be
// 2 and pass.
bool prvOTP_InRange(uint32_t Address, uint32_t Len) {
    return Address <= OTP_SIZE && Len <= OTP_SIZE - Address;
}

} // namespace

extern "C" {

int32_t OTP_Read(uint32_t Address, uint8_t *Data, uint32_t Len) {
    if (!prvOTP_InRange(Address, Len) || (Len && !Data)) return -ERROR_PARAM_INVALID;
    prvOTP_ClockOn();
    prvOTP_ReadMode();
    for (uint32_t i = 0; i < Len; i++)
        Data[i] = OTP_MEM->DATA[Address + i];
    prvOTP_ClockOff();
    return 0;
}

int32_t OTP_Write(uint32_t Address, const uint32_t *Data, uint32_t Len) {
    // Len counts words and is bounded before the multiplication, as 0x40000001 * 4 would wrap to
    // 4.
    if ((Address & 3u) || Len > OTP_SIZE / 4u || !prvOTP_InRange(Address, Len * 4u) || (Len && !Data))
        return -ERROR_PARAM_INVALID;
    int32_t result = 0;
    prvOTP_ClockOn();
    OTP->RO = 0;
    OTP->CFG = OTP_CFG_PROGRAM;
    for (uint32_t i = 0; i < Len; i++, Address += 4u) {
        OTP->PDATA = Data[i];
        OTP->ADDR = Address;
        OTP->PROT = OTP_PROT_KEY1;
        OTP->PROT = OTP_PROT_KEY2;
        OTP->CS = OTP_CS_START;
        while (OTP->CS & OTP_CS_BUSY) {
        }
        uint32_t errors = OTP->CS & OTP_CS_ERR_Msk;
        // A failed word doesn't stop the loop; the words after it are still programmed and the
        // failure is kept in result.
        if (errors) result = -ERROR_OPERATION_FAILED;
        OTP->CS = errors; // write 1 to clear
    }
    OTP->CFG = OTP_CFG_READ;
    prvOTP_ClockOff();
    return result;
}

void OTP_Lock(void) {
    prvOTP_ClockOn();
    prvOTP_ReadMode();
    OTP->RO = 0xFFFFFFFFu;
    OTP->ROL = 0xFFFFFFFFu;
    OTP->CFG = OTP_CFG_READ;
    prvOTP_ClockOff();
}

void OTP_GetSn(uint8_t ChipSN[16]) {
    OTP_Read(OTP_SN_ADDR, ChipSN, OTP_SN_LEN);
}

} // extern "C"
