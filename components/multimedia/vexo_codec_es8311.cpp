// The ES8311 codec over I2C (address 0x18): a register write is (register,
// value) followed by 1 ms; a read writes the register number and reads one
// byte. Fields inside a register are cleared before they are set.
#include "vexo_audio.h"
#include "vexo_i2c.h"
#include "vexo_rtos.h"

#define VEXO_LOG_TAG "es8311"
#include "vexo_log.h"

namespace {

constexpr int kAddr = 0x18;

// Dividers and the multiplier are stored as plain values, and prvSetRate turns them into register
// codes (a divider of 1 becomes 0). A new row must also agree with kResume0, which writes register
// 0x02 whole as 0x00: that fits the present rows because pre_div 1 and pre_multi 1 both encode as
// zero bits.
struct ClockRow {
    uint32_t mclk, rate;
    uint8_t pre_div, pre_multi, adc_div, dac_div, fs_mode, lrck_h, lrck_l, bclk_div, adc_osr, dac_osr;
};

// MCLK = 256 x rate rows; other ratios are never chosen.
constexpr ClockRow es8311_codec_div[] = {
    {2048000, 8000, 1, 1, 1, 1, 0, 0x00, 0xFF, 4, 16, 32},
    {4096000, 16000, 1, 1, 1, 1, 0, 0x00, 0xFF, 4, 16, 32},
    {5644800, 22050, 1, 1, 1, 1, 0, 0x00, 0xFF, 4, 16, 16},
    {8192000, 32000, 1, 1, 1, 1, 0, 0x00, 0xFF, 4, 16, 16},
    {11289600, 44100, 1, 1, 1, 1, 0, 0x00, 0xFF, 4, 16, 16},
    {12288000, 48000, 1, 1, 1, 1, 0, 0x00, 0xFF, 4, 16, 16},
};

// This list is wider than the rows above: 11025, 12000 and 24000 pass it but have no row, so
// prvSetRate refuses them at its second check.
constexpr uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

struct Reg {
    uint8_t reg, val;
};

void prvSleep(uint32_t ms) {
    vexo_rtos_task_sleep(ms);
}

// The pause follows a failed send as well; the result is that of the send alone.
int prvWrite(vexo_audio_codec_conf_t *c, uint8_t reg, uint8_t val) {
    uint8_t b[2] = {reg, val};
    int r = vexo_i2c_send(c->i2c_id, kAddr, b, 2);
    prvSleep(1);
    return r;
}

// The result is an int so that a failure (-1) stays distinct from a register that holds 0xFF.
// Callers test for a negative value before masking, otherwise the -1 would be written back as set
// bits.
int prvRead(vexo_audio_codec_conf_t *c, uint8_t reg) {
    uint8_t v = 0;
    if (vexo_i2c_send(c->i2c_id, kAddr, &reg, 1) != 0 || vexo_i2c_recv(c->i2c_id, kAddr, &v, 1) != 0)
        return -1;
    return v;
}

// Read-modify-write: the bits of `mask` become `bits`.
int prvUpdate(vexo_audio_codec_conf_t *c, uint8_t reg, uint8_t mask, uint8_t bits) {
    int v = prvRead(c, reg);
    if (v < 0) return -1;
    return prvWrite(c, reg, static_cast<uint8_t>((v & ~mask) | (bits & mask)));
}

// A wait of 0xFF0 + ms inside a sequence.
constexpr uint8_t kWait = 0xF0;

// Entries run in table order and the first failed write ends the run, so the chip then keeps
// whatever the earlier entries set. An entry whose register is kWait sends nothing; its value is
// the pause in milliseconds, at most 255.
int prvSequence(vexo_audio_codec_conf_t *c, const Reg *regs, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (regs[i].reg == kWait) {
            prvSleep(regs[i].val);
            continue;
        }
        if (prvWrite(c, regs[i].reg, regs[i].val) != 0) return -1;
    }
    return 0;
}

// The length is deduced from the array, so a table can gain or lose entries without a count to
// keep in step.
template <size_t N> int prvSequence(vexo_audio_codec_conf_t *c, const Reg (&regs)[N]) {
    return prvSequence(c, regs, N);
}

// Holds a table together with its length, so that tables of different sizes can sit in one array
// indexed by selector.
struct Sequence {
    const Reg *regs;
    size_t n;
};

template <size_t N> constexpr Sequence Seq(const Reg (&regs)[N]) {
    return {regs, N};
}

// Selector 0 works both directions, 1 and 2 one direction each.
int prvSelect(vexo_audio_codec_conf_t *c, uint32_t sel, const Sequence (&seqs)[3]) {
    // The selector is unsigned, so one comparison covers the whole range; 3 and above fail before
    // anything reaches the chip.
    return sel < 3 ? prvSequence(c, seqs[sel].regs, seqs[sel].n) : -1;
}

// None of the resume tables writes 0x32 or 0x17, the two volume registers that the standby tables
// set to 0. After a standby and resume the volume therefore stays at 0 until it is set again.
constexpr Reg kResume0[] = {{0x0D, 0x01}, {0x45, 0x00}, {0x01, 0x3F}, {0x00, 0x80},
                            {kWait, 1},   {0x0D, 0x01}, {0x02, 0x00}, {0x37, 0x08},
                            {0x15, 0x40}, {0x12, 0x00}, {0x14, 0x18}, {0x0E, 0x00}};
constexpr Reg kResume1[] = {{0x0D, 0x01}, {0x01, 0x3F}, {0x00, 0x80}, {kWait, 1},  {0x0D, 0x01},
                            {0x37, 0x08}, {0x15, 0x00}, {0x12, 0x00}, {0x0E, 0x02}};
constexpr Reg kResume2[] = {{0x0D, 0x01}, {0x01, 0x3F}, {0x00, 0x80}, {kWait, 1},   {0x0D, 0x01},
                            {0x37, 0x08}, {0x15, 0x00}, {0x14, 0x18}, {0x0E, 0x02}, {0x0A, 0x00}};
constexpr Reg kStandby0[] = {{0x32, 0x00}, {0x17, 0x00}, {0x0E, 0xFF}, {0x12, 0x02}, {0x14, 0x00},
                             {0x0D, 0xFA}, {0x15, 0x00}, {0x37, 0x08}, {0x02, 0x10}, {0x00, 0x00},
                             {0x00, 0x1F}, {0x01, 0x30}, {0x01, 0x00}, {0x45, 0x01}};
// Selector 1 clears only 0x32, the voice volume, and selector 2 only 0x17, the microphone volume;
// kStandby0 clears both.
constexpr Reg kStandby1[] = {{0x32, 0x00}, {0x0E, 0x0F}, {0x12, 0x02}, {0x0D, 0x09},
                             {0x15, 0x00}, {0x37, 0x08}, {0x00, 0x81}, {0x01, 0x3A}};
constexpr Reg kStandby2[] = {{0x17, 0x00}, {0x0A, 0x40}, {0x0E, 0x7F}, {0x14, 0x00}, {0x0D, 0x31},
                             {0x15, 0x00}, {0x37, 0x08}, {0x00, 0x82}, {0x01, 0x35}};
constexpr Sequence kResume[3] = {Seq(kResume0), Seq(kResume1), Seq(kResume2)};
constexpr Sequence kStandby[3] = {Seq(kStandby0), Seq(kStandby1), Seq(kStandby2)};

int prvResume(vexo_audio_codec_conf_t *c, uint32_t sel) {
    return prvSelect(c, sel, kResume);
}

int prvStandby(vexo_audio_codec_conf_t *c, uint32_t sel) {
    return prvSelect(c, sel, kStandby);
}

int prvPowerDown(vexo_audio_codec_conf_t *c) {
    static const Reg s[] = {{0x32, 0x00}, {0x17, 0x00}, {0x0E, 0xFF}, {0x12, 0x02}, {0x14, 0x00},
                            {0x0D, 0xF9}, {0x15, 0x00}, {0x37, 0x08}, {0x02, 0x10}, {0x00, 0x00},
                            {0x00, 0x1F}, {0x01, 0x30}, {0x01, 0x00}, {0x45, 0x00}, {0x0D, 0xFC},
                            {0x02, 0x00}, {kWait, 50}};
    // Blank audio is played on both sides of the sequence, the second time even when a write
    // failed; the caller still gets the result of the sequence.
    vexo_audio_play_blank(c->multimedia_id);
    int r = prvSequence(c, s);
    vexo_audio_play_blank(c->multimedia_id);
    return r;
}

// Looks the rate up, then programs dividers, oversampling and frame clock one register after
// another. An unsupported rate returns before any write, but an I2C failure midway leaves the
// earlier registers already changed.
int prvSetRate(vexo_audio_codec_conf_t *c, uint32_t rate) {
    bool known = false;
    for (uint32_t r : kRates)
        known |= r == rate;
    if (!known) {
        vexo_log_log(VEXO_LOG_ERROR, VEXO_LOG_TAG, "samplerate error! samplerate:%d\n",
                     static_cast<int>(rate));
        return -1;
    }
    const ClockRow *row = nullptr;
    for (const ClockRow &r : es8311_codec_div)
        if (r.rate == rate && r.mclk == 256 * rate) row = &r;
    if (!row) {
        VLOGE("Unable to configure sample rate %dHz with %dHz MCLK", static_cast<int>(rate),
              static_cast<int>(256 * rate));
        return -1;
    }
    // Multipliers 8, 4, 2 and 1 become the codes 3, 2, 1 and 0; any other value would count as 1.
    uint8_t m = row->pre_multi == 8 ? 3 : row->pre_multi == 4 ? 2 : row->pre_multi == 2 ? 1 : 0;
    int v;
    // The low three bits of 0x02 are kept, with the divider less one in bits 5-7 and the
    // multiplier code in bits 3-4. For the present rows both fields come out as 0.
    if ((v = prvRead(c, 0x02)) < 0 ||
        prvWrite(c, 0x02, static_cast<uint8_t>((v & 0x07) | (row->pre_div - 1) << 5 | m << 3)) != 0)
        return -1;
    if (prvWrite(c, 0x05, static_cast<uint8_t>((row->adc_div - 1) << 4 | (row->dac_div - 1))) != 0) return -1;
    if ((v = prvRead(c, 0x03)) < 0 ||
        prvWrite(c, 0x03, static_cast<uint8_t>((v & 0x80) | row->fs_mode << 6 | row->adc_osr)) != 0)
        return -1;
    if ((v = prvRead(c, 0x04)) < 0 || prvWrite(c, 0x04, static_cast<uint8_t>((v & 0x80) | row->dac_osr)) != 0)
        return -1;
    if ((v = prvRead(c, 0x07)) < 0 || prvWrite(c, 0x07, static_cast<uint8_t>((v & 0xC0) | row->lrck_h)) != 0)
        return -1;
    if (prvWrite(c, 0x08, row->lrck_l) != 0) return -1;
    // Dividers below 19 are stored less one and larger ones as they are, so the 4 in the table is
    // written as 3. The top three bits of 0x06 are kept.
    uint8_t bclk = row->bclk_div < 19 ? row->bclk_div - 1 : row->bclk_div;
    if ((v = prvRead(c, 0x06)) < 0 || prvWrite(c, 0x06, static_cast<uint8_t>((v & 0xE0) | bclk)) != 0)
        return -1;
    return 0;
}

// A width of 8 is accepted without touching the chip, so the word length set before stays in
// force. For 16 bits, code 3 shifted by two gives 0x0C in both ports; for 32 bits, code 4 gives
// 0x10.
int prvSetBits(vexo_audio_codec_conf_t *c, uint32_t bits) {
    uint8_t code;
    switch (bits) {
    case 8:
        return 0;
    case 16:
        code = 3;
        break;
    case 24:
        code = 0;
        break;
    case 32:
        code = 4;
        break;
    default:
        vexo_log_log(VEXO_LOG_ERROR, VEXO_LOG_TAG, "bit_width error!\n");
        return -1;
    }
    // The word length is bits 2-4 of both serial ports.
    if (prvUpdate(c, 0x09, 0x1C, static_cast<uint8_t>(code << 2)) != 0) return -1;
    return prvUpdate(c, 0x0A, 0x1C, static_cast<uint8_t>(code << 2));
}

// Scales 0-100 to 0-255 and rounds down; callers refuse values above 100, which keeps the result
// within a byte. Reading back rounds down again: 50 is stored as 127 and 127 reads as 49.
uint8_t prvVol(uint32_t v) {
    return static_cast<uint8_t>(v * 2550 / 1000);
}

int es8311_init(vexo_audio_codec_conf_t *c, uint8_t mode) {
    vexo_audio_power(c->multimedia_id, 1);
    prvSleep(50);
    // A failed read gives -1, which matches neither id byte, so a silent bus and a wrong chip end
    // in the same error.
    int id1 = prvRead(c, 0xFD), id2 = prvRead(c, 0xFE);
    if (id1 != 0x83 || id2 != 0x11) {
        vexo_log_log(VEXO_LOG_ERROR, VEXO_LOG_TAG, "codec err, id = 0x%x 0x%x ver = 0x%x", id1 & 0xFF,
                     id2 & 0xFF, prvRead(c, 0xFF) & 0xFF);
        return -1;
    }
    static const Reg head[] = {{0x00, 0x1F}, {0x00, 0x80}, {kWait, 1},
                               {0x0D, 0x01}, {0x45, 0x00}, {0x01, 0x30}};
    if (prvSequence(c, head) != 0) return -1;
    if (prvUpdate(c, 0x09, 0x40, 0) != 0 || prvUpdate(c, 0x0A, 0x40, 0) != 0) return -1;
    static const Reg mid[] = {{0x0B, 0x00}, {0x0C, 0x00}, {0x10, 0x03}, {0x11, 0x7F}, {0x01, 0x3F}};
    if (prvSequence(c, mid) != 0) return -1;
    // Only bits 6 and 7 survive the mask: mode 0 gives 0x80, 1 gives 0xC0, 2 gives 0x00 and 3
    // gives 0x40. The tail sequence begins with a wait, so the write takes effect before further
    // registers follow.
    if (prvWrite(c, 0x00, static_cast<uint8_t>((mode * 0x40 - 0x80) & 0xC0)) != 0) return -1;
    static const Reg tail[] = {{kWait, 1},   {0x0D, 0x01}, {0x14, 0x18}, {0x12, 0x28},
                               {0x13, 0x00}, {0x0E, 0x02}, {0x0F, 0x44}, {0x15, 0x00},
                               {0x1B, 0x0A}, {0x1C, 0x6A}, {0x37, 0x08}, {0x44, 0x00}};
    return prvSequence(c, tail);
}

int es8311_deinit(vexo_audio_codec_conf_t *) {
    return 0;
}

// Getters return the value itself, so only a negative result means failure. An unknown command
// also returns -1.
int es8311_control(vexo_audio_codec_conf_t *c, vexo_audio_codec_ctl_t cmd, uint32_t data) {
    int v;
    switch (cmd) {
    case VEXO_CODEC_SET_MUTE:
        return prvWrite(c, 0x31, data ? 0x20 : 0x00);
    case VEXO_CODEC_GET_MUTE:
        return (v = prvRead(c, 0x31)) < 0 ? -1 : (v >> 5) & 1;
    case VEXO_CODEC_SET_VOICE_VOL:
        return data <= 100 ? prvWrite(c, 0x32, prvVol(data)) : -1;
    case VEXO_CODEC_GET_VOICE_VOL:
        return (v = prvRead(c, 0x32)) < 0 ? -1 : v * 1000 / 2550;
    case VEXO_CODEC_SET_MIC_VOL:
        return data <= 100 ? prvWrite(c, 0x17, prvVol(data)) : -1;
    case VEXO_CODEC_GET_MIC_VOL:
        return (v = prvRead(c, 0x17)) < 0 ? -1 : v * 1000 / 2550;
    // The requested format in data is not looked at: both serial ports get their two lowest bits
    // cleared whatever the caller passes.
    case VEXO_CODEC_SET_FORMAT:
        if (prvUpdate(c, 0x09, 0x03, 0) != 0) return -1;
        return prvUpdate(c, 0x0A, 0x03, 0);
    case VEXO_CODEC_SET_RATE:
        return prvSetRate(c, data);
    case VEXO_CODEC_SET_BITS:
        return prvSetBits(c, data);
    case VEXO_CODEC_SET_CHANNEL:
        return 0;
    case VEXO_CODEC_MODE_RESUME:
        return prvResume(c, data);
    case VEXO_CODEC_MODE_STANDBY:
        return prvStandby(c, data);
    case VEXO_CODEC_MODE_PWRDOWN:
        return prvPowerDown(c);
    }
    return -1;
}

int es8311_start(vexo_audio_codec_conf_t *c) {
    return prvResume(c, 0);
}

int es8311_stop(vexo_audio_codec_conf_t *c) {
    return prvStandby(c, 0);
}

} // namespace

extern "C" {

const vexo_audio_codec_opts_t codec_opts_es8311 = {
    "es8311", es8311_init, es8311_deinit, es8311_control, es8311_start, es8311_stop, 0};
// Every function pointer here is null, so code that goes through this table has to check before it
// calls.
const vexo_audio_codec_opts_t codec_opts_common = {"common", nullptr, nullptr, nullptr, nullptr, nullptr, 1};

} // extern "C"
