// A board run for the network tests: vexora-sim with a W5500 on SPI bus 0
// (chip select 29, INTn 10, RSTn 11) and a script made of a shared prelude
// and the case's own Lua. The script reports through the log: "FAIL ..." for
// every failed check and "DONE n" (n failures) at its end, then resets the
// board, which ends the run.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "w5500_peer.h"

namespace net {

inline constexpr const char *kWiring = "0,29,10,11";

inline constexpr const char *kPrelude = R"lua(
local sys = require "sys"
_G.sys = sys
FAILS = 0
function check(cond, what, ...)
    if not cond then
        FAILS = FAILS + 1
        log.error("check", "FAIL", what, ...)
    end
    return cond
end
function finish()
    log.info("check", "DONE", FAILS)
    sys.wait(50)
    rtos.reboot()
end
function net_up(timeout)
    w5500.init(0, 20000000, 29, 10, 11)
    w5500.bind(socket.ETH0)
    local ok, ip, index = sys.waitUntil("IP_READY", timeout or 20000)
    log.info("net", "IP_READY", ip)
    return ok, ip, index
end
-- A socket whose events are published under `topic`.
function sock(topic, ...)
    local s = socket.create(nil, function(_, ev, p) sys.publish(topic, ev, p) end)
    socket.config(s, ...)
    return s
end
-- Waits for event `want` on topic; other events are skipped.
function await(topic, want, ms)
    local stop = mcu.ticks() + (ms or 10000)
    while true do
        local left = stop - mcu.ticks()
        if left <= 0 then return false end
        local ok, ev, p = sys.waitUntil(topic, left)
        if not ok then return false end
        if ev == want then return true, p end
    end
end
function now_ms() return mcu.ticks() end
)lua";

// Streams `total` bytes through an echo server on one socket: sends until the
// adapter says "full", then waits for TX_OK, reading the echo all along. A
// send counted but never confirmed would leave the TX_OK wait hanging.
inline constexpr const char *kEchoStream = R"lua(
function echo_stream(port, total, topic, ...)
    local s = sock(topic, ...)
    socket.connect(s, "10.44.0.1", port)
    if not check(await(topic, socket.ON_LINE, 10000), topic .. " online") then return end
    local txh, rxh = crypto.hash_init("SHA256"), crypto.hash_init("SHA256")
    local sent, got, fulls, txok, i = 0, 0, 0, 0, 0
    local rb = zbuff.create(8192)
    local waiting = false
    while sent < total or got < sent do
        while sent < total and not waiting do
            local data = string.rep(string.format("%s%06d\n", topic, i), (CHUNK or 4096) // (#topic + 7))
            local ok, full = socket.tx(s, data)
            if not check(ok, topic .. " tx") then return end
            if full then
                fulls = fulls + 1
                waiting = true
            else
                crypto.hash_update(txh, data)
                sent = sent + #data
                i = i + 1
            end
        end
        local ok, n = socket.rx(s, rb)
        if n and n > 0 then
            crypto.hash_update(rxh, rb:toStr(0, rb:used()))
            got = got + n
            rb:del()
        end
        if got < sent or sent < total then
            local r, ev, p = sys.waitUntil(topic, 5000)
            -- A stall names the socket's state; a failure is not taken
            -- for a confirmation.
            if not check(r, topic .. " stalled", sent, got, waiting, fulls, txok, socket.state(s)) then return end
            if not check(not p or p >= 0, topic .. " event failed", ev, p, socket.state(s)) then return end
            if ev == socket.TX_OK then
                txok = txok + 1
                waiting = false
            end
        end
    end
    check(got == sent, topic .. " all echoed", sent, got)
    check(fulls > 0 and txok >= fulls, topic .. " full then TX_OK", fulls, txok)
    check(crypto.hash_finish(txh) == crypto.hash_finish(rxh), topic .. " same SHA-256")
    socket.close(s)
    socket.release(s)
    return true
end
)lua";

// "NAME = value" lines that put test-side values into the script.
inline std::string Var(const std::string &name, long long value) {
    return name + " = " + std::to_string(value) + "\n";
}
inline std::string Var(const std::string &name, const std::string &text) {
    return name + " = [==[" + text + "]==]\n";
}

struct Run {
    int code = -1;
    std::string out;
    bool Done() const { return out.find("I/user.check\tDONE\t0") != std::string::npos; }
    bool Has(const std::string &s) const { return out.find(s) != std::string::npos; }
    size_t Count(const std::string &s) const {
        size_t n = 0;
        for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1))
            n++;
        return n;
    }
};

// A scratch folder for one case's script, flash image and peer files.
class Board {
  public:
    Board() {
        char t[] = "/tmp/vxnetXXXXXX";
        dir_ = mkdtemp(t);
    }
    ~Board() { RunCommand("rm -rf " + dir_); }
    const std::string &dir() const { return dir_; }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    void Write(const std::string &name, const std::string &text) const { std::ofstream(Path(name)) << text; }

    // Runs the board for at most max_s board seconds; each output line goes
    // to on_line as it comes (for peers that react to the board).
    Run Start(const std::string &lua, const std::string &args, int max_s,
              const std::function<void(const std::string &)> &on_line = nullptr) const {
        Write("main.lua", std::string(kPrelude) + lua);
        std::string cmd = std::string(VEXORA_SIM) + " --flash " + Path("flash.bin") + " --script " +
                          Path("main.lua") + " --w5500 " + kWiring + " --exit-on-reset --max-time " +
                          std::to_string(max_s) + " " + args + " 2>&1";
        Run r;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return r;
        char line[4096];
        while (fgets(line, sizeof line, p)) {
            r.out += line;
            if (on_line) on_line(line);
        }
        int status = pclose(p);
        if (getenv("VXNET_SHOW")) fprintf(stderr, "%s", r.out.c_str()); // the whole run, for debugging
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

  private:
    std::string dir_;
};

// The failed checks and the last lines, for a failure message.
inline std::string Report(const Run &r) {
    std::string fails;
    size_t at = 0;
    while ((at = r.out.find("FAIL", at)) != std::string::npos) {
        size_t end = r.out.find('\n', at);
        fails += r.out.substr(at, end - at) + "\n";
        at = end;
    }
    size_t tail = r.out.size() > 3000 ? r.out.size() - 3000 : 0;
    return "exit " + std::to_string(r.code) + "\n" + fails + "--- last output:\n" + r.out.substr(tail);
}

} // namespace net
