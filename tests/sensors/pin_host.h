// A test-side bit-banger on one pin of the pin net, timed on the board clock:
// it drives the pin (push-pull or open-drain), waits in virtual time and
// samples, as a host's GPIO code would, so the device models can be driven
// by waveforms written here from the datasheets.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "pinnet.h"
#include "sim/board.h"

class PinHost {
  public:
    explicit PinHost(int pin, const char *name = "test host") : pin_(pin) {
        std::lock_guard g(vx::sim::board_lock());
        owner_ = vx::sim::pins::attach(name);
    }
    ~PinHost() {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::pins::drive(owner_, pin_, vx::sim::pins::Drive::Off);
    }
    void Drive(vx::sim::pins::Drive d) {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::pins::drive(owner_, pin_, d);
    }
    void Low() { Drive(vx::sim::pins::Drive::Low); }
    void High() { Drive(vx::sim::pins::Drive::High); }
    void Release() { Drive(vx::sim::pins::Drive::Off); }
    bool Level() const {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::pins::level(pin_);
    }
    // Waits in virtual time; `ns` are rounded to whole board ticks.
    static void Us(double us) {
        vx::sim::run_for(static_cast<vx::sim::Tick>(us * vx::sim::kTicksPerUs + 0.5));
    }
    static vx::sim::Tick Now() {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::now();
    }
    int pin() const { return pin_; }

  private:
    int pin_;
    vx::sim::pins::Owner owner_ = 0;
};

inline bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
