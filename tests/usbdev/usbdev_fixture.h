// The board's composite USB device (driver, stack, classes, application) on a
// freshly booted board, driven by the scripted host of tests/usb from the
// test's board task. The host sleeps the task while it waits, so the "usb
// app" task and the timers run as on the board. Each case is its own process.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core_uart.h"
#include "core_usb.h"
#include "core_usb_app.h"
#include "test_host.h"
#include "test_rtos_fixture.h"

namespace usbdev {

using testhost::Result;

inline void SleepTicks(vx::sim::Tick t) {
    Task_DelayTick(t);
}

// A CBW of the Bulk-Only Transport.
inline std::vector<uint8_t> Cbw(uint32_t tag, uint32_t length, bool in, std::vector<uint8_t> cb) {
    std::vector<uint8_t> v(31, 0);
    BytesPutLe32(v.data(), MSC_BOT_CBW_SIGNATURE);
    BytesPutLe32(v.data() + 4, tag);
    BytesPutLe32(v.data() + 8, length);
    v[12] = in ? 0x80 : 0;
    v[14] = static_cast<uint8_t>(cb.size());
    std::copy(cb.begin(), cb.end(), v.begin() + 15);
    return v;
}

inline std::vector<uint8_t> Cdb10(uint8_t op, uint32_t lba, uint16_t count) {
    std::vector<uint8_t> cb(10, 0);
    cb[0] = op;
    BytesPutBe32(cb.data() + 2, lba);
    BytesPutBe16(cb.data() + 7, count);
    return cb;
}

struct Scsi {
    int data_status = 0; // of the data phase
    std::vector<uint8_t> data;
    int csw_status = -1; // the CSW's bStatus, -1 without one
    uint32_t residue = 0;
};

class UsbDevTest : public ScriptTest {
  protected:
    testhost::Host host;
    uint32_t tag_ = 1;

    void SetUp() override {
        ScriptTest::SetUp();
        testhost::Host::stepper = SleepTicks;
        USB_GlobalInit();
        Core_USBAppGlobalInit();
    }

    // Started, plugged, enumerated and configured.
    void Ready(uint8_t address = 5) {
        Core_USBDefaultDeviceStart(0);
        host.plug();
        ASSERT_TRUE(host.connected());
        ASSERT_TRUE(host.enumerate(address));
        ASSERT_EQ(host.set_configuration(1).status, 0);
    }

    // One command: CBW, data phase of length bytes (out data when given),
    // CSW. A stalled data phase is cleared as a host does before the CSW.
    Scsi Command(std::vector<uint8_t> cb, uint32_t length, bool in, std::vector<uint8_t> out = {}) {
        Scsi s;
        Result c = host.bulk(0x02, Cbw(tag_, length, in, std::move(cb)));
        EXPECT_EQ(c.status, 0) << "CBW";
        if (length) {
            Result d = in ? host.bulk(0x82, {}, length) : host.bulk(0x02, std::move(out));
            s.data_status = d.status;
            s.data = d.data;
            if (d.status == -EPIPE) {
                EXPECT_EQ(host.control(0x02, 1, 0, in ? 0x82 : 0x02, 0).status, 0);
            }
        }
        Result w = host.bulk(0x82, {}, 13);
        if (w.status == -EPIPE) {
            EXPECT_EQ(host.control(0x02, 1, 0, 0x82, 0).status, 0);
            w = host.bulk(0x82, {}, 13);
        }
        if (w.status == 0 && w.data.size() == 13 && BytesGetLe32(w.data.data()) == MSC_BOT_CSW_SIGNATURE) {
            EXPECT_EQ(BytesGetLe32(w.data.data() + 4), tag_) << "CSW tag";
            s.residue = BytesGetLe32(w.data.data() + 8);
            s.csw_status = w.data[12];
        }
        tag_++;
        return s;
    }

    std::vector<uint8_t> Sense() {
        Scsi s = Command({0x03, 0, 0, 0, 18, 0}, 18, true);
        EXPECT_EQ(s.csw_status, 0);
        return s.data.size() >= 14 ? std::vector<uint8_t>{s.data[2], s.data[12], s.data[13]}
                                   : std::vector<uint8_t>{};
    }
};

} // namespace usbdev
