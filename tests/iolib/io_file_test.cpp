// File objects: open modes on the root volume and on RAM files, read formats,
// seeking, writing, line iterators, the object itself and file:fill.
#include "iolib_fixture.h"

namespace {

// Writes "hello" to path, opens it again with mode and reads everything.
std::string ReopenWith(const char *path, const char *mode) {
    // Path and mode are pasted between single quotes, so neither may hold a quote or a backslash.
    // The size is taken after the close, and a failed second open yields 'no file' instead of a
    // raised error.
    return std::string("local p = '") + path + "'\n" +
           "local f = assert(io.open(p, 'w+')); f:write('hello'); f:close()\n"
           "f = io.open(p, '" +
           mode +
           "')\n"
           "if not f then return 'no file' end\n"
           "local got = f:read('a'); f:close()\n"
           "return show(got, io.fileSize(p))";
}

// A bad mode raises an argument error, while a valid mode on a missing file returns nil, a message
// and a number. The first case lets the error escape, so run() adds "error: " and the chunk
// position stays in the text. Called through pcall, the function has no name to report and the
// message says '?'.
TEST_F(IoLib, ModesAreCheckedBeforeTheDriverSeesThem) {
    // In the "rb+b" case 'ok' means that io.open returned nil without raising; a raised message as
    // second result would give 'raised'. The long escapes come from show: it quotes strings and
    // writes punctuation and spaces as \xNN, so \x2Fmissing\x2Etxt\x3A\x200 is "/missing.txt: 0".
    const Case cases[] = {
        {"rw", "return show(io.open('/a', 'rw'))",
         "error: [string \"return show(io.open('/a', 'rw'))\"]:1: "
         "bad argument #2 to 'open' (invalid mode)"},
        {"empty", "return show(pcall(io.open, '/a', ''))",
         "false,\"bad\\x20argument\\x20\\x232\\x20to\\x20\\x27\\x3F\\x27\\x20"
         "\\x28invalid\\x20mode\\x29\""},
        {"r++", "return select(2, pcall(io.open, '/a', 'r++')):match('invalid mode')", "invalid mode"},
        {"x", "return select(2, pcall(io.open, '/a', 'x')):match('invalid mode')", "invalid mode"},
        {"rb+b", "return select(2, pcall(io.open, '/a', 'rb+b')) == nil and 'ok' or 'raised'", "ok"},
        {"+r", "return select(2, pcall(io.open, '/a', '+r')):match('invalid mode')", "invalid mode"},
        {"rb+ accepted", "io.writeFile('/a', 'x'); return io.type(io.open('/a', 'rb+'))", "file"},
        {"r+b accepted", "io.writeFile('/a', 'x'); return io.type(io.open('/a', 'r+b'))", "file"},
        {"missing file", "return show(io.open('/missing.txt'))", "nil,\"\\x2Fmissing\\x2Etxt\\x3A\\x200\",0"},
    };
    // All cases of one test share the interpreter and the volumes, because SetUp runs once per
    // test and not per case. Files written by one case are there for the next; locals are not, as
    // each case is its own chunk.
    check(cases);
}

// The mode goes to the driver unchanged, so each mount keeps its own rules:
// littlefs truncates on "w" and opens "a" write-only; RAM files keep their
// bytes on "w" and only "w+" empties them.
TEST_F(IoLib, ModesOnTheRootVolumeAndOnRamFiles) {
    // Each expected text is what was read, then the size after closing. "hello",5 means kept and
    // readable, "",0 means emptied by the open, and "",5 means that the bytes were kept but the
    // read gave none of them.
    struct {
        const char *mode, *root, *ram;
    } cases[] = {
        {"r", "\"hello\",5", "\"hello\",5"},
        {"rb", "\"hello\",5", "\"hello\",5"},
        {"r+", "\"hello\",5", "\"hello\",5"},
        {"rb+", "\"hello\",5", "\"hello\",5"},
        {"w", "\"\",0", "\"\",0"},
        {"wb", "\"\",0", "\"\",0"},
        {"w+", "\"\",0", "\"\",0"},
        {"wb+", "\"\",0", "\"\",0"},
        {"a", "\"\",5", "\"\",5"},
        {"a+", "\"\",5", "\"\",5"},
    };
    // ReopenWith writes the five bytes anew for each mode, so a mode that empties the file cannot
    // affect the next row. The volume and mode are added to the failure text because all rows
    // share the same two lines.
    for (const auto &c : cases) {
        EXPECT_EQ(run(ReopenWith("/f.txt", c.mode)), c.root) << "root, " << c.mode;
        EXPECT_EQ(run(ReopenWith("/ram/f.txt", c.mode)), c.ram) << "ram, " << c.mode;
    }
    // A missing file: "r+" creates it on both, "a" only on the root.
    EXPECT_EQ(run("return show(io.type(io.open('/new1', 'r+')), io.type(io.open('/ram/new1', 'r+')))"),
              "\"file\",\"file\"");
    // The second open is not wrapped in io.type, so that all three of its results reach show: nil,
    // the message and the number 0.
    EXPECT_EQ(run("return show(io.type(io.open('/new2', 'a')), io.open('/ram/new2', 'a'))"),
              "\"file\",nil,\"\\x2Fram\\x2Fnew2\\x3A\\x200\",0");
}

// f:read handles its formats from left to right and gives one result for each, up to the first
// that fails. That one gives nil, and the formats after it are not tried.
TEST_F(IoLib, ReadFormats) {
    // These 13 bytes hold two ordinary lines, an empty line and a last line without a line feed.
    // The prelude runs in the same chunk as the case, so f is visible there and starts at position
    // 0.
    const std::string prelude = "io.writeFile('/r.txt', 'one\\ntwo\\n\\nlast')\n"
                                "local f = io.open('/r.txt')\n";
    // After reading to the end, ('l', 'a') gives a single nil: had 'a' been tried as well, an
    // empty string would follow. A count of 0 tests for the end, with "" before it and nil at it.
    // Argument numbers count the file itself as #1, so 'n' as the second format is reported as #3.
    const Case cases[] = {
        {"default is a line", "return show(f:read())", "\"one\""},
        {"l L", "return show(f:read('l', 'L'))", "\"one\",\"two\\x0A\""},
        {"5.1 spellings", "return show(f:read('*l', '*a'))", "\"one\",\"two\\x0A\\x0Alast\""},
        {"empty line, last line without feed, then end",
         "f:read('l', 'l'); return show(f:read('l', 'l', 'l'))", "\"\",\"last\",nil"},
        {"stops at the first failure", "f:read('a'); return show(f:read('l', 'a'))", "nil"},
        {"a at the end is empty", "f:read('a'); return show(f:read('a'))", "\"\""},
        {"count", "return show(f:read(2, 3))", "\"on\",\"e\\x0At\""},
        {"count past the end", "return show(f:read(1000))", "\"one\\x0Atwo\\x0A\\x0Alast\""},
        {"count at the end", "f:read('a'); return show(f:read(1))", "nil"},
        {"0 before the end", "return show(f:read(0))", "\"\""},
        {"0 at the end", "f:read('a'); return show(f:read(0))", "nil"},
        {"n is not supported", "return select(2, pcall(f.read, f, 'l', 'n'))",
         "bad argument #3 to '?' (invalid format)"},
        {"*n neither", "return select(2, pcall(f.read, f, '*n')):match('invalid format')", "invalid format"},
        {"negative count", "return select(2, pcall(f.read, f, -1)):match('invalid format')",
         "invalid format"},
        {"other types", "return select(2, pcall(f.read, f, {})):match('string expected')", "string expected"},
    };
    // check() joins the prelude and the case without adding anything between them, so a prelude
    // has to end in a line feed or another separator.
    check(cases, prelude);
    // A line longer than the interpreter's buffer.
    EXPECT_EQ(run("io.writeFile('/long', string.rep('x', 3000) .. '\\nz')\n"
                  "local f = io.open('/long'); local a, b = f:read('l', 'l'); return show(#a, b)"),
              "3000,\"z\"");
}

// A RAM file removed while open reports an error: the whole read fails.
TEST_F(IoLib, DriverErrorFailsTheWholeRead) {
    // The seek goes back before the three bytes, so there is something left to read when the file
    // is removed. At a plain end of file 'a' gives an empty string; the nil with message and
    // number here therefore shows an error and not the end.
    EXPECT_EQ(run("local f = io.open('/ram/gone', 'w+'); f:write('abc'); f:seek('set')\n"
                  "os.remove('/ram/gone'); return show(f:read('a', 'l'))"),
              "nil,\"0\",0");
}

// "end" is size + offset on every mount; targets before the start are refused
// and leave the position where it was.
TEST_F(IoLib, SeekOnEveryMount) {
    // The script image has to be mounted before the loop, with the file already in it: the prelude
    // writes the ten digits only to the other two paths. Equal content lets one table serve all
    // three mounts.
    mount_luadb({{"ten.txt", "0123456789"}});
    for (const char *path : {"/s.txt", "/ram/s.txt", "/luadb/ten.txt"}) {
        std::string prelude = std::string("local p = '") + path + "'\n" +
                              "if not p:find('luadb') then io.writeFile(p, '0123456789') end\n"
                              "local f = assert(io.open(p, 'rb'))\n";
        // The size is 10, so 'end' with -3 gives 7 and leaves "789" to read. After three bytes,
        // seek() reports 3 and 'cur' with 2 moves to 5. 'end' with -11 would land at -1: it
        // returns an error, and the last value shows the position still at 3. An unknown whence
        // raises instead of returning.
        const Case cases[] = {
            {"end", "return show(f:seek('end'))", "10"},
            {"end -3", "return show(f:seek('end', -3), f:read('a'))", "7,\"789\""},
            {"set", "return show(f:seek('set', 4), f:read(2))", "4,\"45\""},
            {"cur default", "f:read(3); return show(f:seek(), f:seek('cur', 2), f:read(1))", "3,5,\"5\""},
            {"before the start",
             "f:read(3); local a, b, c = f:seek('set', -1); return show(a, b, c, f:seek())",
             "nil,\"22\",22,3"},
            {"end before the start",
             "f:read(3); local a, b, c = f:seek('end', -11); return show(a, b, c, f:seek())",
             "nil,\"22\",22,3"},
            {"bad whence", "return select(2, pcall(f.seek, f, 'top')):match('invalid option .*')",
             "invalid option 'top')"},
        };
        // The path is only in the prelude, which a failing case does not print. Without this trace
        // the failures of the three mounts would look alike.
        SCOPED_TRACE(path);
        check(cases, prelude);
    }
}

TEST_F(IoLib, Write) {
    // The first text is a, 1, 2.5, 1, - and -7 run together: the float 1.0 is written without a
    // fraction, and write returns the file so that calls can be chained. In the short write the
    // heap refuses the RAM file's growth. The later 'xyz' then stands alone in the file, which
    // shows that neither 'abc' nor 'def' was stored and that the position had not moved.
    const Case cases[] = {
        {"chains and takes numbers as the stock library writes them",
         "local f = io.open('/w', 'w+'); f:write('a', 1, 2.5, 1.0):write('-', -7); f:close()\n"
         "return io.readFile('/w')",
         "a12.51--7"},
        {"other types raise", "local f = io.open('/w', 'w'); return select(2, pcall(f.write, f, 'x', {}))",
         "bad argument #3 to '?' (string expected, got table)"},
        {"a short write reports the error and writes nothing after it",
         "local f = io.open('/ram/w', 'w+'); fail_heap(true); local r = {f:write('abc', 'def')}; "
         "fail_heap(false)\n"
         "f:write('xyz'); f:close(); return show(r[1], r[2], r[3], io.readFile('/ram/w'))",
         "nil,\"0\",0,\"xyz\""},
        {"flush gives nothing", "local f = io.open('/w', 'w'); return select('#', f:flush())", "0"},
    };
    check(cases);
}

TEST_F(IoLib, LineIterators) {
    // Nine bytes in four lines, one of them empty and the last without a line feed. The count of 9
    // in the 'L' case is this whole size, as 'L' keeps the line feeds.
    const std::string prelude = "io.writeFile('/l.txt', 'a\\nbb\\n\\nccc')\n";
    // With the formats 1 and 'l', each step takes one byte and then the rest of the line: 'a' and
    // '', 'b' and 'b', then the empty line's own line feed followed by 'ccc'. With 250 formats the
    // four lines and the closing nil make 5 results. The 251st format is argument #252 because the
    // file is #1. Iterators raise a driver error, where f:read returns it.
    const Case cases[] = {
        {"io.lines",
         "local t = {} for l in io.lines('/l.txt') do t[#t + 1] = l end return show(table.unpack(t))",
         "\"a\",\"bb\",\"\",\"ccc\""},
        {"io.lines with formats",
         "local t = {} for a, b in io.lines('/l.txt', 1, 'l') do t[#t + 1] = a .. '|' .. tostring(b) end\n"
         "return table.concat(t, ',')",
         "a|,b|b,\n|ccc"},
        {"missing file", "return select(2, pcall(io.lines, '/nope'))", "cannot open file '/nope' (0)"},
        {"no default input", "return select(2, pcall(io.lines))",
         "bad argument #1 to '?' (string expected, got no value)"},
        {"file:lines keeps the file open",
         "local f = io.open('/l.txt'); local n = 0 for l in f:lines('L') do n = n + #l end\n"
         "return show(n, io.type(f), f:seek('set', 0), f:read())",
         "9,\"file\",0,\"a\""},
        {"used after close",
         "local f = io.open('/l.txt'); local it = f:lines(); f:close(); return select(2, pcall(it))",
         "file is already closed"},
        {"250 formats read up to the first failure",
         "local f = io.open('/l.txt'); local fm = {} for i = 1, 250 do fm[i] = 'l' end\n"
         "return select('#', f:lines(table.unpack(fm))())",
         "5"},
        {"251 formats",
         "local f = io.open('/l.txt'); local fm = {} for i = 1, 251 do fm[i] = 'l' end\n"
         "return select(2, pcall(f.lines, f, table.unpack(fm)))",
         "bad argument #252 to '?' (too many arguments)"},
        {"a driver error is raised",
         "io.writeFile('/ram/x', 'q\\nr'); local it = io.lines('/ram/x'); it(); os.remove('/ram/x')\n"
         "return select(2, pcall(it))",
         "0"},
        // Only 16 descriptors: finished iterators must have closed theirs.
        {"closes at the end", "for i = 1, 40 do for l in io.lines('/l.txt') do end end return 'ok'", "ok"},
    };
    check(cases, prelude);
}

TEST_F(IoLib, FileObject) {
    // io.type gives nil for a value that is no file, here a number and the io table. Indexing a
    // file with an unknown name or a number also gives nil and does not raise. In the last case
    // nothing keeps the opened file, so the full collection in each round can finalize it.
    const Case cases[] = {
        {"type",
         "local f = io.open('/o', 'w'); local a = io.type(f); f:close()\n"
         "return show(a, io.type(f), io.type(42), io.type(io))",
         "\"file\",\"closed\\x20file\",nil,nil"},
        {"tostring",
         "local f = io.open('/o', 'w'); local a = tostring(f); f:close(); return show(a, tostring(f))",
         "\"file\\x20\\x280x1\\x29\",\"file\\x20\\x28closed\\x29\""},
        {"close results", "local f = io.open('/o', 'w'); return show(f:close())", "true"},
        {"methods of a closed file raise",
         "local f = io.open('/o', 'w'); f:close(); return select(2, pcall(f.read, f))",
         "attempt to use a closed file"},
        {"index gives methods only",
         "local f = io.open('/o', 'w'); return show(type(f.read), type(f.fill), type(f.__gc), f.nope, f[1])",
         "\"function\",\"function\",\"function\",nil,nil"},
        {"no standard streams",
         "return show(io.stdin, io.stdout, io.stderr, io.read, io.write, io.input, io.output)",
         "nil,nil,nil,nil,nil,nil,nil"},
        // Dropped files are closed by the collector, so descriptors come back.
        {"collected files close",
         "for i = 1, 40 do assert(io.open('/o', 'r')); collectgarbage() end return 'ok'", "ok"},
    };
    // The prelude creates /o before each case, since opening with 'r' in the last one needs a file
    // that exists.
    check(cases, "io.writeFile('/o', 'data')\n");
}

// file:fill reads from the current file position straight into the buffer and returns true and the
// number of bytes read. The length is cut to the room left, but an offset outside the buffer
// raises.
TEST_F(IoLib, FillIsBoundedByTheBuffer) {
    // The buffer is preset to 0x2E so that bytes fill did not touch show up as \x2E. The file has
    // ten bytes and the buffer eight, so the buffer is the limit.
    const std::string prelude = "io.writeFile('/z', '0123456789')\n"
                                "local f = io.open('/z', 'rb'); local b = zbuff.create(8, 0x2E)\n";
    // Offset 6 with length 100 leaves 8 - 6 = 2 bytes. Offset 8 is still valid, reads nothing and
    // leaves the file position at 0, while 9 is refused. b:used() stays 0 after a full read, so
    // fill does not count its bytes as used. A plain string or a closed file gives no results, but
    // a userdata of another type raises.
    const Case cases[] = {
        {"whole buffer", "local ok, n = f:fill(b); return show(ok, n, b:toStr(0, 8), b:used())",
         "true,8,\"01234567\",0"},
        {"offset and length", "local ok, n = f:fill(b, 2, 3); return show(ok, n, b:toStr(0, 8))",
         "true,3,\"\\x2E\\x2E012\\x2E\\x2E\\x2E\""},
        {"length cut to the room left", "local ok, n = f:fill(b, 6, 100); return show(ok, n, b:toStr(0, 8))",
         "true,2,\"\\x2E\\x2E\\x2E\\x2E\\x2E\\x2E01\""},
        {"at the end of the buffer", "local ok, n = f:fill(b, 8); return show(ok, n, f:seek())", "true,0,0"},
        {"past the end of the file",
         "f:seek('set', 9); local ok, n = f:fill(b); return show(ok, n, b:toStr(0, 2))", "true,1,\"9\\x2E\""},
        {"negative offset", "return select(2, pcall(f.fill, f, b, -1))",
         "bad argument #3 to '?' (offset out of range)"},
        {"offset past the buffer", "return select(2, pcall(f.fill, f, b, 9))",
         "bad argument #3 to '?' (offset out of range)"},
        {"negative length", "return select(2, pcall(f.fill, f, b, 0, -1))",
         "bad argument #4 to '?' (length out of range)"},
        {"not a zbuff", "return select(2, pcall(f.fill, f, f)):match('ZBUFF%* expected')", "ZBUFF* expected"},
        {"not a userdata", "return select('#', f:fill('abc'))", "0"},
        {"closed file", "f:close(); return select('#', f:fill(b))", "0"},
    };
    check(cases, prelude);
}

} // namespace
