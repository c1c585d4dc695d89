// A scripted USB host for the tests: synchronous transfers on the board's
// root port. Each call submits one URB and runs the board (interrupts taken,
// virtual time) until it completes or its time-out passes. The test thread
// holds the CPU.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "usb.h"
#include "usb_host.h"

namespace testhost {

using vx::sim::kTicksPerMs;
using vx::sim::Tick;
using vx::sim::usb::Urb;
using vx::sim::usb::UrbPtr;
using vx::sim::usb::Xfer;

struct Result {
    int status = -EINPROGRESS;
    std::vector<uint8_t> data;
    uint32_t actual = 0;
    Tick done_at = 0;
};

class Host {
  public:
    uint16_t maxp0 = 8;          // until the device descriptor says otherwise
    std::vector<uint8_t> device; // after enumerate()
    std::vector<uint8_t> config;

    static vx::sim::usb::HostPort &port() { return vx::sim::usb::host(); }
    static std::mutex &lock() { return vx::sim::board_lock(); }
    // How the board runs while the host waits: on the calling thread by
    // default; a host inside a board task sleeps the task instead, so that
    // the firmware's other tasks run meanwhile.
    static inline void (*stepper)(Tick) = nullptr;
    static void step(Tick t) {
        if (stepper)
            stepper(t);
        else
            vx::sim::run_for(t);
    }

    // Runs the board until pred() holds (checked with the lock) or limit passes.
    template <class P> static bool run_until(P pred, Tick limit) {
        Tick end;
        {
            std::lock_guard g(lock());
            end = vx::sim::now() + limit;
        }
        for (;;) {
            {
                std::lock_guard g(lock());
                if (pred()) return true;
                if (vx::sim::now() >= end) return false;
            }
            step(50 * vx::sim::kTicksPerUs);
        }
    }
    static void run(Tick t) { step(t); }

    void plug() {
        std::lock_guard g(lock());
        port().power(true);
    }
    void unplug() {
        std::lock_guard g(lock());
        port().power(false);
    }
    bool connected() {
        std::lock_guard g(lock());
        return port().device_connected();
    }
    void reset() {
        bool done = false;
        {
            std::lock_guard g(lock());
            port().reset([&done] { done = true; });
        }
        run_until([&] { return done; }, 50 * kTicksPerMs);
    }
    void suspend() {
        std::lock_guard g(lock());
        port().suspend();
    }
    void resume() {
        bool done = false;
        {
            std::lock_guard g(lock());
            port().resume([&done] { done = true; });
        }
        run_until([&] { return done; }, 50 * kTicksPerMs);
    }

    // Submits without waiting; the result fills in when the URB completes.
    std::shared_ptr<Result> submit(UrbPtr u, Tick timeout = 200 * kTicksPerMs) {
        auto r = std::make_shared<Result>();
        u->timeout = timeout;
        u->done = [r](Urb &x) {
            r->status = x.status;
            r->data = x.data;
            r->actual = x.actual;
            r->done_at = vx::sim::now();
        };
        std::lock_guard g(lock());
        port().submit(u);
        return r;
    }
    static bool wait(std::initializer_list<std::shared_ptr<Result>> rs, Tick limit) {
        return run_until(
            [&] {
                for (auto &r : rs)
                    if (r->status == -EINPROGRESS) return false;
                return true;
            },
            limit);
    }
    Result transfer(UrbPtr u, Tick timeout = 200 * kTicksPerMs) {
        auto r = submit(u, timeout);
        wait({r}, timeout + 10 * kTicksPerMs);
        return *r;
    }
    static UrbPtr bulk_urb(uint8_t ep, std::vector<uint8_t> out, uint32_t in_length = 0, uint16_t maxp = 64) {
        auto u = std::make_shared<Urb>();
        u->type = Xfer::Bulk;
        u->endpoint = ep;
        u->data = std::move(out);
        u->length = in_length;
        u->max_packet = maxp;
        return u;
    }

    Result control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length,
                   std::vector<uint8_t> out = {}) {
        auto u = vx::sim::usb::control_urb(type, req, value, index, length, maxp0);
        u->data = std::move(out);
        return transfer(u);
    }
    // A SETUP of any length (a device must refuse a short one), then an IN
    // data stage of in_length.
    Result raw_setup(std::vector<uint8_t> bytes, uint32_t in_length) {
        auto u = std::make_shared<Urb>();
        u->type = Xfer::Control;
        u->setup_len = static_cast<uint8_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), u->setup.begin());
        u->length = in_length;
        u->max_packet = maxp0;
        return transfer(u);
    }
    Result get_descriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t lang = 0) {
        return control(0x80, 6, static_cast<uint16_t>(type << 8 | index), lang, length);
    }
    Result set_address(uint8_t a) { return control(0x00, 5, a, 0, 0); }
    Result set_configuration(uint8_t c) { return control(0x00, 9, c, 0, 0); }

    // What a host does when a device appears: reset, learn endpoint 0's size,
    // address it, read its descriptors.
    bool enumerate(uint8_t address = 5) {
        reset();
        Result d = get_descriptor(1, 0, 8);
        if (d.status || d.actual != 8) return false;
        maxp0 = d.data[7];
        if (set_address(address).status) return false;
        run(2 * kTicksPerMs); // set-address recovery
        d = get_descriptor(1, 0, 18);
        if (d.status || d.actual != 18) return false;
        device = d.data;
        Result c = get_descriptor(2, 0, 9);
        if (c.status || c.actual != 9) return false;
        c = get_descriptor(2, 0, static_cast<uint16_t>(c.data[2] | c.data[3] << 8));
        if (c.status) return false;
        config = c.data;
        return true;
    }

    Result bulk(uint8_t ep, std::vector<uint8_t> out, uint32_t in_length = 0, uint16_t maxp = 64,
                Tick timeout = 200 * kTicksPerMs) {
        return transfer(bulk_urb(ep, std::move(out), in_length, maxp), timeout);
    }
    Result interrupt_in(uint8_t ep, uint32_t length, uint8_t interval, uint16_t maxp = 8,
                        Tick timeout = 200 * kTicksPerMs) {
        auto u = std::make_shared<Urb>();
        u->type = Xfer::Interrupt;
        u->endpoint = ep;
        u->length = length;
        u->max_packet = maxp;
        u->interval = interval;
        return transfer(u, timeout);
    }
};

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 7) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

} // namespace testhost
