// The composite USB device through driver, stack and classes against the
// scripted host on the controller model, whose bus takes full-speed bit time:
// mass-storage READ(10) and WRITE(10) of the RAM disk (16 KiB commands, 1 MiB
// each way) and the virtual UART echoing 64 KiB through a board task. KB/s in
// board time beside full-speed USB's 12 Mbit/s (1,500 KB/s of raw bits), and
// in host time. One line per figure.
#include <stdio.h>
#include <unistd.h>

#include <chrono>

#include "core_heap.h"
#include "core_task.h"
#include "core_tick.h"
#include "core_timer.h"
#include "core_usb.h"
#include "core_usb_app.h"
#include "kernel.h"
#include "test_host.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

namespace {

using Clock = std::chrono::steady_clock;
using namespace vx::sim;
// KB means 1,024 bytes here, so the full rate is about 1,465 KB/s, and percentages are taken
// against that.
constexpr double kFullSpeedKBs = 12e6 / 8 / 1024;
constexpr int kCommands = 64;
constexpr uint32_t kCommandBytes = 16384, kEcho = 65536;

testhost::Host g_host;

// Both clocks start when the object is constructed, so a Span is declared right before the work it
// measures.
struct Span {
    Clock::time_point wall = Clock::now();
    uint64_t board = GetSysTick();
    double WallSecs() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
    double BoardSecs() const { return static_cast<double>(GetSysTick() - board) / (kTicksPerMs * 1000.0); }
};

// Ends the process from inside a task. _exit does not flush stdio, so the printed figures are
// flushed first; each failing step passes its own code.
[[noreturn]] void Finish(int code) {
    fflush(stdout);
    _exit(code);
}

// Builds the 31-byte Bulk-Only command wrapper. Wrapper fields are little-endian, while the SCSI
// command from byte 15 on is big-endian. Its length is 16384 / 512 = 32 blocks, and the block
// address stays 0, so each command covers the same 32 blocks.
std::vector<uint8_t> Cbw(uint32_t tag, bool in, uint8_t op) {
    std::vector<uint8_t> v(31, 0);
    BytesPutLe32(v.data(), MSC_BOT_CBW_SIGNATURE);
    BytesPutLe32(v.data() + 4, tag);
    BytesPutLe32(v.data() + 8, kCommandBytes);
    v[12] = in ? 0x80 : 0;
    v[14] = 10;
    v[15] = op;
    BytesPutBe16(v.data() + 22, kCommandBytes / 512);
    return v;
}

// Runs the three bulk stages in order: wrapper out, data in or out, 13-byte status in. Success
// needs a zero status byte at offset 12 and, for a read, the full 16 KiB.
bool Command(uint32_t tag, bool in, const std::vector<uint8_t> &data) {
    if (g_host.bulk(0x02, Cbw(tag, in, in ? 0x28 : 0x2A)).status) return false;
    testhost::Result d = in ? g_host.bulk(0x82, {}, kCommandBytes) : g_host.bulk(0x02, data);
    testhost::Result w = g_host.bulk(0x82, {}, 13);
    return d.status == 0 && w.status == 0 && w.data.size() == 13 && w.data[12] == 0 &&
           (!in || d.data.size() == kCommandBytes);
}

void Line(const char *what, double kb, const Span &s) {
    double board = kb / s.BoardSecs();
    printf("%s: %.0f KB/s board (%.0f%% of full-speed 12 Mbit/s), %.0f KB/s host\n", what, board,
           100.0 * board / kFullSpeedKBs, kb / s.WallSecs());
}

void Echo(void *) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
        uint32_t n = Core_VUartRxBufferRead(0, buf.data(), static_cast<uint32_t>(buf.size()));
        if (n) Core_VUartBufferTx(0, buf.data(), n);
        Task_DelayMS(1);
    }
}

void Bench(void *) {
    Core_USBDefaultDeviceStart(0);
    g_host.plug();
    if (!g_host.enumerate() || g_host.set_configuration(1).status) Finish(1);
    std::vector<uint8_t> data = testhost::pattern(kCommandBytes, 5);
    Span w;
    for (int i = 0; i < kCommands; i++)
        if (!Command(static_cast<uint32_t>(i + 1), false, data)) Finish(2);
    Line("usb mass storage WRITE(10) to the RAM disk, 16 KiB commands", kCommands * kCommandBytes / 1024.0,
         w);
    Span r;
    for (int i = 0; i < kCommands; i++)
        if (!Command(static_cast<uint32_t>(i + 100), true, data)) Finish(3);
    Line("usb mass storage READ(10) of the RAM disk, 16 KiB commands", kCommands * kCommandBytes / 1024.0, r);

    // The CDC request SET_CONTROL_LINE_STATE with value 1 raises DTR on interface 2.
    if (g_host.control(0x21, 0x22, 1, 2, 0).status) Finish(4);
    Task_Create(Echo, nullptr, 8192, 4, "echo");
    std::vector<uint8_t> sent = testhost::pattern(kEcho, 9), back;
    Span e;
    // Submitted without waiting, so the echo can be read back while the rest is still going out.
    auto out = g_host.submit(testhost::Host::bulk_urb(0x03, sent), 60000 * kTicksPerMs);
    while (back.size() < sent.size()) {
        testhost::Result in = g_host.bulk(0x83, {}, 4096, 64, 100 * kTicksPerMs);
        // A timeout is no failure here: whatever data came with it is still appended, and the loop
        // reads again. The 60-second limit in board time ends an echo that stalls.
        if (in.status && in.status != -ETIMEDOUT) Finish(5);
        back.insert(back.end(), in.data.begin(), in.data.end());
        if (e.BoardSecs() > 60) Finish(6);
    }
    testhost::Host::wait({out}, 1000 * kTicksPerMs);
    if (back != sent) Finish(7);
    Line("usb virtual uart echo, 64 KiB each way", kEcho / 1024.0, e);
    Finish(0);
}

} // namespace

int main() {
    board_init({});
    SystemInit();
    SystemCoreClockUpdate();
    CoreTick_Init();
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    Timer_Init();
    // The scripted host waits by delaying the calling task, which lets the device's tasks run
    // meanwhile. It is set before Bench can use the host.
    testhost::Host::stepper = [](Tick t) { Task_DelayTick(t); };
    USB_GlobalInit();
    Core_USBAppGlobalInit();
    if (!Task_Create(Bench, nullptr, 16384, 3, "bench")) Finish(1);
    // Bench leaves through Finish, so the return below is reached only if the scheduler comes
    // back.
    vTaskStartScheduler();
    return 1;
}
