// The whole-file helpers, directories, listings and formatting of io.
#include "iolib_fixture.h"

namespace {

TEST_F(IoLib, WholeFileHelpers) {
    // Both files are written again before each case, because some cases replace or extend /h.bin.
    // It always starts with 20 bytes.
    const std::string prelude =
        "io.writeFile('/h.bin', '0123456789abcdefghij'); io.writeFile('/ram/h', 'x')\n";
    // An offset past the end gives an empty string, while a missing file gives no value at all,
    // hence the select('#') counts. 0x100000000 is 2^32: cut to 32 bits it would become 0 and read
    // "012". Appending 'KL' makes 22 bytes, so reading from 18 gives "ijKL". fileSize is 0 for a
    // missing file, and only io.exists tells that from an empty one.
    const Case cases[] = {
        {"offset and length", "return io.readFile('/h.bin', 'rb', 10, 5)", "abcde"},
        {"defaults read all", "return io.readFile('/h.bin')", "0123456789abcdefghij"},
        {"negative offset reads from the start", "return io.readFile('/h.bin', 'rb', -4, 3)", "012"},
        {"offset past the end",
         "return show(io.readFile('/h.bin', 'rb', 50), io.readFile('/ram/h', 'rb', 50))", "\"\",\"\""},
        {"offset beyond the driver's reach", "return show(io.readFile('/h.bin', 'rb', 0x100000000, 3))",
         "\"\""},
        {"missing file gives nothing", "return select('#', io.readFile('/none'))", "0"},
        {"writeFile replaces",
         "io.writeFile('/h.bin', 'xy'); return show(io.readFile('/h.bin'), io.fileSize('/h.bin'))",
         "\"xy\",2"},
        {"writeFile with a mode",
         "io.writeFile('/h.bin', 'KL', 'ab'); return io.readFile('/h.bin', 'rb', 18)", "ijKL"},
        {"writeFile where nothing opens",
         "return select('#', io.writeFile('/ram/' .. string.rep('n', 40), 'x'))", "0"},
        {"exists", "return show(io.exists('/h.bin'), io.exists('/none'), io.exists('/lua/sys.lua'))",
         "true,false,true"},
        {"fileSize",
         "return show(io.fileSize('/h.bin'), io.fileSize('/none'),\n"
         "  io.fileSize('/lua/sys.lua') == #io.readFile('/lua/sys.lua'))",
         "20,0,true"},
    };
    check(cases, prelude);
    // Pieces of 512 bytes on both volumes, binary bytes included.
    EXPECT_EQ(
        run("local s = {} for i = 0, 2999 do s[#s + 1] = string.char(i % 256) end s = table.concat(s)\n"
            "local ok1 = io.writeFile('/big', s); local ok2 = io.writeFile('/ram/big', s)\n"
            "return show(ok1, ok2, io.readFile('/big') == s, io.readFile('/ram/big', 'rb', 1000, 1500) ==\n"
            "  s:sub(1001, 2500))"),
        "true,true,true,true");
}

// A heap that cannot hold the data must not read as success.
TEST_F(IoLib, WriteFileReportsAShortWrite) {
    // A budget of 1 lets the open succeed and makes the next allocation fail, so it is the write
    // that is tested. 'r+' keeps the old bytes, and 11 bytes do not fit in the 3 stored, so the
    // file has to grow.
    EXPECT_EQ(run("io.writeFile('/ram/s', 'old'); fail_heap(1) -- the handle, not the growth\n"
                  "local r = io.writeFile('/ram/s', 'longer data', 'r+'); fail_heap(false)\n"
                  "return show(r, io.readFile('/ram/s'))"),
              "nil,\"old\"");
}

TEST_F(IoLib, Directories) {
    // The cases build on each other: /d already exists in the second and third, where the first
    // mkdir's result is ignored. rmdir accepts a trailing slash, and its second call fails because
    // the directory is gone. With the slash, 62 letters make a path of 63 characters and 63
    // letters one of 64, the first that is refused.
    const Case cases[] = {
        {"mkdir", "return show(io.mkdir('/d'))", "true,0"},
        {"mkdir twice", "io.mkdir('/d'); return show(io.mkdir('/d'))", "false,-1"},
        {"rmdir", "io.mkdir('/d'); local a, b = io.rmdir('/d/'); return show(a, b, io.rmdir('/d'))",
         "true,0,false,-1"},
        {"63 characters", "return show(io.mkdir('/' .. string.rep('a', 62)))", "true,0"},
        {"64 characters", "return show(io.mkdir('/' .. string.rep('a', 63)))", "false,-1"},
    };
    check(cases);
    // The failure alone would not tell why; the log line, with the full path, shows that the
    // length was the reason.
    EXPECT_NE(LogText().find("4 vfs.lfs2 dir too long!! /" + std::string(63, 'a')), std::string::npos)
        << LogText();
}

TEST_F(IoLib, ListingDirectories) {
    // File number i holds i bytes, so name and size check each other. Repeating the prelude is
    // harmless: a mkdir that fails is ignored and the files are written again with the same
    // content.
    const std::string prelude =
        "io.mkdir('/d'); io.mkdir('/d/sub')\n"
        "for i = 1, 12 do io.writeFile(string.format('/d/f%02d', i), string.rep('x', i)) end\n"
        "local function names(ok, list)\n"
        "  if not ok then return show(ok, list) end\n"
        "  local t = {} for _, e in ipairs(list) do t[#t + 1] = e.name .. ':' .. e.type .. ':' "
        ".. e.size end\n"
        "  return #list .. ' ' .. table.concat(t, ' ')\n"
        "end\n";
    // The directory has 13 entries, the 12 files and then sub. Offset 10 leaves three of them, and
    // offset 3 with the default count of 10 ends exactly at sub. A missing directory gives true
    // and an empty list, the same as an offset past the end.
    const Case cases[] = {
        {"default count 10", "return names(io.lsdir('/d/'))",
         "10 f01:0:1 f02:0:2 f03:0:3 f04:0:4 f05:0:5 f06:0:6 f07:0:7 f08:0:8 f09:0:9 f10:0:10"},
        {"count and offset", "return names(io.lsdir('/d/', 3, 10))", "3 f11:0:11 f12:0:12 sub:1:0"},
        {"negative count is 10", "return names(io.lsdir('/d/', -5, 3))",
         "10 f04:0:4 f05:0:5 f06:0:6 f07:0:7 f08:0:8 f09:0:9 f10:0:10 f11:0:11 f12:0:12 sub:1:0"},
        {"negative offset is 0", "return names(io.lsdir('/d/', 1, -3))", "1 f01:0:1"},
        {"count 0", "return names(io.lsdir('/d/', 0))", "0 "},
        {"offset past the end", "return names(io.lsdir('/d/', 5, 40))", "0 "},
        {"missing directory", "return names(io.lsdir('/none/'))", "0 "},
        {"ram files",
         "io.writeFile('/ram/r1', 'abc'); io.writeFile('/ram/r2', ''); return names(io.lsdir('/ram/'))",
         "2 r1:0:3 r2:0:0"},
        {"constants", "return show(io.FILE, io.DIR)", "0,1"},
    };
    check(cases, prelude);
}

TEST_F(IoLib, ListingIsCappedAtOneHundred) {
    // Numbers from 1000 to 1119 all have four digits, so sorting by name and by number gives the
    // same order. The sizes repeat every seven files.
    std::vector<vx::scriptimage::File> files;
    for (int i = 0; i < 120; i++)
        files.push_back({"f" + std::to_string(1000 + i) + ".txt", std::string(i % 7, 'x')});
    mount_luadb(files);
    // From offset 5 the third entry is file 7, whose size is 7 % 7 = 0. From offset 30 only 120 -
    // 30 = 90 files are left, fewer than the 99 asked for, and the last is f1119.
    const Case cases[] = {
        {"200 gives 100",
         "local ok, l = io.lsdir('/luadb/', 200); return show(ok, #l, l[1].name, l[100].name)",
         "true,100,\"f1000\\x2Etxt\",\"f1099\\x2Etxt\""},
        {"100 gives 100", "local ok, l = io.lsdir('/luadb/', 100, 5); return show(#l, l[1].name, l[3].size)",
         "100,\"f1005\\x2Etxt\",0"},
        {"99 from 30 gives the 90 left",
         "local ok, l = io.lsdir('/luadb/', 99, 30); return show(#l, l[90].name)", "90,\"f1119\\x2Etxt\""},
    };
    check(cases);
}

TEST_F(IoLib, ListingWithoutMemory) {
    // Without memory for the entries lsdir returns no values at all, unlike the empty list for a
    // missing directory. The heap is restored within the same chunk.
    EXPECT_EQ(run("fail_heap(true); local n = select('#', io.lsdir('/')); fail_heap(false); return n"), "0");
    EXPECT_NE(LogText().find("4 io out of memory when malloc vexo_fs_dirent_t"), std::string::npos)
        << LogText();
}

TEST_F(IoLib, MountsAndFormatting) {
    // This mount comes after those of SetUp and therefore takes the fourth place in the list.
    mount_luadb({{"main.lua", "print(1)"}});
    EXPECT_EQ(run("local t = {} for i = 1, 8 do local m = io.lsmount()[i]\n"
                  "  if m then t[#t + 1] = i .. '=' .. m.path .. ':' .. m.fs end end\n"
                  "return table.concat(t, ' ')"),
              "1=:lfs2 2=/lua/:inline 3=/ram/:ram 4=/luadb/:luadb");
    // mkfs takes the mount point, and '' is the root. Formatting drops /keep, and the volume can
    // be written again at once without a new mount by the script.
    const Case cases[] = {
        {"format the root",
         "io.writeFile('/keep', 'x'); local a, b = io.mkfs(''); return show(a, b, io.exists('/keep'))",
         "true,0,false"},
        {"the root still works after", "io.mkfs(''); io.writeFile('/k2', 'y'); return io.readFile('/k2')",
         "y"},
        {"no such mount point", "return show(io.mkfs('/nowhere/'))", "false,-1"},
        {"a mount without mkfs", "return show(io.mkfs('/ram/'))", "false,-1"},
    };
    check(cases);
}

} // namespace
