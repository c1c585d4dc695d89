// Module search, the file loader over the virtual file system, require and
// unload. Byte code goes through one of three ways:
// - in the mapped script image, in the interpreter's layout: checked in
//   place, then handed over as the mapped bytes themselves (no copy);
// - in the board's layout: rewritten to the interpreter's while read;
// - in a file that cannot be mapped: read, checked and loaded from RAM.
// The interpreter always copies code and line arrays into the script heap
// (its own undump step is not ours to change), so mapping saves the copy of
// the file, not the arrays.
#include "vexo_loader.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "vexo_bytecode.h"
#include "vexo_fs.h"
#include "vexo_lib_rtos.h"
#include "vexo_vm_memory.h"

namespace {

const char *const kSearchFormats[] = {
    "/%s.luac", "/%s.lua", "/luadb/%s.luac", "/luadb/%s.lua", "/lua/%s.luac", "/lua/%s.lua",
};

constexpr int kEscape = 0x1B; // first byte of every binary chunk
constexpr size_t kReadSize = 1024;
// Native header (33 bytes), then the main closure's upvalue count, then the
// size byte of the main function's source (0: none, as in stripped code).
constexpr size_t kNativeSourceByte = 34;
// Longest chunk name that becomes the source of stripped code.
constexpr size_t kSourceNameMax = 40;

// ------------------------------------------------------------ file reader

struct LoadF {
    int fd = 0;
    size_t n = 0; // bytes buffered in buff, handed out first
    char buff[kReadSize];
    LoadF() = default;
    LoadF(const LoadF &) = delete;
    LoadF &operator=(const LoadF &) = delete;
    // Closed also when an error unwinds through the load.
    ~LoadF() { close(); }
    void close() {
        if (fd != 0) vexo_fs_fclose(fd);
        fd = 0;
    }
};

const char *getF(lua_State *, void *ud, size_t *size) {
    auto lf = static_cast<LoadF *>(ud);
    if (lf->n > 0) {
        *size = lf->n;
        lf->n = 0;
    } else {
        *size = vexo_fs_fread(lf->buff, 1, sizeof(lf->buff), lf->fd);
    }
    return *size > 0 ? lf->buff : nullptr;
}

// Keeps what it read of a partial mark in buff, for the parser.
int skip_bom(LoadF *lf) {
    const char *p = "\xEF\xBB\xBF";
    lf->n = 0;
    int c;
    do {
        c = vexo_fs_getc(lf->fd);
        if (c < 0 || c != static_cast<unsigned char>(*p++)) return c;
        lf->buff[lf->n++] = static_cast<char>(c);
    } while (*p != '\0');
    lf->n = 0;
    return vexo_fs_getc(lf->fd);
}

// A first line starting with '#' (a Unix exec line) is skipped.
bool skip_comment(LoadF *lf, int *cp) {
    int c = *cp = skip_bom(lf);
    if (c != '#') return false;
    do {
        c = vexo_fs_getc(lf->fd);
    } while (c >= 0 && c != '\n');
    *cp = vexo_fs_getc(lf->fd);
    return true;
}

int errfile(lua_State *L, const char *what, int fnameindex, int fallback) {
    int err = errno != 0 ? errno : fallback;
    const char *filename = lua_tostring(L, fnameindex) + 1;
    lua_pushfstring(L, "cannot %s %s: %d", what, filename, err);
    lua_remove(L, fnameindex);
    return LUA_ERRFILE;
}

// ------------------------------------------------------------ segments

// Hands out up to four segments of memory, then (when set) the file.
struct Segments {
    struct {
        const char *p;
        size_t n;
    } part[4];
    int count = 0, next = 0;
    LoadF *tail = nullptr;
    void add(const void *p, size_t n) {
        if (n > 0) part[count++] = {static_cast<const char *>(p), n};
    }
};

const char *get_segments(lua_State *L, void *ud, size_t *size) {
    auto pc = static_cast<Segments *>(ud);
    if (pc->next < pc->count) {
        *size = pc->part[pc->next].n;
        return pc->part[pc->next++].p;
    }
    if (pc->tail != nullptr) return getF(L, pc->tail, size);
    *size = 0;
    return nullptr;
}

// ------------------------------------------------------------ byte code

// Memory, then (when lf is set) the rest of the file, 1,024 bytes at a time.
struct Pull {
    const uint8_t *p;
    size_t n;
    LoadF *lf;
};

size_t pull_bytes(void *ud, void *dst, size_t n) {
    auto s = static_cast<Pull *>(ud);
    if (s->n == 0 && s->lf != nullptr) {
        s->n = vexo_fs_fread(s->lf->buff, 1, sizeof(s->lf->buff), s->lf->fd);
        s->p = reinterpret_cast<const uint8_t *>(s->lf->buff);
    }
    size_t k = n < s->n ? n : s->n;
    memcpy(dst, s->p, k);
    s->p += k;
    s->n -= k;
    return k;
}

// A growing buffer on the script heap.
struct OutBuf {
    lua_Alloc alloc;
    void *ud;
    char *p = nullptr;
    size_t n = 0, cap = 0;
    OutBuf(lua_State *L, size_t hint) {
        alloc = lua_getallocf(L, &ud);
        cap = hint;
    }
    ~OutBuf() {
        if (p != nullptr) alloc(ud, p, cap, 0);
    }
    OutBuf(const OutBuf &) = delete;
    OutBuf &operator=(const OutBuf &) = delete;
};

int push_out(void *ud, const void *src, size_t n) {
    auto b = static_cast<OutBuf *>(ud);
    if (b->p == nullptr || b->n + n > b->cap) {
        size_t cap = b->p == nullptr ? b->cap : b->cap * 2;
        if (cap < b->n + n) cap = b->n + n + 256;
        void *q = b->alloc(b->ud, b->p, b->p == nullptr ? 0 : b->cap, cap);
        if (q == nullptr) return 0;
        b->p = static_cast<char *>(q);
        b->cap = cap;
    }
    memcpy(b->p + b->n, src, n);
    b->n += n;
    return 1;
}

int push_nothing(void *, const void *, size_t) {
    return 1;
}

int push_count(void *ud, const void *, size_t n) {
    *static_cast<size_t *>(ud) += n;
    return 1;
}

// The name a message shows: without its '@' or '=', or "binary string".
const char *shown_name(const char *chunkname) {
    if (*chunkname == '@' || *chunkname == '=') return chunkname + 1;
    if (*chunkname == kEscape) return "binary string";
    return chunkname;
}

const char *source_for_stripped(const char *chunkname) {
    size_t len = strlen(chunkname);
    return chunkname[0] == '@' && len <= kSourceNameMax ? chunkname : nullptr;
}

int chunk_error(lua_State *L, const char *why, int nomem, const char *chunkname) {
    if (nomem) {
        lua_pushliteral(L, "not enough memory");
        return LUA_ERRMEM;
    }
    lua_pushfstring(L, "%s: %s precompiled chunk", shown_name(chunkname), why);
    return LUA_ERRSYNTAX;
}

bool binary_allowed(const char *mode) {
    return mode == nullptr || strchr(mode, 'b') != nullptr;
}

// Rewrites the chunk from `from` to the interpreter's layout on the script
// heap and loads that.
int load_translated(lua_State *L, const vexo_chunk_format_t *from, Pull *in, size_t hint,
                    const char *chunkname, const char *mode) {
    OutBuf out(L, hint);
    int nomem = 0;
    const char *why = vexo_chunk_translate(from, &vexo_chunk_native, pull_bytes, in, push_out, &out,
                                           source_for_stripped(chunkname), &nomem);
    if (why != nullptr) return chunk_error(L, why, nomem, chunkname);
    return luaL_loadbufferx(L, out.p, out.n, chunkname, mode);
}

} // namespace

extern "C" int vexo_loadbytecode(lua_State *L, const void *buf, size_t len, const char *chunkname,
                                 const char *mode) {
    auto p = static_cast<const uint8_t *>(buf);
    if (chunkname == nullptr) chunkname = "?";
    if (len == 0 || p[0] != kEscape || !binary_allowed(mode)) { // the interpreter's messages
        Segments pc;
        pc.add(p, len);
        return lua_load(L, get_segments, &pc, chunkname, mode);
    }
    if (vexo_chunk_is_format(p, len, &vexo_chunk_board)) {
        // A counting pass first, so the rewritten chunk takes one block of its exact size.
        Pull count_in{p, len, nullptr};
        size_t size = 0;
        int nomem = 0;
        const char *why = vexo_chunk_translate(&vexo_chunk_board, &vexo_chunk_native, pull_bytes, &count_in,
                                               push_count, &size, source_for_stripped(chunkname), &nomem);
        if (why != nullptr) return chunk_error(L, why, nomem, chunkname);
        Pull in{p, len, nullptr};
        return load_translated(L, &vexo_chunk_board, &in, size, chunkname, mode);
    }
    // Checked in place first: the interpreter's own undump trusts the counts.
    Pull in{p, len, nullptr};
    int nomem = 0;
    const char *why = vexo_chunk_translate(&vexo_chunk_native, &vexo_chunk_native, pull_bytes, &in,
                                           push_nothing, nullptr, nullptr, &nomem);
    if (why != nullptr) return chunk_error(L, why, nomem, chunkname);
    Segments pc;
    const char *source = source_for_stripped(chunkname);
    char size_byte = static_cast<char>(source != nullptr ? strlen(source) + 1 : 0);
    // The check above read past the source's size byte.
    if (source != nullptr && p[kNativeSourceByte] == 0) {
        // The file's name goes where the stripped source would be.
        pc.add(p, kNativeSourceByte);
        pc.add(&size_byte, 1);
        pc.add(source, strlen(source));
        pc.add(p + kNativeSourceByte + 1, len - kNativeSourceByte - 1);
    } else {
        pc.add(p, len);
    }
    return lua_load(L, get_segments, &pc, chunkname, mode);
}

namespace {

// A binary chunk read from the file: its first lf->n bytes are buffered.
int load_file_binary(lua_State *L, LoadF *lf, const char *chunkname, const char *mode) {
    while (lf->n < VEXO_CHUNK_SIZES_END) {
        size_t got = vexo_fs_fread(lf->buff + lf->n, 1, VEXO_CHUNK_SIZES_END - lf->n, lf->fd);
        if (got == 0) break;
        lf->n += got;
    }
    const vexo_chunk_format_t *from =
        vexo_chunk_is_format(lf->buff, lf->n, &vexo_chunk_board) ? &vexo_chunk_board : &vexo_chunk_native;
    // The file's size guides the first block: the same size for the interpreter's
    // layout, a little more for the board's (wider numbers).
    size_t hint = kReadSize;
    long here = vexo_fs_ftell(lf->fd);
    if (here >= 0 && vexo_fs_fseek(lf->fd, 0, SEEK_END) == 0) {
        long end = vexo_fs_ftell(lf->fd);
        if (vexo_fs_fseek(lf->fd, here, SEEK_SET) != 0) return chunk_error(L, "truncated", 0, chunkname);
        if (end > 0) hint = static_cast<size_t>(end) + (from == &vexo_chunk_board ? end / 4 + 64 : 0);
    }
    Pull in{reinterpret_cast<const uint8_t *>(lf->buff), lf->n, lf};
    return load_translated(L, from, &in, hint, chunkname, mode);
}

} // namespace

extern "C" {

int vexo_search_module(const char *name, char *filename) {
    for (size_t i = 0; i < VEXO_CUSTOM_PATH_COUNT; i++) {
        if (vexo_custom_path_expand(i, name, filename, VEXO_MODULE_PATH_MAX) > 0 && vexo_fs_fexist(filename))
            return 0;
    }
    for (const char *fmt : kSearchFormats) {
        int n = snprintf(filename, VEXO_MODULE_PATH_MAX, fmt, name);
        if (n > 0 && n < VEXO_MODULE_PATH_MAX && vexo_fs_fexist(filename)) return 0;
    }
    filename[0] = '\0';
    return -1;
}

int vexo_loadfilex(lua_State *L, const char *filename, const char *mode) {
    int fnameindex = lua_gettop(L) + 1;
    errno = 0;
    if (filename == nullptr) {
        // No standard input on the board.
        lua_pushliteral(L, "=stdin");
        return errfile(L, "open", fnameindex, EBADF);
    }
    lua_pushfstring(L, "@%s", filename);
    const char *chunkname = lua_tostring(L, -1);
    LoadF lf;
    lf.fd = vexo_fs_fopen(filename, "r");
    if (lf.fd == 0) return errfile(L, "open", fnameindex, ENOENT);
    int c;
    if (skip_comment(&lf, &c)) lf.buff[lf.n++] = '\n'; // keeps the line numbers
    if (c == kEscape) {
        lf.close();
        lf.fd = vexo_fs_fopen(filename, "rb");
        if (lf.fd == 0) return errfile(L, "reopen", fnameindex, ENOENT);
        skip_comment(&lf, &c);
    }
    if (c >= 0) lf.buff[lf.n++] = static_cast<char>(c);

    int status;
    auto map = static_cast<const uint8_t *>(vexo_fs_mmap(lf.fd));
    long pos = vexo_fs_ftell(lf.fd);
    bool binary = lf.n > 0 && lf.buff[0] == kEscape && binary_allowed(mode);
    if (map != nullptr && vexo_fs_fseek(lf.fd, 0, SEEK_END) == 0 && vexo_fs_ftell(lf.fd) >= pos && pos > 0) {
        size_t size = static_cast<size_t>(vexo_fs_ftell(lf.fd));
        size_t at = static_cast<size_t>(pos);
        if (binary && lf.n == 1 && map[at - 1] == kEscape) {
            status = vexo_loadbytecode(L, map + at - 1, size - (at - 1), chunkname, mode);
        } else {
            Segments pc;
            pc.add(lf.buff, lf.n);
            pc.add(map + at, size - at);
            status = lua_load(L, get_segments, &pc, chunkname, mode);
        }
    } else if (binary) {
        status = load_file_binary(L, &lf, chunkname, mode);
    } else {
        status = lua_load(L, getF, &lf, chunkname, mode);
    }
    int readstatus = vexo_fs_ferror(lf.fd);
    lf.close();
    if (readstatus) {
        lua_settop(L, fnameindex);
        return errfile(L, "read", fnameindex, EIO);
    }
    lua_remove(L, fnameindex);
    return status;
}

int vexo_fileresult(lua_State *L, int stat, const char *fname) {
    int en = errno;
    if (stat) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    if (fname != nullptr)
        lua_pushfstring(L, "%s: %d", fname, en);
    else
        lua_pushfstring(L, "%d", en);
    lua_pushinteger(L, en);
    return 3;
}

int vexo_l_require(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    lua_settop(L, 1);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE); // 2
    lua_getfield(L, 2, name);
    if (lua_toboolean(L, -1)) return 1;
    lua_pop(L, 1);
    char filename[VEXO_MODULE_PATH_MAX];
    if (vexo_search_module(name, filename) != 0) return luaL_error(L, "module '%s' not found", name);
    if (vexo_loadfilex(L, filename, nullptr) != LUA_OK) {
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, filename,
                          lua_tostring(L, -1));
    }
    // Collections around the module's run keep the start-up's peak low.
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_pushstring(L, name);
    lua_pushstring(L, filename);
    lua_call(L, 2, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
    if (!lua_isnil(L, -1)) lua_setfield(L, 2, name);
    if (lua_getfield(L, 2, name) == LUA_TNIL) {
        lua_pushboolean(L, 1);
        lua_pushvalue(L, -1);
        lua_setfield(L, 2, name);
    }
    return 1;
}

// ------------------------------------------------ load, loadfile, dofile

} // extern "C"

namespace {

// The stack slot that keeps the reader function's last piece alive.
constexpr int kReaderSlot = 5;

// The loaded chunk, its environment set (as its first upvalue) when env is a
// stack index; or nil and the message, the pool's for an exhausted pool.
int load_aux(lua_State *L, int status, int env) {
    if (status == LUA_OK) {
        if (env != 0) {
            lua_pushvalue(L, env);
            if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
        }
        return 1;
    }
    if (status == LUA_ERRMEM) vexo_vm_name_memory_error(L);
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

// The reader function's next piece (a string, or nil at the end), left on
// the stack top.
void next_piece(lua_State *L) {
    luaL_checkstack(L, 2, "too many nested functions");
    lua_pushvalue(L, 1);
    lua_call(L, 0, 1);
    if (!lua_isnil(L, -1) && !lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
}

int first_piece(lua_State *L) {
    next_piece(L);
    return 1;
}

// Concatenates the first piece (at index 2) and the rest of the reader's.
int gather_pieces(lua_State *L) {
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    lua_pushvalue(L, 2);
    luaL_addvalue(&b);
    for (;;) {
        next_piece(L);
        size_t n = 0;
        if (lua_isnil(L, -1) || (lua_tolstring(L, -1, &n), n == 0)) break;
        luaL_addvalue(&b);
    }
    lua_pop(L, 1);
    luaL_pushresult(&b);
    return 1;
}

// Hands out the piece already read, then the reader function's pieces.
struct ReaderState {
    bool first_taken = false;
};

const char *piece_reader(lua_State *L, void *ud, size_t *size) {
    auto rs = static_cast<ReaderState *>(ud);
    if (!rs->first_taken) {
        rs->first_taken = true;
    } else {
        next_piece(L);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            *size = 0;
            return nullptr;
        }
        lua_replace(L, kReaderSlot);
    }
    if (lua_isnil(L, kReaderSlot)) {
        *size = 0;
        return nullptr;
    }
    return lua_tolstring(L, kReaderSlot, size);
}

// load with a reader function at index 1. Binary chunks are read whole and
// loaded as a string is, so byte code in the board's layout loads too.
int load_from_reader(lua_State *L, const char *chunkname, const char *mode) {
    lua_settop(L, kReaderSlot);
    lua_pushcfunction(L, first_piece);
    lua_pushvalue(L, 1);
    int status = lua_pcall(L, 1, 1, 0);
    if (status != LUA_OK) return status;
    lua_replace(L, kReaderSlot);
    size_t n = 0;
    const char *p = lua_isnil(L, kReaderSlot) ? nullptr : lua_tolstring(L, kReaderSlot, &n);
    if (n > 0 && p[0] == kEscape && binary_allowed(mode)) {
        lua_pushcfunction(L, gather_pieces);
        lua_pushvalue(L, 1);
        lua_pushvalue(L, kReaderSlot);
        status = lua_pcall(L, 2, 1, 0);
        if (status != LUA_OK) return status;
        lua_replace(L, kReaderSlot);
        p = lua_tolstring(L, kReaderSlot, &n);
        return vexo_loadbytecode(L, p, n, chunkname, mode);
    }
    ReaderState rs;
    return lua_load(L, piece_reader, &rs, chunkname, mode);
}

int dofile_cont(lua_State *L, int, lua_KContext) {
    return lua_gettop(L) - 1;
}

} // namespace

extern "C" {

int vexo_l_load(lua_State *L) {
    size_t len;
    const char *s = lua_tolstring(L, 1, &len);
    const char *mode = luaL_optstring(L, 3, "bt");
    int env = !lua_isnone(L, 4) ? 4 : 0;
    int status;
    if (s != nullptr) {
        const char *chunkname = luaL_optstring(L, 2, s);
        status = vexo_loadbytecode(L, s, len, chunkname, mode);
    } else {
        const char *chunkname = luaL_optstring(L, 2, "=(load)");
        luaL_checktype(L, 1, LUA_TFUNCTION);
        status = load_from_reader(L, chunkname, mode);
    }
    return load_aux(L, status, env);
}

int vexo_l_loadfile(lua_State *L) {
    const char *fname = luaL_optstring(L, 1, nullptr);
    const char *mode = luaL_optstring(L, 2, nullptr);
    int env = !lua_isnone(L, 3) ? 3 : 0;
    int status = vexo_loadfilex(L, fname, mode);
    return load_aux(L, status, env);
}

int vexo_l_dofile(lua_State *L) {
    const char *fname = luaL_optstring(L, 1, nullptr);
    lua_settop(L, 1);
    int status = vexo_loadfilex(L, fname, nullptr);
    if (status != LUA_OK) {
        if (status == LUA_ERRMEM) vexo_vm_name_memory_error(L);
        return lua_error(L);
    }
    lua_callk(L, 0, LUA_MULTRET, 0, dofile_cont);
    return dofile_cont(L, 0, 0);
}

int vexo_l_unload(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_pushnil(L);
    lua_setfield(L, -2, name);
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

} // extern "C"
