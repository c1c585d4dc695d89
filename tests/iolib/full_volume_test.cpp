// A root volume filled up by a mixed file workload: every write, close and
// writeFile either stores its bytes or reports the failure (nil, the reason
// and errno 28), a file whose update failed keeps its last stored content,
// and other files stay intact, also after the volume is mounted again.
#include "iolib_fixture.h"

#include "flashfs.h"

namespace {

const char kWorkload[] = R"lua(
stored = {}   -- path -> the content it must hold (nil: no file)
reasons = {}  -- errno of every reported failure
local seed = 20240429
local function rnd(n) seed = (seed * 1103515245 + 12345) % 2147483648 return seed % n end
local function failed(errno) reasons[#reasons + 1] = errno end
for i = 1, 3 do
  local c = 'keep ' .. i .. string.rep('k', 3000)
  assert(io.writeFile('/keep' .. i, c))
  stored['/keep' .. i] = c
end
successes, failures = 0, 0
for op = 1, 300 do
  local kind, path = rnd(12), '/f' .. rnd(40)
  local content = string.rep(string.char(65 + op % 26), 500 + rnd(30000)) .. op
  local ok, opened
  if kind < 4 then -- whole file
    local r = table.pack(io.writeFile(path, content))
    opened, ok = r.n > 0, r[1] == true
    if opened and not ok then failed(r[3]) end
  elseif kind < 8 then -- written in pieces, then closed
    local f = io.open(path, 'w')
    opened, ok = f ~= nil, f ~= nil
    if f then
      for i = 1, #content, 700 do
        local w, _, errno = f:write(content:sub(i, i + 699))
        if w ~= f then ok = false failed(errno) break end
      end
      local closed, _, errno = f:close()
      if closed ~= true then ok = false failed(errno) end
    end
  elseif kind < 11 then -- appended
    local before = stored[path] or ''
    local f = io.open(path, 'a')
    opened, ok = f ~= nil, f ~= nil
    if f then
      local w, _, errno = f:write(content)
      if w ~= f then ok = false failed(errno) end
      local closed, _, errno2 = f:close()
      if closed ~= true then ok = false failed(errno2) end
    end
    content = before .. content
  else
    os.remove(path)
    stored[path] = nil
  end
  if kind < 11 then
    if ok then
      stored[path] = content
      successes = successes + 1
    else
      -- the last stored content; a file the failed call created is empty
      if opened and stored[path] == nil then stored[path] = '' end
      failures = failures + 1
    end
  end
end
)lua";

// Every path of the workload holds exactly what it must.
const char kVerify[] = R"lua(
local wrong = {}
for _, path in ipairs({'/keep1', '/keep2', '/keep3'}) do
  if io.readFile(path) ~= stored[path] then wrong[#wrong + 1] = path end
end
for i = 0, 39 do
  local path = '/f' .. i
  local got = io.readFile(path)
  if got ~= stored[path] then
    wrong[#wrong + 1] = path .. ' ' .. tostring(got and #got) .. ' vs ' .. tostring(stored[path] and #stored[path])
  end
end
return show(table.concat(wrong, ', '))
)lua";

TEST_F(IoLib, FullVolumeStoresEveryWriteOrReportsIt) {
    ASSERT_EQ(run(std::string(kWorkload) + "return show(successes > 30, failures > 10)"), "true,true")
        << run("return show(successes, failures)");
    EXPECT_EQ(run("for _, e in ipairs(reasons) do if e ~= 28 then return show(e) end end return "
                  "show(#reasons > 0)"),
              "true");
    EXPECT_EQ(run(kVerify), "\"\"");
    // What was stored is on the flash: the same after mounting it again.
    ASSERT_EQ(flashfs_unmount(&LFS), 0);
    ASSERT_EQ(flashfs_mount(&LFS, &mcu_flash_lfs_cfg), 0);
    EXPECT_EQ(run(kVerify), "\"\"");
    // Removing files makes room again.
    EXPECT_EQ(run("for i = 0, 39 do os.remove('/f' .. i) end\n"
                  "return show(io.writeFile('/after', string.rep('z', 100000)), #io.readFile('/keep1'))"),
              "true,3006");
}

} // namespace
