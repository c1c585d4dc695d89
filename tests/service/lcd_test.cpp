// The LCD task on an SPI port: the window commands with data/command low, the
// pixels with it high, grey camera frames through the grey table, and the
// count of bytes queued and not yet drawn.
#include <set>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_spi.h"
#include "pinnet.h"
#include "service_fixture.h"
#include "spi.h"

namespace {

constexpr uint8_t kPort = SPI_ID0;
constexpr uint8_t kCS = 12, kDC = 13;

// A panel's view of the bus: each byte with the data/command level it came with.
struct Panel final : vx::sim::spi::SpiDevice {
    std::vector<std::pair<uint8_t, bool>> got; // byte, data (true) or command
    uint32_t exchange(uint32_t mosi, unsigned) override {
        got.emplace_back(static_cast<uint8_t>(mosi), vx::sim::pins::level(kDC));
        return 0xFF;
    }
};
Panel g_panel;

void AttachPanel() {
    DMA_GlobalInit();
    GPIO_GlobalInit(nullptr);
    GPIO_Config(kCS, 0, 1);
    GPIO_Config(kDC, 0, 1);
    SPI_MasterInit(kPort, 8, SPI_MODE_0, 10000000, nullptr, nullptr);
    std::lock_guard g(vx::sim::board_lock());
    g_panel.got.clear();
    vx::sim::spi::attach(kPort, &g_panel, kCS);
}

std::vector<std::pair<uint8_t, bool>> Take() {
    std::lock_guard g(vx::sim::board_lock());
    std::vector<std::pair<uint8_t, bool>> v;
    v.swap(g_panel.got);
    return v;
}

LCD_DrawStruct *Draw(uint32_t size, uint8_t fill, uint32_t speed = 10000000) {
    auto *d = static_cast<LCD_DrawStruct *>(__wrap_zalloc(sizeof(LCD_DrawStruct)));
    d->Speed = speed;
    d->x1 = 1;
    d->y1 = 2;
    d->x2 = 10;
    d->y2 = 20;
    d->yoffset = 5;
    d->Size = size;
    d->Data = static_cast<uint8_t *>(__wrap_malloc(size));
    memset(d->Data, fill, size);
    d->SpiID = kPort;
    d->CSPin = kCS;
    d->DCPin = kDC;
    return d;
}

// The window of Draw(): columns 1-10, rows 2-20 shifted by 5, then the write command.
std::vector<std::pair<uint8_t, bool>> Window() {
    return {{0x2A, false}, {0, true}, {1, true}, {0, true},  {10, true},   {0x2B, false},
            {0, true},     {7, true}, {0, true}, {25, true}, {0x2C, false}};
}

uint32_t HeapUsed() {
    uint32_t used = 0;
    OS_MemInfo(&used, nullptr, nullptr);
    return used;
}

// The LCD task frees each record once its draw is over: the heap back at
// `used` says every queued draw is done.
void WaitDrawn(uint32_t used) {
    for (int i = 0; i < 2000 && HeapUsed() > used; i++)
        Task_DelayMS(1);
}

class LcdTest : public ServiceTest {};

TEST_F(LcdTest, DrawCacheCountsBytesUntilTheyAreDrawn) {
    // At the LCD task's own priority the test queues both draws before it runs.
    RunWithServices(
        [] {
            AttachPanel();
            uint32_t heap_at_start = HeapUsed();
            ASSERT_EQ(Core_LCDDraw(Draw(1000, 0x11)), 0);
            ASSERT_EQ(Core_LCDDraw(Draw(1000, 0x22)), 0);
            std::vector<uint32_t> seen;
            for (int i = 0; i < 20000; i++) {
                uint32_t n = Core_LCDDrawCacheLen();
                if (seen.empty() || seen.back() != n) seen.push_back(n);
                if (n == 0) break;
                Task_DelayUS(50);
            }
            EXPECT_EQ(seen, (std::vector<uint32_t>{2000, 1000, 0}));
            WaitDrawn(heap_at_start);
            auto got = Take();
            auto want = Window();
            want.insert(want.end(), 1000, {0x11, true});
            auto second = Window();
            want.insert(want.end(), second.begin(), second.end());
            want.insert(want.end(), 1000, {0x22, true});
            EXPECT_EQ(got, want);
            EXPECT_EQ(HeapUsed(), heap_at_start) << "the LCD task frees the pixels and the record";
        },
        6);
}

// Grey frames go out in ten slices of Size / 10 pixels through the grey table
// (the rest is not sent); RGB565 frames as they are; other modes send only
// the window. The frame's pixels stay the caller's.
TEST_F(LcdTest, CameraFramesByColourMode) {
    RunWithServices([] {
        AttachPanel();
        const uint32_t size = 1003;
        uint32_t heap_at_start = HeapUsed();
        auto *pixels = static_cast<uint8_t *>(__wrap_malloc(size));
        const uint32_t with_pixels = HeapUsed();
        for (uint32_t i = 0; i < size; i++)
            pixels[i] = static_cast<uint8_t>(i * 7);
        struct Case {
            uint8_t mode;
            size_t data_bytes;
        } cases[] = {{COLOR_MODE_GRAY, 2000}, {COLOR_MODE_RGB_565, size}, {COLOR_MODE_RGB_888, 0}};
        for (const Case &c : cases) {
            SCOPED_TRACE(int(c.mode));
            LCD_DrawStruct *d = Draw(1, 0);
            __wrap_free(d->Data);
            d->Data = pixels;
            d->Size = size;
            d->ColorMode = c.mode;
            d->DCDelay = 3;
            ASSERT_EQ(Core_CameraDraw(d), 0);
            WaitDrawn(with_pixels);
            auto got = Take();
            auto win = Window();
            ASSERT_EQ(got.size(), win.size() + c.data_bytes);
            EXPECT_TRUE(std::equal(win.begin(), win.end(), got.begin()));
            for (size_t i = 0; i < c.data_bytes; i++) {
                // A grey frame sends two bytes a pixel: read only the pixels there are.
                uint8_t want;
                if (c.mode == COLOR_MODE_GRAY) {
                    uint8_t g = pixels[i / 2];
                    unsigned v = ((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3);
                    want = static_cast<uint8_t>(i % 2 ? v : v >> 8);
                } else {
                    want = pixels[i];
                }
                ASSERT_EQ(got[win.size() + i].first, want) << "byte " << i;
            }
        }
        EXPECT_EQ(Core_LCDDrawCacheLen(), 0u) << "camera frames are not counted";
        __wrap_free(pixels);
        EXPECT_EQ(HeapUsed(), heap_at_start);
    });
}

} // namespace
