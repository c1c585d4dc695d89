// Codec power management: sequences the codec chip, its power pin and the
// power amplifier through resume, standby, shutdown and power-off. Without a
// board audio configuration every entry fails at once.
#include "vexo_audio.h"
#include "vexo_gpio.h"
#include "vexo_rtos.h"
#include "vexo_timer.h"

// Drives the codec through its callback table and the amplifier and power pins through GPIO, with
// all state kept in the board's configuration record. The bus type must be set to I2S first, or
// init only records volumes and power requests fail. Init programs the codec and leaves it in
// standby; later requests move it between modes, using sleep_mode to tell what has to be undone.
// The remembered volumes let a resume from power-off run init again.
#define VEXO_LOG_TAG "audio"
#include "vexo_log.h"

extern "C" uint64_t GetSysTickMS(void);

namespace {

// False for a null configuration too, so callers need no separate null test before they use the
// record.
bool prvI2S(const vexo_audio_conf_t *c) {
    return c && c->bus_type == VEXO_AUDIO_BUS_I2S;
}

// Never null: a board that names no codec table gets the common one.
const vexo_audio_codec_opts_t *prvOpts(vexo_audio_conf_t *c) {
    return c->codec_conf.codec_opts ? c->codec_conf.codec_opts : &codec_opts_common;
}

// A missing control callback gives -1, which the volume and mute entries turn into 255.
int prvControl(vexo_audio_conf_t *c, vexo_audio_codec_ctl_t cmd, uint32_t data) {
    const vexo_audio_codec_opts_t *o = prvOpts(c);
    return o->control ? o->control(&c->codec_conf, cmd, data) : -1;
}

void prvDelay(uint32_t ms) {
    if (ms) vexo_rtos_task_sleep(ms);
}

} // namespace

extern "C" {

__attribute__((weak)) vexo_audio_conf_t *vexo_audio_get_config(uint8_t) {
    return nullptr;
}

int vexo_audio_set_bus_type(uint8_t multimedia_id, uint8_t bus_type) {
    vexo_audio_conf_t *c = vexo_audio_get_config(multimedia_id);
    if (!c || bus_type != VEXO_AUDIO_BUS_I2S) return -1;
    c->codec_conf.multimedia_id = multimedia_id;
    c->bus_type = bus_type;
    return 0;
}

void vexo_audio_power(uint8_t multimedia_id, uint8_t on) {
    vexo_audio_conf_t *c = vexo_audio_get_config(multimedia_id);
    if (!c || c->power_pin == VEXO_AUDIO_NO_PIN) return;
    // Off is the logical opposite of the on level: an active-low pin (level 0) is driven to 1.
    vexo_gpio_set(c->power_pin, on ? c->power_on_level : !c->power_on_level);
}

void vexo_audio_pa(uint8_t multimedia_id, uint8_t on, uint32_t delay) {
    vexo_audio_conf_t *c = vexo_audio_get_config(multimedia_id);
    if (!c || !c->pa_is_control_enable) return;
    // A delayed switch-on leaves the pin and pa_on_enable alone here. With no timer configured the
    // delay is ignored and the amplifier goes on at once.
    if (on && delay && c->pa_delay_timer) {
        auto *t = static_cast<vexo_timer_t *>(c->pa_delay_timer);
        t->timeout = delay;
        vexo_timer_start(t);
        return;
    }
    // A pending delayed switch-on must be cancelled, or it would turn the amplifier back on after
    // this off.
    if (!on && c->pa_delay_timer) vexo_timer_stop(static_cast<vexo_timer_t *>(c->pa_delay_timer));
    vexo_gpio_set(c->pa_pin, on ? c->pa_on_level : !c->pa_on_level);
    // Switching off leaves this set; shutdown and power-off clear it.
    if (on) c->pa_on_enable = 1;
}

int vexo_audio_play_blank(uint8_t) {
    return -1;
}

void vexo_audio_power_keep_ctrl_by_bsp(uint8_t) {}

int vexo_audio_init(uint8_t multimedia_id, uint16_t init_vol, uint16_t init_mic_vol) {
    vexo_audio_conf_t *c = vexo_audio_get_config(multimedia_id);
    if (!c) return -1;
    c->last_vol = init_vol;
    c->last_mic_vol = init_mic_vol;
    c->last_wakeup_time_ms = GetSysTickMS();
    if (!prvI2S(c)) return 0;
    const vexo_audio_codec_opts_t *o = prvOpts(c);
    // With no control over the codec there is nothing to program, so it simply counts as shut
    // down.
    if (o->no_control) {
        c->sleep_mode = VEXO_AUDIO_PM_SHUTDOWN;
        return 0;
    }
    int r = o->init ? o->init(&c->codec_conf, 0) : -1;
    if (r) return r;
    vexo_log_log(VEXO_LOG_INFO, "audio", "codec init %s ", o->name);
    const struct {
        vexo_audio_codec_ctl_t cmd;
        uint32_t data;
    } steps[] = {{VEXO_CODEC_SET_RATE, 16000},
                 {VEXO_CODEC_SET_BITS, 16},
                 {VEXO_CODEC_SET_FORMAT, 0},
                 {VEXO_CODEC_SET_VOICE_VOL, init_vol},
                 {VEXO_CODEC_SET_MIC_VOL, init_mic_vol}};
    // The first step that fails ends init with its result, before the standby request.
    for (const auto &s : steps)
        if ((r = prvControl(c, s.cmd, s.data)) != 0) return r;
    if (c->pa_is_control_enable) {
        // 0xFF equals no mode. If the old value were standby (1), the request below would return
        // early and never stop the codec.
        c->sleep_mode = 0xFF; // whatever it was, the codec is now awake
        vexo_audio_pm_request(multimedia_id, VEXO_AUDIO_PM_STANDBY);
    } else {
        // With no amplifier control, silence comes from the codec's mute, so it is started and
        // kept muted.
        if (o->start) o->start(&c->codec_conf);
        prvControl(c, VEXO_CODEC_SET_MUTE, 1);
    }
    c->sleep_mode = VEXO_AUDIO_PM_STANDBY;
    return 0;
}

int vexo_audio_pm_request(uint8_t multimedia_id, uint8_t mode) {
    vexo_audio_conf_t *c = vexo_audio_get_config(multimedia_id);
    if (!prvI2S(c) || mode > VEXO_AUDIO_PM_POWER_OFF) return -1;
    const vexo_audio_codec_opts_t *o = prvOpts(c);
    // Here every mode comes down to mute: resume (0) clears it, the other three set it, and the
    // power pin is not touched.
    if (!c->pa_is_control_enable) {
        prvControl(c, VEXO_CODEC_SET_MUTE, mode != VEXO_AUDIO_PM_RESUME);
        c->sleep_mode = mode;
        return 0;
    }
    if (o->no_control) {
        if (mode == VEXO_AUDIO_PM_RESUME) {
            vexo_audio_power(multimedia_id, 1);
        } else {
            vexo_audio_pa(multimedia_id, 0, 0);
            if (mode != VEXO_AUDIO_PM_STANDBY) {
                // The supply stays up for the configured delay after the amplifier goes off.
                prvDelay(c->power_off_delay_time);
                vexo_audio_power(multimedia_id, 0);
                c->wakeup_ready = 0;
                c->pa_on_enable = 0;
            }
        }
        c->sleep_mode = mode;
        return 0;
    }
    // Repeating the current mode costs nothing, not even the power-off delay.
    if (mode == c->sleep_mode) return 0;
    switch (mode) {
    case VEXO_AUDIO_PM_RESUME:
        if (!c->speech_downlink_type && !c->speech_uplink_type && !c->record_mode)
            vexo_audio_play_blank(multimedia_id);
        // Only power-off cut the supply, so only then is the codec set up again; standby and
        // shutdown need just the start and volumes below.
        if (c->sleep_mode == VEXO_AUDIO_PM_POWER_OFF) {
            vexo_audio_power(multimedia_id, 1);
            c->sleep_mode = VEXO_AUDIO_PM_RESUME; // init's standby request must not recurse
            int r = vexo_audio_init(multimedia_id, c->last_vol, c->last_mic_vol);
            if (r) return r;
        }
        if (o->start) o->start(&c->codec_conf);
        prvControl(c, VEXO_CODEC_SET_VOICE_VOL, c->last_vol);
        prvControl(c, VEXO_CODEC_SET_MIC_VOL, c->last_mic_vol);
        c->last_wakeup_time_ms = GetSysTickMS();
        c->sleep_mode = VEXO_AUDIO_PM_RESUME;
        return 0;
    case VEXO_AUDIO_PM_STANDBY:
        // The amplifier goes off before the codec stops, so noise from stopping is not amplified.
        vexo_audio_pa(multimedia_id, 0, 0);
        if (o->stop) o->stop(&c->codec_conf);
        c->sleep_mode = VEXO_AUDIO_PM_STANDBY;
        return 0;
    case VEXO_AUDIO_PM_SHUTDOWN:
        vexo_audio_pa(multimedia_id, 0, 0);
        prvDelay(c->power_off_delay_time);
        // The codec is powered down by command while its power pin stays on, unlike power-off.
        prvControl(c, VEXO_CODEC_MODE_PWRDOWN, 0);
        c->sleep_mode = VEXO_AUDIO_PM_SHUTDOWN;
        c->wakeup_ready = 0;
        c->pa_on_enable = 0;
        return 0;
    default: // VEXO_AUDIO_PM_POWER_OFF
        vexo_audio_pa(multimedia_id, 0, 0);
        prvDelay(c->power_off_delay_time);
        vexo_audio_power(multimedia_id, 0);
        c->sleep_mode = VEXO_AUDIO_PM_POWER_OFF;
        c->wakeup_ready = 0;
        c->pa_on_enable = 0;
        return 0;
    }
}

// Volumes run from 0 to 100, which leaves 255 free to report failure.
uint16_t vexo_audio_mic_vol(uint8_t multimedia_id, uint16_t vol) {
    vexo_audio_conf_t *c = vexo_audio_get_config(multimedia_id);
    if (!prvI2S(c) || vol > 100 || prvOpts(c)->no_control) return 255;
    // The codec is woken for the change and then put back. From shutdown (2): resume, set, read
    // back, shutdown. The set must follow the resume, which applies the old last_mic_vol.
    uint8_t before = c->sleep_mode;
    if (before != VEXO_AUDIO_PM_RESUME) vexo_audio_pm_request(multimedia_id, VEXO_AUDIO_PM_RESUME);
    prvControl(c, VEXO_CODEC_SET_MIC_VOL, vol);
    int got = prvControl(c, VEXO_CODEC_GET_MIC_VOL, 0);
    if (before != VEXO_AUDIO_PM_RESUME) vexo_audio_pm_request(multimedia_id, before);
    if (got < 0) return 255;
    // Keeps the value the codec reports, not the one asked for, and later resumes apply it.
    c->last_mic_vol = static_cast<uint16_t>(got);
    return c->last_mic_vol;
}

// Returns the mute state read back from the codec, or 255 on failure. It neither wakes the codec
// nor remembers the setting.
uint8_t vexo_audio_mute(uint8_t multimedia_id, uint8_t on) {
    vexo_audio_conf_t *c = vexo_audio_get_config(multimedia_id);
    if (!prvI2S(c) || prvOpts(c)->no_control) return 255;
    prvControl(c, VEXO_CODEC_SET_MUTE, on);
    int got = prvControl(c, VEXO_CODEC_GET_MUTE, 0);
    return got < 0 ? 255 : static_cast<uint8_t>(got);
}

} // extern "C"
