// A TFT controller model on the high-speed SPI port (script bus 5) behind
// chip select PC0, data/command PC1 and reset PC2, the LCD task running, and
// a panel record for the driver, as the lcd library would fill it.
#pragma once

#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_service.h"
#include "host_command.h"
#include "pinnet.h"
#include "spi.h"
#include "test_rtos_fixture.h"
#include "tft.h"
#include "vexo_lcd.h"

namespace lcdtest {

using namespace vx::sim;

constexpr int kBus = 5, kCs = 32, kDc = 33, kRst = 34; // HSPI; PC0, PC1, PC2
constexpr unsigned kModelPort = 0;                     // the high-speed port, as the model numbers it

inline bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline Tick Now() {
    std::lock_guard g(board_lock());
    return now();
}

// Hex bytes "11 3A 05" as a list.
inline std::vector<uint8_t> Bytes(const std::string &text) {
    std::vector<uint8_t> v;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok)
        if (tok != ";") v.push_back(static_cast<uint8_t>(strtoul(tok.c_str(), nullptr, 16)));
    return v;
}

struct Panel {
    std::unique_ptr<tft::Tft> model;
    vexo_spi_device_t dev{};
    vexo_lcd_conf_t conf{};

    // The model from a preset (with its slow-panel setting), and a record
    // for the driver's controller `ic` on an SPI device.
    Panel(const char *preset, const char *ic, Tick min_byte = 0, Tick min_frame = 0, int hz = 24000000) {
        tft::Config cfg;
        EXPECT_TRUE(tft::preset(preset, cfg)) << preset;
        cfg.min_byte_time = min_byte;
        cfg.min_frame_time = min_frame;
        {
            std::lock_guard g(board_lock());
            model = std::make_unique<tft::Tft>(cfg, panel::SpiController::Wiring{kDc, kRst});
            spi::attach(kModelPort, model.get(), kCs);
        }
        dev.bus_id = kBus;
        vexo_spi_t &c = dev.spi_config;
        c.id = kBus;
        c.cs = kCs;
        c.dataw = 8;
        c.bandrate = hz;
        c.bit_dict = 1;
        c.master = 1;
        c.mode = 1;
        vexo_spi_device_setup(&dev);
        conf.port = VEXO_LCD_PORT_DEVICE;
        conf.lcd_spi_device = &dev;
        conf.pin_dc = kDc;
        conf.pin_rst = kRst;
        conf.pin_pwr = VEXO_LCD_NO_PIN;
        conf.lcd_cs_pin = VEXO_LCD_NO_PIN;
        conf.interface_mode = VEXO_LCD_WIRE_4_BIT_8_INTERFACE_I;
        conf.opts = vexo_lcd_find(ic)->opts;
    }
    ~Panel() {
        std::lock_guard g(board_lock());
        spi::attach(kModelPort, nullptr);
    }
    std::vector<uint8_t> Accepted() {
        std::lock_guard g(board_lock());
        return model->log().accepted_bytes();
    }
    unsigned Refused() {
        std::lock_guard g(board_lock());
        return model->log().refused();
    }
    panel::Image Glass() {
        std::lock_guard g(board_lock());
        return model->glass();
    }
    uint64_t Pixels() {
        std::lock_guard g(board_lock());
        return model->pixels_written();
    }
    std::vector<panel::Command> Log() {
        std::lock_guard g(board_lock());
        return model->log().all();
    }
    void ClearLog() {
        std::lock_guard g(board_lock());
        model->log().clear();
    }
};

// Waits until the LCD task has sent what was queued.
inline void Drain() {
    while (Core_LCDDrawCacheLen() > 0)
        vexo_timer_mdelay(1);
}

// A board task with GPIO, DMA and the LCD task, as bring-up leaves them.
class LcdTest : public ScriptTest {
  protected:
    [[noreturn]] void RunLcd(std::function<void()> body) {
        lcd_body_ = std::move(body);
        RunInTask([] {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            Core_LCDTaskInit();
            lcd_body_();
        });
    }
    static inline std::function<void()> lcd_body_;
};

} // namespace lcdtest
