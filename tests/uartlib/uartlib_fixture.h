// A script task with the uart and zbuff libraries on a freshly booted
// virtual board, and the host side of UARTs 1-3: what each transmitted, bytes
// to send it, pin levels over time and the line settings in force.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_uart.h"
#include "pinnet.h"
#include "test_rtos_fixture.h"
#include "uart.h"
#include "vexo_uart.h"
#include "vexo_zbuff.h"

namespace uartlib_test {

inline std::string g_wire[UART_MAX];
struct PinEdge {
    uint64_t us;
    bool level;
};
inline std::map<int, std::vector<PinEdge>> g_pin_edges;

inline uint64_t NowUs() {
    return vx::sim::now() / (vx::sim::kTicksPerMs / 1000);
}

// peer_send(uart, bytes): the peer starts sending them now.
inline int PeerSend(lua_State *L) {
    auto u = static_cast<unsigned>(luaL_checkinteger(L, 1));
    size_t len = 0;
    const char *s = luaL_checklstring(L, 2, &len);
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::uart::rx_send(u, {reinterpret_cast<const uint8_t *>(s), len});
    return 0;
}

// peer_take(uart): what the UART put on the wire since the last call.
inline int PeerTake(lua_State *L) {
    auto u = static_cast<unsigned>(luaL_checkinteger(L, 1));
    std::string got;
    {
        std::lock_guard g(vx::sim::board_lock());
        got.swap(g_wire[u]);
    }
    lua_pushlstring(L, got.data(), got.size());
    return 1;
}

// pin_watch(pin): records the pin's changes; pin_edges(pin): {us, level, ...}.
inline int PinWatch(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::pins::watch(pin, [](int p, bool level) { g_pin_edges[p].push_back({NowUs(), level}); });
    return 0;
}
inline int PinEdges(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    std::vector<PinEdge> edges;
    {
        std::lock_guard g(vx::sim::board_lock());
        edges = g_pin_edges[pin];
    }
    lua_createtable(L, static_cast<int>(edges.size() * 2), 0);
    int i = 1;
    for (const PinEdge &e : edges) {
        lua_pushinteger(L, static_cast<lua_Integer>(e.us));
        lua_rawseti(L, -2, i++);
        lua_pushboolean(L, e.level);
        lua_rawseti(L, -2, i++);
    }
    return 1;
}
inline int PinLevel(lua_State *L) {
    int pin = static_cast<int>(luaL_checkinteger(L, 1));
    std::lock_guard g(vx::sim::board_lock());
    lua_pushboolean(L, vx::sim::pins::level(pin));
    return 1;
}

// uart_line(uart): baud, data bits, parity, stop half-bits.
inline int UartLine(lua_State *L) {
    auto u = static_cast<unsigned>(luaL_checkinteger(L, 1));
    vx::sim::uart::Line l;
    {
        std::lock_guard g(vx::sim::board_lock());
        l = vx::sim::uart::line(u);
    }
    lua_pushinteger(L, l.baud);
    lua_pushinteger(L, l.data_bits);
    lua_pushinteger(L, l.parity);
    lua_pushinteger(L, l.stop_half_bits);
    return 4;
}

class UartLibTest : public ScriptTest {
  protected:
    [[noreturn]] void RunUart(std::function<void(lua_State *)> body) {
        uart_body_ = std::move(body);
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            Uart_GlobalInit();
            GPIO_GlobalInit(nullptr);
            {
                std::lock_guard g(vx::sim::board_lock());
                for (unsigned u = 1; u < UART_MAX; u++)
                    vx::sim::uart::set_tx_sink(u,
                                               [u](uint8_t b) { g_wire[u].push_back(static_cast<char>(b)); });
            }
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "uart", luaopen_uart, 1);
            lua_settop(L, 0);
            lua_register(L, "peer_send", PeerSend);
            lua_register(L, "peer_take", PeerTake);
            lua_register(L, "pin_watch", PinWatch);
            lua_register(L, "pin_edges", PinEdges);
            lua_register(L, "pin_level", PinLevel);
            lua_register(L, "uart_line", UartLine);
            lua_register(L, "now_us", NowUsL);
            Exec(L, kPump);
            uart_body_(L);
        });
    }
    static inline std::function<void(lua_State *)> uart_body_;
};

} // namespace uartlib_test
