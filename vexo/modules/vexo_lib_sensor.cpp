// The sensor library: sensors and LED strips bit-banged on GPIO pins from the
// script task. Waits come from the runtime's microsecond delay, which spins
// on the board tick inside the critical section, so the transactions that
// must not be stretched (1-Wire, DHT, WS2812B by pulses) run with interrupts
// off.
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_gpio.h"
#include "vexo_mcu.h"
#include "vexo_mem.h"
#include "vexo_pwm.h"
#include "vexo_rtos.h"
#include "vexo_spi.h"
#include "vexo_timer.h"
#include "vexo_zbuff.h"

#define VEXO_LOG_TAG "sensor"
#include "vexo_log.h"

namespace {

// Pins the chip has (vexo_gpio.h); others are refused before they reach a
// pin call, whose reads would answer 0 and look like a device.
constexpr lua_Integer kFirstPin = 2, kPinEnd = 96;
constexpr uint64_t kTicksPerUs = 48;

bool prvPinOk(lua_Integer pin) {
    return pin >= kFirstPin && pin < kPinEnd;
}

// The pin argument, or -1 when the chip has no such pin.
int prvPin(lua_State *L, int arg) {
    lua_Integer pin = luaL_checkinteger(L, arg);
    return prvPinOk(pin) ? static_cast<int>(pin) : -1;
}

void prvUs(uint32_t us) {
    vexo_timer_us_delay(us);
}

void prvOut(int pin, int level) {
    vexo_gpio_mode(pin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, level);
}

void prvIn(int pin) {
    vexo_gpio_mode(pin, VEXO_GPIO_INPUT, VEXO_GPIO_PULLUP, 0);
}

// Waits up to `us` for the pin to show `level`; false on time-out.
bool prvWaitLevel(int pin, int level, uint32_t us) {
    uint64_t end = vexo_mcu_tick64() + us * kTicksPerUs;
    while (vexo_gpio_get(pin) != level)
        if (vexo_mcu_tick64() >= end) return false;
    return true;
}

// Bytes to send: a zbuff's whole storage or a string.
const uint8_t *prvData(lua_State *L, int arg, size_t *len) {
    if (vexo_zbuff_t *zb = vexo_zbuff_test(L, arg)) {
        *len = zb->len;
        return zb->addr;
    }
    return reinterpret_cast<const uint8_t *>(luaL_checklstring(L, arg, len));
}

// ------------------------------------------------------------------ 1-Wire

// The line is released (not driven high) after the reset low: a device
// answers with its presence pulse within 60 µs, and driving against it would
// short the bus.
// The release's tick.
uint64_t prvW1Reset(int pin) {
    prvOut(pin, 0);
    prvUs(550);
    uint64_t released = vexo_mcu_tick64();
    prvIn(pin);
    prvUs(40);
    return released;
}

// Receive mode lasts 480 µs from the release (the bus's reset-high time):
// slots that start sooner fall into other devices' presence pulses.
bool prvW1Presence(int pin, uint64_t released) {
    prvIn(pin);
    bool seen = prvWaitLevel(pin, 0, 200) && prvWaitLevel(pin, 1, 240);
    uint64_t end = released + 480 * kTicksPerUs;
    while (seen && vexo_mcu_tick64() < end) {
    }
    return seen;
}

bool prvW1Connect(int pin) {
    return prvW1Presence(pin, prvW1Reset(pin));
}

void prvW1WriteByte(int pin, uint8_t b) {
    prvOut(pin, 1);
    for (int i = 0; i < 8; i++, b >>= 1) {
        vexo_gpio_set(pin, 0);
        prvUs(b & 1 ? 2 : 60);
        vexo_gpio_set(pin, 1);
        prvUs(b & 1 ? 60 : 2);
    }
}

uint8_t prvW1ReadByte(int pin) {
    uint8_t b = 0;
    prvUs(90);
    for (int i = 0; i < 8; i++) {
        prvOut(pin, 0);
        prvUs(2);
        prvIn(pin);
        if (vexo_gpio_get(pin)) b |= static_cast<uint8_t>(1u << i);
        prvUs(60);
    }
    return b;
}

// Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1, reflected).
const uint8_t *prvCrcTable() {
    static uint8_t table[256];
    static bool made = false;
    if (!made) {
        for (unsigned n = 0; n < 256; n++) {
            uint8_t c = static_cast<uint8_t>(n);
            for (int k = 0; k < 8; k++)
                c = static_cast<uint8_t>(c & 1 ? (c >> 1) ^ 0x8C : c >> 1);
            table[n] = c;
        }
        made = true;
    }
    return table;
}

uint8_t prvCrc8(const uint8_t *p, size_t n) {
    const uint8_t *t = prvCrcTable();
    uint8_t crc = 0;
    while (n--)
        crc = t[crc ^ *p++];
    return crc;
}

int l_sensor_w1_reset(lua_State *L) {
    int pin = prvPin(L, 1);
    if (pin >= 0) prvW1Reset(pin);
    return 0;
}

int l_sensor_w1_connect(lua_State *L) {
    int pin = prvPin(L, 1);
    bool seen = false;
    if (pin >= 0) {
        vexo_os_entry_cri();
        seen = prvW1Connect(pin);
        vexo_os_exit_cri();
    }
    lua_pushboolean(L, seen);
    return 1;
}

int l_sensor_w1_write(lua_State *L) {
    int pin = prvPin(L, 1);
    int top = lua_gettop(L);
    if (pin < 0) return 0;
    for (int i = 2; i <= top; i++) {
        auto b = static_cast<uint8_t>(luaL_checkinteger(L, i) & 0xFF);
        vexo_os_entry_cri();
        prvW1WriteByte(pin, b);
        vexo_os_exit_cri();
    }
    return 0;
}

int l_sensor_w1_read(lua_State *L) {
    int pin = prvPin(L, 1);
    lua_Integer n = luaL_checkinteger(L, 2);
    if (pin < 0 || n <= 0) return 0;
    // Raises before anything is read when the stack cannot take them all.
    luaL_checkstack(L, static_cast<int>(n > INT_MAX - 8 ? INT_MAX - 8 : n), "too many bytes");
    for (lua_Integer i = 0; i < n; i++) {
        vexo_os_entry_cri();
        uint8_t b = prvW1ReadByte(pin);
        vexo_os_exit_cri();
        lua_pushinteger(L, b);
    }
    return static_cast<int>(n);
}

// Pins whose sensor this library has told to convert since the board
// started: before that the scratchpad holds the power-on value.
uint8_t ds_converted[kPinEnd];

constexpr int16_t kPowerOnRaw = 0x0550; // +85.0 °C

int l_sensor_ds18b20(lua_State *L) {
    int pin = prvPin(L, 1);
    bool check = lua_isnoneornil(L, 2) ? true : lua_toboolean(L, 2);
    int err = 0;
    int32_t value = 0;
    uint8_t pad[9] = {};
    if (pin < 0) {
        err = -1;
    } else {
        vexo_os_entry_cri();
        if (!prvW1Connect(pin)) {
            err = -1;
        } else {
            prvW1WriteByte(pin, 0xCC);
            prvW1WriteByte(pin, 0x44);
            if (!prvW1Connect(pin)) {
                err = -2;
            } else {
                prvW1WriteByte(pin, 0xCC);
                prvW1WriteByte(pin, 0xBE);
                pad[0] = prvW1ReadByte(pin);
                pad[1] = prvW1ReadByte(pin);
                if (check) {
                    for (int i = 2; i < 9; i++)
                        pad[i] = prvW1ReadByte(pin);
                    if (prvCrc8(pad, 8) != pad[8]) err = -4;
                }
            }
        }
        vexo_os_exit_cri();
    }
    bool first = pin >= 0 && !ds_converted[pin];
    if (pin >= 0 && err != -1) ds_converted[pin] = 1;
    if (!err) {
        auto raw = static_cast<int16_t>(pad[1] << 8 | pad[0]);
        auto tenths = static_cast<int32_t>(fabs(raw) * 0.0625 * 10 + 0.5);
        value = raw < 0 ? -tenths : tenths;
        // The power-on value is no measurement: nothing converted yet.
        if (value < -550 || value > 1250 || (first && raw == kPowerOnRaw)) err = 1;
    }
    if (err) {
        VLOGI("ds18b20 read fail");
        lua_pushinteger(L, err < 0 ? err : 0);
        lua_pushboolean(L, 0);
        return 2;
    }
    lua_pushinteger(L, value);
    lua_pushboolean(L, 1);
    return 2;
}

// --------------------------------------------------------------------- DHT

int l_sensor_dht1x(lua_State *L) {
    int pin = prvPin(L, 1);
    bool check = lua_toboolean(L, 2);
    uint8_t b[5] = {};
    auto fail = [L] {
        lua_pushinteger(L, 0);
        lua_pushinteger(L, 0);
        lua_pushboolean(L, 0);
        return 3;
    };
    if (pin < 0) return fail();
    prvOut(pin, 1);
    vexo_timer_mdelay(100);
    vexo_gpio_set(pin, 0);
    vexo_timer_mdelay(20);
    vexo_gpio_set(pin, 1);
    vexo_os_entry_cri();
    prvIn(pin);
    prvUs(10);
    uint64_t high_end = 0;
    bool ok = prvWaitLevel(pin, 0, 100);
    if (ok) {
        high_end = vexo_mcu_tick64() + 200 * kTicksPerUs;
        ok = prvWaitLevel(pin, 1, 100);
    }
    if (ok) {
        uint64_t now = vexo_mcu_tick64();
        ok = prvWaitLevel(pin, 0, now < high_end ? static_cast<uint32_t>((high_end - now) / kTicksPerUs) : 0);
    }
    for (int i = 0; ok && i < 40; i++) {
        ok = prvWaitLevel(pin, 1, 200);
        if (!ok) break;
        prvUs(30);
        if (vexo_gpio_get(pin)) b[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
        ok = prvWaitLevel(pin, 0, 200);
    }
    vexo_os_exit_cri();
    if (!ok) return fail();
    // Humidity has no sign; the temperature's is bit 7 of either of its
    // bytes (integer part on some parts, tenths on others).
    lua_Integer first = (b[0] & 0x7F) * 100 + b[1];
    lua_Integer second = (b[2] & 0x7F) * 100 + (b[3] & 0x7F);
    if ((b[2] | b[3]) & 0x80) second = -second;
    lua_pushinteger(L, first);
    lua_pushinteger(L, second);
    lua_pushboolean(L, check ? static_cast<uint8_t>(b[0] + b[1] + b[2] + b[3]) == b[4] : true);
    return 3;
}

// ------------------------------------------------------ 24-bit bridge ADCs

// The 24-bit count, or -1 when the part never signalled a conversion.
int32_t prvBridgeRead(int data, int clock) {
    prvOut(data, 1);
    prvUs(1);
    prvOut(clock, 0);
    prvIn(data);
    bool ready = false;
    for (int i = 0; i < 50 && !(ready = !vexo_gpio_get(data)); i++)
        prvUs(100);
    if (!ready) return -1;
    uint32_t v = 0;
    vexo_os_entry_cri();
    for (int i = 0; i < 24; i++) {
        vexo_gpio_set(clock, 1);
        prvUs(1);
        vexo_gpio_set(clock, 0);
        prvUs(1);
        v = v << 1 | (vexo_gpio_get(data) ? 1u : 0u);
    }
    vexo_gpio_set(clock, 1);
    prvUs(1);
    vexo_gpio_set(clock, 0);
    vexo_os_exit_cri();
    return static_cast<int32_t>(v);
}

int prvBridge(lua_State *L, int divisor) {
    int data = prvPin(L, 1), clock = prvPin(L, 2);
    int32_t v = data < 0 || clock < 0 ? -1 : prvBridgeRead(data, clock);
    if (v < 0) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushinteger(L, v / divisor);
    return 1;
}

int l_sensor_hx711(lua_State *L) {
    return prvBridge(L, 100);
}

int l_sensor_cs1237(lua_State *L) {
    return prvBridge(L, 1);
}

// ----------------------------------------------------------------- WS2812B

// One bit as two pulse trains of the pin driver: high for `high` busy-loop
// counts, then low for `low`.
void prvWsBit(int pin, uint16_t high, uint16_t low) {
    uint8_t one = 0x80, zero = 0x00;
    vexo_gpio_pulse(pin, &one, 1, high);
    vexo_gpio_pulse(pin, &zero, 1, low);
}

int l_sensor_ws2812b(lua_State *L) {
    int pin = prvPin(L, 1);
    size_t len = 0;
    const uint8_t *data = prvData(L, 2, &len);
    auto t0h = static_cast<uint16_t>(luaL_optinteger(L, 3, 0));
    auto t0l = static_cast<uint16_t>(luaL_optinteger(L, 4, 0));
    auto t1h = static_cast<uint16_t>(luaL_optinteger(L, 5, 0));
    auto t1l = static_cast<uint16_t>(luaL_optinteger(L, 6, 0));
    if (pin < 0) return 0;
    prvOut(pin, 0);
    uint8_t reset = 0x00;
    vexo_gpio_pulse(pin, &reset, 2, t0h);
    vexo_os_entry_cri();
    for (size_t i = 0; i < len; i++)
        for (int bit = 7; bit >= 0; bit--) {
            if (data[i] >> bit & 1)
                prvWsBit(pin, t1h, t1l);
            else
                prvWsBit(pin, t0h, t0l);
        }
    vexo_os_exit_cri();
    return 0;
}

int l_sensor_ws2812b_pwm(lua_State *L) {
    lua_Integer channel = luaL_checkinteger(L, 1);
    size_t len = 0;
    const uint8_t *data = prvData(L, 2, &len);
    vexo_pwm_conf_t conf{};
    conf.period = 800000;
    conf.pnum = 1;
    conf.precision = 100;
    bool ok = channel >= 0 && channel < VEXO_PWM_CHANNELS;
    conf.channel = ok ? static_cast<int>(channel) : -1;
    for (size_t i = 0; i < len; i++)
        for (int bit = 7; bit >= 0; bit--) {
            conf.pulse = data[i] >> bit & 1 ? 66 : 33;
            int ret = ok ? vexo_pwm_setup(&conf) : -1;
            if (ret) {
                VLOGW("vexo_pwm_setup ret %d, end of PWM output", ret);
                return 0;
            }
        }
    return 0;
}

// At 5 MHz one SPI byte is one LED bit: 0xF8 1000 ns high, 0xC0 400 ns.
constexpr int kWsSpiHz = 5000000;
// The data-out pin idles high, and an LED takes a high as a bit, so the frame
// starts with a reset low (40 bytes, 64 µs) in place of one zero byte.
constexpr size_t kWsSpiLeadIn = 40;

int l_sensor_ws2812b_spi(lua_State *L) {
    lua_Integer id = luaL_checkinteger(L, 1);
    size_t len = 0;
    const uint8_t *data = prvData(L, 2, &len);
    if (id < 0 || id >= VEXO_SPI_BUS_COUNT) return 0;
    static vexo_spi_t conf;
    conf = {static_cast<int>(id), 0, 0, 8, 1, 1, 1, kWsSpiHz, VEXO_SPI_NO_CS};
    if (vexo_spi_setup(&conf)) return 0;
    size_t out_len = kWsSpiLeadIn + len * 8;
    auto *out = static_cast<char *>(vexo_heap_malloc(out_len));
    if (out) {
        memset(out, 0, kWsSpiLeadIn);
        char *p = out + kWsSpiLeadIn;
        for (size_t i = 0; i < len; i++)
            for (int bit = 7; bit >= 0; bit--)
                *p++ = static_cast<char>(data[i] >> bit & 1 ? 0xF8 : 0xC0);
        vexo_spi_send(conf.id, out, out_len);
        vexo_heap_free(out);
    }
    vexo_spi_close(conf.id);
    return 0;
}

// ------------------------------------------------------------------- SC12A

constexpr lua_Integer kSc12aNoChip = -65536;

int l_sensor_sc12a(lua_State *L) {
    int sda = prvPin(L, 1), scl = prvPin(L, 2);
    if (sda < 0 || scl < 0) {
        lua_pushinteger(L, kSc12aNoChip);
        return 1;
    }
    auto stop = [sda, scl] {
        prvOut(sda, 0);
        prvUs(5);
        vexo_gpio_set(scl, 1);
        prvUs(5);
        vexo_gpio_set(sda, 1);
        prvUs(5);
    };
    prvOut(sda, 1);
    prvOut(scl, 1);
    prvUs(5);
    vexo_gpio_set(sda, 0);
    prvUs(5);
    vexo_gpio_set(scl, 0);
    for (int bit = 7; bit >= 0; bit--) {
        vexo_gpio_set(scl, 0);
        prvUs(10);
        vexo_gpio_set(sda, 0x81 >> bit & 1);
        prvUs(5);
        vexo_gpio_set(scl, 1);
        prvUs(5);
        vexo_gpio_set(scl, 0);
        prvUs(5);
    }
    prvIn(sda);
    vexo_gpio_set(scl, 1);
    if (!prvWaitLevel(sda, 0, 3000)) {
        vexo_gpio_set(scl, 0);
        stop();
        lua_pushinteger(L, kSc12aNoChip);
        return 1;
    }
    uint32_t v = 0;
    for (int i = 0; i < 16; i++) {
        vexo_gpio_set(scl, 0);
        prvUs(5);
        vexo_gpio_set(scl, 1);
        prvUs(5);
        v = v << 1 | (vexo_gpio_get(sda) ? 1u : 0u);
    }
    vexo_gpio_set(scl, 0);
    prvOut(sda, 1);
    prvUs(5);
    vexo_gpio_set(scl, 1);
    prvUs(5);
    vexo_gpio_set(scl, 0);
    stop();
    lua_pushinteger(L, ~v & 0xFFFF);
    return 1;
}

const rotable_Reg_t reg_sensor[] = {
    {"w1_reset", ROREG_FUNC(l_sensor_w1_reset)},
    {"w1_connect", ROREG_FUNC(l_sensor_w1_connect)},
    {"w1_write", ROREG_FUNC(l_sensor_w1_write)},
    {"w1_read", ROREG_FUNC(l_sensor_w1_read)},
    {"ds18b20", ROREG_FUNC(l_sensor_ds18b20)},
    {"dht1x", ROREG_FUNC(l_sensor_dht1x)},
    {"hx711", ROREG_FUNC(l_sensor_hx711)},
    {"cs1237", ROREG_FUNC(l_sensor_cs1237)},
    {"ws2812b", ROREG_FUNC(l_sensor_ws2812b)},
    {"ws2812b_pwm", ROREG_FUNC(l_sensor_ws2812b_pwm)},
    {"ws2812b_spi", ROREG_FUNC(l_sensor_ws2812b_spi)},
    {"sc12a", ROREG_FUNC(l_sensor_sc12a)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_sensor(lua_State *L) {
    vexo_newlib2(L, reg_sensor);
    return 1;
}
