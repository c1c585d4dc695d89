// The runtime's memory interface: the system heap on the board heap, the
// interpreter's pool in board RAM, and the interpreter's allocator function,
// also under a real Lua interpreter.
#include <gtest/gtest.h>
#include <string.h>

#include <lua.hpp>
#include <vector>

#include "board_stubs.h"
#include "core_heap.h"
#include "vexo_mem.h"
#include "zk8810.h"

namespace {

class ScriptHeapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        board_stub::map_board_memory();
        OS_HeapInit(reinterpret_cast<void *>(SRAM_HEAP_START), SRAM_HEAP_SIZE);
        vexo_vm_pool_init();
    }

    struct Info {
        size_t total, used, max_used;
    };
    static Info VmInfo() {
        Info i{};
        vexo_meminfo_luavm(&i.total, &i.used, &i.max_used);
        return i;
    }

    // Byte code loaded in place: readable memory in the flash window.
    static uint8_t *Flash() { return reinterpret_cast<uint8_t *>(FLASH_SCRIPT_ADDR); }
};

TEST_F(ScriptHeapTest, PoolLiesInTheStaticDataWindow) {
    Info i = VmInfo();
    EXPECT_LE(i.total, 204800u);
    EXPECT_GE(i.total, 204800u - 64);
    EXPECT_EQ(i.used, 0u);
    std::vector<void *> blocks;
    while (void *p = vexo_vm_malloc(4000))
        blocks.push_back(p);
    ASSERT_GE(blocks.size(), 50u);
    for (void *p : blocks) {
        auto a = reinterpret_cast<uintptr_t>(p);
        ASSERT_TRUE(a & 0x20000000) << std::hex << a;
        ASSERT_GE(a, SRAM_DATA_ADDR);
        ASSERT_LE(a + 4000, SRAM_BSS_END);
    }
    for (void *p : blocks)
        vexo_vm_free(p);
    EXPECT_EQ(VmInfo().used, 0u);
    EXPECT_GE(VmInfo().max_used, 50u * 4000);
}

TEST_F(ScriptHeapTest, ReallocationAlwaysMoves) {
    auto *p = static_cast<uint8_t *>(vexo_heap_alloc(nullptr, nullptr, LUA_TTABLE, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; i++)
        p[i] = static_cast<uint8_t>(i);
    size_t used = VmInfo().used;

    auto *bigger = static_cast<uint8_t *>(vexo_heap_alloc(nullptr, p, 64, 128));
    ASSERT_NE(bigger, nullptr);
    EXPECT_NE(bigger, p);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(bigger[i], i);

    auto *smaller = static_cast<uint8_t *>(vexo_heap_alloc(nullptr, bigger, 128, 16));
    ASSERT_NE(smaller, nullptr);
    EXPECT_NE(smaller, bigger);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(smaller[i], i);
    EXPECT_LT(VmInfo().used, used); // the old blocks went back

    EXPECT_EQ(vexo_heap_alloc(nullptr, smaller, 16, 0), nullptr);
    EXPECT_EQ(VmInfo().used, 0u);
}

TEST_F(ScriptHeapTest, ExhaustedPool) {
    auto *p = static_cast<uint8_t *>(vexo_heap_alloc(nullptr, nullptr, 0, 200));
    memset(p, 0x77, 200);
    std::vector<void *> fill;
    while (void *q = vexo_vm_malloc(16))
        fill.push_back(q);
    size_t used = VmInfo().used;

    EXPECT_EQ(vexo_heap_alloc(nullptr, p, 200, 100), p); // a failed shrink keeps the block
    EXPECT_EQ(vexo_heap_alloc(nullptr, p, 200, 200), p);
    EXPECT_EQ(vexo_heap_alloc(nullptr, p, 200, 400), nullptr); // a failed growth leaves it alone
    EXPECT_EQ(VmInfo().used, used);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(p[i], 0x77);
    for (void *q : fill)
        vexo_vm_free(q);
}

TEST_F(ScriptHeapTest, FlashPointersAreNeverFreed) {
    memcpy(Flash(), "byte code constant", 19);
    EXPECT_EQ(vexo_heap_alloc(nullptr, Flash(), 19, 0), nullptr);
    auto *copy = static_cast<char *>(vexo_heap_alloc(nullptr, Flash(), 19, 32));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "byte code constant");
    EXPECT_STREQ(reinterpret_cast<char *>(Flash()), "byte code constant");
    vexo_heap_alloc(nullptr, copy, 32, 0);
    EXPECT_EQ(VmInfo().used, 0u);
    // Freeing a RAM pointer the pool never gave out is ignored as well.
    vexo_vm_free(reinterpret_cast<void *>(SRAM_HEAP_START + 64));
    EXPECT_EQ(VmInfo().used, 0u);
}

TEST_F(ScriptHeapTest, SystemHeapFigures) {
    size_t total, used, max_used;
    vexo_meminfo_sys(&total, &used, &max_used);
    EXPECT_GE(total, 403152u - 16);
    EXPECT_LE(total, 403152u);
    void *a = vexo_heap_malloc(10000);
    void *b = vexo_heap_zalloc(500);
    void *c = vexo_heap_calloc(10, 10);
    void *d = vexo_heap_opt_malloc(VEXO_HEAP_PSRAM, 100); // every kind is the board heap
    d = vexo_heap_opt_realloc(VEXO_HEAP_SRAM, d, 200);
    a = vexo_heap_realloc(a, 20000);
    ASSERT_TRUE(a && b && c && d);
    size_t t2, u2, m2;
    vexo_meminfo_opt_sys(VEXO_HEAP_SRAM, &t2, &u2, &m2);
    EXPECT_EQ(t2, total);
    EXPECT_GE(u2, 20800u);
    EXPECT_GE(m2, u2);
    vexo_meminfo_opt_sys(VEXO_HEAP_PSRAM, &t2, &u2, &m2);
    EXPECT_EQ(t2 + u2 + m2, 0u);
    vexo_heap_free(a);
    vexo_heap_free(b);
    vexo_heap_free(c);
    vexo_heap_opt_free(VEXO_HEAP_AUTO, d);
    vexo_meminfo_sys(&total, &used, &max_used);
    EXPECT_EQ(used, 0u);
    EXPECT_GE(max_used, 20800u);
    EXPECT_EQ(VmInfo().used, 0u); // none of it touched the script pool
}

// The interpreter runs on the script pool: memory errors are catchable, the
// pool keeps working, and closing the state gives every byte back.
TEST_F(ScriptHeapTest, LuaInterpreterOnThePool) {
    lua_State *L = lua_newstate(vexo_heap_alloc, nullptr);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    const char *script = R"(
        local t, ok, err = {}
        ok, err = pcall(function()
            local i = 0
            while true do i = i + 1; t[i] = string.rep("x", 64) .. i end
        end)
        local filled = #t
        t = nil
        collectgarbage()
        local after = {}
        for i = 1, 100 do after[i] = {i} end
        return ok, err, filled, #after
    )";
    ASSERT_EQ(luaL_dostring(L, script), LUA_OK) << lua_tostring(L, -1);
    EXPECT_FALSE(lua_toboolean(L, -4));
    EXPECT_STREQ(lua_tostring(L, -3), "not enough memory");
    EXPECT_GT(lua_tointeger(L, -2), 1000);
    EXPECT_EQ(lua_tointeger(L, -1), 100);
    EXPECT_GT(VmInfo().max_used, VmInfo().total / 2); // the script really filled the pool
    lua_close(L);
    EXPECT_EQ(VmInfo().used, 0u);
}

} // namespace
