// Camera frames through the interface model and DMA into two buffers, as the
// capture loop of the model's tests runs them: frames per second of board
// time against what the sensor's line rate gives, and the host time one
// board second of capture costs. One line per figure.
#include <stdio.h>

#include <chrono>
#include <memory>

#include "camera.h"
#include "camera_capture.h"
#include "core_heap.h"
#include "core_tick.h"
#include "core_timer.h"
#include "i2c.h"

extern "C" void SystemInit(void);

namespace {

using namespace vx::sim;

void Run(unsigned w, unsigned h, camera::Format f, const char *name) {
    board_init({});
    SystemInit();
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    Timer_Init();
    DMA_GlobalInit();
    camtest::SetCameraPins(DCMI_PIN_FUNCTION);
    camera::Picture p(w, h, 0x80);
    camera::Config cfg;
    cfg.format = f;
    std::unique_ptr<camera::Sensor> s;
    {
        std::lock_guard g(board_lock());
        s = std::make_unique<camera::Sensor>(std::vector<camera::Picture>{p}, cfg);
    }
    unsigned bpp = f == camera::Format::Grey ? 1 : 2;
    // Slices as the camera interface driver derives them: 8 lines, halved
    // while a slice is over 4000 words.
    unsigned lines = 8;
    while (w * bpp / 4 * lines > 4000)
        lines /= 2;
    camtest::Capture cap;
    camtest::StartCapture(cap, w * bpp / 4 * lines);
    auto t0 = std::chrono::steady_clock::now();
    constexpr int kSeconds = 1;
    run_for(kSeconds * kTicksPerSecond);
    double host_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    size_t whole = 0;
    for (auto &fr : cap.frames)
        if (fr.size() == size_t{w} * h * bpp) whole++;
    double expect;
    {
        std::lock_guard g(board_lock());
        expect = double(kTicksPerSecond) / double(s->frame_ticks());
        s.reset();
    }
    printf("camera %ux%u %s: %.2f whole frames per board second (the line rate gives %.2f), %.1f host ms per "
           "board second\n",
           w, h, name, double(whole) / kSeconds, expect, host_ms / kSeconds);
}

} // namespace

int main() {
    Run(160, 120, camera::Format::Rgb565, "rgb565");
    Run(320, 240, camera::Format::Rgb565, "rgb565");
    Run(320, 240, camera::Format::Grey, "grey");
    Run(640, 480, camera::Format::Rgb565, "rgb565");
    return 0;
}
