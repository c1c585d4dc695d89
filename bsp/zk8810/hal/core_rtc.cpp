// RTC driver: the time is RTC_REF + RTC_TIM; a base update restarts RTC_TIM.
#include "core_rtc.h"

#include <string.h>

#include "core_debug.h"
#include "core_irq.h"
#include "core_start.h"
#include "zk8810.h"

namespace {

// Keeps calendar time and a one-shot alarm on the RTC. RTC_GlobalInit seeds the clock from the
// build time when RTC_REF is 0 and leaves the interrupt line off. RTC_SetAlarm stores the callback
// in prvRTC and turns the line on; prvRTC_IrqHandle turns it off again and makes the call. The
// date functions convert to or from seconds and go through RTC_SetUTC and RTC_GetUTC.
struct RTC_CtrlStruct {
    CBFuncEx_t CB;
    void *pParam;
};

int32_t prvRTC_DummyCB(void *, void *) {
    DBG_Printf("%s %d:!\r\n", __FUNCTION__, __LINE__);
    return 0;
}

RTC_CtrlStruct prvRTC = {prvRTC_DummyCB, nullptr};

void prvRTC_WaitReady() {
    while (!(RTC->RTC_CS & RTC_CS_READY)) {
    }
}

uint32_t prvRTC_ReadTim() {
    RTC->RTC_CS |= RTC_CS_READ;
    return RTC->RTC_TIM;
}

// One-shot: clear, mask the line, then call back.
void prvRTC_IrqHandle(int32_t IrqLine, void *) {
    RTC->RTC_INTCLR = 1;
    // Off before the callback runs, so that an RTC_SetAlarm made from it leaves the line on.
    ISR_OnOff(IrqLine, 0);
    prvRTC.CB(nullptr, prvRTC.pParam);
}

bool prvParseUint(const char *&p, uint32_t max, uint32_t &out) {
    while (*p == ' ')
        p++;
    if (*p < '0' || *p > '9') return false;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10u + static_cast<uint32_t>(*p++ - '0');
        // Checked after each digit, so v can't overflow: with max 9999 it reaches 99999 at most
        // before the parse gives up.
        if (v > max) return false;
    }
    out = v;
    return true;
}

} // namespace

extern "C" {

// "Mar  5 2024" gives month 3, then day 5 past the padding spaces, then year 2024. A malformed
// part makes the result 0.
uint64_t RTC_BuildTime(const char *Date, const char *Time) {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (!Date || !Time || strlen(Date) < 3) return 0;
    uint32_t mon = 0;
    for (uint32_t i = 0; i < 12; i++)
        if (strncmp(kMonths + i * 3, Date, 3) == 0) mon = i + 1;
    const char *p = Date + 3;
    uint32_t day, year, hour, min, sec;
    if (!mon || !prvParseUint(p, 31, day) || !prvParseUint(p, 9999, year) || *p) return 0;
    p = Time;
    if (!prvParseUint(p, 23, hour) || *p++ != ':' || !prvParseUint(p, 59, min) || *p++ != ':' ||
        !prvParseUint(p, 59, sec) || *p || day == 0 || year < 1970)
        return 0;
    Date_UserDataStruct d = {static_cast<uint16_t>(year), static_cast<uint8_t>(mon),
                             static_cast<uint8_t>(day)};
    Time_UserDataStruct t = {static_cast<uint8_t>(sec), static_cast<uint8_t>(min), static_cast<uint8_t>(hour),
                             0};
    return UTC2Tamp(&d, &t);
}

void RTC_GlobalInit(void) {
    prvRTC.CB = prvRTC_DummyCB;
    prvRTC.pParam = nullptr;
    if (RTC->RTC_REF == 0) RTC_SetUTC(RTC_BuildTime(__DATE__, __TIME__), 0);
    ISR_SetHandler(RTC_IRQn, prvRTC_IrqHandle, nullptr);
    ISR_SetPriority(RTC_IRQn, RTC_IRQ_PRIORITY);
    ISR_OnOff(RTC_IRQn, 0);
}
PREINIT_FUN_EXPORT(RTC_GlobalInit, 03);

uint64_t RTC_GetUTC(void) {
    prvRTC_WaitReady();
    uint64_t tim = prvRTC_ReadTim();
    return tim + static_cast<uint32_t>(RTC->RTC_REF);
}

void RTC_SetUTC(uint64_t Tamp, uint8_t isForce) {
    prvRTC_WaitReady();
    // Without isForce the clock only moves forward; an equal or earlier Tamp is dropped.
    if (!isForce && Tamp <= RTC_GetUTC()) return;
    RTC->RTC_CS |= RTC_CS_UPDATE;
    while (RTC->RTC_CS & RTC_CS_UPDATE) {
    }
    RTC->RTC_REF = static_cast<uint32_t>(Tamp);
}

void RTC_SetDateTime(Date_UserDataStruct *pDate, Time_UserDataStruct *pTime, uint8_t isForce) {
    RTC_SetUTC(UTC2Tamp(pDate, pTime), isForce);
}

void RTC_GetDateTime(Date_UserDataStruct *pDate, Time_UserDataStruct *pTime) {
    Tamp2UTC(RTC_GetUTC(), pDate, pTime, 0);
}

void RTC_SetAlarm(uint32_t TimeSecond, CBFuncEx_t CB, void *pParam) {
    prvRTC_WaitReady();
    RTC->RTC_INTCLR = 1;
    RTC->RTC_CS &= ~RTC_CS_ALARM_EN;
    // RTC_ARM is in RTC_TIM counts, not UTC: at RTC_TIM 1000 a TimeSecond of 60 gives 1060,
    // whatever RTC_REF holds. The alarm stays disabled while this value and the callback change.
    RTC->RTC_ARM = prvRTC_ReadTim() + TimeSecond;
    prvRTC.CB = CB ? CB : prvRTC_DummyCB;
    prvRTC.pParam = pParam;
    RTC->RTC_CS |= RTC_CS_ALARM_EN;
    ISR_OnOff(RTC_IRQn, 1);
}

} // extern "C"
