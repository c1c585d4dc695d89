// The REPL: bytes from the shell task (or repl.push) are gathered in one
// assembly buffer and cut into pieces, each one line or one chunk typed
// between "<<EOF" and "EOF"; every piece runs in the script task as a message.
#include <string.h>

#include "vexo_loader.h"
#include "vexo_mem.h"
#include "vexo_msgbus.h"
#include "vexo_repl.h"
#include "vexo_rtos.h"

namespace {

constexpr size_t kMinBuffer = 1024;
constexpr size_t kGrowExtra = 256;
constexpr char kChunkOpen[] = "<<EOF";
constexpr size_t kChunkOpenLen = 6; // with its CR or LF
constexpr char kChunkClose[] = "EOF";
constexpr char kOutOfMemory[] = "REPL: out of memory\r\n";

char *mulitline_buff = nullptr;
size_t mulitline_buff_size = 0;
size_t mulitline_buff_offset = 0;
volatile int repl_enable = 1;
// The shell task and repl.push both feed the buffer: one at a time.
void *repl_lock = nullptr;

bool prvEol(char c) {
    return c == '\r' || c == '\n';
}

void prvRelease() {
    vexo_heap_free(mulitline_buff);
    mulitline_buff = nullptr;
    mulitline_buff_size = mulitline_buff_offset = 0;
}

void prvOutOfMemory() {
    prvRelease();
    vexo_shell_write(kOutOfMemory, sizeof kOutOfMemory - 1);
}

// The message owns the bytes; a message the bus refused frees them here.
void prvPost(char *bytes, size_t len) {
    rtos_msg_t msg{repl_handle, bytes, static_cast<int>(len), 0};
    if (vexo_msgbus_put(&msg, 0) != 0) vexo_heap_free(bytes);
}

// The offset of a closing "EOF" (followed by CR, LF or the end of what has
// arrived) from offset 6 on, or 0.
size_t prvFindClose() {
    const size_t n = mulitline_buff_offset;
    for (size_t i = kChunkOpenLen; i + 3 <= n; i++) {
        if (memcmp(mulitline_buff + i, kChunkClose, 3) != 0) continue;
        if (i + 3 == n || prvEol(mulitline_buff[i + 3])) return i;
    }
    return 0;
}

void prvCut() {
    while (mulitline_buff) {
        size_t skip = 0;
        while (skip < mulitline_buff_offset && prvEol(mulitline_buff[skip]))
            skip++;
        if (skip) {
            memmove(mulitline_buff, mulitline_buff + skip, mulitline_buff_offset - skip);
            mulitline_buff_offset -= skip;
        }
        if (!mulitline_buff_offset) {
            prvRelease();
            return;
        }
        if (mulitline_buff_offset >= kChunkOpenLen && memcmp(mulitline_buff, kChunkOpen, 5) == 0 &&
            prvEol(mulitline_buff[5])) {
            size_t close = prvFindClose();
            if (!close) return;
            // The buffer itself becomes the chunk; what followed the marker goes.
            size_t len = close - kChunkOpenLen;
            memmove(mulitline_buff, mulitline_buff + kChunkOpenLen, len);
            char *chunk = mulitline_buff;
            mulitline_buff = nullptr;
            mulitline_buff_size = mulitline_buff_offset = 0;
            prvPost(chunk, len);
            return;
        }
        size_t n = 0;
        while (n < mulitline_buff_offset && !prvEol(mulitline_buff[n]))
            n++;
        if (n == mulitline_buff_offset) return;
        auto *line = static_cast<char *>(vexo_heap_malloc(n ? n : 1));
        if (!line) {
            prvOutOfMemory();
            return;
        }
        memcpy(line, mulitline_buff, n);
        prvPost(line, n);
        memmove(mulitline_buff, mulitline_buff + n, mulitline_buff_offset - n);
        mulitline_buff_offset -= n;
    }
}

} // namespace

extern "C" {

void vexo_shell_push(char *uart_buff, size_t rcount) {
    if (!rcount || !uart_buff || !repl_enable) return;
    void *lock = repl_lock;
    if (lock) vexo_mutex_lock(lock);
    if (!mulitline_buff) {
        size_t size = rcount > kMinBuffer ? rcount : kMinBuffer;
        mulitline_buff = static_cast<char *>(vexo_heap_malloc(size));
        if (mulitline_buff) mulitline_buff_size = size;
    } else if (mulitline_buff_offset + rcount > mulitline_buff_size) {
        size_t size = mulitline_buff_offset + rcount + kGrowExtra;
        auto *grown = static_cast<char *>(vexo_heap_realloc(mulitline_buff, size));
        if (grown) {
            mulitline_buff = grown;
            mulitline_buff_size = size;
        } else {
            prvOutOfMemory();
        }
    }
    if (!mulitline_buff) {
        vexo_shell_write(kOutOfMemory, sizeof kOutOfMemory - 1);
    } else {
        memcpy(mulitline_buff + mulitline_buff_offset, uart_buff, rcount);
        mulitline_buff_offset += rcount;
        prvCut();
    }
    if (lock) vexo_mutex_unlock(lock);
}

void vexo_repl_init(void) {
    if (!repl_lock) repl_lock = vexo_mutex_create();
}

int vexo_repl_enable(int enable) {
    int was = repl_enable;
    if (enable >= 0) repl_enable = enable ? 1 : 0;
    return was;
}

int repl_handle(lua_State *L, void *) {
    auto *msg = static_cast<rtos_msg_t *>(lua_touserdata(L, -1));
    auto *bytes = static_cast<char *>(msg->ptr);
    auto len = static_cast<size_t>(msg->arg1);
    int rc;
    if (len >= 4 && memcmp(bytes, LUA_SIGNATURE, 4) == 0)
        rc = vexo_loadbytecode(L, bytes, len, "repl", "b");
    else
        rc = luaL_loadbufferx(L, bytes, len, "repl", "t");
    vexo_heap_free(bytes);
    if (rc == LUA_OK) rc = lua_pcall(L, 0, 0, 0);
    if (rc != LUA_OK) {
        size_t n = 0;
        const char *err = lua_tolstring(L, -1, &n);
        if (err) vexo_shell_write(err, n);
        vexo_shell_write("\r\n", 2);
        lua_pop(L, 1);
    }
    return 0;
}

} // extern "C"
