// A script task with the audio, codec and zbuff libraries on a freshly booted
// virtual board: the storage task for background decoding, RAM files at
// "/ram/", the DAC's output recorded to a WAV file, pin traces, and host
// helpers that move files between the test's folder and the board.
#pragma once

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core_dma.h"
#include "core_gpio.h"
#include "core_service.h"
#include "dac.h"
#include "test_rtos_fixture.h"
#include "trace_lua.h"
#include "vexo_fs.h"
#include "vexo_zbuff.h"

extern "C" int luaopen_audio(lua_State *L);
extern "C" int luaopen_codec(lua_State *L);

namespace audio_test {

inline std::string HostRead(const std::string &name) {
    std::ifstream in(g_trace_dir + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// put(host_name, board_path): copies a file of the test's folder onto the board.
inline int PutL(lua_State *L) {
    std::string data = HostRead(luaL_checkstring(L, 1));
    vexo_fs_remove(luaL_checkstring(L, 2)); // "wb" on RAM files keeps a longer old file's tail
    int fd = vexo_fs_fopen(luaL_checkstring(L, 2), "wb");
    bool ok = fd > 0 && vexo_fs_fwrite(data.data(), 1, data.size(), fd) == data.size();
    if (fd > 0) vexo_fs_fclose(fd);
    lua_pushboolean(L, ok && !data.empty());
    return 1;
}

// host_write(name, bytes[, append]): a file in the test's folder.
inline int HostWriteL(lua_State *L) {
    size_t len = 0;
    const char *s = luaL_checklstring(L, 2, &len);
    std::ofstream out(g_trace_dir + "/" + luaL_checkstring(L, 1),
                      std::ios::binary | (lua_toboolean(L, 3) ? std::ios::app : std::ios::trunc));
    out.write(s, static_cast<std::streamsize>(len));
    return 0;
}

// record(name) / record_end(): the DAC's output as a WAV file in the folder.
inline int RecordL(lua_State *L) {
    std::string path = g_trace_dir + "/" + luaL_checkstring(L, 1);
    std::lock_guard g(vx::sim::board_lock());
    lua_pushboolean(L, vx::sim::dac::record_to(path));
    return 1;
}
inline int RecordEndL(lua_State *) {
    std::lock_guard g(vx::sim::board_lock());
    vx::sim::dac::record_close();
    return 0;
}

inline int HeapUsedL(lua_State *L) {
    lua_pushinteger(L, BoardHeapUsed());
    return 1;
}

// The 16-bit samples of a WAV file's data chunk, one channel of `channels`.
inline std::vector<int> WavChannel(const std::string &bytes, int channel = 0) {
    std::vector<int> out;
    size_t at = 12;
    int channels = 1;
    while (at + 8 <= bytes.size()) {
        std::string id = bytes.substr(at, 4);
        uint32_t len = static_cast<uint8_t>(bytes[at + 4]) | static_cast<uint8_t>(bytes[at + 5]) << 8 |
                       static_cast<uint8_t>(bytes[at + 6]) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 7])) << 24;
        at += 8;
        if (id == "fmt ") channels = static_cast<uint8_t>(bytes[at + 2]);
        if (id == "data") {
            size_t end = std::min<size_t>(bytes.size(), at + len);
            for (size_t i = at + 2 * channel; i + 1 < end; i += 2 * channels)
                out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                                   static_cast<uint8_t>(bytes[i + 1]) << 8));
            break;
        }
        at += len + (len & 1);
    }
    return out;
}

class AudioTest : public ScriptTest {
  protected:
    void SetUp() override {
        ScriptTest::SetUp();
        ASSERT_TRUE(TraceDirMake("vx-audio"));
    }
    void TearDown() override { TraceDirRemove(); }

    [[noreturn]] void Run(std::function<void(lua_State *)> extra, const char *code) {
        extra_ = std::move(extra);
        code_ = code;
        RunScript([](lua_State *L) {
            DMA_GlobalInit();
            GPIO_GlobalInit(nullptr);
            Core_StorgeTaskInit();
            vexo_vfs_init(nullptr);
            vexo_vfs_reg(&vfs_fs_ram);
            vexo_fs_conf_t ram{nullptr, 0, "ram", "/ram/"};
            ASSERT_EQ(vexo_fs_mount(&ram), 0);
            luaL_requiref(L, "zbuff", luaopen_zbuff, 1);
            luaL_requiref(L, "audio", luaopen_audio, 1);
            luaL_requiref(L, "codec", luaopen_codec, 1);
            lua_settop(L, 0);
            lua_register(L, "expect", ExpectL);
            lua_register(L, "now_us", NowUsL);
            lua_register(L, "log_take", LogTake);
            lua_register(L, "put", PutL);
            lua_register(L, "host_write", HostWriteL);
            lua_register(L, "record", RecordL);
            lua_register(L, "record_end", RecordEndL);
            lua_register(L, "heap_used", HeapUsedL);
            TraceLuaRegister(L);
            if (extra_) extra_(L);
            Exec(L, kPump);
            Exec(L, code_);
            std::lock_guard g(vx::sim::board_lock());
            vx::sim::pins::trace_stop();
            vx::sim::dac::record_close();
        });
    }
    static inline std::function<void(lua_State *)> extra_;
    static inline const char *code_ = nullptr;
};

} // namespace audio_test
