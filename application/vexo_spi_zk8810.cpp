// Chip port of the SPI buses and the device layer over it: script buses 0-2
// and 5 map to the chip's ports; devices drive their own chip-select GPIO and
// bring their speed and clock mode before each transfer.
#include <stdint.h>
#include <string.h>

#include "core_gpio.h"
#include "core_spi.h"
#include "vexo_gpio.h"
#include "vexo_spi.h"

namespace {

constexpr uint8_t kNoPort = 0xFF;

struct BusRoute {
    uint8_t port; // kNoPort: the bus does not exist on this chip
    uint8_t clk, mosi, miso, function, hw_cs;
};
constexpr BusRoute kRoutes[VEXO_SPI_BUS_COUNT] = {
    {SPI_ID0, 28, 30, 31, 0, 29}, {SPI_ID1, 6, 8, 9, 3, 7}, {SPI_ID2, 18, 20, 21, 0, 19},
    {kNoPort, 0, 0, 0, 0, 0},     {kNoPort, 0, 0, 0, 0, 0}, {HSPI_ID0, 44, 45, 47, 3, 46},
};

struct Spi_Struct {
    uint8_t id;       // chip port
    uint8_t mode;     // duplex mode of the last setup
    vexo_spi_t setup; // the last setup; a device's carries no chip select
};
Spi_Struct vexo_spi[VEXO_SPI_BUS_COUNT];
// A bus never set up has a zeroed entry, which would name the high-speed port.
bool bus_ready[VEXO_SPI_BUS_COUNT];

// One pending non-blocking completion per port. The driver calls the port's
// callback after blocking transfers too, so the user's callback is handed
// over once and dropped: a later blocking transfer must not report it again.
struct Pending {
    vexo_spi_cb_t cb;
    void *param;
};
Pending pending[SPI_MAX];

int32_t prvDone(void *pData, void *) {
    auto port = static_cast<unsigned>(reinterpret_cast<uintptr_t>(pData));
    if (port >= SPI_MAX || !pending[port].cb) return 0;
    Pending p = pending[port];
    pending[port] = {nullptr, nullptr};
    return p.cb(pData, p.param);
}

const BusRoute *prvRoute(int id) {
    if (id < 0 || id >= VEXO_SPI_BUS_COUNT || kRoutes[id].port == kNoPort) return nullptr;
    return &kRoutes[id];
}

// The port of a bus that has been set up, or -1.
int prvPort(int id) {
    if (!prvRoute(id) || !bus_ready[id]) return -1;
    return vexo_spi[id].id;
}

uint8_t prvMode(const vexo_spi_t &c) {
    return static_cast<uint8_t>((c.CPOL ? 2 : 0) + (c.CPHA ? 1 : 0));
}

int prvOpen(const vexo_spi_t &c, bool with_hw_cs) {
    const BusRoute *r = prvRoute(c.id);
    if (!r) return -1;
    vexo_spi[c.id] = {r->port, static_cast<uint8_t>(c.mode), c};
    bus_ready[c.id] = true;
    GPIO_Iomux(r->clk, r->function);
    GPIO_Iomux(r->mosi, r->function);
    GPIO_Iomux(r->miso, r->function);
    if (with_hw_cs && (c.cs == 0 || c.cs == r->hw_cs)) GPIO_Iomux(r->hw_cs, r->function);
    pending[r->port] = {nullptr, nullptr};
    SPI_MasterInit(r->port, static_cast<uint8_t>(c.dataw), prvMode(c), static_cast<uint32_t>(c.bandrate),
                   prvDone, nullptr);
    return 0;
}

void prvSelect(const vexo_spi_device_t *d, int level) {
    if (d->spi_config.cs != VEXO_SPI_NO_CS) vexo_gpio_set(d->spi_config.cs, level);
}

} // namespace

extern "C" {

int vexo_spi_setup(vexo_spi_t *spi) {
    return prvOpen(*spi, true);
}

int vexo_spi_bus_setup(vexo_spi_device_t *device) {
    vexo_spi_t c = device->spi_config;
    c.id = device->bus_id;
    c.cs = VEXO_SPI_NO_CS; // the device's own, not the bus's
    return prvOpen(c, false);
}

int vexo_spi_close(int) {
    return 0;
}

int vexo_spi_transfer(int id, const char *send_buf, size_t send_length, char *recv_buf, size_t recv_length) {
    int port = prvPort(id);
    if (port < 0) return 0;
    auto p = static_cast<uint8_t>(port);
    auto *tx = reinterpret_cast<const uint8_t *>(send_buf);
    auto *rx = reinterpret_cast<uint8_t *>(recv_buf);
    // A full-duplex exchange clocks recv_length bytes out: past short send
    // data it sends 0xFF from the receive buffer, never what lies beyond.
    if (vexo_spi[id].mode && rx && send_length < recv_length) {
        memset(rx, 0xFF, recv_length);
        if (tx && send_length) memcpy(rx, tx, send_length);
        tx = nullptr;
    }
    int32_t r = vexo_spi[id].mode ? SPI_BlockTransfer(p, tx, rx, static_cast<uint32_t>(recv_length))
                                  : SPI_FlashBlockTransfer(p, tx, static_cast<uint32_t>(send_length), rx,
                                                           static_cast<uint32_t>(recv_length));
    return r == 0 ? static_cast<int>(recv_length) : 0;
}

int vexo_spi_send(int id, const char *send_buf, size_t length) {
    int port = prvPort(id);
    if (port < 0) return 0;
    int32_t r = SPI_BlockTransfer(static_cast<uint8_t>(port), reinterpret_cast<const uint8_t *>(send_buf),
                                  nullptr, static_cast<uint32_t>(length));
    return r == 0 ? static_cast<int>(length) : 0;
}

int vexo_spi_recv(int id, char *recv_buf, size_t length) {
    int port = prvPort(id);
    if (port < 0) return 0;
    auto *buf = reinterpret_cast<uint8_t *>(recv_buf);
    int32_t r = SPI_BlockTransfer(static_cast<uint8_t>(port), buf, buf, static_cast<uint32_t>(length));
    return r == 0 ? static_cast<int>(length) : 0;
}

int vexo_spi_change_speed(int id, uint32_t speed) {
    int port = prvPort(id);
    if (port >= 0) SPI_SetNewConfig(static_cast<uint8_t>(port), speed, SPI_MODE_KEEP);
    return 0;
}

int vexo_spi_no_block_transfer(int id, uint8_t *tx_buff, uint8_t *rx_buff, size_t len, vexo_spi_cb_t CB,
                               void *pParam) {
    int port = prvPort(id);
    if (port < 0) return -1;
    auto p = static_cast<uint8_t>(port);
    if (SPI_IsTransferBusy(p)) return -1;
    pending[p] = {CB, pParam};
    SPI_SetCallbackFun(p, prvDone, nullptr);
    SPI_SetNoBlock(p);
    int32_t r = SPI_Transfer(p, tx_buff, rx_buff, static_cast<uint32_t>(len), 0);
    // Not started: the caller keeps its parameter, so it must not be reported.
    if (r != 0) pending[p] = {nullptr, nullptr};
    return static_cast<int>(r);
}

int vexo_spi_get_setup(int id, vexo_spi_t *conf) {
    if (prvPort(id) < 0) return -1;
    *conf = vexo_spi[id].setup;
    return 0;
}

int vexo_spi_get_hw_bus(int id) {
    const BusRoute *r = prvRoute(id);
    return r ? r->port : -1;
}

int vexo_spi_device_config(vexo_spi_device_t *device) {
    int port = prvPort(device->bus_id);
    if (port >= 0)
        SPI_SetNewConfig(static_cast<uint8_t>(port), static_cast<uint32_t>(device->spi_config.bandrate),
                         prvMode(device->spi_config));
    return 0;
}

int vexo_spi_device_setup(vexo_spi_device_t *device) {
    if (vexo_spi_bus_setup(device) != 0) return -1;
    if (device->spi_config.cs != VEXO_SPI_NO_CS) {
        vexo_gpio_t g{};
        g.pin = device->spi_config.cs;
        g.mode = VEXO_GPIO_OUTPUT;
        g.pull = VEXO_GPIO_PULL_NONE;
        g.irq = VEXO_GPIO_HIGH;
        vexo_gpio_setup(&g);
    }
    return 0;
}

int vexo_spi_device_close(vexo_spi_device_t *device) {
    return vexo_spi_close(device->bus_id);
}

int vexo_spi_device_send(vexo_spi_device_t *device, const char *send_buf, size_t length) {
    vexo_spi_device_config(device);
    prvSelect(device, VEXO_GPIO_LOW);
    int r = vexo_spi_send(device->bus_id, send_buf, length);
    prvSelect(device, VEXO_GPIO_HIGH);
    return r;
}

int vexo_spi_device_recv(vexo_spi_device_t *device, char *recv_buf, size_t length) {
    vexo_spi_device_config(device);
    prvSelect(device, VEXO_GPIO_LOW);
    int r = vexo_spi_recv(device->bus_id, recv_buf, length);
    prvSelect(device, VEXO_GPIO_HIGH);
    return r;
}

int vexo_spi_device_transfer(vexo_spi_device_t *device, const char *send_buf, size_t send_length,
                             char *recv_buf, size_t recv_length) {
    vexo_spi_device_config(device);
    prvSelect(device, VEXO_GPIO_LOW);
    int r = -1;
    if (device->spi_config.mode) {
        r = vexo_spi_transfer(device->bus_id, send_buf, send_length, recv_buf, recv_length);
    } else {
        if (send_length > 0) r = vexo_spi_send(device->bus_id, send_buf, send_length);
        if (recv_length > 0) r = vexo_spi_recv(device->bus_id, recv_buf, recv_length);
    }
    prvSelect(device, VEXO_GPIO_HIGH);
    return r;
}

} // extern "C"
