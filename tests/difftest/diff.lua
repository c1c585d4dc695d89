-- One script for the board and for a stock interpreter: every line it prints
-- is "DT <label>: <values>", so the two runs can be compared label by label.
-- ROOT (set by a prelude) is where it may write its file: "/" on the board,
-- the current directory on the host.
local ROOT = ROOT or "./"

local function q(v)
  if type(v) == "string" then return string.format("%q", v):gsub("\n", "n") end
  if math.type(v) == "float" then return string.format("%.17g", v) .. "f" end
  return tostring(v)
end

local function out(label, ...)
  local t = {}
  for i = 1, select("#", ...) do t[i] = q((select(i, ...))) end
  print("DT " .. label .. ": " .. table.concat(t, " "))
end

-- The message of an error, without the chunk's name and line. The function
-- is called through a local, so both interpreters name it 'f'.
local function err(f, ...)
  local ok, e = pcall(function(...)
    local r = f(...)
    return r
  end, ...)
  if ok then return "no error" end
  return (tostring(e):gsub("^[^:]*:%d+: ", ""))
end

-- string
out("format", string.format("%d|%5.2f|%-5s|%x|%X|%o|%e|%g|%c|%%|%10.3s", 42, 3.14159, "ab", 255, 255, 8,
  12345.678, 0.0001, 65, "abcdef"))
out("format q", string.format("%q", "a\0b\"c\\\n\r\t\1\127"), string.format("%q", 7), string.format("%q", 0.5))
out("format i", string.format("%i %5d %-5d| %+d %05d", 7, 7, 7, 7, -7))
out("sub", ("hello world"):sub(2, 4), ("hello"):sub(-3), ("hello"):sub(0), ("hello"):sub(10), ("hello"):sub(3, 2))
out("rep", ("ab"):rep(3), ("ab"):rep(3, ","), ("x"):rep(0), ("x"):rep(-1))
out("case", ("MiXeD 123"):upper(), ("MiXeD 123"):lower(), ("abc"):reverse(), ("abc"):len(), #"")
out("byte char", ("ABC"):byte(1, -1), string.char(72, 105), ("x"):byte(5))
out("find", ("hello world"):find("o w"), ("hello"):find("l+"), ("a.b"):find(".", 1, true), ("abc"):find("x"))
out("find init", ("aaa"):find("a", -1), ("aaa"):find("", 10), ("aaa"):find("", 4))
out("match", ("key = value"):match("(%w+)%s*=%s*(%w+)"), ("2024-01-15"):match("(%d+)-(%d+)-(%d+)"),
  ("abc"):match("()b()"))
out("match anchors", ("  trim  "):match("^%s*(.-)%s*$"), ("[tag]"):match("%[(.*)%]"), ("f(a(b)c)"):match("%b()"))
out("frontier", ("THE (quick) fox"):gsub("%f[%a]%a+", "W"))
local words = {}
for w in ("one two  three"):gmatch("%a+") do words[#words + 1] = w end
out("gmatch", table.concat(words, ","))
local pairs_seen = {}
for k, v in ("a=1, b=2, c=3"):gmatch("(%w+)=(%w+)") do pairs_seen[#pairs_seen + 1] = k .. v end
out("gmatch captures", table.concat(pairs_seen, ";"))
out("gsub", ("hello world"):gsub("o", "0"), ("hello"):gsub("l", "L", 1), ("abc"):gsub("%w", "%0%0"))
out("gsub fn", ("1 2 3"):gsub("%d", function(d) return d * 2 end), ("$x $y"):gsub("%$(%w)", {x = "X"}))
out("gsub empty", ("abc"):gsub("", "-"), ("abc"):gsub(".-", "."))
out("pack", string.pack("<i4 >i2 z s1", 1, 2, "ab", "cd"):byte(1, -1))
out("unpack", string.unpack("<i4 >i2 z s1", string.pack("<i4 >i2 z s1", -5, 300, "xy", "z")))
out("packsize", string.packsize("i4 i8 d b"), string.packsize("!8 i1 i8"))
out("tostring", tostring(1), tostring(1.0), tostring(-0.0), tostring(1e100), tostring(2^63), tostring(0.1),
  tostring(1/0), tostring(-1/0), tostring(nil), tostring(true))
out("tonumber", tonumber("0x10"), tonumber("  12  "), tonumber("1e2"), tonumber("z", 36), tonumber("10", 2),
  tonumber("abc"), tonumber("8", 8), tonumber(" 0x1p4 "))
out("string errors", err(string.rep), err(string.format, "%d", 1.5), err(string.char, 256), err(("x").rep, "x", {}))
out("coercion", "10" + 1, "3" * "4", 10 .. 20, "0x10" + 0, 2^2, 7 // 2, 7.0 // 2, -7 // 2, 7 % -3, -7 % 3, 7.5 % 2)

-- table
local t = {5, 2, 8, 1, 9, 3}
table.sort(t)
out("sort", table.concat(t, " "))
table.sort(t, function(a, b) return a > b end)
out("sort desc", table.concat(t, " "))
local names = {"pear", "Apple", "fig", "banana"}
table.sort(names, function(a, b) return a:lower() < b:lower() end)
out("sort strings", table.concat(names, " "))
local l = {1, 2, 3}
table.insert(l, 4)
table.insert(l, 1, 0)
out("insert", table.concat(l, ","), table.remove(l), table.remove(l, 1), table.concat(l, ","))
out("remove empty", table.remove({}), #l)
out("concat", table.concat({1, 2.5, "x"}, "-"), table.concat({}, "x"), table.concat({1, 2, 3}, ",", 2, 3))
out("unpack", table.unpack({1, 2, 3}), table.unpack({1, 2, 3}, 2), select("#", table.unpack({}, 1, 3)))
local p = table.pack(1, nil, 3)
out("pack", p.n, p[1], p[2], p[3])
out("move", table.concat(table.move({1, 2, 3}, 1, 3, 2), ","), table.concat(table.move({1, 2}, 1, 2, 1, {9, 9, 9}), ","))
out("length", #{1, 2, 3}, #"abc", #{n = 1})
out("table errors", err(table.concat, {{}}), err(table.insert, {}, 5, 1), err(table.sort, {3, "a"}))
out("next", next({}), type(next), rawlen({1, 2}), rawequal(t, t), rawget({a = 1}, "a"), select(-1, 1, 2, 3))

-- math
out("floor ceil", math.floor(3.7), math.ceil(3.2), math.floor(-3.5), math.ceil(-3.5), math.floor(5))
out("minmax", math.max(1, 5, 3), math.min(4, 2, 8), math.max(1.5, 2), math.min(-0.0, 0.0))
out("abs", math.abs(-5), math.abs(-5.5), math.abs(-0.0))
out("fmod modf", math.fmod(7, 3), math.fmod(-7, 3), math.fmod(7, 2.5), math.modf(3.7), math.modf(-3.7))
out("sqrt exp log", math.sqrt(16), math.exp(0), math.log(1), math.log(8, 2), math.log(100, 10), math.log(2.718281828459045))
out("trig", math.sin(0), math.cos(0), string.format("%.6f", math.atan(1, 1)), string.format("%.6f", math.pi))
out("tointeger", math.tointeger(3.0), math.tointeger(3.5), math.tointeger("8"), math.tointeger(2^31))
out("type", math.type(1), math.type(1.0), math.type("1"), math.ult(1, -1), math.huge > 1e308)
out("integers", 2^31 | 0, (1 << 31), 0x7fffffff + 1, 5 // 0.0, -5 // 0.0, 3 & 5, 3 | 5, 3 ~ 5, ~0, 1 << 62)
out("division", 7 / 2, 6 / 2, 1 / 3, 2^53 + 1, 10 // 3, 10.0 / 0 == math.huge)
out("math errors", err(math.floor, "a"), err(function() return 1 // 0 end), err(function() return 1 % 0 end))
out("maxinteger", math.maxinteger, math.mininteger)
-- Called by pcall itself, a library function has no name of its own.
out("error names", select(2, pcall(string.rep)), select(2, pcall(io.open)))

-- utf8
out("utf8 char", utf8.char(72, 228, 8364, 128512))
out("utf8 charpattern", utf8.charpattern)
out("utf8 charpattern matches", select(2, ("a\0\xe4\xc3\xa4\xe2\x82\xac"):gsub(utf8.charpattern, "")))
out("utf8 len", utf8.len("häll€"), utf8.len("\xff"), utf8.len("abc", 4), utf8.len(""))
out("utf8 codepoint", utf8.codepoint("häll€", 1, -1))
out("utf8 offset", utf8.offset("häll€", 3), utf8.offset("häll€", -1), utf8.offset("abc", 5))
local cps = {}
for pos, cp in utf8.codes("aä€😀") do cps[#cps + 1] = pos .. ":" .. cp end
out("utf8 codes", table.concat(cps, " "))
out("utf8 errors", err(utf8.codepoint, "\xff"), err(utf8.char, -1))

-- io read formats, on a file written here
local path = ROOT .. "difftest.txt"
local f = assert(io.open(path, "w"))
out("write chain", io.type(f), f:write("first line\n", "second\n", 42, " ", 1.5, "\n\nlast") == f)
f:close()
out("closed", io.type(f), err(f.read, f))
f = assert(io.open(path, "r"))
out("read l L", f:read("l"), f:read("L"))
out("read count", f:read(3), f:read(0), f:read("l"))
out("read several", f:read("l", "l", "a"))
out("read at end", f:read("a"), f:read("l"), f:read(1), f:read(0))
out("seek", f:seek("set"), f:read(5), f:seek(), f:seek("cur", 1), f:read(4), f:seek("end"), f:seek("end", -4), f:read("a"))
out("read formats", err(f.read, f, "x"), err(f.read, f, {}), err(io.open, path, "rw"), err(io.open, path, "r+x"))
f:close()
local lines = {}
for line in io.lines(path) do lines[#lines + 1] = line end
out("io.lines", #lines, table.concat(lines, "|"))
f = io.open(path)
local chunks = {}
for a, b in f:lines(4, "l") do chunks[#chunks + 1] = a .. "+" .. tostring(b) end
out("file:lines", table.concat(chunks, "|"), io.type(f))
f:close()
f = io.open(path, "a+")
f:write("\nappended")
f:close()
f = io.open(path, "rb")
local all = f:read("a")
f:close()
out("append", #all, all:sub(-9))
out("missing", io.open(ROOT .. "no/such/file") == nil)
out("io.lines missing", err(io.lines, ROOT .. "nonexistent.txt"))
os.remove(path)
out("removed", io.open(path) == nil)

-- os.date with fixed times; "!" is UTC, no "!" the board's zone (UTC+8; the
-- host run is given the same zone)
for _, tt in ipairs({0, 86399, 951782400, 1234567890, 1709210096, 2147483647}) do
  out("date " .. tt, os.date("!%Y-%m-%d %H:%M:%S %a %A %b %B %j %U %W %w %y %p %I", tt),
    os.date("!%c|%x|%X|%Z|%%", tt), os.date("%Y-%m-%d %H:%M", tt))
  local d = os.date("!*t", tt)
  out("date table " .. tt, d.year, d.month, d.day, d.hour, d.min, d.sec, d.wday, d.yday, d.isdst)
  local lt = os.date("*t", tt)
  out("local table " .. tt, lt.year, lt.month, lt.day, lt.hour, lt.wday, lt.yday)
end
out("date errors", err(os.date, "%Ez", 0), err(os.date, "%", 0), err(os.date, "%Q", 0))
-- A date table is UTC on the board and local time on the host: differences
-- between two tables are the same on both.
local epoch = os.time({year = 1970, month = 1, day = 1, hour = 0})
out("time diff", os.time({year = 2024, month = 1, day = 1}) - epoch,
  os.time({year = 2000, month = 2, day = 29, hour = 23, min = 59, sec = 59}) - epoch)
local nt = {year = 2024, month = 1, day = 32, hour = 25, min = -1}
os.time(nt)
out("time normalises", nt.year, nt.month, nt.day, nt.hour, nt.min, nt.sec, nt.wday, nt.yday, nt.isdst)
out("time errors", err(os.time, {year = 2024, month = 1}), err(os.time, {year = 2024, day = 1.5, month = 1}),
  err(os.time, {year = 2024, month = "x", day = 1}), err(os.time, {year = 2024, month = 1, day = 0x40000000}))
out("difftime", os.difftime(100, 40), os.difftime(0, 1))
out("end", "ok")
