// The disk glue under the FAT layer: drive 0's operation table, the card's
// power cycle before each initialisation, time stamps from the board's RTC
// and the volume lock on a board mutex.
#include "diskio.h"

#include <time.h>

#include "vexo_gpio.h"
#include "vexo_log.h"
#include "vexo_rtc.h"
#include "vexo_rtos.h"

#define VEXO_LOG_TAG "vexo.fatfs"

// Nonzero turns on the debug log lines of disk_open, disk_initialize, disk_status, disk_read and
// disk_ioctl, and those of the RAM disk. The NOTRDY lines are logged regardless of it.
uint8_t FATFS_DEBUG = 0;
// 0xFF means no power pin, and disk_initialize then skips the power cycle.
uint8_t FATFS_POWER_PIN = 0xFF;
uint16_t FATFS_POWER_DELAY = 1;

namespace {

// An empty slot is one whose opts is null. diskio_open fills it once and nothing here clears it,
// so a second open is refused with 3.
block_disk_t disks[1];
void *volume_mutex;

// Gives null for another drive number and for a slot that was never opened, so the disk_ functions
// need one null test before they look at their own operation.
const block_disk_t *disk_of(BYTE pdrv) {
    if (pdrv != 0 || disks[0].opts == nullptr) return nullptr;
    return &disks[0];
}

} // namespace

extern "C" {

int diskio_open(BYTE pdrv, block_disk_t *disk) {
    if (FATFS_DEBUG) VLOGD("disk_open >> %d", pdrv);
    if (pdrv != 0 || disk == nullptr || disk->opts == nullptr || disks[0].opts != nullptr) return 3;
    // The table is copied, so the caller's block_disk_t may be a local. What userdata and opts
    // point to must outlive the slot.
    disks[0] = *disk;
    return 0;
}

DSTATUS disk_initialize(BYTE pdrv) {
    if (FATFS_DEBUG) VLOGD("disk_initialize >> %d", pdrv);
    const block_disk_t *d = disk_of(pdrv);
    if (d == nullptr || d->opts->initialize == nullptr) {
        VLOGD("NOTRDY >> %d", pdrv);
        return STA_NOINIT | STA_NODISK;
    }
    if (FATFS_POWER_PIN != 0xFF) {
        vexo_gpio_t gpio{};
        gpio.pin = FATFS_POWER_PIN;
        gpio.mode = VEXO_GPIO_OUTPUT;
        gpio.pull = VEXO_GPIO_PULL_NONE;
        gpio.irq = VEXO_GPIO_LOW;
        vexo_gpio_setup(&gpio);
        // Low, wait, then high: the card starts each initialisation from a fresh power-up. The
        // cycle must be over before the driver's initialize talks to the card.
        vexo_gpio_set(FATFS_POWER_PIN, VEXO_GPIO_LOW);
        vexo_rtos_task_sleep(FATFS_POWER_DELAY);
        vexo_gpio_set(FATFS_POWER_PIN, VEXO_GPIO_HIGH);
    }
    DSTATUS st = d->opts->initialize(d->userdata);
    if (st & STA_NOINIT) VLOGD("NOTRDY >> %d", pdrv);
    return st;
}

DSTATUS disk_status(BYTE pdrv) {
    if (FATFS_DEBUG) VLOGD("disk_status >> %d", pdrv);
    const block_disk_t *d = disk_of(pdrv);
    if (d == nullptr || d->opts->status == nullptr) return STA_NOINIT | STA_NODISK;
    return d->opts->status(d->userdata);
}

DRESULT disk_read(BYTE pdrv, BYTE *buff, LBA_t sector, UINT count) {
    if (FATFS_DEBUG) VLOGD("disk_read >> %d", pdrv);
    const block_disk_t *d = disk_of(pdrv);
    if (d == nullptr || d->opts->read == nullptr) return RES_NOTRDY;
    return d->opts->read(d->userdata, buff, sector, count);
}

DRESULT disk_write(BYTE pdrv, const BYTE *buff, LBA_t sector, UINT count) {
    const block_disk_t *d = disk_of(pdrv);
    if (d == nullptr || d->opts->write == nullptr) return RES_NOTRDY;
    return d->opts->write(d->userdata, buff, sector, count);
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void *buff) {
    if (FATFS_DEBUG) VLOGD("disk_ioctl >> %d %d", pdrv, cmd);
    const block_disk_t *d = disk_of(pdrv);
    if (d == nullptr || d->opts->ioctl == nullptr) return RES_NOTRDY;
    return d->opts->ioctl(d->userdata, cmd, buff);
}

// The RTC's time (UTC) as a FAT stamp, kept inside the years FAT can hold.
DWORD get_fattime(void) {
    struct tm t {};
    vexo_rtc_get(&t);
    int year = t.tm_year + Base_year;
    // The year field counts from 1980, so an earlier clock gives 1 January 1980, 00:00. Month and
    // day are 1 because FAT has no month 0 or day 0.
    if (year < 1980) return (0u << 25) | (1u << 21) | (1u << 16);
    if (year > 2107) year = 2107;
    // Seconds are kept in steps of two. 2024-05-17 13:45:31 packs year 44, month 5, day 17, hour
    // 13, minute 45 and 15 for the seconds. The last year, 2107, gives 127, the most the 7-bit
    // year field holds.
    return static_cast<DWORD>(year - 1980) << 25 | static_cast<DWORD>(t.tm_mon + 1) << 21 |
           static_cast<DWORD>(t.tm_mday) << 16 | static_cast<DWORD>(t.tm_hour) << 11 |
           static_cast<DWORD>(t.tm_min) << 5 | static_cast<DWORD>(t.tm_sec / 2);
}

int ff_mutex_create(int) {
    // One mutex serves every volume number and is made once; a later call finds it and reports
    // success again.
    if (volume_mutex == nullptr) volume_mutex = vexo_mutex_create();
    return volume_mutex != nullptr;
}

void ff_mutex_delete(int) {}

// Returns 1 when the lock is held and 0 when the mutex was never made or the lock call failed.
int ff_mutex_take(int) {
    return volume_mutex != nullptr && vexo_mutex_lock(volume_mutex) == 0;
}

void ff_mutex_give(int) {
    if (volume_mutex != nullptr) vexo_mutex_unlock(volume_mutex);
}

} // extern "C"
