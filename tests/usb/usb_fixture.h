// A fresh board with the test device (test_device.h) behind the controller
// and the scripted host on the port.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cpu_core.h"
#include "sim/board.h"
#include "test_device.h"
#include "test_host.h"
#include "zk8810.h"
#include "zk8810_usb.h"

class UsbTest : public ::testing::Test {
  protected:
    testhost::Host host;

    void SetUp() override { Boot({}); }

    void Boot(std::map<std::string, std::string> options) {
        vx::sim::BoardConfig c;
        c.options = std::move(options);
        vx::sim::board_init(c);
        SCB->VTOR = SRAM_VECTOR_ADDR;
    }
    // Device started, port powered, enumerated and configured.
    void Ready() {
        testdev::start();
        host.plug();
        ASSERT_TRUE(host.connected());
        ASSERT_TRUE(host.enumerate());
        ASSERT_EQ(host.set_configuration(1).status, 0);
    }
    static const std::vector<std::string> &Misuse() { return vx::sim::usb::misuse(); }

    static bool OnPath(const char *tool) {
        std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
        return system(cmd.c_str()) == 0;
    }
};
