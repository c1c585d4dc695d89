// Chip port of the camera library: a parallel sensor behind the camera
// interface, set up over I2C and clocked by a PWM output. The frame callback
// runs in the interrupts of the camera interface and only copies and queues:
// LCD windows go to the LCD task, decoding, JPEG encoding and video packets
// to the service task, results to the script as messages.
#include <string.h>
#include <zlib.h>

#include "core_dcmi.h"
#include "core_debug.h"
#include "core_gpio.h"
#include "core_heap.h"
#include "core_os.h"
#include "core_service.h"
#include "core_tick.h"
#include "core_usb_app.h"
#include "vexo_camera.h"
#include "vexo_fs.h"
#include "vexo_i2c.h"
#include "vexo_lcd.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_pwm.h"
#include "vexo_rtos.h"
#include "zk8810_dcmi.h"
#include "zk8810_gpio.h"

#define VEXO_LOG_TAG "camera"
#include "vexo_log.h"

namespace {

constexpr uint32_t kCheckPeriodMs = 1000;
constexpr uint32_t kFileBufferStart = 16384;
constexpr uint32_t kClockPin = 5, kClockPinFunction = 2;
constexpr uint32_t kJpegBandLines = 8;
constexpr uint32_t kRawSliceLines = 16;
constexpr uint32_t kPwmPrecision = 100;
constexpr const char *kDefaultJpegPath = "/capture.jpg";

// Video packets: "VCAM", width, height, first line (32 bits), raw slice
// length, payload length, then the slice raw or deflated (little-endian).
constexpr uint32_t kVideoHeader = 16;
constexpr uint32_t kVideoData = 10240;
constexpr uint32_t kVideoCache = 10336;
constexpr uint32_t kVideoBytesPerMs = 800;
constexpr uint8_t kVideoUart = 0;
// A frame starts only while the serial port holds less than this for the
// host: a slow reader costs whole frames, never memory or half frames.
constexpr uint32_t kVideoBacklog = 16384;

enum Pipeline : uint8_t { kNone, kView, kRaw, kVideo };

struct LcdRoute {
    uint32_t speed;
    uint32_t dc_delay;
    uint8_t spi_id, mode, cs, dc, xoffset, yoffset;
};

struct Camera_CtrlStruct {
    uint64_t StartTick;
    Buffer_Struct FileBuffer;
    Buffer_Struct RawBuffer;
    char *JPEGSavePath;
    vexo_rtos_timer_t CheckTimer;
    uint8_t *DataCache;
    uint8_t *VideoCache;
    uint8_t *Band; // rows gathered for the next JPEG band
    uint32_t BandLen;
    uint32_t TotalSize;
    uint32_t CurSize;
    uint32_t VLen;
    uint32_t drawVLen;
    uint16_t Width, Height;
    uint16_t VideoWidth, VideoHeight; // of the stream, in pixels
    uint32_t VideoLine;               // bytes per line of the stream
    uint8_t DataBytes;
    uint8_t IsDecoding;
    uint8_t JPEGQuality;
    uint8_t CaptureMode;
    uint8_t CaptureWait;
    uint8_t JPEGEncodeDone;
    uint8_t PWMID, I2CID;
    uint8_t NewDataFlag;
    uint8_t DrawLCD;
    uint8_t IsInit;
    uint8_t Encoding; // a capture frame's bands are being queued
    Pipeline Mode;
    LcdRoute Lcd;
    vexo_camera_conf_t Conf;
};

Camera_CtrlStruct prvCam;

const uint8_t kCameraPins[DCMI_PIN_QTY] = DCMI_PINS;

void prvPost(int result, void *text = nullptr) {
    rtos_msg_t msg{l_camera_handler, text, 0, result};
    if (vexo_msgbus_put(&msg, 0) != 0) __wrap_free(text);
}

uint8_t prvBytesPerPixel() {
    return prvCam.Conf.zbar_scan ? prvCam.DataBytes : 2;
}

uint32_t prvLineBytes() {
    return uint32_t{prvCam.Width} * prvBytesPerPixel();
}

// The LCD's bus, read once in task context so interrupts only copy it.
bool prvLcdRoute(const vexo_lcd_conf_t *conf, LcdRoute &r) {
    vexo_lcd_spi_route_t bus;
    if (vexo_lcd_spi_route(conf, &bus) != 0) return false;
    r.speed = bus.speed;
    r.spi_id = bus.spi_id;
    r.mode = bus.mode;
    r.cs = bus.cs;
    r.dc = conf->pin_dc;
    r.xoffset = conf->xoffset;
    r.yoffset = conf->yoffset;
    r.dc_delay = conf->dc_delay_us;
    return true;
}

// An RGB565 window job the LCD task frees with its data.
void prvDrawWindow(uint8_t *data, uint32_t size, uint32_t y1, uint32_t lines) {
    auto *job = static_cast<LCD_DrawStruct *>(__wrap_zalloc(sizeof(LCD_DrawStruct)));
    if (!job) {
        __wrap_free(data);
        DBG_Printf("%s %d:no mem\r\n", __FUNCTION__, __LINE__);
        return;
    }
    const LcdRoute &r = prvCam.Lcd;
    job->Speed = r.speed;
    job->x1 = 0;
    job->x2 = static_cast<uint16_t>(prvCam.Width - 1);
    job->y1 = static_cast<uint16_t>(y1);
    job->y2 = static_cast<uint16_t>(y1 + lines - 1);
    job->xoffset = r.xoffset;
    job->yoffset = r.yoffset;
    job->Size = size;
    job->DCDelay = r.dc_delay;
    job->Data = data;
    job->SpiID = r.spi_id;
    job->Mode = r.mode;
    job->CSPin = r.cs;
    job->DCPin = r.dc;
    job->ColorMode = COLOR_MODE_RGB_565;
    if (Core_LCDDraw(job) != 0) {
        __wrap_free(data);
        __wrap_free(job);
    }
}

// A grey frame shown on the LCD goes as its own RGB565 copy: the grey buffer
// belongs to the decoder, which frees it whenever it is done.
void prvDrawGrey(const uint8_t *grey) {
    uint32_t pixels = uint32_t{prvCam.Width} * prvCam.Height;
    auto *rgb = static_cast<uint8_t *>(__wrap_malloc(pixels * 2));
    if (!rgb) {
        DBG_Printf("%s %d:no mem\r\n", __FUNCTION__, __LINE__);
        return;
    }
    for (uint32_t i = 0; i < pixels; i++) {
        unsigned g = grey[i], v = ((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3);
        rgb[2 * i] = static_cast<uint8_t>(v >> 8);
        rgb[2 * i + 1] = static_cast<uint8_t>(v);
    }
    prvDrawWindow(rgb, pixels * 2, 0, prvCam.Height);
}

void prvDecodeDone(const char *Text, uint32_t Len) {
    prvCam.IsDecoding = 0;
    if (!Text || !Len) return;
    auto *copy = static_cast<char *>(__wrap_malloc(Len + 1));
    if (!copy) return;
    memcpy(copy, Text, Len);
    copy[Len] = 0;
    prvPost(static_cast<int>(Len), copy);
}

void prvJpegCollect(void *, void *data, int size) {
    if (size > 0) OS_BufferWrite(&prvCam.FileBuffer, data, static_cast<uint32_t>(size));
}

int32_t Camera_SaveJPEGDone(void *, void *) {
    const char *path = prvCam.JPEGSavePath ? prvCam.JPEGSavePath : kDefaultJpegPath;
    int fd = vexo_fs_fopen(path, "w");
    if (fd) {
        vexo_fs_fwrite(prvCam.FileBuffer.Data, 1, prvCam.FileBuffer.Pos, fd);
        vexo_fs_fclose(fd);
    } else {
        VLOGE("capture open %s fail", path);
    }
    VLOGD("capture data %ubyte", static_cast<unsigned>(prvCam.FileBuffer.Pos));
    OS_DeInitBuffer(&prvCam.FileBuffer);
    {
        OS_CriticalGuard g;
        prvCam.CaptureWait = 1;
        prvCam.JPEGEncodeDone = 1;
        prvCam.CaptureMode = 0;
    }
    Core_EncodeJPEGSetup(nullptr, nullptr);
    prvPost(VEXO_CAMERA_JPEG_SAVED);
    return 0;
}

void prvQueueBand() {
    if (!prvCam.Band || !prvCam.BandLen) return;
    if (Core_EncodeJPEGRun(prvCam.Band, prvCam.BandLen,
                           prvCam.Conf.zbar_scan ? COLOR_MODE_GRAY : COLOR_MODE_RGB_565) != 0)
        __wrap_free(prvCam.Band);
    prvCam.Band = nullptr;
    prvCam.BandLen = 0;
}

// Slices of a capture frame regrouped into the encoder's bands of 8 rows.
void prvCaptureSlice(const Buffer_Struct *slice) {
    uint32_t line = prvLineBytes(), band = line * kJpegBandLines, len = slice->MaxLen * 4, pos = 0;
    while (pos < len) {
        if (!prvCam.Band) {
            prvCam.Band = static_cast<uint8_t *>(__wrap_malloc(band));
            prvCam.BandLen = 0;
            if (!prvCam.Band) {
                DBG_Printf("%s %d:no mem\r\n", __FUNCTION__, __LINE__);
                return;
            }
        }
        uint32_t n = band - prvCam.BandLen < len - pos ? band - prvCam.BandLen : len - pos;
        memcpy(prvCam.Band + prvCam.BandLen, slice->Data + pos, n);
        prvCam.BandLen += n;
        pos += n;
        if (prvCam.BandLen == band) prvQueueBand();
    }
}

void prvCapture(const Buffer_Struct *slice) {
    if (!slice) {
        if (prvCam.CaptureWait && prvCam.JPEGEncodeDone) {
            prvCam.CaptureWait = prvCam.JPEGEncodeDone = 0;
            prvCam.Encoding = Core_EncodeJPEGStart(prvCam.Width, prvCam.Height, prvCam.JPEGQuality) == 0;
            if (!prvCam.Encoding) prvCam.CaptureWait = prvCam.JPEGEncodeDone = 1; // try the next frame
        } else if (prvCam.Encoding) {
            prvQueueBand();
            prvCam.Encoding = 0;
            prvCam.CaptureWait = 1;
            Core_EncodeJPEGEnd(Camera_SaveJPEGDone, nullptr);
        }
        return;
    }
    if (!prvCam.CaptureWait && prvCam.Encoding) prvCaptureSlice(slice);
}

void prvScan(const Buffer_Struct *slice) {
    if (!slice) {
        if (prvCam.DataCache && prvCam.CurSize == prvCam.TotalSize && !prvCam.IsDecoding) {
            if (prvCam.DrawLCD) prvDrawGrey(prvCam.DataCache);
            prvCam.IsDecoding = 1;
            if (Core_DecodeQR(prvCam.DataCache, prvCam.Width, prvCam.Height, prvDecodeDone) != 0) {
                prvCam.IsDecoding = 0;
                __wrap_free(prvCam.DataCache);
            }
            prvCam.DataCache = nullptr;
        }
        if (!prvCam.DataCache && !prvCam.IsDecoding)
            prvCam.DataCache = static_cast<uint8_t *>(__wrap_malloc(prvCam.TotalSize));
        prvCam.CurSize = 0;
        return;
    }
    if (!prvCam.DataCache) return;
    uint32_t len = slice->MaxLen * 4;
    if (prvCam.CurSize + len > prvCam.TotalSize) {
        DBG_Printf("%s %d:%u,%u\r\n", __FUNCTION__, __LINE__, static_cast<unsigned>(prvCam.CurSize + len),
                   static_cast<unsigned>(prvCam.TotalSize));
        prvCam.CurSize = 0;
        return;
    }
    memcpy(prvCam.DataCache + prvCam.CurSize, slice->Data, len);
    prvCam.CurSize += len;
}

void prvPreview(const Buffer_Struct *slice) {
    if (!slice) {
        prvCam.VLen = 0;
        return;
    }
    if (!prvCam.DrawLCD) return;
    uint32_t len = slice->MaxLen * 4;
    if (prvCam.VLen + prvCam.drawVLen > prvCam.Height) return;
    auto *copy = static_cast<uint8_t *>(__wrap_malloc(len));
    if (!copy) {
        DBG_Printf("%s %d:no mem\r\n", __FUNCTION__, __LINE__);
        return;
    }
    memcpy(copy, slice->Data, len);
    prvDrawWindow(copy, len, prvCam.VLen, prvCam.drawVLen);
    prvCam.VLen += prvCam.drawVLen;
}

void prvRaw(const Buffer_Struct *slice) {
    if (!slice) {
        if (prvCam.RawBuffer.Pos && !prvCam.CaptureWait) {
            prvCam.CaptureWait = 1;
            prvPost(static_cast<int>(prvCam.RawBuffer.Pos));
        } else if (!prvCam.RawBuffer.Pos) {
            prvCam.CaptureWait = 0;
        }
        return;
    }
    if (!prvCam.CaptureWait && prvCam.RawBuffer.Pos < prvCam.RawBuffer.MaxLen)
        Buffer_StaticWrite(&prvCam.RawBuffer, slice->Data, slice->MaxLen * 4);
}

// A slice copied for the service task: its first line and bytes.
struct VideoSlice {
    uint32_t Line;
    uint32_t Len;
    uint8_t Data[];
};

void *prvZAlloc(void *, uInt items, uInt size) {
    return __wrap_malloc(static_cast<size_t>(items) * size);
}

void prvZFree(void *, void *p) {
    __wrap_free(p);
}

// Deflates in into out in one finishing call: the length, 0 when it does not
// fit in cap, or -1 when deflate cannot be set up.
int32_t prvDeflate(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t cap) {
    z_stream z{};
    z.zalloc = prvZAlloc;
    z.zfree = prvZFree;
    if (deflateInit2(&z, 1, Z_DEFLATED, 12, 6, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = len;
    z.next_out = out;
    z.avail_out = cap;
    int r = deflate(&z, Z_FINISH);
    int32_t n = r == Z_STREAM_END ? static_cast<int32_t>(z.total_out) : 0;
    deflateEnd(&z);
    return n;
}

// Service task. Jobs of a stream that has stopped meanwhile (their packet
// buffer is no longer the pipeline's) are dropped.
void prvVideoSliceJob(void *pData, void *pParam) {
    auto *s = static_cast<VideoSlice *>(pData);
    auto *pkt = static_cast<uint8_t *>(pParam);
    if (pkt != prvCam.VideoCache || prvCam.Mode != kVideo) {
        __wrap_free(s);
        return;
    }
    // Raw while the frame stays within its byte rate, compressed otherwise;
    // a slice that does not shrink goes raw, so a payload as long as the
    // slice is always the slice itself.
    uint64_t elapsed = GetSysTickMS() - prvCam.StartTick;
    uint32_t h = prvCam.VideoHeight;
    uint64_t rest = uint64_t{prvCam.VideoLine} * (h > s->Line ? h - s->Line : 0);
    uint32_t payload = 0;
    if (prvCam.CurSize + rest >= elapsed * kVideoBytesPerMs) {
        int32_t n = prvDeflate(s->Data, s->Len, pkt + kVideoHeader, s->Len - 1);
        if (n < 0) {
            DBG_Printf("%s %d:deflate init fail\r\n", __FUNCTION__, __LINE__);
            __wrap_free(s);
            return;
        }
        payload = static_cast<uint32_t>(n);
    }
    if (!payload) {
        memcpy(pkt + kVideoHeader, s->Data, s->Len);
        payload = s->Len;
    }
    memcpy(pkt, "VCAM", 4);
    BytesPutLe16(pkt + 4, prvCam.VideoWidth);
    BytesPutLe16(pkt + 6, prvCam.VideoHeight);
    BytesPutLe32(pkt + 8, s->Line);
    BytesPutLe16(pkt + 12, static_cast<uint16_t>(s->Len));
    BytesPutLe16(pkt + 14, static_cast<uint16_t>(payload));
    Core_VUartBufferTx(kVideoUart, pkt, kVideoHeader + payload);
    prvCam.CurSize += payload;
    __wrap_free(s);
}

// Service task, behind a frame's slices: the next frame may start.
void prvVideoFrameJob(void *, void *pParam) {
    if (pParam != prvCam.VideoCache) return;
    OS_CriticalGuard g;
    prvCam.CurSize = 0;
    prvCam.CaptureWait = 0;
}

void prvFreeCacheJob(void *pData, void *) {
    vexo_heap_free(pData);
}

// CaptureWait holds off frames until the last one's packets are out;
// JPEGEncodeDone marks a frame being sent. A frame is taken from its first
// slice only, so frames are never interleaved.
void prvVideo(const Buffer_Struct *slice) {
    if (!slice) {
        if (prvCam.JPEGEncodeDone) {
            prvCam.JPEGEncodeDone = 0;
            prvCam.CaptureWait = 1;
            if (Core_ServiceRunUserAPI(prvVideoFrameJob, nullptr, prvCam.VideoCache) != 0) {
                prvCam.CurSize = 0;
                prvCam.CaptureWait = 0;
            }
        }
        prvCam.VLen = 0;
        return;
    }
    uint32_t line = prvCam.VLen;
    prvCam.VLen += prvCam.drawVLen;
    if (prvCam.CaptureWait) return;
    if (!prvCam.JPEGEncodeDone) {
        if (line != 0 || !Core_VUartIsOpen(kVideoUart) || Core_VUartTxBufferLen(kVideoUart) >= kVideoBacklog)
            return;
        prvCam.JPEGEncodeDone = 1;
        prvCam.StartTick = GetSysTickMS();
    }
    uint32_t len = slice->MaxLen * 4;
    auto *s = static_cast<VideoSlice *>(__wrap_malloc(sizeof(VideoSlice) + len));
    if (!s) {
        DBG_Printf("%s %d:no mem\r\n", __FUNCTION__, __LINE__);
        return;
    }
    s->Line = line;
    s->Len = len;
    memcpy(s->Data, slice->Data, len);
    if (Core_ServiceRunUserAPI(prvVideoSliceJob, s, prvCam.VideoCache) != 0) __wrap_free(s);
}

// Interrupt context: a slice of whole lines, or null at a frame boundary.
int32_t prvFrameCB(void *pData, void *) {
    auto *slice = static_cast<const Buffer_Struct *>(pData);
    prvCam.NewDataFlag = 1;
    if (prvCam.Mode == kRaw)
        prvRaw(slice);
    else if (prvCam.Mode == kVideo)
        prvVideo(slice);
    else if (prvCam.Mode != kView)
        return 0;
    else if (prvCam.CaptureMode)
        prvCapture(slice);
    else if (prvCam.Conf.zbar_scan)
        prvScan(slice);
    else
        prvPreview(slice);
    return 0;
}

// Board timer: no slice and no boundary for a second.
int prvCheckTimer(void *, void *) {
    if (!prvCam.NewDataFlag) prvPost(VEXO_CAMERA_NO_DATA);
    prvCam.NewDataFlag = 0;
    return 0;
}

// Stops the interface and frees what the running pipeline held (a grey frame
// with the decoder stays the decoder's).
void prvHalt() {
    DCMI_CaptureSwitch(0, 0, 0, 0, 0, nullptr);
    if (prvCam.CheckTimer) vexo_stop_rtos_timer(prvCam.CheckTimer);
    OS_CriticalGuard g;
    prvCam.Mode = kNone;
    __wrap_free(prvCam.DataCache);
    prvCam.DataCache = nullptr;
    __wrap_free(prvCam.Band);
    prvCam.Band = nullptr;
    prvCam.BandLen = 0;
    prvCam.Encoding = 0;
    prvCam.CaptureMode = 0;
    // Video jobs may still be queued with the packet buffer: it is freed
    // behind them (kept when that cannot be queued).
    if (prvCam.VideoCache && Core_ServiceRunUserAPI(prvFreeCacheJob, prvCam.VideoCache, nullptr) == 0)
        prvCam.VideoCache = nullptr;
}

// Centres a w x h window (w in pixels) on the sensor's frame.
void prvCrop(uint32_t w, uint32_t h, uint32_t bpp) {
    uint32_t sw = prvCam.Conf.sensor_width, sh = prvCam.Conf.sensor_height;
    if (w >= sw && h >= sh) {
        DCMI_SetCROPConfig(0, 0, 0, 0, 0);
        return;
    }
    uint32_t v = h < sh ? (sh - h) / 2 : 0, hs = w < sw ? (sw - w) / 2 : 0;
    DCMI_SetCROPConfig(1, v, hs * bpp, h < sh ? h : sh, (w < sw ? w : sw) * bpp);
}

// Lines a slice holds: at most `most`, within one DMA block, and dividing the
// frame's height, since the interface drops a part-filled buffer at the next
// vertical sync (the frame's last lines would be lost).
uint32_t prvSliceLines(uint32_t most, uint32_t line_bytes, uint32_t height) {
    uint32_t lines = most;
    while (lines > 1 && (line_bytes / 4 * lines > DCMI_MAX_BUF_WORDS || height % lines != 0))
        lines >>= 1;
    return lines;
}

bool prvIdOk(int id) {
    return id == 0 && prvCam.IsInit;
}

} // namespace

extern "C" {

int vexo_camera_init(vexo_camera_conf_t *conf) {
    for (uint8_t pin : kCameraPins)
        GPIO_Iomux(pin, DCMI_PIN_FUNCTION);
    if (!prvCam.CheckTimer) prvCam.CheckTimer = vexo_create_rtos_timer(prvCheckTimer, nullptr, nullptr);
    prvHalt();
    prvCam.Conf = *conf;
    prvCam.Conf.init_cmd = nullptr;
    prvCam.Conf.init_cmd_size = 0;
    vexo_lcd_conf_t *lcd = conf->lcd_conf;
    if (lcd && lcd->w > 0 && lcd->h > 0 && prvLcdRoute(lcd, prvCam.Lcd)) {
        prvCam.Width = static_cast<uint16_t>(lcd->w);
        prvCam.Height = static_cast<uint16_t>(lcd->h);
        prvCam.DrawLCD = conf->draw_lcd;
    } else {
        prvCam.Conf.lcd_conf = nullptr;
        prvCam.Width = conf->sensor_width;
        prvCam.Height = conf->sensor_height;
        prvCam.DrawLCD = 0;
    }
    if (prvCam.Width > conf->sensor_width) prvCam.Width = conf->sensor_width;
    if (prvCam.Height > conf->sensor_height) prvCam.Height = conf->sensor_height;
    if (conf->zbar_scan) {
        prvCam.TotalSize = uint32_t{prvCam.Width} * prvCam.Height;
        prvCam.DataBytes = 1;
        prvCam.CurSize = 0;
    }
    GPIO_Iomux(kClockPin, kClockPinFunction);
    vexo_pwm_conf_t pwm{};
    pwm.channel = conf->pwm_id;
    pwm.period = conf->pwm_period;
    pwm.pulse = conf->pwm_pulse;
    pwm.precision = kPwmPrecision;
    vexo_pwm_setup(&pwm);
    prvCam.PWMID = conf->pwm_id;
    prvCam.I2CID = conf->i2c_id;
    vexo_i2c_setup(conf->i2c_id, VEXO_I2C_FAST);
    int result = 0;
    for (size_t i = 0; i + 1 < conf->init_cmd_size; i += 2) {
        uint8_t pair[2] = {conf->init_cmd[i], conf->init_cmd[i + 1]};
        if (vexo_i2c_send(conf->i2c_id, conf->i2c_addr, pair, 2) != 0) result = VEXO_CAMERA_SETUP_FAIL;
    }
    DCMI_Setup(0, 0, 0, 8, 0);
    DCMI_SetCallback(prvFrameCB, reinterpret_cast<void *>(uintptr_t{conf->zbar_scan}));
    prvCam.IsInit = 1;
    return result;
}

int vexo_camera_start(int id) {
    if (!prvIdOk(id)) return -1;
    prvHalt();
    uint32_t bpp = prvBytesPerPixel();
    if (prvCam.Conf.lcd_conf)
        prvCrop(prvCam.Width, prvCam.Height, bpp);
    else
        DCMI_SetCROPConfig(0, 0, 0, 0, 0);
    uint32_t lines = prvSliceLines(kJpegBandLines, prvLineBytes(), prvCam.Height);
    {
        OS_CriticalGuard g;
        prvCam.CaptureMode = 0;
        prvCam.VLen = 0;
        prvCam.CurSize = 0;
        prvCam.NewDataFlag = 0;
        prvCam.Mode = kView;
    }
    if (DCMI_CaptureSwitch(1, prvLineBytes() / 4 * lines, prvCam.Width, prvCam.Height, bpp, nullptr) != 0) {
        prvCam.Mode = kNone;
        return -1;
    }
    prvCam.drawVLen = lines;
    vexo_start_rtos_timer(prvCam.CheckTimer, kCheckPeriodMs, 1);
    return 0;
}

int vexo_camera_stop(int id) {
    if (!prvIdOk(id)) return -1;
    prvHalt();
    return 0;
}

int vexo_camera_close(int id) {
    if (!prvIdOk(id)) return -1;
    prvHalt();
    for (uint8_t pin : kCameraPins)
        GPIO_Iomux(pin, GPIO_ALT_GPIO);
    GPIO_Iomux(kClockPin, GPIO_ALT_GPIO);
    vexo_pwm_close(prvCam.PWMID);
    vexo_i2c_close(prvCam.I2CID);
    return 0;
}

int vexo_camera_capture(int id, uint8_t quality, const char *path) {
    if (!prvIdOk(id)) return -1;
    prvHalt();
    __wrap_free(prvCam.JPEGSavePath);
    prvCam.JPEGSavePath = nullptr;
    if (path && *path) {
        size_t n = strlen(path) + 1;
        prvCam.JPEGSavePath = static_cast<char *>(__wrap_malloc(n));
        if (prvCam.JPEGSavePath) memcpy(prvCam.JPEGSavePath, path, n);
    }
    OS_ReInitBuffer(&prvCam.FileBuffer, kFileBufferStart);
    Core_EncodeJPEGSetup(prvJpegCollect, nullptr);
    if (vexo_camera_start(id) != 0) return -1;
    OS_CriticalGuard g;
    prvCam.JPEGQuality = quality;
    prvCam.CaptureMode = 1;
    prvCam.CaptureWait = 1;
    prvCam.JPEGEncodeDone = 1;
    return 0;
}

// Frames go to the USB virtual serial port whatever uart_id says. A packet
// holds at most kVideoData bytes of slice, raw or deflated, so a line must
// fit in it, and slices are cut to whole lines within it.
int vexo_camera_video(int id, int w, int h, uint8_t) {
    if (!prvIdOk(id) || w <= 0 || h <= 0) return -1;
    uint32_t bpp = prvCam.Conf.zbar_scan ? 1 : 2;
    uint32_t width = static_cast<uint32_t>(w) < prvCam.Conf.sensor_width ? static_cast<uint32_t>(w)
                                                                         : prvCam.Conf.sensor_width;
    uint32_t height = static_cast<uint32_t>(h) < prvCam.Conf.sensor_height ? static_cast<uint32_t>(h)
                                                                           : prvCam.Conf.sensor_height;
    uint32_t line = width * bpp;
    if (!line || !height || line > kVideoData || line % 4 != 0) {
        VLOGE("video %ux%u: a line of %u bytes cannot be sent", static_cast<unsigned>(width),
              static_cast<unsigned>(height), static_cast<unsigned>(line));
        return -1;
    }
    prvHalt();
    OS_DeInitBuffer(&prvCam.FileBuffer);
    if (!prvCam.VideoCache) prvCam.VideoCache = static_cast<uint8_t *>(vexo_heap_malloc(kVideoCache));
    if (!prvCam.VideoCache) {
        VLOGE("video: no memory for the packet buffer");
        return -1;
    }
    uint32_t most = kRawSliceLines;
    while (most > 1 && line * most > kVideoData)
        most >>= 1;
    uint32_t lines = prvSliceLines(most, line, height);
    prvCrop(width, height, bpp);
    {
        OS_CriticalGuard g;
        prvCam.VideoWidth = static_cast<uint16_t>(width);
        prvCam.VideoHeight = static_cast<uint16_t>(height);
        prvCam.VideoLine = line;
        prvCam.drawVLen = lines;
        prvCam.VLen = 0;
        prvCam.CurSize = 0;
        prvCam.CaptureWait = 0;
        prvCam.JPEGEncodeDone = 0;
        prvCam.NewDataFlag = 0;
        prvCam.Mode = kVideo;
    }
    if (DCMI_CaptureSwitch(1, line / 4 * lines, width, height, bpp, nullptr) != 0) {
        prvCam.Mode = kNone;
        return -1;
    }
    vexo_start_rtos_timer(prvCam.CheckTimer, kCheckPeriodMs, 1);
    return 0;
}

int vexo_camera_get_raw_start(int id, int w, int h, uint8_t *buf, uint32_t max_len) {
    if (!prvIdOk(id) || w <= 0 || h <= 0 || !buf) return -1;
    prvHalt();
    OS_DeInitBuffer(&prvCam.FileBuffer);
    uint32_t bpp = prvCam.Conf.zbar_scan ? 1 : 2;
    uint32_t width = static_cast<uint32_t>(w) < prvCam.Conf.sensor_width ? static_cast<uint32_t>(w)
                                                                         : prvCam.Conf.sensor_width;
    prvCrop(width, static_cast<uint32_t>(h), bpp);
    uint32_t lines = prvSliceLines(kRawSliceLines, width * bpp, static_cast<uint32_t>(h));
    {
        OS_CriticalGuard g;
        Buffer_StaticInit(&prvCam.RawBuffer, buf, max_len);
        prvCam.CaptureWait = 0;
        prvCam.NewDataFlag = 0;
        prvCam.Mode = kRaw;
    }
    if (DCMI_CaptureSwitch(1, width * bpp / 4 * lines, width, static_cast<uint32_t>(h), bpp, nullptr) != 0) {
        prvCam.Mode = kNone;
        return -1;
    }
    vexo_start_rtos_timer(prvCam.CheckTimer, kCheckPeriodMs, 1);
    return 0;
}

int vexo_camera_get_raw_again(int id) {
    if (!prvIdOk(id)) return -1;
    OS_CriticalGuard g;
    prvCam.RawBuffer.Pos = 0;
    return 0;
}

} // extern "C"
