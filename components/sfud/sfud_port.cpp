// The serial-flash layer's port: one selection of the flash is one call of
// the runtime's SPI port, on a script bus (its hardware chip select frames
// the call) or on an SPI device (its own chip select).
#include <string.h>

#include "sfud.h"
#include "vexo_mem.h"
#include "vexo_rtos.h"
#include "vexo_spi.h"

namespace {

// Busy polls: one every millisecond, for at most five minutes (above the
// longest chip erase of these parts), so the task sleeps instead of keeping
// the bus busy.
constexpr size_t kRetryTimes = 300000;

void prvRetryDelay(void) {
    vexo_rtos_task_sleep(1);
}

sfud_err spi_write_read(const sfud_spi *spi, const uint8_t *write_buf, size_t write_size, uint8_t *read_buf,
                        size_t read_size) {
    const auto *v = static_cast<const vexo_sfud_flash_t *>(spi->user_data);
    auto *w = reinterpret_cast<const char *>(write_buf);
    auto *r = reinterpret_cast<char *>(read_buf);
    if (read_size) memset(r, 0xFF, read_size);
    int n = 0;
    if (v->vexo_spi == VEXO_SFUD_BUS) {
        int id = static_cast<const vexo_spi_t *>(v->user_data)->id;
        if (write_size && read_size) {
            n = vexo_spi_transfer(id, w, write_size, r, read_size);
            return n > 0 ? SFUD_SUCCESS : SFUD_ERR_TIMEOUT;
        }
        if (write_size) return vexo_spi_send(id, w, write_size) > 0 ? SFUD_SUCCESS : SFUD_ERR_WRITE;
        if (read_size) return vexo_spi_recv(id, r, read_size) > 0 ? SFUD_SUCCESS : SFUD_ERR_READ;
        return SFUD_SUCCESS;
    }
    if (v->vexo_spi == VEXO_SFUD_DEVICE) {
        auto *d = static_cast<vexo_spi_device_t *>(v->user_data);
        if (write_size && read_size && d->spi_config.mode) {
            // Full duplex: the answer follows the command in one exchange.
            size_t total = write_size + read_size;
            auto *buf = static_cast<char *>(vexo_heap_malloc(total));
            if (!buf) return SFUD_ERR_TIMEOUT;
            memcpy(buf, w, write_size);
            memset(buf + write_size, 0xFF, read_size);
            n = vexo_spi_device_transfer(d, buf, total, buf, total);
            if (n > 0) memcpy(r, buf + write_size, read_size);
            vexo_heap_free(buf);
            return n > 0 ? SFUD_SUCCESS : SFUD_ERR_TIMEOUT;
        }
        if (write_size && read_size) {
            n = vexo_spi_device_transfer(d, w, write_size, r, read_size);
            return n > 0 ? SFUD_SUCCESS : SFUD_ERR_TIMEOUT;
        }
        if (write_size) return vexo_spi_device_send(d, w, write_size) > 0 ? SFUD_SUCCESS : SFUD_ERR_WRITE;
        if (read_size) return vexo_spi_device_recv(d, r, read_size) > 0 ? SFUD_SUCCESS : SFUD_ERR_READ;
        return SFUD_SUCCESS;
    }
    return SFUD_SUCCESS;
}

} // namespace

extern "C" sfud_err sfud_spi_port_init(sfud_flash *flash) {
    flash->spi.wr = spi_write_read;
    flash->spi.lock = nullptr;
    flash->spi.unlock = nullptr;
    flash->spi.user_data = &flash->vexo_sfud;
    flash->retry.delay = prvRetryDelay;
    flash->retry.times = kRetryTimes;
    return SFUD_SUCCESS;
}
