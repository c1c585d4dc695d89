// The io library over the virtual file system: file objects on VFS
// descriptors, whole-file helpers, directory and mount listings. The board has
// no standard streams, so there is no default input or output.
//
// Only 16 descriptors exist for the whole firmware, so every descriptor a call
// holds while it may raise (a memory error while a result grows) sits in a
// file object, which the collector closes.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "rotable2.h"
#include "vexo_fs.h"
#include "vexo_lib_io.h"
#include "vexo_log.h"
#include "vexo_mem.h"
#include "vexo_zbuff.h"

#define VEXO_LOG_TAG "io"

namespace {

constexpr int kLinesFormatMax = 250;
constexpr lua_Integer kReadFileMax = 0x40000000;
constexpr size_t kReadAllPiece = 256;
constexpr size_t kReadFilePiece = 512;
constexpr lua_Integer kLsdirDefault = 10;
constexpr lua_Integer kLsdirMax = 100;

// --- results ------------------------------------------------------------------

// nil, "%d", errno: a failed file operation.
int push_errno_result(lua_State *L, int en) {
    lua_pushnil(L);
    lua_pushfstring(L, "%d", en);
    lua_pushinteger(L, en);
    return 3;
}

// --- file objects -------------------------------------------------------------

vexo_lfile_t *to_lfile(lua_State *L) {
    return static_cast<vexo_lfile_t *>(luaL_checkudata(L, 1, VEXO_FILE_META));
}

vexo_lfile_t *to_open_file(lua_State *L) {
    return vexo_lfile_check(L, 1);
}

// A closed file object on the stack top, opened by the caller.
vexo_lfile_t *new_lfile(lua_State *L) {
    auto *p = static_cast<vexo_lfile_t *>(lua_newuserdata(L, sizeof(vexo_lfile_t)));
    p->f = 0;
    p->closef = nullptr;
    luaL_setmetatable(L, VEXO_FILE_META);
    return p;
}

int io_fclose(lua_State *L) {
    vexo_lfile_t *p = to_lfile(L);
    errno = 0;
    int res = vexo_fs_fclose(p->f);
    int en = errno;
    p->f = 0;
    if (res == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    return push_errno_result(L, en);
}

// The file at index 1; marked closed before the close runs, so a failing
// close is not tried again by the collector.
int aux_close(lua_State *L) {
    vexo_lfile_t *p = to_lfile(L);
    lua_CFunction cf = p->closef;
    p->closef = nullptr;
    return cf(L);
}

// Valid modes: r, w or a, then "+" or "b+" optionally, then only b's; the
// drivers take "rb+" as well as "r+b".
bool mode_ok(const char *mode) {
    if (*mode == '\0' || strchr("rwa", *mode) == nullptr) return false;
    mode++;
    if (mode[0] == 'b' && mode[1] == '+') {
        mode += 2;
    } else if (mode[0] == '+') {
        mode++;
    }
    return strspn(mode, "b") == strlen(mode);
}

// Opens path into a new file object on the stack top; false leaves the object
// closed and errno as the open left it.
bool open_into(lua_State *L, const char *path, const char *mode) {
    vexo_lfile_t *p = new_lfile(L);
    errno = 0;
    int fd = vexo_fs_fopen(path, mode);
    if (fd == 0) return false;
    p->f = fd;
    p->closef = io_fclose;
    return true;
}

// --- reading ------------------------------------------------------------------

// A line up to its line feed (kept unless chop); succeeds with a line feed
// or a non-empty line.
bool read_line(lua_State *L, int fd, bool chop) {
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    int c;
    while ((c = vexo_fs_getc(fd)) != -1 && c != '\n')
        luaL_addchar(&b, static_cast<char>(c));
    if (c == '\n' && !chop) luaL_addchar(&b, '\n');
    luaL_pushresult(&b);
    return c == '\n' || lua_rawlen(L, -1) > 0;
}

void read_all(lua_State *L, int fd) {
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    size_t n;
    do {
        char *p = luaL_prepbuffsize(&b, kReadAllPiece);
        n = vexo_fs_fread(p, 1, kReadAllPiece, fd);
        luaL_addsize(&b, n);
    } while (n == kReadAllPiece);
    luaL_pushresult(&b);
}

// Up to n bytes, a buffer's worth at a time so a huge count costs only what
// the file holds; succeeds with at least one byte.
bool read_chars(lua_State *L, int fd, lua_Integer n) {
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    size_t total = 0, got, want;
    do {
        size_t left = static_cast<size_t>(n) - total;
        want = left < LUAL_BUFFERSIZE ? left : LUAL_BUFFERSIZE;
        char *p = luaL_prepbuffsize(&b, want);
        got = vexo_fs_fread(p, 1, want, fd);
        luaL_addsize(&b, got);
        total += got;
    } while (got == want && static_cast<lua_Integer>(total) < n);
    luaL_pushresult(&b);
    return total > 0;
}

// "" before the end of the file, nil at it.
bool test_eof(lua_State *L, int fd) {
    lua_pushliteral(L, "");
    return vexo_fs_feof(fd) == 0;
}

// The formats from index first on; one result per format, stopping at the
// first that fails (nil in its place).
int g_read(lua_State *L, int fd, int first) {
    int nargs = lua_gettop(L) - 1;
    bool success;
    int n;
    errno = 0;
    if (nargs == 0) {
        success = read_line(L, fd, true);
        n = first + 1;
    } else {
        luaL_checkstack(L, nargs + LUA_MINSTACK, "too many arguments");
        success = true;
        for (n = first; nargs-- && success; n++) {
            if (lua_type(L, n) == LUA_TNUMBER) {
                lua_Integer l = luaL_checkinteger(L, n);
                if (l < 0) return luaL_argerror(L, n, "invalid format");
                success = l == 0 ? test_eof(L, fd) : read_chars(L, fd, l);
                continue;
            }
            const char *p = luaL_checkstring(L, n);
            if (*p == '*') p++; // the 5.1 spelling
            switch (*p) {
            case 'l':
                success = read_line(L, fd, true);
                break;
            case 'L':
                success = read_line(L, fd, false);
                break;
            case 'a':
                read_all(L, fd);
                success = true;
                break;
            default:
                return luaL_argerror(L, n, "invalid format");
            }
        }
    }
    if (vexo_fs_ferror(fd) != 0) return push_errno_result(L, errno);
    if (!success) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    return n - first;
}

// The iterator of io.lines and file:lines; upvalues: the file, the number of
// formats, whether to close at the end, the formats.
int io_readline(lua_State *L) {
    auto *p = static_cast<vexo_lfile_t *>(lua_touserdata(L, lua_upvalueindex(1)));
    int n = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
    if (p->closef == nullptr) return luaL_error(L, "file is already closed");
    lua_settop(L, 1);
    luaL_checkstack(L, n, "too many arguments");
    for (int i = 1; i <= n; i++)
        lua_pushvalue(L, lua_upvalueindex(3 + i));
    n = g_read(L, p->f, 2);
    if (lua_toboolean(L, -n)) return n;
    if (n > 1) return luaL_error(L, "%s", lua_tostring(L, -n + 1));
    if (lua_toboolean(L, lua_upvalueindex(3))) {
        lua_settop(L, 0);
        lua_pushvalue(L, lua_upvalueindex(1));
        aux_close(L);
    }
    return 0;
}

// The file at index 1, formats behind it.
void aux_lines(lua_State *L, bool toclose) {
    int n = lua_gettop(L) - 1;
    luaL_argcheck(L, n <= kLinesFormatMax, kLinesFormatMax + 2, "too many arguments");
    lua_pushinteger(L, n);
    lua_pushboolean(L, toclose);
    lua_rotate(L, 2, 2);
    lua_pushcclosure(L, io_readline, 3 + n);
}

// --- file methods -------------------------------------------------------------

int l_file_close(lua_State *L) {
    to_open_file(L);
    return aux_close(L);
}

int l_file_flush(lua_State *L) {
    to_open_file(L); // writes go straight to the driver
    return 0;
}

int l_file_lines(lua_State *L) {
    to_open_file(L);
    aux_lines(L, false);
    return 1;
}

int l_file_read(lua_State *L) {
    return g_read(L, to_open_file(L)->f, 2);
}

// Every target is computed here and set from the start: the drivers disagree
// on offsets from the end, and a negative position is refused, not clamped.
int l_file_seek(lua_State *L) {
    static const char *const kWhence[] = {"set", "cur", "end", nullptr};
    vexo_lfile_t *p = to_open_file(L);
    int op = luaL_checkoption(L, 2, "cur", kWhence);
    lua_Integer offset = luaL_optinteger(L, 3, 0);
    errno = 0;
    long cur = vexo_fs_ftell(p->f);
    if (cur < 0) return push_errno_result(L, errno);
    long base = 0;
    if (op == 1) {
        base = cur;
    } else if (op == 2) {
        if (vexo_fs_fseek(p->f, 0, SEEK_END) != 0) return push_errno_result(L, errno);
        base = vexo_fs_ftell(p->f);
        if (base < 0) return push_errno_result(L, errno);
    }
    long target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        if (op == 2) vexo_fs_fseek(p->f, cur, SEEK_SET);
        return push_errno_result(L, EINVAL);
    }
    if (vexo_fs_fseek(p->f, target, SEEK_SET) != 0) {
        int en = errno;
        vexo_fs_fseek(p->f, cur, SEEK_SET);
        return push_errno_result(L, en);
    }
    long pos = vexo_fs_ftell(p->f);
    if (pos < 0) return push_errno_result(L, errno);
    lua_pushinteger(L, pos);
    return 1;
}

// Strings and numbers (numbers as the stock library writes them); after a
// short write the rest are checked but not written.
int l_file_write(lua_State *L) {
    vexo_lfile_t *p = to_open_file(L);
    lua_pushvalue(L, 1); // the result
    int arg = 2;
    int nargs = lua_gettop(L) - arg;
    bool ok = true;
    errno = 0;
    for (; nargs--; arg++) {
        char num[64];
        const char *s;
        size_t len;
        if (lua_type(L, arg) == LUA_TNUMBER) {
            int n = lua_isinteger(L, arg) ? snprintf(num, sizeof num, LUA_INTEGER_FMT,
                                                     static_cast<LUAI_UACINT>(lua_tointeger(L, arg)))
                                          : snprintf(num, sizeof num, LUA_NUMBER_FMT,
                                                     static_cast<LUAI_UACNUMBER>(lua_tonumber(L, arg)));
            s = num;
            len = static_cast<size_t>(n);
        } else {
            s = luaL_checklstring(L, arg, &len);
        }
        if (ok && len > 0) ok = vexo_fs_fwrite(s, 1, len, p->f) == len;
    }
    if (ok) return 1;
    return push_errno_result(L, errno);
}

// Reads into a zbuff's memory at offset, never past its end; the cursor is
// left alone. Offsets and lengths are checked before a byte is written.
int l_file_fill(lua_State *L) {
    vexo_lfile_t *p = to_lfile(L);
    if (!lua_isuserdata(L, 2) || p->closef == nullptr) return 0;
    vexo_zbuff_t *buff = vexo_zbuff_check(L, 2);
    lua_Integer offset = luaL_optinteger(L, 3, 0);
    luaL_argcheck(L, offset >= 0 && offset <= static_cast<lua_Integer>(buff->len), 3, "offset out of range");
    lua_Integer room = static_cast<lua_Integer>(buff->len) - offset;
    lua_Integer len = luaL_optinteger(L, 4, room);
    luaL_argcheck(L, len >= 0, 4, "length out of range");
    if (len > room) len = room;
    size_t n = len > 0 ? vexo_fs_fread(buff->addr + offset, 1, static_cast<size_t>(len), p->f) : 0;
    lua_pushboolean(L, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(n));
    return 2;
}

int l_file_gc(lua_State *L) {
    vexo_lfile_t *p = to_lfile(L);
    if (p->closef != nullptr) aux_close(L);
    return 0;
}

int l_file_tostring(lua_State *L) {
    vexo_lfile_t *p = to_lfile(L);
    if (p->closef == nullptr) {
        lua_pushliteral(L, "file (closed)");
    } else {
        lua_pushfstring(L, "file (%p)", reinterpret_cast<void *>(static_cast<intptr_t>(p->f)));
    }
    return 1;
}

// What the metatable's __index finds for a string key; other keys give nothing.
const rotable_Reg_t reg_file_methods[] = {
    {"close", ROREG_FUNC(l_file_close)},         {"flush", ROREG_FUNC(l_file_flush)},
    {"lines", ROREG_FUNC(l_file_lines)},         {"read", ROREG_FUNC(l_file_read)},
    {"seek", ROREG_FUNC(l_file_seek)},           {"write", ROREG_FUNC(l_file_write)},
    {"fill", ROREG_FUNC(l_file_fill)},           {"__gc", ROREG_FUNC(l_file_gc)},
    {"__tostring", ROREG_FUNC(l_file_tostring)}, {nullptr, ROREG_INT(0)},
};

// --- library functions --------------------------------------------------------

int l_io_open(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    const char *mode = luaL_optstring(L, 2, "r");
    luaL_argcheck(L, mode_ok(mode), 2, "invalid mode");
    if (open_into(L, path, mode)) return 1;
    int en = errno;
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %d", path, en);
    lua_pushinteger(L, en);
    return 3;
}

int l_io_type(lua_State *L) {
    luaL_checkany(L, 1);
    auto *p = static_cast<vexo_lfile_t *>(luaL_testudata(L, 1, VEXO_FILE_META));
    if (p == nullptr) {
        lua_pushnil(L);
    } else if (p->closef == nullptr) {
        lua_pushliteral(L, "closed file");
    } else {
        lua_pushliteral(L, "file");
    }
    return 1;
}

int l_io_exists(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    int fd = vexo_fs_fopen(path, "r");
    if (fd != 0) vexo_fs_fclose(fd);
    lua_pushboolean(L, fd != 0);
    return 1;
}

int l_io_file_size(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    long size = 0;
    int fd = vexo_fs_fopen(path, "rb");
    if (fd != 0) {
        vexo_fs_fseek(fd, 0, SEEK_END);
        size = vexo_fs_ftell(fd);
        vexo_fs_fclose(fd);
    }
    lua_pushinteger(L, size > 0 ? size : 0);
    return 1;
}

int l_io_read_file(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    const char *mode = luaL_optstring(L, 2, "rb");
    lua_Integer offset = luaL_optinteger(L, 3, 0);
    lua_Integer left = luaL_optinteger(L, 4, kReadFileMax);
    if (!open_into(L, path, mode)) return 0;
    vexo_lfile_t *p = static_cast<vexo_lfile_t *>(lua_touserdata(L, -1));
    // An offset the driver cannot reach lies past the end: nothing to read,
    // never the bytes from the start.
    if (offset > 0 && vexo_fs_fseek(p->f, static_cast<long>(offset), SEEK_SET) != 0) left = 0;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    while (left > 0) {
        size_t want =
            left < static_cast<lua_Integer>(kReadFilePiece) ? static_cast<size_t>(left) : kReadFilePiece;
        char *dst = luaL_prepbuffsize(&b, want);
        size_t got = vexo_fs_fread(dst, 1, want, p->f);
        luaL_addsize(&b, got);
        left -= static_cast<lua_Integer>(got);
        if (got < want) break;
    }
    luaL_pushresult(&b);
    vexo_fs_fclose(p->f);
    p->f = 0;
    p->closef = nullptr;
    return 1;
}

// nil, "path: errno" and errno when the data could not all be stored (a
// short write, or a close whose commit failed): a full volume or heap must
// not read as success.
int l_io_write_file(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    size_t len;
    const char *data = luaL_checklstring(L, 2, &len);
    const char *mode = luaL_optstring(L, 3, "wb+");
    int fd = vexo_fs_fopen(path, mode);
    if (fd == 0) return 0;
    errno = 0;
    size_t n = len > 0 ? vexo_fs_fwrite(data, 1, len, fd) : 0;
    int en = errno;
    int closed = vexo_fs_fclose(fd);
    if (en == 0) en = errno;
    if (n == len && closed == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    VLOGW("writeFile %s: %d of %d bytes written, close %d", path, static_cast<int>(n), static_cast<int>(len),
          closed);
    lua_pushnil(L);
    lua_pushfstring(L, "%s: %d", path, en);
    lua_pushinteger(L, en);
    return 3;
}

int l_io_lines(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    if (!open_into(L, path, "r")) return luaL_error(L, "cannot open file '%s' (%d)", path, errno);
    lua_replace(L, 1);
    aux_lines(L, true);
    return 1;
}

int push_result_code(lua_State *L, int ret) {
    lua_pushboolean(L, ret == 0);
    lua_pushinteger(L, ret);
    return 2;
}

int l_io_mkdir(lua_State *L) {
    return push_result_code(L, vexo_fs_mkdir(luaL_checkstring(L, 1)));
}

int l_io_rmdir(lua_State *L) {
    return push_result_code(L, vexo_fs_rmdir(luaL_checkstring(L, 1)));
}

int l_io_mkfs(lua_State *L) {
    vexo_fs_conf_t conf{nullptr, 0, nullptr, luaL_checkstring(L, 1)};
    return push_result_code(L, vexo_fs_mkfs(&conf));
}

// Builds the list from the entries (a light userdata) and their count; run
// protected, so the entries are freed whatever the interpreter runs out of.
int build_dir_list(lua_State *L) {
    auto *ents = static_cast<const vexo_fs_dirent_t *>(lua_touserdata(L, 1));
    int count = static_cast<int>(lua_tointeger(L, 2));
    lua_createtable(L, count, 0);
    for (int i = 0; i < count; i++) {
        const vexo_fs_dirent_t &e = ents[i];
        lua_createtable(L, 0, 3);
        lua_pushlstring(L, e.d_name, strnlen(e.d_name, sizeof e.d_name));
        lua_setfield(L, -2, "name");
        lua_pushinteger(L, static_cast<lua_Integer>(e.d_size));
        lua_setfield(L, -2, "size");
        lua_pushinteger(L, e.d_type);
        lua_setfield(L, -2, "type");
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

int l_io_lsdir(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    lua_Integer count = luaL_optinteger(L, 2, kLsdirDefault);
    lua_Integer offset = luaL_optinteger(L, 3, 0);
    if (count < 0) count = kLsdirDefault;
    if (count >= kLsdirMax) count = kLsdirMax;
    if (offset < 0) offset = 0;
    auto *ents = static_cast<vexo_fs_dirent_t *>(
        vexo_heap_malloc(sizeof(vexo_fs_dirent_t) * static_cast<size_t>(count > 0 ? count : 1)));
    if (ents == nullptr) {
        VLOGE("out of memory when malloc vexo_fs_dirent_t");
        return 0;
    }
    memset(ents, 0, sizeof(vexo_fs_dirent_t) * static_cast<size_t>(count > 0 ? count : 1));
    int ret = vexo_fs_lsdir(path, ents, static_cast<size_t>(offset), static_cast<size_t>(count));
    if (ret < 0) {
        vexo_heap_free(ents);
        lua_pushboolean(L, 0);
        lua_pushinteger(L, ret);
        return 2;
    }
    lua_pushcfunction(L, build_dir_list);
    lua_pushlightuserdata(L, ents);
    lua_pushinteger(L, ret);
    int status = lua_pcall(L, 2, 1, 0);
    vexo_heap_free(ents);
    if (status != LUA_OK) return lua_error(L);
    lua_pushboolean(L, 1);
    lua_insert(L, -2);
    return 2;
}

int l_io_lsmount(lua_State *L) {
    const vexo_vfs_t *vfs = vexo_vfs_self();
    lua_newtable(L);
    for (int i = 0; i < VEXO_VFS_MOUNT_MAX; i++) {
        const vexo_vfs_mount_t &m = vfs->mounted[i];
        if (!m.ok || m.fs == nullptr) continue;
        lua_createtable(L, 0, 2);
        lua_pushlstring(L, m.prefix, strnlen(m.prefix, sizeof m.prefix));
        lua_setfield(L, -2, "path");
        lua_pushlstring(L, m.fs->name, strnlen(m.fs->name, sizeof m.fs->name));
        lua_setfield(L, -2, "fs");
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

const rotable_Reg_t reg_io[] = {
    {"open", ROREG_FUNC(l_io_open)},
    {"type", ROREG_FUNC(l_io_type)},
    {"exists", ROREG_FUNC(l_io_exists)},
    {"fileSize", ROREG_FUNC(l_io_file_size)},
    {"readFile", ROREG_FUNC(l_io_read_file)},
    {"writeFile", ROREG_FUNC(l_io_write_file)},
    {"lines", ROREG_FUNC(l_io_lines)},
    {"mkdir", ROREG_FUNC(l_io_mkdir)},
    {"rmdir", ROREG_FUNC(l_io_rmdir)},
    {"lsdir", ROREG_FUNC(l_io_lsdir)},
    {"mkfs", ROREG_FUNC(l_io_mkfs)},
    {"lsmount", ROREG_FUNC(l_io_lsmount)},
    {"FILE", ROREG_INT(VEXO_FS_DIRENT_FILE)},
    {"DIR", ROREG_INT(VEXO_FS_DIRENT_DIR)},
    {nullptr, ROREG_INT(0)},
};

} // namespace

extern "C" {

vexo_lfile_t *vexo_lfile_check(lua_State *L, int idx) {
    auto *p = static_cast<vexo_lfile_t *>(luaL_checkudata(L, idx, VEXO_FILE_META));
    if (p->closef == nullptr) luaL_error(L, "attempt to use a closed file");
    return p;
}

int vexo_luaopen_io(lua_State *L) {
    if (luaL_newmetatable(L, VEXO_FILE_META)) {
        rotable2_newidx(L, reg_file_methods);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, l_file_gc);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, l_file_tostring);
        lua_setfield(L, -2, "__tostring");
    }
    lua_pop(L, 1);
    vexo_newlib2(L, reg_io);
    return 1;
}

} // extern "C"
