// 1,000 pulses from one ioqueue sequence on a continuous delay, traced on the
// pin net: how far each edge lies from its ideal time, in timer ticks.
#include <stdio.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core_gpio.h"
#include "core_heap.h"
#include "core_tick.h"
#include "pinnet.h"
#include "sim/board.h"
#include "vexo_io_queue.h"
#include "zk8810.h"

// A watcher records the board tick of each change on the pin while a prebuilt queue toggles it,
// and the recorded ticks are then compared with an evenly spaced grid. The watcher must be in
// place and the queue filled before the start call.
extern "C" void SystemInit(void);

int main() {
    constexpr int kPulses = 1000;
    constexpr uint16_t kHalfUs = 10;
    constexpr uint8_t kPin = 21, kTimer = 0;
    vx::sim::board_init({});
    SystemInit();
    SystemCoreClockUpdate();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    GPIO_GlobalInit(nullptr);
    std::vector<vx::sim::Tick> edges;
    {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::pins::watch(kPin, [&](int, bool) { edges.push_back(vx::sim::now()); });
    }
    // Room for one pin setup, one delay setup and four entries per pulse: 4002 for 1000 pulses.
    vexo_io_queue_init(kTimer, 2 + 4 * kPulses, 1);
    vexo_io_queue_add_io_config(kTimer, kPin, 0, 0, 0);
    vexo_io_queue_set_delay(kTimer, kHalfUs, 0, 1);
    for (int i = 0; i < kPulses; i++) {
        vexo_io_queue_add_io_out(kTimer, kPin, 1);
        vexo_io_queue_repeat_delay(kTimer);
        vexo_io_queue_add_io_out(kTimer, kPin, 0);
        vexo_io_queue_repeat_delay(kTimer);
    }
    vexo_io_queue_start(kTimer);
    // 1000 pulses of two 10 us halves take 20 ms; the extra millisecond leaves room for a late
    // finish.
    vx::sim::run_for(static_cast<vx::sim::Tick>(kPulses) * 2 * kHalfUs * vx::sim::kTicksPerUs +
                     vx::sim::kTicksPerMs);
    const vx::sim::Tick period = kHalfUs * vx::sim::kTicksPerUs;
    uint64_t worst = 0, sum = 0;
    for (size_t i = 0; i < edges.size(); i++) {
        // The grid starts at the first edge, so start latency is not counted but accumulated drift
        // is.
        vx::sim::Tick ideal = edges[0] + i * period;
        // Ticks are unsigned, so the smaller is taken from the larger.
        uint64_t err = edges[i] > ideal ? edges[i] - ideal : ideal - edges[i];
        worst = std::max(worst, err);
        sum += err;
    }
    printf("ioqueue edges over %d pulses: %zu, timing error max %llu ticks, mean %.3f ticks (period %llu "
           "ticks)\n",
           kPulses, edges.size(), static_cast<unsigned long long>(worst),
           edges.empty() ? 0.0 : static_cast<double>(sum) / edges.size(),
           static_cast<unsigned long long>(period));
    return edges.size() == 2u * kPulses ? 0 : 1;
}
