// The DAC on the zk8810: DAC 0 on DMA stream 0, output on pin 33. A write
// waits for the driver's completion callback, but never for ever: a DAC
// still busy with other output (audio) is waited for a while, then refused,
// and a transfer that outlives its own play time is stopped.
#include "core_dac.h"
#include "core_dma.h"
#include "core_gpio.h"
#include "core_os.h"
#include "core_task.h"
#include "vexo_dac.h"
#include "zk8810.h"

#define VEXO_LOG_TAG "vexo.dac"
#include "vexo_log.h"

namespace {

constexpr uint32_t kPin = 33;
constexpr uint32_t kDacFunction = 2;
constexpr uint8_t kStream = DMA1_STREAM_0;
constexpr uint32_t kBusyWaitMs = 500;
constexpr uint32_t kDoneMarginMs = 100;

uint32_t prvFreq; // 0: not set up
bool prvStreamTaken;

int32_t prvDone(void *, void *pParam) {
    OS_MutexRelease(pParam);
    return 0;
}

} // namespace

extern "C" {

int vexo_dac_setup(uint32_t ch, int freq, int mode) {
    if (ch != 0 || freq <= 0 || static_cast<uint32_t>(freq) > SystemCoreClock / 8) return -1;
    if (!prvStreamTaken) prvStreamTaken = DMA_TakeStream(kStream) != nullptr;
    GPIO_Iomux(kPin, kDacFunction);
    DAC_DMAInit(0, kStream);
    DAC_Setup(0, static_cast<uint32_t>(freq), static_cast<uint32_t>(mode));
    prvFreq = static_cast<uint32_t>(freq);
    return 0;
}

int vexo_dac_write(uint32_t ch, const uint16_t *buff, size_t len) {
    if (ch != 0 || !prvFreq || !buff) return -1;
    if (!len) return 0;
    for (uint32_t waited = 0; DAC_IsBusy(0); waited++) {
        if (waited >= kBusyWaitMs) {
            VLOGW("dac busy, write dropped");
            return -1;
        }
        Task_DelayMS(1);
    }
    void *done = OS_MutexCreate();
    if (!done) return -1;
    if (DAC_Send(0, buff, static_cast<uint32_t>(len), prvDone, done) != 0) {
        OS_MutexDelete(done);
        return -1;
    }
    uint32_t bound = static_cast<uint32_t>(uint64_t{len} * 1000 / prvFreq) + kDoneMarginMs;
    int result = 0;
    if (OS_MutexLockWtihTime(done, bound) != 0) {
        // Stopped with the DMA interrupt held off, so no callback can follow.
        OS_CriticalGuard g;
        DAC_ForceStop(0);
        result = -1;
    }
    OS_MutexDelete(done);
    return result;
}

int vexo_dac_close(uint32_t ch) {
    if (ch != 0) return -1;
    DAC_Stop(0);
    GPIO_Iomux(kPin, GPIO_ALT_GPIO);
    prvFreq = 0;
    return 0;
}

} // extern "C"
