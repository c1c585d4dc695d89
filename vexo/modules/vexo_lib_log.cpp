// The log library: level-filtered, decorated calls of the global print.
// Styles: 0 "I/user.TAG", 1 "I/chunk:line" ahead of everything, 2 both.
#include <string.h>

#include "rotable2.h"
#include "vexo_init.h"
#include "vexo_log.h"

namespace {

// Turns a script's log call into a call of print with a decorated argument list. Each entry point
// passes its level and letter to one shared routine, which drops the call if the global level is
// higher, edits the arguments in place on the Lua stack according to the shared style, then calls
// whatever print currently is. The style and the level persist between calls.
constexpr int kLineMax = 65536; // larger line numbers are shown as 0

struct {
    uint8_t style;
} lconf;

// Chunk name without its "@" or "=", and the current line, of the caller.
bool caller_position(lua_State *L, const char **chunk, int *line) {
    // Level 0 is the running C function, so level 1 is its caller. The outputs are set just when
    // this returns true, and chunk points into Lua's own source string. A currentline of -1,
    // meaning no line information, becomes 0.
    lua_Debug ar;
    if (!lua_getstack(L, 1, &ar) || !lua_getinfo(L, "Sl", &ar)) return false;
    if (ar.source == nullptr || ar.source[0] == 0) return false;
    *chunk = ar.source + 1;
    *line = ar.currentline > kLineMax || ar.currentline < 0 ? 0 : ar.currentline;
    return true;
}

// The first argument becomes "LETTER/user.TAG".
void tag_user(lua_State *L, const char *letter) {
    // The converted tag stays on the stack while the new string is built from it, then is popped,
    // so the argument count is unchanged.
    const char *tag = luaL_tolstring(L, 1, nullptr);
    lua_pushfstring(L, "%s/user.%s", letter, tag);
    lua_replace(L, 1);
    lua_pop(L, 1);
}

int log_with(lua_State *L, int level, const char *letter) {
    if (vexo_log_get_level() > level || lua_gettop(L) == 0) return 0;
    const char *chunk;
    int line;
    switch (lconf.style) {
    case 0:
        tag_user(L, letter);
        break;
    case 1:
        if (caller_position(L, &chunk, &line)) {
            lua_pushfstring(L, "%s/%s:%d", letter, chunk, line);
            lua_insert(L, 1);
        }
        break;
    case 2:
        tag_user(L, letter);
        if (caller_position(L, &chunk, &line)) {
            lua_pushfstring(L, "%s:%d", chunk, line);
            lua_insert(L, 2);
        }
        break;
    default:
        break;
    }
    lua_getglobal(L, "print");
    // lua_call needs the function below its arguments, so print is moved to the bottom.
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 0);
    return 0;
}

int l_log_debug(lua_State *L) {
    return log_with(L, VEXO_LOG_DEBUG, "D");
}
int l_log_info(lua_State *L) {
    return log_with(L, VEXO_LOG_INFO, "I");
}
int l_log_warn(lua_State *L) {
    return log_with(L, VEXO_LOG_WARN, "W");
}
int l_log_error(lua_State *L) {
    return log_with(L, VEXO_LOG_ERROR, "E");
}

// An integer (0 meaning silent) or a level name; anything else silences.
int l_log_set_level(lua_State *L) {
    static const struct {
        const char *name;
        int level;
    } kNames[] = {{"SILENT", VEXO_LOG_SILENT},
                  {"DEBUG", VEXO_LOG_DEBUG},
                  {"INFO", VEXO_LOG_INFO},
                  {"WARN", VEXO_LOG_WARN},
                  {"ERROR", VEXO_LOG_ERROR}};
    int level = VEXO_LOG_SILENT;
    if (lua_isinteger(L, 1)) {
        lua_Integer v = lua_tointeger(L, 1);
        level = v == 0 ? VEXO_LOG_SILENT : static_cast<int>(v);
    } else if (lua_type(L, 1) == LUA_TSTRING) {
        const char *s = lua_tostring(L, 1);
        for (const auto &n : kNames) {
            // The match is exact and case-sensitive: "info" leaves the level silent.
            if (strcmp(s, n.name) == 0) level = n.level;
        }
    }
    vexo_log_set_level(level);
    return 0;
}

int l_log_get_level(lua_State *L) {
    lua_pushinteger(L, vexo_log_get_level());
    return 1;
}

int l_log_style(lua_State *L) {
    // Without an integer the style is kept, so a bare call just reads it.
    if (lua_isinteger(L, 1)) lconf.style = static_cast<uint8_t>(lua_tointeger(L, 1));
    lua_pushinteger(L, lconf.style);
    return 1;
}

const rotable_Reg_t reg_log[] = {
    {"debug", ROREG_FUNC(l_log_debug)},         {"info", ROREG_FUNC(l_log_info)},
    {"warn", ROREG_FUNC(l_log_warn)},           {"error", ROREG_FUNC(l_log_error)},
    {"fatal", ROREG_FUNC(l_log_error)},         {"setLevel", ROREG_FUNC(l_log_set_level)},
    {"getLevel", ROREG_FUNC(l_log_get_level)},  {"style", ROREG_FUNC(l_log_style)},
    {"LOG_SILENT", ROREG_INT(VEXO_LOG_SILENT)}, {"LOG_DEBUG", ROREG_INT(VEXO_LOG_DEBUG)},
    {"LOG_INFO", ROREG_INT(VEXO_LOG_INFO)},     {"LOG_WARN", ROREG_INT(VEXO_LOG_WARN)},
    {"LOG_ERROR", ROREG_INT(VEXO_LOG_ERROR)},   {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" int luaopen_log(lua_State *L) {
    vexo_newlib2(L, reg_log);
    return 1;
}
