// The test side of a display on SPI: a host that drives chip select,
// data/command and reset as GPIO code would and sends bytes either straight
// into the model (fast, no bus time) or through the board's SPI master (bus
// timing, pin traces for sigrok-cli). The sequences the tests send are
// written from the controllers' datasheets, not taken from our drivers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board_fixture.h"
#include "core_dma.h"
#include "core_spi.h"
#include "host_command.h"
#include "panel.h"
#include "pinnet.h"
#include "spi.h"

using vx::sim::kTicksPerMs;
using vx::sim::kTicksPerUs;
using vx::sim::Tick;
namespace pins = vx::sim::pins;

inline bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline Tick Now() {
    std::lock_guard g(vx::sim::board_lock());
    return vx::sim::now();
}

inline void WaitMs(double ms) {
    vx::sim::run_for(static_cast<Tick>(ms * kTicksPerMs));
}

class PanelHost {
  public:
    // `port` < 0: bytes go straight to `dev`; else `dev` is attached behind
    // `cs` on that SPI port and bytes go through the master at `hz`.
    PanelHost(vx::sim::spi::SpiDevice *dev, int cs, int dc, int rst, int port = -1, uint32_t hz = 16000000)
        : dev_(dev), cs_(cs), dc_(dc), rst_(rst), port_(port) {
        {
            std::lock_guard g(vx::sim::board_lock());
            owner_ = pins::attach("test host");
            Drive(cs_, true);
            Drive(dc_, true);
            Drive(rst_, true);
        }
        if (port_ >= 0) {
            DMA_GlobalInit();
            SPI_MasterInit(static_cast<uint8_t>(port_), 8, SPI_MODE_0, hz, nullptr, nullptr);
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::spi::attach(static_cast<unsigned>(port_), dev_, cs_);
        }
    }
    ~PanelHost() {
        std::lock_guard g(vx::sim::board_lock());
        if (port_ >= 0) vx::sim::spi::attach(static_cast<unsigned>(port_), nullptr);
        pins::release(owner_);
    }

    void Command(uint8_t c, const std::vector<uint8_t> &params = {}) {
        Select(true);
        SetDc(false);
        Send(&c, 1);
        SetDc(true);
        if (!params.empty()) Send(params.data(), params.size());
        Select(false);
    }
    // Data bytes with DC high, in one selection.
    void Data(const std::vector<uint8_t> &d) {
        Select(true);
        SetDc(true);
        Send(d.data(), d.size());
        Select(false);
    }
    // Commands whose parameters are command bytes too (the page-memory OLEDs).
    void Commands(const std::vector<uint8_t> &bytes) {
        Select(true);
        SetDc(false);
        Send(bytes.data(), bytes.size());
        Select(false);
    }
    void Reset(double low_ms = 1, double after_ms = 0) {
        {
            std::lock_guard g(vx::sim::board_lock());
            Drive(rst_, false);
        }
        WaitMs(low_ms);
        {
            std::lock_guard g(vx::sim::board_lock());
            Drive(rst_, true);
        }
        if (after_ms > 0) WaitMs(after_ms);
    }
    void Select(bool on) {
        std::lock_guard g(vx::sim::board_lock());
        Drive(cs_, !on);
        if (port_ < 0) dev_->select(on); // not on a bus: nobody watches the pin for it
    }
    void SetDc(bool data) {
        std::lock_guard g(vx::sim::board_lock());
        Drive(dc_, data);
    }
    void Send(const uint8_t *p, size_t n) {
        if (port_ < 0) {
            std::lock_guard g(vx::sim::board_lock());
            for (size_t i = 0; i < n; i++)
                dev_->exchange(p[i], 8);
            return;
        }
        auto *buf = static_cast<uint8_t *>(__wrap_malloc(n)), *rx = static_cast<uint8_t *>(__wrap_malloc(n));
        memcpy(buf, p, n);
        EXPECT_EQ(SPI_Transfer(static_cast<uint8_t>(port_), buf, rx, static_cast<uint32_t>(n), 0), 0);
        for (Tick t = 0; SPI_IsTransferBusy(static_cast<uint8_t>(port_)) && t < 10 * vx::sim::kTicksPerSecond;
             t += 480)
            vx::sim::run_for(480);
        __wrap_free(buf);
        __wrap_free(rx);
    }

  private:
    void Drive(int pin, bool high) {
        if (pin < pins::kPinCount) pins::drive(owner_, pin, high ? pins::Drive::High : pins::Drive::Low);
    }

    vx::sim::spi::SpiDevice *dev_;
    int cs_, dc_, rst_, port_;
    pins::Owner owner_ = 0;
};

// A temporary directory removed with its files at the end of a test.
class TempDir {
  public:
    TempDir() {
        char d[] = "/tmp/vx-panels-XXXXXX";
        if (mkdtemp(d)) path_ = d;
    }
    ~TempDir() {
        if (!path_.empty()) RunCommand("rm -rf " + path_);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// RGB565 high byte first, as the controllers read it.
inline std::vector<uint8_t> Pixels565(uint16_t colour, size_t n) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i < n; i++) {
        v.push_back(static_cast<uint8_t>(colour >> 8));
        v.push_back(static_cast<uint8_t>(colour));
    }
    return v;
}
