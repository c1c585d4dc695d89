// The camera library: fills the sensor configuration from a script table and
// calls the chip port; results come back as messages whose handler calls the
// function registered for "scanned".
#include <stdlib.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_camera.h"
#include "vexo_fs.h"
#include "vexo_lcd.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_zbuff.h"

// Binds the camera port to Lua: init turns a script table into a vexo_camera_conf_t, and the other
// port calls pass their arguments on and report success as a boolean. Functions stored by on are
// kept per camera id in prvScanned, where l_camera_handler finds them when a message arrives. The
// port writes raw frames straight into a script's zbuff, so startRaw lends that buffer and anchors
// it in the registry until a successful stop, close, capture or later startRaw lets it go.
#define VEXO_LOG_TAG "camera"
#include "vexo_log.h"

namespace {

constexpr int kInitCmdLine = 127;
constexpr int kDefaultW = 320, kDefaultH = 240;

// Registry references indexed by camera id; LUA_NOREF marks an id without a function.
int prvScanned[VEXO_CAMERA_QTY] = {LUA_NOREF, LUA_NOREF};
// The zbuff raw frames land in: referenced and lent while the port holds it.
int prvRawRef = LUA_NOREF;
// Set and cleared together with prvRawRef: the reference keeps the userdata from being collected,
// so this pointer stays valid.
vexo_zbuff_t *prvRawBuff;

// Takes the full lua_Integer, so a large value is refused before it can be narrowed or used as an
// index.
bool prvIdOk(lua_Integer id) {
    return id >= 0 && id < VEXO_CAMERA_QTY;
}

// Call only once the port has let go of the buffer. The loan ends before the reference is dropped,
// as that reference keeps the object alive. With nothing held it does no harm, since luaL_unref
// ignores LUA_NOREF.
void prvReleaseRaw(lua_State *L) {
    if (prvRawBuff) vexo_zbuff_return(prvRawBuff);
    prvRawBuff = nullptr;
    luaL_unref(L, LUA_REGISTRYINDEX, prvRawRef);
    prvRawRef = LUA_NOREF;
}

int prvPortResult(lua_State *L, int r) {
    lua_pushboolean(L, r == 0);
    return 1;
}

// A missing key, a string or a float leaves out as it was. The cast keeps only the low bits: 300
// read into a uint8_t field becomes 44.
template <typename T> void prvField(lua_State *L, const char *key, T &out) {
    if (lua_getfield(L, 1, key) == LUA_TNUMBER && lua_isinteger(L, -1))
        out = static_cast<T>(lua_tointeger(L, -1));
    lua_pop(L, 1);
}

// Bytes of a command file: lines of at most 127 characters, "#" lines
// skipped, comma-separated hexadecimal numbers, each kept as one byte.
bool prvCmdFile(const char *path, uint8_t *&cmds, size_t &n) {
    int fd = vexo_fs_fopen(path, "rb");
    if (!fd) {
        VLOGE("init_cmd fail open error");
        return false;
    }
    size_t cap = 64;
    cmds = static_cast<uint8_t *>(vexo_heap_malloc(cap));
    // The read limit is 128 bytes, 127 characters and the newline; the extra byte takes the
    // terminator written at line[len].
    char line[kInitCmdLine + 2];
    bool ok = cmds != nullptr;
    for (int len; ok && (len = vexo_fs_readline(line, kInitCmdLine + 1, fd)) > 0;) {
        bool whole = line[len - 1] == '\n';
        line[len] = 0;
        // Without this the tail would come back from the next read and be parsed as a line of its
        // own. A last line without a newline also gets here and is still parsed.
        if (!whole) { // the rest of an over-long line is dropped
            char rest[32];
            int m;
            while ((m = vexo_fs_readline(rest, sizeof rest, fd)) > 0 && rest[m - 1] != '\n') {
            }
        }
        if (line[0] == '#') continue;
        // For "0x12,34" base 16 accepts the prefix, so 0x12 and 0x34 are stored and the terminator
        // ends the line.
        for (char *p = line; *p;) {
            char *end;
            unsigned long v = strtoul(p, &end, 16);
            // No digits were found, as on a blank line or after a trailing comma.
            if (end == p) break;
            if (n == cap) {
                // A failed realloc leaves the old block allocated, so cmds is kept for the cleanup
                // below.
                auto *more = static_cast<uint8_t *>(vexo_heap_realloc(cmds, cap * 2));
                if (!more) {
                    ok = false;
                    break;
                }
                cmds = more;
                cap *= 2;
            }
            cmds[n++] = static_cast<uint8_t>(v);
            p = end;
            while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
                p++;
            // Anything but a comma ends the line: "12 34" yields only 0x12.
            if (*p != ',') break;
            p++;
        }
    }
    vexo_fs_fclose(fd);
    // A partial sequence is never handed out; on success the caller owns cmds, even when n is 0.
    if (!ok) {
        vexo_heap_free(cmds);
        cmds = nullptr;
        n = 0;
    }
    return ok;
}

// Returns the camera id, or false on failure. The id is 0, because no table field sets conf.id.
int l_camera_init(lua_State *L) {
    if (lua_type(L, 1) == LUA_TNUMBER) {
        VLOGD("not support yet");
        lua_pushboolean(L, 0);
        return 1;
    }
    if (!lua_istable(L, 1)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    vexo_camera_conf_t conf{};
    prvField(L, "zbar_scan", conf.zbar_scan);
    prvField(L, "draw_lcd", conf.draw_lcd);
    prvField(L, "i2c_id", conf.i2c_id);
    prvField(L, "i2c_addr", conf.i2c_addr);
    prvField(L, "pwm_id", conf.pwm_id);
    prvField(L, "pwm_period", conf.pwm_period);
    prvField(L, "pwm_pulse", conf.pwm_pulse);
    prvField(L, "sensor_width", conf.sensor_width);
    prvField(L, "sensor_height", conf.sensor_height);
    prvField(L, "color_bit", conf.color_bit);
    prvField(L, "id_reg", conf.id_reg);
    prvField(L, "id_value", conf.id_value);
    int t = lua_getfield(L, 1, "init_cmd");
    if (t == LUA_TTABLE) {
        size_t n = lua_rawlen(L, -1);
        // An empty table still asks for one byte, since a zero-size allocation may return null.
        conf.init_cmd = static_cast<uint8_t *>(vexo_heap_malloc(n ? n : 1));
        if (conf.init_cmd) {
            for (size_t i = 0; i < n; i++) {
                lua_rawgeti(L, -1, static_cast<lua_Integer>(i + 1));
                // Entries that are not integers are skipped and later ones move up, so
                // init_cmd_size counts stored bytes and cannot exceed n.
                if (lua_isinteger(L, -1))
                    conf.init_cmd[conf.init_cmd_size++] = static_cast<uint8_t>(lua_tointeger(L, -1));
                lua_pop(L, 1);
            }
        }
    } else if (t == LUA_TSTRING) {
        prvCmdFile(lua_tostring(L, -1), conf.init_cmd, conf.init_cmd_size);
    }
    // Popped only now, because the path string must stay on the stack while the file is read.
    lua_pop(L, 1);
    conf.lcd_conf = vexo_lcd_get_default();
    int r = vexo_camera_init(&conf);
    // The command bytes live only for the port call and are freed whatever it returned.
    vexo_heap_free(conf.init_cmd);
    if (r != 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushinteger(L, conf.id);
    return 1;
}

int l_camera_start(lua_State *L) {
    return prvPortResult(L, vexo_camera_start(static_cast<int>(luaL_checkinteger(L, 1))));
}

int l_camera_stop(lua_State *L) {
    int r = vexo_camera_stop(static_cast<int>(luaL_checkinteger(L, 1)));
    // After a failed stop the port may still hold the buffer, so it stays lent.
    if (r == 0) prvReleaseRaw(L);
    return prvPortResult(L, r);
}

int l_camera_close(lua_State *L) {
    int r = vexo_camera_close(static_cast<int>(luaL_checkinteger(L, 1)));
    if (r == 0) prvReleaseRaw(L);
    return prvPortResult(L, r);
}

int l_camera_preview(lua_State *L) {
    VLOGD("not support yet");
    lua_pushboolean(L, 0);
    return 1;
}

int l_camera_capture(lua_State *L) {
    int id = static_cast<int>(luaL_checkinteger(L, 1));
    // lua_isstring also accepts numbers, hence the second test.
    if (!lua_isstring(L, 2) || lua_type(L, 2) == LUA_TNUMBER) {
        VLOGD("not support yet");
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_Integer quality = luaL_optinteger(L, 3, 1);
    // Clamped before the cast to uint8_t, which would turn 257 into 1 instead of 3.
    if (quality < 1) quality = 1;
    if (quality > 3) quality = 3;
    int r = vexo_camera_capture(id, static_cast<uint8_t>(quality), lua_tostring(L, 2));
    if (r == 0) prvReleaseRaw(L);
    return prvPortResult(L, r);
}

int l_camera_video(lua_State *L) {
    int id = static_cast<int>(luaL_checkinteger(L, 1));
    int w = static_cast<int>(luaL_optinteger(L, 2, kDefaultW));
    int h = static_cast<int>(luaL_optinteger(L, 3, kDefaultH));
    int uart = static_cast<int>(luaL_optinteger(L, 4, 32));
    return prvPortResult(L, vexo_camera_video(id, w, h, static_cast<uint8_t>(uart)));
}

int l_camera_start_raw(lua_State *L) {
    int id = static_cast<int>(luaL_checkinteger(L, 1));
    int w = static_cast<int>(luaL_optinteger(L, 2, kDefaultW));
    int h = static_cast<int>(luaL_optinteger(L, 3, kDefaultH));
    vexo_zbuff_t *buff = vexo_zbuff_check(L, 4);
    // Lending comes last in the condition, so a refusal by an earlier test leaves no loan to undo.
    if (w <= 0 || h <= 0 || !buff->addr || !buff->len || vexo_zbuff_lend(buff) != 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    int r = vexo_camera_get_raw_start(id, w, h, buff->addr, buff->len);
    if (r != 0) {
        vexo_zbuff_return(buff);
        lua_pushboolean(L, 0);
        return 1;
    }
    // The previous buffer is released only after the port has accepted the new one; a failed start
    // leaves it held.
    prvReleaseRaw(L);
    prvRawBuff = buff;
    // luaL_ref pops what it stores, so a copy of the argument is pushed for it.
    lua_pushvalue(L, 4);
    prvRawRef = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushboolean(L, 1);
    return 1;
}

int l_camera_get_raw(lua_State *L) {
    return prvPortResult(L, vexo_camera_get_raw_again(static_cast<int>(luaL_checkinteger(L, 1))));
}

int l_camera_on(lua_State *L) {
    lua_Integer id = luaL_checkinteger(L, 1);
    const char *event = luaL_checkstring(L, 2);
    if (!prvIdOk(id) || strcmp(event, "scanned") != 0) return 0;
    int &ref = prvScanned[id];
    luaL_unref(L, LUA_REGISTRYINDEX, ref);
    // Cleared before luaL_ref, which can raise when memory runs out, so no stale reference
    // remains. A third argument that is not a function just unregisters.
    ref = LUA_NOREF;
    if (lua_isfunction(L, 3)) {
        lua_pushvalue(L, 3);
        ref = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    return 0;
}

const rotable_Reg_t reg_camera[] = {
    {"init", ROREG_FUNC(l_camera_init)},
    {"start", ROREG_FUNC(l_camera_start)},
    {"preview", ROREG_FUNC(l_camera_preview)},
    {"stop", ROREG_FUNC(l_camera_stop)},
    {"capture", ROREG_FUNC(l_camera_capture)},
    {"video", ROREG_FUNC(l_camera_video)},
    {"startRaw", ROREG_FUNC(l_camera_start_raw)},
    {"getRaw", ROREG_FUNC(l_camera_get_raw)},
    {"close", ROREG_FUNC(l_camera_close)},
    {"on", ROREG_FUNC(l_camera_on)},
    {"AUTO", ROREG_INT(0)},
    {"SCAN", ROREG_INT(1)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

int l_camera_handler(lua_State *L, void *ptr) {
    // Read first, while the message is still on top of the stack.
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    if (msg && prvIdOk(msg->arg1) && prvScanned[msg->arg1] != LUA_NOREF) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, prvScanned[msg->arg1]);
        if (lua_isfunction(L, -1)) {
            lua_pushinteger(L, msg->arg1);
            // The pointer is tested before arg2, because a one-character text has length 1, the
            // same value as VEXO_CAMERA_JPEG_SAVED.
            if (ptr)
                lua_pushlstring(L, static_cast<const char *>(ptr), static_cast<size_t>(msg->arg2));
            else if (msg->arg2 == VEXO_CAMERA_NO_DATA)
                lua_pushboolean(L, 0);
            else if (msg->arg2 == VEXO_CAMERA_JPEG_SAVED)
                lua_pushboolean(L, 1);
            else
                lua_pushinteger(L, static_cast<unsigned>(msg->arg2));
            // The text is freed even when the callback raises.
            if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
                VLOGE("scanned callback: %s", lua_tostring(L, -1));
                lua_pop(L, 1);
            }
        } else {
            lua_pop(L, 1);
        }
    }
    // The handler owns the text and frees it also when no function is registered.
    vexo_heap_free(ptr);
    return 0;
}

int luaopen_camera(lua_State *L) {
    vexo_newlib2(L, reg_camera);
    return 1;
}

} // extern "C"
