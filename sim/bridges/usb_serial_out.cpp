// --usb-serial-out FILE: a plain host on the board's USB port, in board time.
// When the device connects it is reset, addressed and configured the way a
// host's enumeration does; the first interface of the vendor class with a
// bulk IN and a bulk OUT endpoint is the virtual serial port, opened with
// SET_CONTROL_LINE_STATE (DTR and RTS), and everything its IN endpoint sends
// is appended to FILE as it arrives. Everything runs in the root port's
// callbacks, with the board lock held.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board.h"
#include "usb_host.h"

namespace vx::bridge {
namespace {

using vx::sim::usb::host;
using vx::sim::usb::Urb;
using vx::sim::usb::UrbPtr;
using vx::sim::usb::Xfer;

constexpr uint8_t kAddress = 1;
constexpr uint32_t kReadBytes = 4096; // asked for by each bulk IN transfer

class SerialOut {
  public:
    explicit SerialOut(FILE *f) : file_(f) {}

    void start() {
        host().on_connect([this](bool c) {
            ++gen_;
            if (c) enumerate();
        });
        host().power(true);
    }

  private:
    void fail(const char *what, int status) {
        fprintf(stderr, "vexora-sim: usb-serial-out: %s failed (%d)\n", what, status);
    }

    // Runs then(urb) when it ends, unless the device went away meanwhile.
    void submit(UrbPtr u, std::function<void(Urb &)> then) {
        uint64_t g = gen_;
        u->done = [this, g, then = std::move(then)](Urb &r) {
            if (g == gen_) then(r);
        };
        host().submit(u);
    }

    UrbPtr control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length) {
        auto u = vx::sim::usb::control_urb(type, req, value, index, length, maxp0_);
        u->timeout = 5 * vx::sim::kTicksPerSecond;
        return u;
    }

    void enumerate() {
        uint64_t g = gen_;
        maxp0_ = 8;
        host().reset([this, g] {
            if (g != gen_) return;
            submit(control(0x80, 6, 0x0100, 0, 8), [this](Urb &r) {
                if (r.status || r.actual < 8) return fail("the device descriptor", r.status);
                maxp0_ = r.data[7];
                submit(control(0x00, 5, kAddress, 0, 0), [this](Urb &r2) {
                    if (r2.status) return fail("SET_ADDRESS", r2.status);
                    uint64_t g2 = gen_;
                    // The device's SET_ADDRESS recovery interval.
                    vx::sim::schedule(vx::sim::now() + 2 * vx::sim::kTicksPerMs, [this, g2] {
                        if (g2 == gen_) configure();
                    });
                });
            });
        });
    }

    void configure() {
        submit(control(0x80, 6, 0x0200, 0, 9), [this](Urb &r) {
            if (r.status || r.actual < 9) return fail("the configuration descriptor", r.status);
            uint16_t total = static_cast<uint16_t>(r.data[2] | r.data[3] << 8);
            uint8_t value = r.data[5];
            submit(control(0x80, 6, 0x0200, 0, total), [this, value](Urb &r2) {
                if (r2.status) return fail("the configuration descriptor", r2.status);
                if (!find_serial(r2.data)) return fail("finding a vendor serial interface", -ENODEV);
                submit(control(0x00, 9, value, 0, 0), [this](Urb &r3) {
                    if (r3.status) return fail("SET_CONFIGURATION", r3.status);
                    submit(control(0x21, 0x22, 3, iface_, 0), [this](Urb &r4) {
                        if (r4.status) return fail("SET_CONTROL_LINE_STATE", r4.status);
                        read();
                    });
                });
            });
        });
    }

    // The first vendor-class interface with bulk endpoints both ways.
    bool find_serial(const std::vector<uint8_t> &d) {
        bool in_vendor = false;
        int iface = -1, in = -1, out = -1;
        for (size_t i = 0; i + 2 <= d.size() && d[i] >= 2 && i + d[i] <= d.size(); i += d[i]) {
            if (d[i + 1] == 4 && d[i] >= 9) {
                if (in_vendor && in >= 0 && out >= 0) break;
                in_vendor = d[i + 5] == 0xFF;
                iface = d[i + 2];
                in = out = -1;
            } else if (d[i + 1] == 5 && d[i] >= 7 && in_vendor && (d[i + 3] & 3) == 2) {
                uint16_t mp = static_cast<uint16_t>(d[i + 4] | d[i + 5] << 8);
                if (d[i + 2] & 0x80) {
                    in = d[i + 2];
                    maxp_in_ = mp;
                } else {
                    out = d[i + 2];
                }
            }
        }
        if (!in_vendor || in < 0 || out < 0) return false;
        iface_ = static_cast<uint16_t>(iface);
        ep_in_ = static_cast<uint8_t>(in);
        return true;
    }

    void read() {
        auto u = std::make_shared<Urb>();
        u->type = Xfer::Bulk;
        u->endpoint = ep_in_;
        u->length = kReadBytes;
        u->max_packet = maxp_in_;
        submit(u, [this](Urb &r) {
            if (r.status && r.status != -EPROTO) return fail("a bulk IN transfer", r.status);
            if (!r.data.empty()) {
                fwrite(r.data.data(), 1, r.data.size(), file_);
                fflush(file_);
            }
            read();
        });
    }

    FILE *file_;
    uint64_t gen_ = 0;
    uint8_t maxp0_ = 8, ep_in_ = 0;
    uint16_t maxp_in_ = 64, iface_ = 0;
};

SerialOut *g_out = nullptr;

void start_serial_out() {
    auto &o = vx::sim::board_config().options;
    auto it = o.find("usb-serial-out");
    if (it == o.end() || g_out) return;
    if (o.count("usbredir")) {
        fprintf(stderr, "vexora-sim: --usb-serial-out and --usbredir both want the USB port\n");
        return;
    }
    FILE *f = fopen(it->second.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "vexora-sim: cannot open %s: %s\n", it->second.c_str(), strerror(errno));
        return;
    }
    g_out = new SerialOut(f);
    std::lock_guard<std::mutex> g(vx::sim::board_lock());
    g_out->start();
}
VX_SIM_INIT_HOOK("usb-serial-out", start_serial_out);

} // namespace
} // namespace vx::bridge
