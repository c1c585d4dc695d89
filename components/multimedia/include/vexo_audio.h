// The runtime's audio interface, implemented by the chip port over the PCM
// driver, and the codec layer for boards with a codec chip on an I2S bus.
// Results are 0 on success unless stated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Playback (chip port).
int vexo_audio_start_raw(uint8_t multimedia_id, uint8_t audio_format, uint8_t num_channels,
                         uint32_t sample_rate, uint8_t bits_per_sample, uint8_t is_signed);
int vexo_audio_write_raw(uint8_t multimedia_id, uint8_t *data, uint32_t len);
int vexo_audio_stop_raw(uint8_t multimedia_id);
int vexo_audio_pause_raw(uint8_t multimedia_id, uint8_t is_pause);
int vexo_audio_play_stop(uint8_t multimedia_id);
uint8_t vexo_audio_is_finish(uint8_t multimedia_id);
int vexo_audio_play_file(uint8_t multimedia_id, const char *path);
int vexo_audio_play_multi_files(uint8_t multimedia_id, const char **paths, uint32_t count);
// A pin above 95 disables the power amplifier.
void vexo_audio_config_pa(uint8_t multimedia_id, uint32_t pin, int level, uint32_t dummy_time_len,
                          uint32_t pa_delay_time);
void vexo_audio_config_dac(uint8_t multimedia_id, int pin, int level, uint32_t dac_off_delay_time);
uint16_t vexo_audio_vol(uint8_t multimedia_id, uint16_t vol);
int vexo_audio_play_get_last_error(uint8_t multimedia_id);

// The message handler of playback events: arg1 the event, arg2 the id.
struct lua_State;
int l_multimedia_raw_handler(struct lua_State *L, void *ptr);

// Codec layer.
typedef enum {
    VEXO_CODEC_SET_MUTE = 0,
    VEXO_CODEC_GET_MUTE,
    VEXO_CODEC_SET_VOICE_VOL,
    VEXO_CODEC_GET_VOICE_VOL,
    VEXO_CODEC_SET_MIC_VOL,
    VEXO_CODEC_GET_MIC_VOL,
    VEXO_CODEC_SET_FORMAT,
    VEXO_CODEC_SET_RATE,
    VEXO_CODEC_SET_BITS,
    VEXO_CODEC_SET_CHANNEL,
    VEXO_CODEC_MODE_RESUME,
    VEXO_CODEC_MODE_STANDBY,
    VEXO_CODEC_MODE_PWRDOWN,
} vexo_audio_codec_ctl_t;

enum {
    VEXO_AUDIO_PM_RESUME = 0,
    VEXO_AUDIO_PM_STANDBY = 1,
    VEXO_AUDIO_PM_SHUTDOWN = 2,
    VEXO_AUDIO_PM_POWER_OFF = 3,
};

#define VEXO_AUDIO_BUS_I2S 1
#define VEXO_AUDIO_NO_PIN 255

struct vexo_audio_codec_conf;

typedef struct vexo_audio_codec_opts {
    const char *name;
    int (*init)(struct vexo_audio_codec_conf *conf, uint8_t mode);
    int (*deinit)(struct vexo_audio_codec_conf *conf);
    int (*control)(struct vexo_audio_codec_conf *conf, vexo_audio_codec_ctl_t cmd, uint32_t data);
    int (*start)(struct vexo_audio_codec_conf *conf);
    int (*stop)(struct vexo_audio_codec_conf *conf);
    uint8_t no_control;
} vexo_audio_codec_opts_t;

typedef struct vexo_audio_codec_conf {
    int i2c_id;
    int i2s_id;
    const vexo_audio_codec_opts_t *codec_opts;
    uint8_t multimedia_id;
} vexo_audio_codec_conf_t;

extern const vexo_audio_codec_opts_t codec_opts_es8311;
extern const vexo_audio_codec_opts_t codec_opts_common;

typedef struct vexo_audio_conf {
    uint64_t last_wakeup_time_ms;
    vexo_audio_codec_conf_t codec_conf;
    void *multimedia_codec;
    void *hardware_data;
    void *pa_delay_timer; // a runtime timer whose callback switches the PA on
    uint32_t after_sleep_ready_time;
    uint32_t pa_delay_time;
    uint32_t power_off_delay_time;
    uint16_t soft_vol;
    uint16_t speech_downlink_type;
    uint16_t speech_uplink_type;
    uint16_t i2s_rx_cb_save;
    uint16_t last_vol;
    uint16_t last_mic_vol;
    uint8_t bus_type;
    uint8_t sleep_mode;
    uint8_t wakeup_ready;
    uint8_t pa_on_enable;
    uint8_t record_mode;
    uint8_t raw_mode;
    uint8_t debug_on_off;
    uint8_t pa_pin;
    uint8_t pa_on_level;
    uint8_t power_pin;
    uint8_t power_on_level;
    uint8_t pa_is_control_enable;
} vexo_audio_conf_t;

// The board's audio configuration; none (null) by default, which a port
// replaces by defining it.
vexo_audio_conf_t *vexo_audio_get_config(uint8_t multimedia_id);
int vexo_audio_set_bus_type(uint8_t multimedia_id, uint8_t bus_type);
int vexo_audio_init(uint8_t multimedia_id, uint16_t init_vol, uint16_t init_mic_vol);
int vexo_audio_pm_request(uint8_t multimedia_id, uint8_t mode);
uint16_t vexo_audio_mic_vol(uint8_t multimedia_id, uint16_t vol);
uint8_t vexo_audio_mute(uint8_t multimedia_id, uint8_t on);
void vexo_audio_pa(uint8_t multimedia_id, uint8_t on, uint32_t delay);
void vexo_audio_power(uint8_t multimedia_id, uint8_t on);
int vexo_audio_play_blank(uint8_t multimedia_id);
void vexo_audio_power_keep_ctrl_by_bsp(uint8_t on);

#ifdef __cplusplus
}
#endif
