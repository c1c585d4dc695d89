// The audio library: raw PCM blocks supplied on demand or whole MP3/WAV files
// played in the background, with progress as callbacks (MORE_DATA, DONE) in
// the script task. Codec-chip functions go to the codec layer.
#include <string.h>

#include "rotable2.h"
#include "vexo_audio.h"
#include "vexo_msgbus.h"
#include "vexo_multimedia.h"
#include "vexo_zbuff.h"

namespace {

constexpr int kCallbackSlots = 2;
// Registry references of the script callbacks, indexed by audio id; 0 means none is set.
int multimedia_cbs[kCallbackSlots];

uint8_t prvId(lua_State *L) {
    return static_cast<uint8_t>(luaL_checkinteger(L, 1));
}

int l_audio_start_raw(lua_State *L) {
    uint8_t id = prvId(L);
    auto format = static_cast<uint8_t>(luaL_checkinteger(L, 2));
    auto channels = static_cast<uint8_t>(luaL_checkinteger(L, 3));
    auto rate = static_cast<uint32_t>(luaL_checkinteger(L, 4));
    auto bits = static_cast<uint8_t>(luaL_checkinteger(L, 5));
    // Missing or nil means signed. In Lua the number 0 counts as true, so only an explicit false
    // selects unsigned samples.
    bool is_signed = lua_isnoneornil(L, 6) || lua_toboolean(L, 6);
    lua_pushboolean(L, vexo_audio_start_raw(id, format, channels, rate, bits, is_signed) == 0);
    return 1;
}

// Takes a zbuff or a string, and any other type raises a script error. From a zbuff only the used
// bytes are sent, not its whole capacity. The cast drops const from memory that Lua owns, so the
// layer below must not modify string data.
int l_audio_write_raw(lua_State *L) {
    uint8_t id = prvId(L);
    size_t len = 0;
    uint8_t *data = nullptr;
    if (vexo_zbuff_t *z = vexo_zbuff_test(L, 2)) {
        data = z->addr;
        len = z->used;
    } else {
        data = reinterpret_cast<uint8_t *>(const_cast<char *>(luaL_checklstring(L, 2, &len)));
    }
    lua_pushboolean(L, vexo_audio_write_raw(id, data, static_cast<uint32_t>(len)) == 0);
    return 1;
}

// A missing second argument reads as false. The script gets true in every case, because the
// outcome of the call is not examined.
int l_audio_pause_raw(lua_State *L) {
    vexo_audio_pause_raw(prvId(L), lua_toboolean(L, 2));
    lua_pushboolean(L, 1);
    return 1;
}

int l_audio_stop_raw(lua_State *L) {
    vexo_audio_stop_raw(prvId(L));
    lua_pushboolean(L, 1);
    return 1;
}

// Only ids with a slot take a callback; others are refused.
int l_audio_raw_on(lua_State *L) {
    lua_Integer id = luaL_checkinteger(L, 1);
    // The id is checked at full width before it is used as an index. Cut to 8 bits first, 256
    // would turn into 0 and replace the callback of another id.
    if (id < 0 || id >= kCallbackSlots) return 0;
    int &slot = multimedia_cbs[id];
    if (slot) luaL_unref(L, LUA_REGISTRYINDEX, slot);
    // Cleared before the new reference is made: luaL_ref can raise a memory error, and the slot
    // would then still hold a reference that has been given back. It also means that passing
    // anything but a function simply removes the callback.
    slot = 0;
    if (lua_isfunction(L, 2)) {
        lua_pushvalue(L, 2);
        slot = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    return 0;
}

// The second argument picks the action: a string plays one file, a table with entries plays them
// as a list, and anything else, an empty table included, stops playback and returns true. The type
// test is strict, so a number is not taken as a path.
int l_audio_play(lua_State *L) {
    uint8_t id = prvId(L);
    if (lua_type(L, 2) == LUA_TSTRING) {
        lua_pushboolean(L, vexo_audio_play_file(id, lua_tostring(L, 2)) == 0);
        return 1;
    }
    if (lua_istable(L, 2) && lua_rawlen(L, 2) > 0) {
        auto count = static_cast<uint32_t>(lua_rawlen(L, 2));
        // The pointer array is a userdata, so the collector frees it and no way out of the
        // function, a raised error included, has to.
        auto **paths = static_cast<const char **>(lua_newuserdata(L, count * sizeof(char *)));
        for (uint32_t i = 0; i < count; i++) {
            lua_rawgeti(L, 2, i + 1);
            paths[i] = lua_tostring(L, -1);
            lua_pop(L, 1);
        }
        lua_pushboolean(L, vexo_audio_play_multi_files(id, paths, count) == 0);
        return 1;
    }
    vexo_audio_play_stop(id);
    lua_pushboolean(L, 1);
    return 1;
}

int l_audio_play_stop(lua_State *L) {
    vexo_audio_play_stop(prvId(L));
    lua_pushboolean(L, 1);
    return 1;
}

int l_audio_is_end(lua_State *L) {
    lua_pushboolean(L, vexo_audio_is_finish(prvId(L)));
    return 1;
}

// Clamps instead of casting: a plain cast would turn -1 into 4294967295, while here it becomes 0.
// Values too large for 32 bits become UINT32_MAX.
uint32_t prvCount(lua_State *L, int idx, lua_Integer def) {
    lua_Integer v = luaL_optinteger(L, idx, def);
    return v < 0 ? 0u : v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

int l_audio_config(lua_State *L) {
    uint8_t id = prvId(L);
    lua_Integer pin = luaL_optinteger(L, 2, -1);
    int level = static_cast<int>(luaL_optinteger(L, 3, 1));
    uint32_t dummy = prvCount(L, 4, 5), delay = prvCount(L, 5, 200);
    vexo_audio_config_pa(id, static_cast<uint32_t>(pin), level, dummy, delay);
    return 0;
}

// Without a second argument 100 is passed down, so a call with the id alone is not a mere query.
// l_audio_mic_vol behaves the same way.
int l_audio_vol(lua_State *L) {
    lua_pushinteger(L, vexo_audio_vol(prvId(L), static_cast<uint16_t>(luaL_optinteger(L, 2, 100))));
    return 1;
}

int l_audio_mic_vol(lua_State *L) {
    lua_pushinteger(L, vexo_audio_mic_vol(prvId(L), static_cast<uint16_t>(luaL_optinteger(L, 2, 100))));
    return 1;
}

// Splits one error number into three results: 0 gives true, false, 0; a negative number gives
// false, true, 0; and a positive one such as 3 gives false, false, 3.
int l_audio_get_error(lua_State *L) {
    int e = vexo_audio_play_get_last_error(prvId(L));
    lua_pushboolean(L, e == 0);
    lua_pushboolean(L, e < 0);
    lua_pushinteger(L, e > 0 ? e : 0);
    return 3;
}

// For an I2S bus with an options table, the codec settings are stored first, then the bus type is
// set and the audio initialised. The codec falls back to codec_opts_common unless chip is exactly
// "es8311". An i2cid or i2sid that is missing or not an integer leaves the stored value unchanged.
int l_audio_set_bus(lua_State *L) {
    uint8_t id = prvId(L);
    auto type = static_cast<uint8_t>(luaL_optinteger(L, 2, 0));
    vexo_audio_conf_t *conf = vexo_audio_get_config(id);
    if (conf && type == VEXO_AUDIO_BUS_I2S && lua_istable(L, 3)) {
        conf->codec_conf.codec_opts = &codec_opts_common;
        lua_getfield(L, 3, "chip");
        if (lua_type(L, -1) == LUA_TSTRING && strcmp(lua_tostring(L, -1), "es8311") == 0)
            conf->codec_conf.codec_opts = &codec_opts_es8311;
        lua_pop(L, 1);
        lua_getfield(L, 3, "i2cid");
        if (lua_isinteger(L, -1)) conf->codec_conf.i2c_id = static_cast<int>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        lua_getfield(L, 3, "i2sid");
        if (lua_isinteger(L, -1)) conf->codec_conf.i2s_id = static_cast<int>(lua_tointeger(L, -1));
        lua_pop(L, 1);
    }
    // Initialisation runs only when the bus type was accepted, and the script sees one boolean for
    // both steps.
    bool ok = vexo_audio_set_bus_type(id, type) == 0 && vexo_audio_init(id, 0, 0) == 0;
    lua_pushboolean(L, ok);
    return 1;
}

int l_audio_pm(lua_State *L) {
    uint8_t id = prvId(L);
    lua_pushboolean(L, vexo_audio_pm_request(id, static_cast<uint8_t>(luaL_checkinteger(L, 2))) == 0);
    return 1;
}

int l_audio_debug(lua_State *) {
    return 0;
}

// The BUS values are plain numbers, while l_audio_set_bus compares against VEXO_AUDIO_BUS_I2S, so
// the two must stay equal. The entry with a null name ends the table.
const rotable_Reg_t reg_audio[] = {
    {"start", ROREG_FUNC(l_audio_start_raw)},
    {"write", ROREG_FUNC(l_audio_write_raw)},
    {"pause", ROREG_FUNC(l_audio_pause_raw)},
    {"stop", ROREG_FUNC(l_audio_stop_raw)},
    {"on", ROREG_FUNC(l_audio_raw_on)},
    {"play", ROREG_FUNC(l_audio_play)},
    {"playStop", ROREG_FUNC(l_audio_play_stop)},
    {"isEnd", ROREG_FUNC(l_audio_is_end)},
    {"config", ROREG_FUNC(l_audio_config)},
    {"vol", ROREG_FUNC(l_audio_vol)},
    {"micVol", ROREG_FUNC(l_audio_mic_vol)},
    {"getError", ROREG_FUNC(l_audio_get_error)},
    {"setBus", ROREG_FUNC(l_audio_set_bus)},
    {"debug", ROREG_FUNC(l_audio_debug)},
    {"pm", ROREG_FUNC(l_audio_pm)},
    {"RESUME", ROREG_INT(VEXO_AUDIO_PM_RESUME)},
    {"STANDBY", ROREG_INT(VEXO_AUDIO_PM_STANDBY)},
    {"SHUTDOWN", ROREG_INT(VEXO_AUDIO_PM_SHUTDOWN)},
    {"POWEROFF", ROREG_INT(VEXO_AUDIO_PM_POWER_OFF)},
    {"PCM", ROREG_INT(MULTIMEDIA_DATA_TYPE_PCM)},
    {"MP3", ROREG_INT(MULTIMEDIA_DATA_TYPE_MP3)},
    {"WAV", ROREG_INT(MULTIMEDIA_DATA_TYPE_WAV)},
    {"AMR", ROREG_INT(MULTIMEDIA_DATA_TYPE_AMR_NB)},
    {"AMR_NB", ROREG_INT(MULTIMEDIA_DATA_TYPE_AMR_NB)},
    {"AMR_WB", ROREG_INT(MULTIMEDIA_DATA_TYPE_AMR_WB)},
    {"MORE_DATA", ROREG_INT(MULTIMEDIA_CB_AUDIO_NEED_DATA)},
    {"DONE", ROREG_INT(MULTIMEDIA_CB_AUDIO_DONE)},
    {"RECORD_DATA", ROREG_INT(MULTIMEDIA_CB_RECORD_DATA)},
    {"RECORD_DONE", ROREG_INT(MULTIMEDIA_CB_RECORD_DONE)},
    {"BUS_DAC", ROREG_INT(0)},
    {"BUS_I2S", ROREG_INT(1)},
    {"BUS_SOFT_DAC", ROREG_INT(2)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

// Runs in the script task with the message on top of the stack: arg2 is the audio id and arg1 the
// event, and the callback receives them in that order. The slot is read now rather than at posting
// time, so a callback removed meanwhile is not called and a replaced one gets the event.
int l_multimedia_raw_handler(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (!msg) return 0;
    int id = msg->arg2;
    if (id >= 0 && id < kCallbackSlots && multimedia_cbs[id]) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, multimedia_cbs[id]);
        if (lua_isfunction(L, -1)) {
            lua_pushinteger(L, id);
            lua_pushinteger(L, msg->arg1);
            // The call is unprotected, so an error in the script callback passes on to whoever
            // invoked this handler. lua_call removes the function and its arguments; only the
            // other branch has to pop.
            lua_call(L, 2, 0);
        } else {
            lua_pop(L, 1);
        }
    }
    return 0;
}

int luaopen_audio(lua_State *L) {
    vexo_newlib2(L, reg_audio);
    return 1;
}

} // extern "C"
