// A reset board with interrupts on and the GPIO driver initialised; helpers
// to drive and read pins from outside as an attached device would.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "core_gpio.h"
#include "pinnet.h"
#include "sim/board.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

class GpioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vx::sim::board_init({});
        SystemInit(); // vector table in RAM, interrupts on
        GPIO_GlobalInit(nullptr);
        std::lock_guard g(vx::sim::board_lock());
        ext_ = vx::sim::pins::attach("test");
    }

    // What the outside world does to a pin.
    void Ext(int pin, vx::sim::pins::Drive d) {
        std::lock_guard g(vx::sim::board_lock());
        vx::sim::pins::drive(ext_, pin, d);
    }
    static bool Level(int pin) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::pins::level(pin);
    }
    static bool Driven(int pin) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::pins::driven(pin);
    }
    static bool Fight(int pin) {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::pins::contention(pin);
    }
    static void RunUs(uint64_t us) { vx::sim::run_for(us * vx::sim::kTicksPerUs); }

    vx::sim::pins::Owner ext_ = -1;
};
