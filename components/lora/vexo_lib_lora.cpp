// The lora library: one SX1268 or LLCC68 on an SPI bus, through our SX126x
// command layer. Radio events become sys_pub publications. The radio's
// interrupt is processed every 10 ms in a task of its own, and that task and
// the script both hold the bus lock around every radio operation, so the two
// never interleave on the SPI bus and pins.
#include <string.h>

#include "rotable2.h"
#include "sx126x/sx126x.h"
#include "vexo_gpio.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_rtos.h"
#include "vexo_spi.h"

#define VEXO_LOG_TAG "lora"
#include "vexo_log.h"

namespace {

constexpr uint32_t kIrqPeriodMs = 10;
constexpr uint32_t kSpiHz = 20000000;
constexpr uint32_t kTaskStack = 4096;
constexpr uint8_t kTaskPriority = 50;
constexpr uint32_t kPollEvent = 1;

// These values travel in the message's arg1 and index kTopics in l_lora_handler, so the two lists
// must keep the same order.
enum { kTxDone = 0, kRxDone = 1, kTxTimeout = 2, kRxTimeout = 3, kRxError = 4 };

// One received packet, allocated as a single block with its bytes behind the header. prvOnRxDone
// creates it, the message carries it, and l_lora_handler frees it, or prvPost when the message
// can't be queued.
struct lora_rx_data {
    uint16_t size;
    int16_t rssi;
    int8_t snr;
    uint8_t data[];
};

RadioEvents_t prvEvents;
void *prvLock;
vexo_rtos_task_handle prvTask;
vexo_rtos_timer_t prvTimer;
// Set at the end of wiring in init. Until then the other script functions return without touching
// the lock or the radio.
bool prvWired;

// Holds the bus lock for the length of a scope, so every return path releases it. prvLock must
// exist before one is built.
class BusLock {
  public:
    BusLock() { vexo_mutex_lock(prvLock); }
    ~BusLock() { vexo_mutex_unlock(prvLock); }
    BusLock(const BusLock &) = delete;
    BusLock &operator=(const BusLock &) = delete;
};

int l_lora_handler(lua_State *L, void *ptr) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    auto *rx = static_cast<lora_rx_data *>(ptr);
    static const char *const kTopics[] = {"LORA_TX_DONE", "LORA_RX_DONE", "LORA_TX_TIMEOUT",
                                          "LORA_RX_TIMEOUT", "LORA_RX_ERROR"};
    // arg1 is checked before it indexes kTopics. If sys_pub isn't a function the event is dropped,
    // and the value lua_getglobal pushed is removed by the other branch.
    if (msg && msg->arg1 >= 0 && msg->arg1 <= kRxError && lua_getglobal(L, "sys_pub") == LUA_TFUNCTION) {
        lua_pushstring(L, kTopics[msg->arg1]);
        int n = 1;
        // A received packet is published with five arguments: topic, data, size, rssi and snr. The
        // other events carry just the topic.
        if (msg->arg1 == kRxDone && rx) {
            lua_pushlstring(L, reinterpret_cast<const char *>(rx->data), rx->size);
            lua_pushinteger(L, rx->size);
            lua_pushinteger(L, rx->rssi);
            lua_pushinteger(L, rx->snr);
            n = 5;
        }
        // The record is freed even when a subscriber raises.
        if (lua_pcall(L, n, 0, 0) != LUA_OK) {
            VLOGE("%s", lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    } else {
        lua_settop(L, 1);
    }
    vexo_heap_free(rx);
    return 0;
}

void prvPost(int event, void *ptr = nullptr) {
    rtos_msg_t msg{l_lora_handler, ptr, event, 0};
    // Once queued, ptr belongs to l_lora_handler; when queueing fails nobody else will see it, so
    // it is freed here.
    if (vexo_msgbus_put(&msg, 0) != 0) vexo_heap_free(ptr);
}

void prvOnTxDone() {
    prvPost(kTxDone);
}
void prvOnTxTimeout() {
    prvPost(kTxTimeout);
}
void prvOnRxTimeout() {
    prvPost(kRxTimeout);
}
void prvOnRxError() {
    prvPost(kRxError);
}

void prvOnRxDone(uint8_t *payload, uint16_t size, int16_t rssi, int8_t snr) {
    // The payload is copied because it lies on the stack of RadioIrqProcess, which calls this with
    // the bus lock held. Without memory the packet is dropped and no event is published.
    auto *rx = static_cast<lora_rx_data *>(vexo_heap_malloc(sizeof(lora_rx_data) + size));
    if (!rx) {
        VLOGE("rx no memory, %u bytes lost", static_cast<unsigned>(size));
        return;
    }
    rx->size = size;
    rx->rssi = rssi;
    rx->snr = snr;
    memcpy(rx->data, payload, size);
    prvPost(kRxDone, rx);
}

// Board timer: wakes the processing task unless a wake-up already waits.
int prvTick(void *, void *) {
    // Ticks that come while the task is still busy or waiting for the lock would otherwise pile up
    // as events.
    if (prvTask && vexo_rtos_task_event_count(prvTask) == 0)
        vexo_send_event_to_task(prvTask, kPollEvent, 0, 0, 0);
    return 0;
}

void prvIrqTask(void *) {
    vexo_rtos_task_handle self = vexo_rtos_task_current();
    for (;;) {
        vexo_event_t ev;
        // The event's content isn't looked at: any event serves as a wake-up, and a failed wait is
        // simply tried again.
        if (vexo_wait_event_from_task(self, 0, &ev, nullptr, 0) != 0) continue;
        // Taken after the wait and released at the end of each round, so the script can use the
        // radio while the task is idle. The event callbacks run under it too, and do no more than
        // copy and post.
        BusLock lock;
        RadioIrqProcess();
    }
}

bool prvTypeOk(lua_State *L) {
    // A missing or non-string type raises a script error, while an unknown name is logged and
    // gives false. The match is exact, so "Sx1268" is refused. The name isn't stored, as both
    // chips are driven the same way.
    const char *type = luaL_checkstring(L, 1);
    static const char *const kTypes[] = {"llcc68", "LLCC68", "sx1268", "SX1268"};
    for (const char *t : kTypes)
        if (strcmp(type, t) == 0) return true;
    VLOGE("no such ic %s", type);
    return false;
}

lua_Integer prvInt(lua_State *L, int t, const char *key, lua_Integer def) {
    if (!lua_istable(L, t)) return def;
    lua_getfield(L, t, key);
    // Numeric strings count as numbers. A value with a fraction, such as 2.5, has no integer form
    // and gives 0, not the default.
    lua_Integer v = lua_isnumber(L, -1) ? lua_tointeger(L, -1) : def;
    lua_pop(L, 1);
    return v;
}

bool prvBool(lua_State *L, int t, const char *key, bool def) {
    if (!lua_istable(L, t)) return def;
    lua_getfield(L, t, key);
    // Only a real boolean counts: 1 or "true" gives the default.
    bool v = lua_isboolean(L, -1) ? lua_toboolean(L, -1) != 0 : def;
    lua_pop(L, 1);
    return v;
}

uint8_t prvByte(lua_State *L, int t, const char *key, lua_Integer def) {
    // Only the low eight bits are kept, so 300 becomes 44.
    return static_cast<uint8_t>(prvInt(L, t, key, def));
}

int vexo_lora_init(lua_State *L) {
    if (!prvTypeOk(L)) return 0;
    vexo_spi_t spi{};
    spi.id = static_cast<int>(prvInt(L, 2, "id", 0));
    spi.dataw = 8;
    spi.bit_dict = 1;
    spi.master = 1;
    spi.mode = 0;
    spi.bandrate = kSpiHz;
    // The chip select isn't left to the SPI driver; its pin is set up below as an ordinary output.
    spi.cs = VEXO_SPI_NO_CS;
    SX126xSpi = static_cast<uint8_t>(spi.id);
    SX126xCsPin = prvByte(L, 2, "cs", 0);
    SX126xResetPin = prvByte(L, 2, "res", 0);
    SX126xBusyPin = prvByte(L, 2, "busy", 0);
    SX126xDio1Pin = prvByte(L, 2, "dio1", 0);
    bool lora_init = prvBool(L, 2, "lora_init", true);
    // Created by the first init and kept, since the task may already be using it when init runs
    // again.
    if (!prvLock) prvLock = vexo_mutex_create();
    BusLock lock;
    vexo_spi_setup(&spi);
    // Chip select and reset are active low, so both start high: radio deselected and not held in
    // reset.
    vexo_gpio_mode(SX126xCsPin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, VEXO_GPIO_HIGH);
    vexo_gpio_mode(SX126xResetPin, VEXO_GPIO_OUTPUT, VEXO_GPIO_PULLUP, VEXO_GPIO_HIGH);
    vexo_gpio_mode(SX126xBusyPin, VEXO_GPIO_INPUT, VEXO_GPIO_PULLUP, 0);
    vexo_gpio_mode(SX126xDio1Pin, VEXO_GPIO_INPUT, VEXO_GPIO_PULLUP, 0);
    // The order follows the fields of RadioEvents_t: TxDone, TxTimeout, RxDone, RxTimeout,
    // RxError.
    prvEvents = {prvOnTxDone, prvOnTxTimeout, prvOnRxDone, prvOnRxTimeout, prvOnRxError};
    RadioEventsInit(&prvEvents);
    // With lora_init false the pins and callbacks are set up but the radio gets no reset and no
    // set-up commands.
    if (lora_init) RadioInit(&prvEvents);
    prvWired = true;
    // One processing task and timer, however often init runs.
    if (!prvTask) vexo_rtos_task_create(&prvTask, kTaskStack, kTaskPriority, "lora", prvIrqTask, nullptr, 8);
    if (!prvTimer) {
        prvTimer = vexo_create_rtos_timer(prvTick, nullptr, nullptr);
        vexo_start_rtos_timer(prvTimer, kIrqPeriodMs, 1);
    }
    return 0;
}

int vexo_lora_set_channel(lua_State *L) {
    // Arguments are read before the lock is taken, so a wrong type raises its error without the
    // bus being held.
    lua_Integer freq = luaL_optinteger(L, 1, 433000000);
    if (!prvWired) return 0;
    BusLock lock;
    RadioSetChannel(static_cast<uint32_t>(freq));
    return 0;
}

int vexo_lora_set_txconfig(lua_State *L) {
    if (!prvTypeOk(L) || !prvWired) return 0;
    auto mode = static_cast<RadioModems_t>(prvByte(L, 2, "mode", 1));
    auto power = static_cast<int8_t>(prvInt(L, 2, "power", 0));
    uint32_t fdev = prvByte(L, 2, "fdev", 0);
    // An index, not a frequency: 0, 1 and 2 are 125, 250 and 500 kHz.
    uint32_t bandwidth = prvByte(L, 2, "bandwidth", 0);
    uint32_t datarate = prvByte(L, 2, "datarate", 9);
    uint8_t coderate = prvByte(L, 2, "coderate", 4);
    uint16_t preambleLen = prvByte(L, 2, "preambleLen", 8);
    bool fixLen = prvBool(L, 2, "fixLen", false);
    bool crcOn = prvBool(L, 2, "crcOn", true);
    // Read as a number, unlike the boolean options around it, so true counts as 0 here.
    bool freqHopOn = prvInt(L, 2, "freqHopOn", 0) != 0;
    uint8_t hopPeriod = prvByte(L, 2, "hopPeriod", 0);
    bool iqInverted = prvBool(L, 2, "iqInverted", false);
    // Milliseconds, read in full width because a byte would stop at 255. The default of 0 sends
    // without a time-out.
    auto timeout = static_cast<uint32_t>(prvInt(L, 2, "timeout", 0));
    bool rateOptimize = prvBool(L, 2, "rateOptimize", false);
    BusLock lock;
    RadioSetTxConfig(mode, power, fdev, bandwidth, datarate, coderate, preambleLen, fixLen, crcOn, freqHopOn,
                     hopPeriod, iqInverted, timeout, rateOptimize);
    return 0;
}

int vexo_lora_set_rxconfig(lua_State *L) {
    if (!prvTypeOk(L) || !prvWired) return 0;
    auto mode = static_cast<RadioModems_t>(prvByte(L, 2, "mode", 1));
    uint32_t bandwidth = prvByte(L, 2, "bandwidth", 0);
    uint32_t datarate = prvByte(L, 2, "datarate", 9);
    uint8_t coderate = prvByte(L, 2, "coderate", 4);
    uint32_t bandwidthAfc = prvByte(L, 2, "bandwidthAfc", 0);
    uint16_t preambleLen = prvByte(L, 2, "preambleLen", 8);
    uint16_t symbTimeout = prvByte(L, 2, "symbTimeout", 0);
    bool fixLen = prvBool(L, 2, "fixLen", false);
    // Used only when fixLen is true; without it RadioSetRxConfig takes the radio's maximum.
    uint8_t payloadLen = prvByte(L, 2, "payloadLen", 0);
    bool crcOn = prvBool(L, 2, "crcOn", true);
    bool freqHopOn = prvInt(L, 2, "freqHopOn", 0) != 0;
    uint8_t hopPeriod = prvByte(L, 2, "hopPeriod", 0);
    bool iqInverted = prvBool(L, 2, "iqInverted", false);
    // When true, later recv calls ignore their time-out and the radio keeps receiving after each
    // packet.
    bool rxContinuous = prvBool(L, 2, "rxContinuous", false);
    bool rateOptimize = prvBool(L, 2, "rateOptimize", false);
    BusLock lock;
    RadioSetRxConfig(mode, bandwidth, datarate, coderate, bandwidthAfc, preambleLen, symbTimeout, fixLen,
                     payloadLen, crcOn, freqHopOn, hopPeriod, iqInverted, rxContinuous, rateOptimize);
    return 0;
}

// The radio holds at most 255 bytes a packet: longer data is refused whole
// rather than cut.
int vexo_lora_send(lua_State *L) {
    size_t len = 0;
    const char *data = luaL_checklstring(L, 1, &len);
    if (len > SX126X_MAX_PAYLOAD) {
        VLOGE("send %u bytes refused, at most %u", static_cast<unsigned>(len),
              static_cast<unsigned>(SX126X_MAX_PAYLOAD));
        return 0;
    }
    if (!prvWired) return 0;
    BusLock lock;
    // Standby ends a receive that may still be running before its settings and the shared buffer
    // are overwritten.
    RadioStandby();
    // The call returns once sending has started; the outcome comes later as LORA_TX_DONE or
    // LORA_TX_TIMEOUT.
    RadioSend(reinterpret_cast<const uint8_t *>(data), static_cast<uint8_t>(len));
    return 0;
}

int vexo_lora_recive(lua_State *L) {
    lua_Integer timeout = luaL_optinteger(L, 1, 1000);
    if (!prvWired) return 0;
    BusLock lock;
    RadioStandby();
    // This only starts the receive. The result is published as LORA_RX_DONE, LORA_RX_TIMEOUT or
    // LORA_RX_ERROR.
    RadioRx(static_cast<uint32_t>(timeout));
    return 0;
}

int vexo_lora_mode(lua_State *L) {
    lua_Integer mode = luaL_optinteger(L, 1, 1);
    // Values other than the SLEEP and STANDBY constants of the table below are ignored without an
    // error.
    if (!prvWired || (mode != 0 && mode != 1)) return 0;
    BusLock lock;
    if (mode == 1)
        RadioStandby();
    else
        RadioSleep();
    return 0;
}

// recv and recive are two names for one function. SLEEP and STANDBY must keep the values
// vexo_lora_mode tests for, and the null entry ends the table.
const rotable_Reg_t reg_lora[] = {
    {"init", ROREG_FUNC(vexo_lora_init)},
    {"set_channel", ROREG_FUNC(vexo_lora_set_channel)},
    {"set_txconfig", ROREG_FUNC(vexo_lora_set_txconfig)},
    {"set_rxconfig", ROREG_FUNC(vexo_lora_set_rxconfig)},
    {"send", ROREG_FUNC(vexo_lora_send)},
    {"recv", ROREG_FUNC(vexo_lora_recive)},
    {"recive", ROREG_FUNC(vexo_lora_recive)},
    {"mode", ROREG_FUNC(vexo_lora_mode)},
    {"SLEEP", ROREG_INT(0)},
    {"STANDBY", ROREG_INT(1)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_lora(lua_State *L) {
    vexo_newlib2(L, reg_lora);
    return 1;
}
