// A capture loop over the camera interface, written from its register
// description for the model's tests and benchmark: two buffers filled by DMA
// stream 3 in turn, restarted at every vertical sync, so each frame arrives
// as a boundary followed by its slices.
#pragma once

#include <string.h>

#include <vector>

#include "core_dma.h"
#include "core_heap.h"
#include "core_irq.h"
#include "sim/board.h"
#include "zk8810.h"
#include "zk8810_dcmi.h"
#include "zk8810_dma.h"
#include "zk8810_gpio.h"

namespace camtest {

using vx::sim::Tick;
constexpr uint8_t kStream = 3;

void SetCameraPins(unsigned function) {
    static constexpr unsigned kPins[] = DCMI_PINS;
    for (unsigned p : kPins) {
        uint32_t shift = (p % 16) * 2;
        uint32_t v = GPIO_ALT->ALT[p / 16];
        GPIO_ALT->ALT[p / 16] = (v & ~(GPIO_ALT_FIELD_Msk << shift)) | (function << shift);
    }
}

// What the capture loop saw: frames between boundaries, and when each
// boundary came.
struct Capture {
    uint32_t *buf[2] = {};
    uint32_t words = 0;
    int filling = 0;
    bool seen_vsync = false;
    std::vector<uint8_t> current;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<Tick> boundaries;
    unsigned slices = 0;

    void Restart() { DMA_ForceStartStream(kStream, buf[filling], words, OnBlock, this, 1); }
    static int32_t OnBlock(void *param, void *) {
        auto *c = static_cast<Capture *>(param);
        uint32_t *done = c->buf[c->filling];
        c->filling ^= 1;
        c->Restart();
        if (!c->seen_vsync) return 0;
        auto *bytes = reinterpret_cast<uint8_t *>(done);
        c->current.insert(c->current.end(), bytes, bytes + c->words * 4);
        c->slices++;
        return 0;
    }
    static void OnIrq(int32_t, void *param) {
        auto *c = static_cast<Capture *>(param);
        uint32_t flags = DCMI->MISR;
        DCMI->ICR = DCMI_IT_ALL;
        if (!(flags & DCMI_IT_VSYNC)) return;
        c->filling ^= 1; // a partly filled buffer is dropped
        c->Restart();
        {
            std::lock_guard g(vx::sim::board_lock());
            c->boundaries.push_back(vx::sim::now());
        }
        if (c->seen_vsync) c->frames.push_back(std::move(c->current));
        c->current.clear();
        c->seen_vsync = true;
    }
};

// Starts the loop with slices of `words` words, the interface enabled with
// `cr` added. False when the DMA stream cannot be configured.
inline bool StartCapture(Capture &cap, uint32_t words, uint32_t cr = 0) {
    cap.words = words;
    for (auto &b : cap.buf)
        b = static_cast<uint32_t *>(__wrap_malloc(words * 4));
    DMA_InitTypeDef c;
    DMA_BaseConfig(&c);
    c.DMA_Peripheral = DMA_HS_DCMI_RX;
    c.DMA_PeripheralBaseAddr = DCMI->DR.addr();
    c.DMA_PeripheralDataSize = DMA_WIDTH_32;
    c.DMA_MemoryDataSize = DMA_WIDTH_32;
    c.DMA_MemoryInc = DMA_INC_INCREMENT;
    c.DMA_Priority = 32;
    if (DMA_ConfigStream(kStream, &c) != 0) return false;
    ISR_SetHandler(DCMI_IRQn, Capture::OnIrq, &cap);
    ISR_SetPriority(DCMI_IRQn, 5);
    ISR_OnOff(DCMI_IRQn, 1);
    DCMI->IER = DCMI_IT_VSYNC | DCMI_IT_OVR | DCMI_IT_ERR;
    DCMI->ICR = DCMI_IT_ALL;
    cap.Restart();
    DCMI->CR = DCMI_CR_ENABLE | DCMI_CR_CAPTURE | cr;
    return true;
}

} // namespace camtest
