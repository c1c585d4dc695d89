// The LCD, storage and service tasks, the script task's start function, and
// the heap and stack reports of the fatal paths.
#include <stdlib.h>
#include <string.h>

#include <zbar.h>

#include "core_debug.h"
#include "core_gpio.h"
#include "core_heap.h"
#include "core_os.h"
#include "core_service_ctrl.h"
#include "core_spi.h"
#include "core_start.h"
#include "kernel.h"

using namespace zbar;

extern "C" {
// The runtime's file calls and the script task's body and base. Weak, so that
// board-only programs link without the runtime: files then cannot be opened
// and there is no script task.
__attribute__((weak)) int vexo_fs_fopen(const char *path, const char *mode);
// Only vexo_fs_fopen is tested before use. The close and write calls are made after it has
// returned a descriptor, so a runtime that supplies the open must supply these two as well.
__attribute__((weak)) int vexo_fs_fclose(int fd);
__attribute__((weak)) size_t vexo_fs_fwrite(const void *ptr, size_t size, size_t nmemb, int fd);
__attribute__((weak)) void vexo_main_task(void *param);
__attribute__((weak)) void vexo_base_init(void);
}
// Shared by the tasks below and the update writer. It has static storage, so every handle and
// pointer in it starts as null, and the code tests several of them to tell whether a task, a flash
// record or an update exists.
Service_CtrlStruct prvService;

namespace {

constexpr uint32_t kLCDStack = 2048, kLCDPriority = 6;
constexpr uint32_t kServiceStack = 4096, kServicePriority = 2;
constexpr uint32_t kStorgeStack = 2048, kStorgePriority = 2;
constexpr uint32_t kVexoraTaskStack = 16384, kVexoraTaskPriority = 3;
constexpr uint32_t kCRC32Gen = 0x04C11DB7u;
constexpr uint8_t kLCDCmdColumn = 0x2A, kLCDCmdRow = 0x2B, kLCDCmdWrite = 0x2C;
// Code addresses of the image that a return address on a stack can hold.
constexpr uint32_t kCodeLow = 0x01010005u, kCodeHigh = 0x01400003u;
constexpr uint32_t kStorgeIdleWaitTicks = 6000; // kernel ticks of 10 ms: 60 s

// Narrows without a check. Where a pointer comes from a caller, test it with Fits first; Send does
// this for its first parameter only, so pointers passed in p2 or p3 are the sender's to test.
uint32_t Addr(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
// The way back from Addr. T may also be a function type, which is how callbacks travel through an
// event and are called on the far side.
template <class T> T *Ptr(uint32_t v) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(v));
}

// Board pointers (heap, image) fit the events' 32-bit parameters; anything
// else would come back truncated, so it is refused before it is queued.
bool Fits(const void *p) {
    return reinterpret_cast<uintptr_t>(p) <= UINT32_MAX;
}

// Returns 0 once the event is queued. On any other result nothing was queued, and whatever the
// pointers refer to still belongs to the sender.
int32_t Send(void *task, uint32_t id, const void *p1, uint32_t p2, uint32_t p3) {
    if (!Fits(p1)) return -ERROR_PARAM_INVALID;
    return Task_SendEventResult(task, id, Addr(p1), p2, p3);
}

// ---- LCD task ----

uint8_t prvGrayTable[256][2]; // grey level to RGB565, big-endian

void prvLCD_Select(const LCD_DrawStruct *d, uint8_t level) {
    GPIO_Output(d->CSPin, level);
}

// The data/command pin is low for the command byte and high for its data. It is left high on
// return, so pixels sent straight after the write command are taken as data without touching the
// pin again.
void prvLCD_Command(const LCD_DrawStruct *d, uint8_t cmd, const uint8_t *data, uint32_t len) {
    GPIO_Output(d->DCPin, 0);
    if (d->DCDelay) Task_DelayUS(d->DCDelay);
    prvLCD_Select(d, 0);
    SPI_BlockTransfer(d->SpiID, &cmd, nullptr, 1);
    prvLCD_Select(d, 1);
    GPIO_Output(d->DCPin, 1);
    if (len) {
        prvLCD_Select(d, 0);
        SPI_BlockTransfer(d->SpiID, data, nullptr, len);
        prvLCD_Select(d, 1);
    }
}

// Sends both edges of each axis as big-endian 16-bit values, inclusive of the panel offset: x1 =
// 0, x2 = 239 with xoffset 0 goes out as 00 00 00 EF. The write command comes last because the
// pixel stream must follow it directly.
void prvLCD_Window(const LCD_DrawStruct *d) {
    auto be = [](uint8_t *p, uint32_t a, uint32_t b) {
        p[0] = static_cast<uint8_t>(a >> 8);
        p[1] = static_cast<uint8_t>(a);
        p[2] = static_cast<uint8_t>(b >> 8);
        p[3] = static_cast<uint8_t>(b);
    };
    uint8_t win[4];
    be(win, d->x1 + d->xoffset, d->x2 + d->xoffset);
    prvLCD_Command(d, kLCDCmdColumn, win, sizeof win);
    be(win, d->y1 + d->yoffset, d->y2 + d->yoffset);
    prvLCD_Command(d, kLCDCmdRow, win, sizeof win);
    prvLCD_Command(d, kLCDCmdWrite, nullptr, 0);
}

// A grey camera frame goes out in slices through the grey table, so only a
// tenth of its RGB565 size is held at once.
void prvLCD_GrayFrame(const LCD_DrawStruct *d) {
    // Size counts grey bytes, one per pixel. With ten slices, 76800 bytes give slices of 7680
    // pixels and a 15360-byte buffer. A frame with fewer bytes than slices gives 0, and nothing is
    // sent.
    uint32_t slice = d->Size / LCD_GRAY_SLICES;
    if (slice == 0) return;
    auto *buf = static_cast<uint8_t *>(__wrap_malloc(slice * 2));
    if (!buf) {
        DBG_Printf("%s %d:no memory, frame skipped\r\n", __FUNCTION__, __LINE__);
        return;
    }
    // Chip select stays low over all slices, so the panel receives them as one unbroken pixel
    // stream.
    prvLCD_Select(d, 0);
    for (uint32_t s = 0; s < LCD_GRAY_SLICES; s++) {
        const uint8_t *src = d->Data + s * slice;
        for (uint32_t i = 0; i < slice; i++)
            memcpy(buf + 2 * i, prvGrayTable[src[i]], 2);
        SPI_BlockTransfer(d->SpiID, buf, nullptr, slice * 2);
    }
    prvLCD_Select(d, 1);
    __wrap_free(buf);
}

// Runs in the LCD task and takes over d, which is freed at the end in every case. The bus is
// configured anew for each draw, because consecutive draws may name different SPI buses, speeds or
// modes.
void prvLCD_Draw(LCD_DrawStruct *d, bool camera) {
    if (camera || d->Speed > LCD_TX_ONLY_SPEED) SPI_SetTxOnlyFlag(d->SpiID, 1);
    SPI_SetNewConfig(d->SpiID, d->Speed, d->Mode);
    SPI_DMATxInit(d->SpiID, LCD_DMA_TX_STREAM, 0);
    SPI_DMARxInit(d->SpiID, LCD_DMA_RX_STREAM, 0);
    prvLCD_Window(d);
    // Ordinary draws are sent as they are, whatever their ColorMode; only camera frames look at
    // it. A camera frame in a mode other than RGB565 or grey sets the window and sends no pixels.
    if (!camera || d->ColorMode == COLOR_MODE_RGB_565) {
        prvLCD_Select(d, 0);
        SPI_BlockTransfer(d->SpiID, d->Data, nullptr, d->Size);
        prvLCD_Select(d, 1);
    } else if (d->ColorMode == COLOR_MODE_GRAY) {
        prvLCD_GrayFrame(d);
    }
    SPI_SetTxOnlyFlag(d->SpiID, 0);
    // An ordinary draw owns its pixel data, so the data is counted as done and freed here. A
    // camera frame's data is neither counted nor freed: it stays with whoever queued the frame.
    if (!camera) {
        prvService.LCDDrawDoneByte += d->Size;
        __wrap_free(d->Data);
    }
    __wrap_free(d);
}

// A task reads its queue through its own handle: a task of higher priority
// than its creator runs before Task_Create has returned that handle.
void prvLCD_Task(void *) {
    void *self = Task_GetCurrent();
    for (unsigned g = 0; g < 256; g++) {
        // Keeps the top 5, 6 and 5 bits of the grey level for red, green and blue. Level 128 gives
        // 16, 32 and 16, that is 0x8410, stored as 84 10 in the order the panel reads it; level
        // 255 gives 0xFFFF.
        unsigned v = ((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3);
        prvGrayTable[g][0] = static_cast<uint8_t>(v >> 8);
        prvGrayTable[g][1] = static_cast<uint8_t>(v);
    }
    for (;;) {
        OS_EVENT ev;
        if (Task_GetEvent(self, CORE_EVENT_ID_ANY, &ev, nullptr, 0) != 0) continue;
        if (ev.ID == SERVICE_LCD_DRAW || ev.ID == SERVICE_CAMERA_DRAW)
            prvLCD_Draw(Ptr<LCD_DrawStruct>(ev.Param1), ev.ID == SERVICE_CAMERA_DRAW);
    }
}

// ---- storage task ----

void prvStorge_FileWrite(const char *path, uint8_t *data, uint32_t len) {
    // The first piece of an update starts the file; later ones append, so the
    // file holds the pieces in their order.
    int fd = vexo_fs_fopen ? vexo_fs_fopen(path, prvService.FotaDoneLen ? "a" : "w") : 0;
    if (fd != 0) {
        // The CRC covers the n bytes really written, while the length below counts the whole
        // piece. A short write therefore still lets the update reach its full length, but with a
        // CRC that does not match the head's.
        size_t n = vexo_fs_fwrite(data, 1, len, fd);
        vexo_fs_fclose(fd);
        prvService.FotaCRC32 =
            CRC32_Cal(Core_ServiceCRC32Table(), data, static_cast<uint32_t>(n), prvService.FotaCRC32);
    } else {
        DBG_Printf("%s %d:open %s fail\r\n", __FUNCTION__, __LINE__, path);
    }
    prvService.FotaDoneLen += len; // counted even when lost: the CRC then fails
}

// Update pieces, SD card writes and user calls all run here one after another. That is what lets
// Core_StorgeWaitIdle use a queued call as a marker, and what keeps the pieces of an update in
// order.
void prvStorge_Task(void *) {
    void *self = Task_GetCurrent();
    for (;;) {
        OS_EVENT ev;
        if (Task_GetEvent(self, CORE_EVENT_ID_ANY, &ev, nullptr, 0) != 0) continue;
        switch (ev.ID) {
        case SERVICE_SDHC_WRITE: {
            void *card = Ptr<void>(ev.Param1);
            auto *blocks = Ptr<uint32_t>(ev.Param3);
            if (SDHC_IsWaitFree && SDHC_IsWaitFree(card))
                DBG_Printf("%s %d:sdhc wait reboot\r\n", __FUNCTION__, __LINE__);
            else if (SDHC_SpiWriteBlocks && blocks)
                SDHC_SpiWriteBlocks(card, Ptr<uint8_t>(ev.Param2), blocks[0], blocks[1]);
            // Once the event is queued, the data and the block pair belong to this task. Both are
            // freed on every path, including the one where no write was made.
            __wrap_free(Ptr<void>(ev.Param2));
            __wrap_free(blocks);
            break;
        }
        case SERVICE_SPIFLASH_ERASE:
            // Core_OTAInit queues the erase before any piece can be queued, so the erase comes
            // first. The callback runs after the erase call has returned, and also when there is
            // no flash record; for an update it is Core_OTAReady, which sets FotaReady.
            if (prvService.pSpiFlash) SPIFlash_Erase(prvService.pSpiFlash, ev.Param1, ev.Param2);
            if (ev.Param3) Ptr<int32_t(void *, void *)>(ev.Param3)(nullptr, nullptr);
            break;
        case SERVICE_SPIFLASH_WRITE: {
            auto *data = Ptr<uint8_t>(ev.Param2);
            if (prvService.pSpiFlash) {
                SPIFlash_Write(prvService.pSpiFlash, ev.Param1, data, ev.Param3);
                prvService.FotaCRC32 =
                    CRC32_Cal(Core_ServiceCRC32Table(), data, ev.Param3, prvService.FotaCRC32);
                // Core_OTAWrite takes its count of pending bytes from this. With two 64 KiB blocks
                // handed over and one stored, FotaPos is 131072 and FotaDoneLen 65536, so 65536
                // are pending. Without a flash record the block is freed and not counted.
                prvService.FotaDoneLen += ev.Param3;
            }
            __wrap_free(data);
            break;
        }
        case SERVICE_SPIFLASH_CLOSE:
            __wrap_free(prvService.pSpiFlash);
            prvService.pSpiFlash = nullptr;
            break;
        case SERVICE_FILE_WRITE:
            prvStorge_FileWrite(Ptr<const char>(ev.Param1), Ptr<uint8_t>(ev.Param2), ev.Param3);
            __wrap_free(Ptr<void>(ev.Param2));
            break;
        case SERVICE_RUN_USER_API:
            Ptr<void(void *, void *)>(ev.Param1)(Ptr<void>(ev.Param2), Ptr<void>(ev.Param3));
            break;
        default:
            break;
        }
    }
}

// ---- service task ----

jpeg_encoder_t *prvJPEG;

void prvJPEG_Discard(void *, void *, int) {}

// Takes over image and frees it on every path. When cb is given it is called exactly once, with
// the first symbol found or with null and 0, so a caller can wait for it.
void prvService_DecodeQR(uint8_t *image, uint32_t size, CoreQRResult_t cb) {
    if (!cb) {
        __wrap_free(image);
        return;
    }
    // Undoes the packing of Core_DecodeQR, width in the low half and height in the high half: 320
    // by 240 arrives as 0x00F00140.
    unsigned w = size & 0xFFFF, h = size >> 16;
    zbar_image_scanner_t *scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t *img = zbar_image_create();
    zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(img, w, h);
    // The null cleanup handler leaves the pixels to this function, so they can be freed right
    // after the scan. The symbols hold their own decoded text, which lives until the image is
    // destroyed; cb must copy what it wants to keep.
    zbar_image_set_data(img, image, static_cast<unsigned long>(w) * h, nullptr);
    int found = image && w && h ? zbar_scan_image(scanner, img) : 0;
    __wrap_free(image);
    const zbar_symbol_t *sym = found > 0 ? zbar_image_first_symbol(img) : nullptr;
    if (sym)
        cb(zbar_symbol_get_data(sym), zbar_symbol_get_data_length(sym));
    else
        cb(nullptr, 0);
    zbar_image_destroy(img);
    zbar_image_scanner_destroy(scanner);
}

// Looks up the writer at each call, so encoder output goes to whatever Core_EncodeJPEGSetup set
// last. With no writer set, the output is dropped and encoding still runs to its end.
void prvJPEG_Sink(void *, void *data, int size) {
    tje_write_func *fun = prvService.JPEGEncodeWriteFun ? prvService.JPEGEncodeWriteFun : prvJPEG_Discard;
    fun(prvService.JPEGEncodeWriteParam, data, size);
}

// One band in the colour mode it came in, turned into the three bytes a
// pixel the encoder reads. The encoder reads a whole band: pixels the band
// lacks are zero.
void prvService_JPEGRun(const uint8_t *src, uint32_t len, uint8_t mode) {
    // The encoder dictates the band size, not the caller. Input beyond it is ignored, and a mode
    // not listed below is skipped without running the encoder. The caller keeps src and frees it.
    uint32_t need = jpeg_encode_band_size(prvJPEG);
    if (need == 0) return;
    if (mode != COLOR_MODE_GRAY && mode != COLOR_MODE_RGB_565 && mode != COLOR_MODE_YCBCR_422_CBYCRY) return;
    auto *buf = static_cast<uint8_t *>(__wrap_zalloc(need));
    if (!buf) {
        DBG_Printf("%s %d:jpeg encode no momery\r\n", __FUNCTION__, __LINE__);
        return;
    }
    // Three output bytes per pixel: a band of 7680 bytes holds 2560 pixels. Each loop stops at
    // this count or at the end of the input, whichever comes first, so out never runs past buf.
    uint32_t pixels = need / 3;
    uint8_t *out = buf;
    uint8_t is_rgb = 1;
    if (mode == COLOR_MODE_GRAY) {
        for (uint32_t i = 0; i < len && i < pixels; i++, out += 3)
            out[0] = out[1] = out[2] = src[i];
    } else if (mode == COLOR_MODE_RGB_565) {
        for (uint32_t i = 0; i + 1 < len && i / 2 < pixels; i += 2, out += 3) {
            // The high byte comes first. The fix values fill the low bits that RGB565 lacks, so
            // full white reaches 255: 0xFFFF gives 248 | 7, 252 | 3 and 248 | 7. Black
            // correspondingly becomes 7, 3, 7.
            unsigned v = (src[i] << 8) | src[i + 1];
            out[0] = static_cast<uint8_t>(((v >> 11) << 3) | prvService.RFix);
            out[1] = static_cast<uint8_t>((((v >> 5) & 0x3F) << 2) | prvService.GFix);
            out[2] = static_cast<uint8_t>(((v & 0x1F) << 3) | prvService.BFix);
        }
    } else {
        // These pixels are already luma and chroma, so the encoder is told not to convert them
        // from RGB. Each four bytes hold two pixels with their own luma and a shared chroma pair.
        is_rgb = 0;
        uint32_t n = 0;
        for (uint32_t i = 0; i + 3 < len && n < pixels; i += 4) {
            const uint8_t cb = src[i], y0 = src[i + 1], cr = src[i + 2], y1 = src[i + 3];
            const uint8_t px[2][3] = {{y0, cb, cr}, {y1, cb, cr}};
            for (unsigned k = 0; k < 2 && n < pixels; k++, n++, out += 3)
                memcpy(out, px[k], 3);
        }
    }
    jpeg_encode_run(prvJPEG, buf, is_rgb);
    __wrap_free(buf);
}

void prvService_Task(void *) {
    void *self = Task_GetCurrent();
    prvService.RFix = 7;
    prvService.GFix = 3;
    prvService.BFix = 7;
    for (;;) {
        OS_EVENT ev;
        if (Task_GetEvent(self, CORE_EVENT_ID_ANY, &ev, nullptr, 0) != 0) continue;
        switch (ev.ID) {
        case SERVICE_DECODE_QR:
            prvService_DecodeQR(Ptr<uint8_t>(ev.Param1), ev.Param2,
                                Ptr<void(const char *, uint32_t)>(ev.Param3));
            break;
        case SERVICE_SCAN_KEYBOARD:
            if (SoftKB_ScanOnce) SoftKB_ScanOnce();
            break;
        case SERVICE_ENCODE_JPEG_START:
            // A start without an end drops the unfinished image.
            __wrap_free(prvJPEG);
            // Width is in the high half and height in the low half, the opposite of the QR event.
            // If no encoder results, prvJPEG is null and the following bands are only freed.
            prvJPEG = jpeg_encode_init(prvJPEG_Sink, nullptr, static_cast<uint8_t>(ev.Param2),
                                       ev.Param1 >> 16, ev.Param1 & 0xFFFF, 3);
            break;
        case SERVICE_ENCODE_JPEG_RUN:
            if (prvJPEG)
                prvService_JPEGRun(Ptr<uint8_t>(ev.Param1), ev.Param2, static_cast<uint8_t>(ev.Param3));
            __wrap_free(Ptr<void>(ev.Param1));
            break;
        case SERVICE_ENCODE_JPEG_END:
            if (prvJPEG) {
                jpeg_encode_end(prvJPEG);
                __wrap_free(prvJPEG);
                prvJPEG = nullptr;
            }
            // Called after the encoder has finished, when all output has gone through the writer.
            // It is also called when no encoder was running, so a caller waiting for the end is
            // not left hanging.
            if (ev.Param1) Ptr<int32_t(void *, void *)>(ev.Param1)(nullptr, Ptr<void>(ev.Param2));
            break;
        case SERVICE_RUN_USER_API:
            Ptr<void(void *, void *)>(ev.Param1)(Ptr<void>(ev.Param2), Ptr<void>(ev.Param3));
            break;
        default:
            break;
        }
    }
}

// Return addresses on a task's stack: odd words in the image's code that
// follow a BL (32-bit, halves 11110... then 11111...) or a BLX register (0x47xx).
void prvCore_PrintTaskStack(void *task) {
    if (!task) return;
    uint32_t top = 0, start = 0, length = 0;
    const char *name = vTaskInfo(static_cast<TaskHandle_t>(task), &top, &start, &length);
    if (!name) return;
    DBG_Trace("%s call stack info:", name);
    // Walks upwards from the saved top to the end of the stack area, one aligned word at a time.
    // Stale or chance values can pass the tests below, so the output is a list of candidates, not
    // an exact call chain.
    for (uint32_t at = top & ~3u; at + 4 <= start + length; at += 4) {
        uint32_t word = *Ptr<const uint32_t>(at);
        // Thumb return addresses have bit 0 set. The lower bound leaves room for the reads below:
        // the smallest word accepted, 0x01010005, gives pc 0x01010004, and pc - 4 is still
        // 0x01010000.
        if (!(word & 1) || word < kCodeLow || word > kCodeHigh) continue;
        uint32_t pc = word - 1;
        uint16_t last = *Ptr<const uint16_t>(pc - 2);
        uint16_t first = *Ptr<const uint16_t>(pc - 4);
        // The second half of a BL starts with 11111 as long as its target is within 4 MB. The
        // accepted code range is smaller than that, so this simple test covers calls inside it.
        bool bl = (last >> 11) == 0x1F && (first >> 11) == 0x1E;
        bool blx = (last >> 8) == 0x47;
        if (bl || blx) DBG_Trace("%x", static_cast<unsigned>(pc));
    }
}

void prvStorge_Wake(void *sem, void *) {
    OS_MutexRelease(sem);
}

} // namespace

extern "C" {

// The file, flash and head checksums all get their table here, so they share one generator and
// their results can be compared.
const uint32_t *Core_ServiceCRC32Table(void) {
    CRC32_CreateTable(prvService.CRC32_Table, kCRC32Gen);
    return prvService.CRC32_Table;
}

void Core_StorgeWaitIdle(void) {
    void *storge = prvService.StorgeHandle;
    // Waiting is impossible in an interrupt or without a running scheduler, and the storage task
    // waiting for itself would block until the timeout. In these cases the function returns at
    // once.
    if (!storge || OS_CheckInIrq() || !OS_IsSchedulerRun() || Task_GetCurrent() == storge) return;
    // The semaphore starts out taken, so the lock below blocks until the storage task has worked
    // through everything queued earlier and reaches prvStorge_Wake.
    void *sem = OS_MutexCreate();
    if (!sem) return;
    if (Send(storge, SERVICE_RUN_USER_API, reinterpret_cast<void *>(prvStorge_Wake), Addr(sem), 0) == 0 &&
        OS_MutexLockWtihTime(sem, kStorgeIdleWaitTicks) != 0)
        DBG_Printf("%s %d:storage task did not answer\r\n", __FUNCTION__, __LINE__);
    OS_MutexDelete(sem);
}

void Core_LCDTaskInit(void) {
    prvService.LCDHandle = Task_Create(prvLCD_Task, nullptr, kLCDStack, kLCDPriority, "lcd task");
}
TASK_FUN_EXPORT(Core_LCDTaskInit, 01);

void Core_ServiceInit(void) {
    // Built before any task runs: the update writer needs it from the first call.
    Core_ServiceCRC32Table();
    prvService.ServiceHandle =
        Task_Create(prvService_Task, nullptr, kServiceStack, kServicePriority, "service task");
}
TASK_FUN_EXPORT(Core_ServiceInit, 02);

void Core_StorgeTaskInit(void) {
    prvService.StorgeHandle =
        Task_Create(prvStorge_Task, nullptr, kStorgeStack, kStorgePriority, "storge task");
}
TASK_FUN_EXPORT(Core_StorgeTaskInit, 04);

// The script task; creating it also initialises the runtime's base.
void Core_UserTaskInit(void) {
    // Without the runtime UserHandle stays null, and the stack report skips it.
    if (!vexo_main_task || !vexo_base_init) return;
    prvService.UserHandle =
        Task_Create(vexo_main_task, nullptr, kVexoraTaskStack, kVexoraTaskPriority, "vexora task");
    vexo_base_init();
}
TASK_FUN_EXPORT(Core_UserTaskInit, 05);

void *Core_LCDTaskHandle(void) {
    return prvService.LCDHandle;
}
void *Core_ServiceTaskHandle(void) {
    return prvService.ServiceHandle;
}
void *Core_StorgeTaskHandle(void) {
    return prvService.StorgeHandle;
}
void *Core_UserTaskHandle(void) {
    return prvService.UserHandle;
}

int32_t Core_LCDDraw(LCD_DrawStruct *Draw) {
    if (!Draw || !Fits(Draw->Data)) return -ERROR_PARAM_INVALID;
    // Counted before queuing, because the LCD task may finish the draw and raise the done count
    // before Send returns. After a successful Send, Draw may already be freed and must not be
    // touched.
    prvService.LCDDrawRequireByte += Draw->Size;
    int32_t r = Send(prvService.LCDHandle, SERVICE_LCD_DRAW, Draw, 0, 0);
    if (r != 0) prvService.LCDDrawRequireByte -= Draw->Size; // not queued: the caller keeps Draw
    return r;
}

int32_t Core_CameraDraw(LCD_DrawStruct *Draw) {
    if (!Draw) return -ERROR_PARAM_INVALID;
    return Send(prvService.LCDHandle, SERVICE_CAMERA_DRAW, Draw, 0, 0);
}

uint32_t Core_LCDDrawCacheLen(void) {
    uint64_t req = prvService.LCDDrawRequireByte, done = prvService.LCDDrawDoneByte;
    // The two counters are read one after the other while the LCD task may be adding to one. The
    // comparison keeps the difference from wrapping to a huge value.
    return done < req ? static_cast<uint32_t>(req - done) : 0;
}

int32_t Core_WriteSDHCBlocks(void *pCard, uint8_t *pData, uint32_t StartLBA, uint32_t BlockNums) {
    if (!Fits(pCard) || !Fits(pData)) return -ERROR_PARAM_INVALID;
    // An event carries three parameters, and the card and data take two, so start and count travel
    // in a small heap block. If queuing fails that block is freed here and pData stays with the
    // caller.
    auto *blocks = static_cast<uint32_t *>(__wrap_malloc(2 * sizeof(uint32_t)));
    if (!blocks) return -ERROR_NO_MEMORY;
    blocks[0] = StartLBA;
    blocks[1] = BlockNums;
    int32_t r = Send(prvService.StorgeHandle, SERVICE_SDHC_WRITE, pCard, Addr(pData), Addr(blocks));
    if (r != 0) __wrap_free(blocks);
    return r;
}

// On success ImageData, which must come from the heap, belongs to the service task. On failure the
// caller still has to free it.
int32_t Core_DecodeQR(uint8_t *ImageData, uint16_t ImageW, uint16_t ImageH, CoreQRResult_t CB) {
    if (!Fits(reinterpret_cast<void *>(CB))) return -ERROR_PARAM_INVALID;
    return Send(prvService.ServiceHandle, SERVICE_DECODE_QR, ImageData, ImageW | (uint32_t{ImageH} << 16),
                Addr(reinterpret_cast<void *>(CB)));
}

int32_t Core_ScanKeyBoard(void) {
    return Task_SendEventResult(prvService.ServiceHandle, SERVICE_SCAN_KEYBOARD, 0, 0, 0);
}

// Writes the fields directly instead of queuing an event, so a change during an encode redirects
// the rest of that image. Call it before Core_EncodeJPEGStart, then queue the bands and the end.
void Core_EncodeJPEGSetup(tje_write_func *Fun, void *pParam) {
    prvService.JPEGEncodeWriteFun = Fun;
    prvService.JPEGEncodeWriteParam = pParam;
}

int32_t Core_EncodeJPEGStart(uint32_t Width, uint32_t Height, uint8_t Quality) {
    // Both sizes share one 32-bit parameter, so each must fit 16 bits: 320 by 240 is sent as
    // 0x014000F0.
    if (Width > 0xFFFF || Height > 0xFFFF) return -ERROR_PARAM_INVALID;
    return Task_SendEventResult(prvService.ServiceHandle, SERVICE_ENCODE_JPEG_START, Height | (Width << 16),
                                Quality, 0);
}

// Data is not copied. Once queued, it is freed by the service task after the band is encoded, or
// at once if no encoder is running.
int32_t Core_EncodeJPEGRun(uint8_t *Data, uint32_t Len, uint8_t ColorMode) {
    return Send(prvService.ServiceHandle, SERVICE_ENCODE_JPEG_RUN, Data, Len, ColorMode);
}

int32_t Core_EncodeJPEGEnd(CBFuncEx_t CB, void *pParam) {
    if (!Fits(pParam)) return -ERROR_PARAM_INVALID;
    return Send(prvService.ServiceHandle, SERVICE_ENCODE_JPEG_END, reinterpret_cast<void *>(CB), Addr(pParam),
                0);
}

// CB runs in the service task, so while it runs, QR decoding, key scans and JPEG bands wait. pData
// and pParam are passed on as they are and must stay valid until then.
int32_t Core_ServiceRunUserAPI(CoreUserAPI_t CB, void *pData, void *pParam) {
    if (!CB || !Fits(pData) || !Fits(pParam)) return -ERROR_PARAM_INVALID;
    return Send(prvService.ServiceHandle, SERVICE_RUN_USER_API, reinterpret_cast<void *>(CB), Addr(pData),
                Addr(pParam));
}

// Same contract, but CB runs in the storage task, in line with queued flash and file writes. A
// long call here delays a firmware update and anyone in Core_StorgeWaitIdle.
int32_t Core_ServiceRunUserAPIWithFile(CoreUserAPI_t CB, void *pData, void *pParam) {
    if (!CB || !Fits(pData) || !Fits(pParam)) return -ERROR_PARAM_INVALID;
    return Send(prvService.StorgeHandle, SERVICE_RUN_USER_API, reinterpret_cast<void *>(CB), Addr(pData),
                Addr(pParam));
}

void Core_PrintMemInfo(void) {
    uint32_t curalloc = 0, totfree = 0, maxfree = 0;
    OS_MemInfo(&curalloc, &totfree, &maxfree);
    DBG_Printf("%s %d:curalloc %uB, totfree %uB, maxfree %uB\r\n", __FUNCTION__, __LINE__,
               static_cast<unsigned>(curalloc), static_cast<unsigned>(totfree),
               static_cast<unsigned>(maxfree));
}

void Core_PrintServiceStack(void) {
    prvCore_PrintTaskStack(prvService.LCDHandle);
    prvCore_PrintTaskStack(prvService.UserHandle);
    prvCore_PrintTaskStack(prvService.ServiceHandle);
    prvCore_PrintTaskStack(prvService.StorgeHandle);
}

} // extern "C"
