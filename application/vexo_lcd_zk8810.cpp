// Chip port of the TFT panels' rectangle writer, beside the SPI port: into
// the frame buffer when the panel has one, else to the panel, at once on the
// caller's task before bring-up ends and as copied jobs for the LCD task
// afterwards, with the caller held back while too many bytes are queued.
#include <string.h>

#include "core_service.h"
#include "core_task.h"
#include "vexo_gpio.h"
#include "vexo_lcd.h"
#include "vexo_mem.h"
#include "vexo_timer.h"

#define VEXO_LOG_TAG "vexo.spi"
#include "vexo_log.h"

namespace {

constexpr uint32_t kThrottlePollMs = 1;

// Pixels straight to the panel, in the window set just before: through the
// device, or on the bus with its chip select.
bool prvSendPixels(vexo_lcd_conf_t *conf, const vexo_color_t *pixels, size_t count) {
    auto *p = reinterpret_cast<const char *>(pixels);
    size_t n = count * sizeof(vexo_color_t);
    if (conf->port == VEXO_LCD_PORT_DEVICE)
        return conf->lcd_spi_device &&
               vexo_spi_device_send(conf->lcd_spi_device, p, n) == static_cast<int>(n);
    vexo_spi_t c;
    int cs = vexo_spi_get_setup(conf->port, &c) == 0 ? c.cs : VEXO_SPI_NO_CS;
    if (cs != VEXO_SPI_NO_CS) vexo_gpio_set(cs, VEXO_GPIO_LOW);
    int r = vexo_spi_send(conf->port, p, n);
    if (cs != VEXO_SPI_NO_CS) vexo_gpio_set(cs, VEXO_GPIO_HIGH);
    return r == static_cast<int>(n);
}

// One window of pixels, queued after bring-up, sent at once before.
int prvWindow(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2, vexo_color_t *pixels,
              uint8_t last_flush) {
    if (conf->is_init_done) return vexo_lcd_draw_no_block(conf, x1, y1, x2, y2, pixels, last_flush);
    if (vexo_lcd_set_address(conf, x1, y1, x2, y2) != 0) return -1;
    size_t count = static_cast<size_t>(x2 - x1 + 1) * static_cast<size_t>(y2 - y1 + 1);
    return prvSendPixels(conf, pixels, count) ? 0 : -1;
}

// Job storage, taken again once the LCD task has drained what it holds when
// the heap is short: the queued copies are what fill it.
void *prvTake(size_t n) {
    void *p = vexo_heap_malloc(n);
    if (p || Core_LCDDrawCacheLen() == 0) return p;
    while (Core_LCDDrawCacheLen() > 0)
        vexo_timer_mdelay(kThrottlePollMs);
    return vexo_heap_malloc(n);
}

} // namespace

extern "C" {

int vexo_lcd_draw(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                  vexo_color_t *pixels) {
    if (x1 >= conf->w || y1 >= conf->h || x2 < 0 || y2 < 0 || x2 < x1 || y2 < y1) return 0;
    if (y2 > conf->h - 1) y2 = static_cast<int16_t>(conf->h - 1);
    int32_t stride = x2 - x1 + 1;

    if (conf->buff) {
        int16_t xs = x1 < 0 ? 0 : x1, xe = x2 > conf->w - 1 ? static_cast<int16_t>(conf->w - 1) : x2;
        for (int32_t y = y1 < 0 ? 0 : y1; y <= y2; y++)
            memcpy(conf->buff + y * conf->w + xs, pixels + (y - y1) * stride + (xs - x1),
                   static_cast<size_t>(xe - xs + 1) * sizeof(vexo_color_t));
        if (y1 < conf->flush_y_min) conf->flush_y_min = y1 < 0 ? 0 : y1;
        if (y2 > conf->flush_y_max) conf->flush_y_max = y2;
        return 0;
    }

    if (x1 >= 0 && y1 >= 0 && x2 <= conf->w - 1) return prvWindow(conf, x1, y1, x2, y2, pixels, 0);

    // Across an edge: each visible row is its own window.
    int16_t xs = x1 < 0 ? 0 : x1, xe = x2 > conf->w - 1 ? static_cast<int16_t>(conf->w - 1) : x2;
    int result = 0;
    for (int32_t y = y1 < 0 ? 0 : y1; y <= y2; y++) {
        auto row = static_cast<int16_t>(y);
        if (prvWindow(conf, xs, row, xe, row, pixels + (y - y1) * stride + (xs - x1), 0) != 0) result = -1;
    }
    return result;
}

int vexo_lcd_flush(vexo_lcd_conf_t *conf) {
    if (!conf->buff || conf->flush_y_max < conf->flush_y_min) return 0;
    int16_t y1 = conf->flush_y_min, y2 = conf->flush_y_max;
    int r = prvWindow(conf, 0, y1, static_cast<int16_t>(conf->w - 1), y2, conf->buff + y1 * conf->w, 1);
    conf->flush_y_max = 0;
    conf->flush_y_min = conf->h;
    return r;
}

int vexo_lcd_draw_no_block(vexo_lcd_conf_t *conf, int16_t x1, int16_t y1, int16_t x2, int16_t y2,
                           vexo_color_t *pixels, uint8_t last_flush) {
    vexo_lcd_spi_route_t route;
    if (vexo_lcd_spi_route(conf, &route) != 0) return -1;
    uint32_t in_flight = Core_LCDDrawCacheLen(), waits = 0;
    // Small jobs (text runs, points) fill the LCD task's queue long before
    // their bytes reach the budget; a job the queue refuses would be lost.
    while (Core_LCDDrawCacheLen() > conf->buffer_size ||
           Task_GetEventCnt(Core_LCDTaskHandle()) >= CORE_TASK_EVENT_MAX) {
        vexo_timer_mdelay(kThrottlePollMs);
        waits++;
    }
    uint32_t w = static_cast<uint32_t>(x2 - x1 + 1), h = static_cast<uint32_t>(y2 - y1 + 1);
    if (waits)
        vexo_log_log(VEXO_LOG_DEBUG, VEXO_LOG_TAG, "lcd flush delay %ums, status %u,%u,%u,%d", waits,
                     in_flight, w, h, last_flush);
    auto *job = static_cast<LCD_DrawStruct *>(prvTake(sizeof(LCD_DrawStruct)));
    if (!job) {
        VLOGE("lcd flush no memory");
        return -1;
    }
    memset(job, 0, sizeof *job);
    job->Size = w * h * sizeof(vexo_color_t);
    job->Data = static_cast<uint8_t *>(prvTake(job->Size));
    if (!job->Data) {
        VLOGE("lcd flush data no memory");
        vexo_heap_free(job);
        return -1;
    }
    memcpy(job->Data, pixels, job->Size);
    job->Speed = route.speed;
    job->x1 = static_cast<uint16_t>(x1);
    job->y1 = static_cast<uint16_t>(y1);
    job->x2 = static_cast<uint16_t>(x2);
    job->y2 = static_cast<uint16_t>(y2);
    job->xoffset = conf->xoffset;
    job->yoffset = conf->yoffset;
    job->DCDelay = conf->dc_delay_us;
    job->SpiID = route.spi_id;
    job->Mode = route.mode;
    job->CSPin = route.cs;
    job->DCPin = conf->pin_dc;
    job->ColorMode = COLOR_MODE_RGB_565;
    if (Core_LCDDraw(job) != 0) { // not queued: still ours
        vexo_heap_free(job->Data);
        vexo_heap_free(job);
        return -1;
    }
    return 0;
}

void vexo_lcd_wait_drawn(vexo_lcd_conf_t *) {
    while (Core_LCDDrawCacheLen() > 0)
        vexo_timer_mdelay(kThrottlePollMs);
}

int vexo_lcd_spi_route(const vexo_lcd_conf_t *conf, vexo_lcd_spi_route_t *route) {
    vexo_spi_t c;
    int bus;
    if (conf->port == VEXO_LCD_PORT_DEVICE) {
        if (!conf->lcd_spi_device) return -1;
        c = conf->lcd_spi_device->spi_config;
        bus = conf->lcd_spi_device->bus_id;
    } else {
        if (vexo_spi_get_setup(conf->port, &c) != 0) return -1;
        bus = conf->port;
    }
    int hw = vexo_spi_get_hw_bus(bus);
    if (hw < 0) return -1;
    route->speed = static_cast<uint32_t>(c.bandrate);
    route->spi_id = static_cast<uint8_t>(hw);
    route->mode = static_cast<uint8_t>((c.CPHA ? 1 : 0) + (c.CPOL ? 2 : 0));
    route->cs = static_cast<uint8_t>(c.cs);
    return 0;
}

int vexo_lcd_IF_init(vexo_lcd_conf_t *) {
    return 0;
}

} // extern "C"
