// The fs library: statistics per mount, directories, and mounting and
// formatting by the bus names the board knows (never a script's string as a
// volume or an address).
#include "iolib_fixture.h"

namespace {

// Results are success, total blocks, used blocks, block size and name. On ram, 1500 bytes need two
// blocks of 1024, hence 2. The root's used count is only checked to lie between 0 and the total,
// so it does not depend on how the file system lays out its data. A missing file has size 0, the
// same as an empty one.
TEST_F(IoLib, FsStatistics) {
    const Case cases[] = {
        {"root by default",
         "local ok, total, used, size, name = fs.fsstat()\n"
         "return show(ok, total, used > 0 and used < total, size, name)",
         "true,128,true,4096,\"lfs\""},
        {"ram", "io.writeFile('/ram/a', string.rep('x', 1500)); return show(fs.fsstat('/ram/'))",
         "true,64,2,1024,\"ram\""},
        {"inline", "return show(fs.fsstat('/lua/'))", "true,0,0,512,\"inline\""},
        {"fsize", "io.writeFile('/s', 'abc'); return show(fs.fsize('/s'), fs.fsize('/none'))", "3,0"},
        {"mkdir and rmdir give the VFS result", "return show(fs.mkdir('/d'), fs.mkdir('/d'), fs.rmdir('/d'))",
         "0,-1,0"},
    };
    check(cases);
}

TEST_F(IoLib, FsStatisticsWithoutAMount) {
    // With no mount left, fsstat returns a lone false, without the numbers.
    vexo_vfs_init(nullptr); // no mounts at all
    EXPECT_EQ(run("return show(fs.fsstat('/x'))"), "false");
}

// A second mount shows the same storage, not a new one: /shared is readable as /v/shared, and
// /ram/q as /r2/q. Unmounting /v/ returns 0 although its files stay reachable, whereas /r3/ really
// leaves the mount list. The address row also compares the number of mounts, so a refused call
// must leave nothing behind.
TEST_F(IoLib, FsMountByBusName) {
    const Case cases[] = {
        // The flash volume stays mounted wherever it is (its driver cannot unmount).
        {"the root volume again",
         "io.writeFile('/shared', 'S'); return show(fs.mount('mcu_flash', 'lfs2', '/v/', 'lfs'),"
         " io.readFile('/v/shared'), fs.umount('/v/'), io.exists('/v/shared'))",
         "0,\"S\",0,true"},
        {"ram files unmount",
         "local function has(p) for _, m in pairs(io.lsmount()) do if m.path == p then return true end end "
         "return false end\n"
         "fs.mount('ram', 'ram', '/r3/'); local before = has('/r3/')\n"
         "return show(before, fs.umount('/r3/'), has('/r3/'))",
         "true,0,false"},
        {"ram files",
         "io.writeFile('/ram/q', 'Q'); local r = fs.mount('ram', 'ram', '/r2/'); return show(r, "
         "io.readFile('/r2/q'))",
         "0,\"Q\""},
        {"an address is no bus",
         "local n = #io.lsmount(); local r = fs.mount('0x01380000', 'lfs2', '/v/')\n"
         "return show(r, #io.lsmount() - n)",
         "-1,0"},
        {"a known bus with another driver", "return show(fs.mount('mcu_flash', 'luadb', '/v/'))", "-1"},
        {"unknown driver", "return show(fs.mount('mcu_flash', 'fat', '/v/'))", "-1"},
        {"arguments are strings", "return select(2, pcall(fs.mount, 'mcu_flash', 'lfs2'))",
         "bad argument #3 to '?' (string expected, got no value)"},
        {"umount of nothing", "return show(fs.umount('/nothing/'))", "-1"},
    };
    check(cases);
    // Checks that the refusal names the bus and driver the script passed.
    EXPECT_NE(LogText().find("4 fs no volume on bus 0x01380000 for lfs2"), std::string::npos) << LogText();
}

// Each row that looks at /k writes it first, so the rows do not depend on each other. A refused
// format must leave the file in place, which is why the unknown bus expects -1 together with true.
TEST_F(IoLib, FsMkfsByBusName) {
    const Case cases[] = {
        {"formats the root volume",
         "io.writeFile('/k', 'x'); return show(fs.mkfs('mcu_flash', 'lfs2'), io.exists('/k'))", "0,false"},
        {"unknown bus", "io.writeFile('/k', 'x'); return show(fs.mkfs('spi0', 'lfs2'), io.exists('/k'))",
         "-1,true"},
        {"a volume without mkfs", "return show(fs.mkfs('ram', 'ram'))", "-1"},
    };
    check(cases);
}

} // namespace
