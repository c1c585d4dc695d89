// vexo_loadfilex: chunk names, skipped marks and exec lines, modes, errors,
// and the name stripped byte code gets, from RAM files (read through the
// 1,024-byte reader) and from the mapped script image.
#include "loader_fixture.h"

namespace loader_test {
namespace {

// Where an error is raised tells the line number the parser counted; the
// same files in RAM (read) and in the image (mapped).
TEST_F(LoaderTest, MarkAndExecLineKeepLineNumbers) {
    struct Case {
        const char *name;
        std::string text;
        std::string expect; // after the file's path
    } cases[] = {
        {"a.lua", "\xEF\xBB\xBF#!/usr/bin/lua\nlocal x = 1\nerror('three')", ":3: three"},
        {"b.lua", "#!/usr/bin/lua\n\nerror('three')", ":3: three"},
        {"c.lua",
         "\xEF\xBB\xBF"
         "error('one')",
         ":1: one"},
        {"d.lua", "# only a comment, no line feed", ""},
        {"e.lua", "", ""},
        // A partial mark stays in the text, where the parser rejects it.
        {"f.lua", "\xEF\xBBx = 1", ":1: unexpected symbol near '<\\239>'"},
    };
    std::vector<vx::scriptimage::File> files;
    for (const Case &c : cases)
        files.push_back({c.name, c.text});
    Image(files);
    for (const Case &c : cases) {
        Write(std::string("/") + c.name, c.text);
        for (std::string path : {std::string("/") + c.name, std::string("/luadb/") + c.name}) {
            EXPECT_EQ(RunFile(path.c_str()), c.expect.empty() ? "nil" : "error: " + path + c.expect) << path;
        }
    }
}

TEST_F(LoaderTest, ExecLineBeforeByteCode) {
    const std::string code = Compile("return 'compiled'", false);
    Image({{"x.luac", "#!/usr/bin/lua\n" + code}});
    Write("/x.luac", "\xEF\xBB\xBF#!/usr/bin/lua\n" + code);
    EXPECT_EQ(RunFile("/luadb/x.luac"), "compiled");
    EXPECT_EQ(RunFile("/x.luac"), "compiled");
}

TEST_F(LoaderTest, OpenFailuresAndModes) {
    Write("/t.lua", "return 1");
    Write("/b.luac", Compile("return 1", false));
    struct Case {
        const char *path, *mode;
        int status;
        const char *msg;
    } cases[] = {
        {"/missing.lua", nullptr, LUA_ERRFILE, "cannot open /missing.lua: 2"},
        {"/luadb/missing.lua", nullptr, LUA_ERRFILE, "cannot open /luadb/missing.lua: 2"},
        {nullptr, nullptr, LUA_ERRFILE, "cannot open stdin: 9"},
        {"/b.luac", "t", LUA_ERRSYNTAX, "attempt to load a binary chunk (mode is 't')"},
        {"/t.lua", "b", LUA_ERRSYNTAX, "attempt to load a text chunk (mode is 'b')"},
        {"/t.lua", "t", LUA_OK, ""},
        {"/b.luac", "b", LUA_OK, ""},
    };
    for (const Case &c : cases) {
        std::string msg;
        EXPECT_EQ(LoadFile(c.path, &msg, c.mode), c.status) << (c.path ? c.path : "null");
        EXPECT_EQ(msg, c.msg);
    }
}

// The same text and byte code, in the image (mapped) and in RAM (read).
TEST_F(LoaderTest, ChunkNamesAndStrippedSources) {
    const std::string src = "local function where() return debug.getinfo(1, 'S').source end\n"
                            "return debug.getinfo(1, 'S').source .. ' ' .. where()";
    const std::string plain = Compile(src, false, "@orig.lua");
    const std::string stripped = Compile(src, true);
    Image({{"s.lua", src}, {"p.luac", plain}, {"n.luac", stripped}, {"bd.luac", ToBoard(stripped)}});
    Write("/n.luac", stripped);
    Write("/bd.luac", ToBoard(stripped));
    struct Case {
        std::string path, expect;
    } cases[] = {
        {"/luadb/s.lua", "@/luadb/s.lua @/luadb/s.lua"},
        {"/luadb/p.luac", "@orig.lua @orig.lua"}, // its own name is kept
        {"/luadb/n.luac", "@/luadb/n.luac @/luadb/n.luac"},
        {"/luadb/bd.luac", "@/luadb/bd.luac @/luadb/bd.luac"},
        {"/n.luac", "@/n.luac @/n.luac"},
        {"/bd.luac", "@/bd.luac @/bd.luac"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RunFile(c.path.c_str()), c.expect) << c.path;
    // Up to 40 characters the chunk name becomes the source; longer ones are not cut.
    for (size_t len : {40u, 41u}) {
        std::string name = "@" + std::string(len - 1, 'n');
        ASSERT_EQ(vexo_loadbytecode(L, stripped.data(), stripped.size(), name.c_str(), nullptr), LUA_OK);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK);
        EXPECT_EQ(lua_tostring(L, -1), len == 40 ? name + " " + name : "=? =?");
        lua_pop(L, 1);
    }
}

TEST_F(LoaderTest, TracebackOfStrippedCodeNamesTheFile) {
    const std::string src =
        "local function inner() return debug.traceback('tb') end\nlocal t = inner() return t";
    Image({{"tb.luac", Compile(src, true)}, {"tbb.luac", ToBoard(Compile(src, true))}});
    for (const char *path : {"/luadb/tb.luac", "/luadb/tbb.luac"}) {
        std::string tb = RunFile(path);
        std::string file = std::string(path);
        EXPECT_NE(tb.find(file + ": in function <" + file + ":1>"), std::string::npos) << tb;
        EXPECT_NE(tb.find(file + ": in main chunk"), std::string::npos) << tb;
    }
}

// A volume whose reads fail after the first bytes: the loader reports the
// read, not the half-parsed chunk.
struct FailingVolume {
    static inline int reads = 0;
    static void *Open(void *, const char *, const char *) { return reinterpret_cast<void *>(1); }
    static int Getc(void *, void *) { return 'x'; }
    static size_t Read(void *, void *ptr, size_t size, size_t nmemb, void *) {
        if (reads++ > 0) return 0; // then the error
        memset(ptr, ' ', size * nmemb);
        return size * nmemb;
    }
    static int Error(void *, void *) { return reads > 1; }
    static int Close(void *, void *) { return 0; }
    static int Eof(void *, void *) { return reads > 1; }
};

TEST_F(LoaderTest, ReadErrorIsReportedAsSuch) {
    static const vexo_vfs_filesystem_t failing = {
        "failing",
        {},
        {FailingVolume::Open, FailingVolume::Getc, nullptr, nullptr, FailingVolume::Close, FailingVolume::Eof,
         FailingVolume::Error, FailingVolume::Read, nullptr, nullptr},
    };
    ASSERT_EQ(vexo_vfs_reg(&failing), 0);
    vexo_fs_conf_t conf = {nullptr, 0, "failing", "/bad/"};
    ASSERT_EQ(vexo_fs_mount(&conf), 0);
    std::string msg;
    EXPECT_EQ(LoadFile("/bad/x.lua", &msg), LUA_ERRFILE);
    EXPECT_EQ(msg, "cannot read /bad/x.lua: 5");
}

TEST_F(LoaderTest, FileResult) {
    lua_settop(L, 0);
    EXPECT_EQ(vexo_fileresult(L, 1, "x"), 1);
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_settop(L, 0);
    errno = ENOENT;
    ASSERT_EQ(vexo_fileresult(L, 0, "/nope"), 3);
    EXPECT_TRUE(lua_isnil(L, 1));
    EXPECT_STREQ(lua_tostring(L, 2), "/nope: 2");
    EXPECT_EQ(lua_tointeger(L, 3), ENOENT);
    lua_settop(L, 0);
    errno = EIO;
    ASSERT_EQ(vexo_fileresult(L, 0, nullptr), 3);
    EXPECT_STREQ(lua_tostring(L, 2), "5");
}

} // namespace
} // namespace loader_test
