// The audio and codec libraries through scripts. MP3 files are made by lame
// and decoded by mpg123 as the reference; sox makes WAV files and measures
// what the DAC played.
#include <math.h>

#include "audio_fixture.h"

using namespace audio_test;

namespace {

// correlate(dac_wav, ref_wav, skip): Pearson correlation of the DAC's codes
// after `skip` samples and the reference's left channel quantised to 10
// bits; then both sample counts.
int CorrelateL(lua_State *L) {
    std::vector<int> dac = WavChannel(HostRead(luaL_checkstring(L, 1)));
    std::vector<int> ref = WavChannel(HostRead(luaL_checkstring(L, 2)));
    auto skip = static_cast<size_t>(luaL_checkinteger(L, 3));
    size_t n = dac.size() > skip ? std::min(dac.size() - skip, ref.size()) : 0;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < n; i++) {
        double x = dac[skip + i] / 64 + 512, y = (ref[i] + 32768) >> 6;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    double cov = sxy - sx * sy / n, vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
    lua_pushnumber(L, n && vx > 0 && vy > 0 ? cov / sqrt(vx * vy) : 0);
    lua_pushinteger(L, static_cast<lua_Integer>(dac.size()));
    lua_pushinteger(L, static_cast<lua_Integer>(ref.size()));
    return 3;
}

// silent(dac_wav, n): whether the first n samples are all mid-scale.
int SilentL(lua_State *L) {
    std::vector<int> dac = WavChannel(HostRead(luaL_checkstring(L, 1)));
    auto n = static_cast<size_t>(luaL_checkinteger(L, 2));
    bool quiet = dac.size() >= n;
    for (size_t i = 0; quiet && i < n; i++)
        quiet = dac[i] == 0;
    lua_pushboolean(L, quiet);
    return 1;
}

void Extra(lua_State *L) {
    lua_register(L, "correlate", CorrelateL);
    lua_register(L, "silent", SilentL);
}

bool Tools() {
    return OnPath("lame") && OnPath("mpg123") && OnPath("sox");
}

// Shared script helpers: run a shell line that must succeed, wait for an
// audio event, decode a whole file through codec.data into a host file.
constexpr const char *kHelpers = R"lua(
function must(cmd)
    local out, rc = sh(cmd)
    expect(rc, 0, cmd .. "\n" .. out)
    return out
end
events = {}
audio.on(0, function(id, ev) events[#events + 1] = ev end)
function wait_done(ms)
    local stop = now_ms() + ms
    while now_ms() < stop do
        for _, e in ipairs(events) do if e == audio.DONE then return true end end
        rtos.receive(50)
    end
    return false
end
-- What the DAC's FIFO still holds when DONE arrives is played by then.
function settle() pump(5) end
function count(ev)
    local n = 0
    for _, e in ipairs(events) do if e == ev then n = n + 1 end end
    return n
end
function decode_all(coder, host_name, size)
    local buf = zbuff.create(16384)
    host_write(host_name, "")
    local calls, last = 0, nil
    repeat
        last = codec.data(coder, buf, size)
        calls = calls + 1
        if buf:used() > 0 then host_write(host_name, buf:toStr(0, buf:used()), true) end
    until last ~= true or calls > 10000
    return last, calls
end
)lua";

class AudioLib : public AudioTest {
  protected:
    [[noreturn]] void RunLib(const std::string &code) {
        static std::string all;
        all = std::string(kHelpers) + code;
        Run(Extra, all.c_str());
    }
};

} // namespace

// An MP3 with an ID3v2 tag plays to the end: after 500 ms of silence the DAC
// matches mpg123's decoding, every sample of it, and the PA pin rises 200 ms
// after the start.
TEST_F(AudioLib, Mp3PlaysLikeMpg123AfterTheLeadSilence) {
    if (!Tools()) GTEST_SKIP() << "lame, mpg123 or sox is not installed";
    RunLib(R"lua(
must("sox -n -r 44100 -c 2 -b 16 t.wav synth 1.2 sine 440 sine 660 vol 0.7 && "
  .. "lame --quiet --add-id3v2 --tt vexora t.wav t.mp3 && mpg123 -q --no-gapless -w ref.wav t.mp3")
expect(put("t.mp3", "/ram/t.mp3"), true)
audio.config(0, 20, 1, 5, 200)
expect(record("dac.wav"), true)
expect(trace("PB4", "pa.vcd"), true)
expect(audio.play(0, "/ram/t.mp3"), true)
expect(log_take():find("decode /ram/t.mp3 ok,param,0,1,2,44100,16,1,4608,31266", 1, true) ~= nil, true)
expect(wait_done(5000), true, "DONE")
expect(count(audio.DONE), 1)
expect(count(audio.MORE_DATA), 0, "file playback asks the script for nothing")
pump(20)
expect(audio.isEnd(0), true, "the request queued with the last block has run")
untrace()
settle()
record_end()
local r, n_dac, n_ref = correlate("dac.wav", "ref.wav", 22050)
expect(r > 0.99, true, "correlation " .. r)
expect(n_dac, 22050 + n_ref, "the silence and every decoded sample")
expect(silent("dac.wav", 22050), true)
-- The PA pin's first rise, from the trace's start.
local vcd = must("cat pa.vcd")
local id = vcd:match("%$var wire 1 (%S+) PB4")
local t0 = tonumber(vcd:match("#(%d+)"))
local rise
for t, body in vcd:gmatch("#(%d+)\n([^#]*)") do
    if not rise and body:find("1" .. id, 1, true) and tonumber(t) > t0 then rise = tonumber(t) end
end
expect(rise ~= nil, true, "the PA rose")
expect(math.floor((rise - t0) / 1e6 + 0.5), 200, "ms after the start")
audio.stop(0)
)lua");
}

// codec.data gives mpg123's own output byte for byte, mono and stereo at 8,
// 44.1 and 48 kHz; a file without a tag loses no frame; a truncated last
// frame ends the decoding with false.
TEST_F(AudioLib, CodecDataEqualsMpg123) {
    if (!Tools()) GTEST_SKIP() << "lame, mpg123 or sox is not installed";
    RunLib(R"lua(
-- Titled files also end with an ID3v1 tag after the last frame.
local cases = {{"m8", 8000, 1, ""}, {"s8", 8000, 2, "--tt vexora"}, {"m44", 44100, 1, "--tt vexora"},
               {"s44", 44100, 2, ""}, {"m48", 48000, 1, ""}, {"s48", 48000, 2, "--tt vexora"}}
for _, c in ipairs(cases) do
    local name, rate, ch = c[1], c[2], c[3]
    must(string.format("sox -n -r %d -c %d -b 16 %s.wav synth 0.6 sine 300 sine 500 vol 0.6 && "
      .. "lame --quiet --add-id3v2 %s %s.wav %s.mp3 && mpg123 -q -s --no-gapless %s.mp3 > %s.ref",
      rate, ch, name, c[4], name, name, name, name))
    expect(put(name .. ".mp3", "/ram/a.mp3"), true)
    local coder = codec.create(codec.MP3)
    local ok, fmt, chans, hz, bits, signed = codec.info(coder, "/ram/a.mp3")
    expect(table.concat({tostring(ok), fmt, chans, hz, bits, tostring(signed)}, ","),
           "true,1," .. ch .. "," .. rate .. ",16,true", name)
    local last = decode_all(coder, name .. ".out")
    expect(last, false, name .. " ends with false")
    must("cmp " .. name .. ".out " .. name .. ".ref")
    codec.release(coder)
end
-- No tag: the first frame is at byte 0.
must("tail -c +$(( $(head -c 10 s44.mp3 | tail -c 4 | od -An -tu1 | "
  .. "awk '{print $1*2097152+$2*16384+$3*128+$4}') + 11 )) s44.mp3 > bare.mp3 && head -c 2 bare.mp3 | od -An -tx1 | grep -q ff")
expect(put("bare.mp3", "/ram/a.mp3"), true)
local coder = codec.create(codec.MP3)
expect(codec.info(coder, "/ram/a.mp3"), true)
decode_all(coder, "bare.out")
must("cmp bare.out s44.ref")
-- Truncated in its last frame: what comes out is mpg123's output less that frame.
must("head -c -150 s44.mp3 > cut.mp3")
expect(put("cut.mp3", "/ram/a.mp3"), true)
expect(codec.info(coder, "/ram/a.mp3"), true, "info again on the same object")
local last, calls = decode_all(coder, "cut.out", 100)
expect(last, false)
expect(calls < 40, true, "no spinning on the last frame")
local size = tonumber(must("stat -c %s cut.out"))
expect(size, tonumber(must("stat -c %s s44.ref")) - 4608, "all frames but the last")
must("cmp -n " .. size .. " cut.out s44.ref")
codec.release(coder)
-- The same file through audio.play ends with DONE.
audio.config(0, 255, 1, 0, 0)
expect(audio.play(0, "/ram/a.mp3"), true)
expect(wait_done(3000), true, "a truncated file still ends")
audio.stop(0)
)lua");
}

// Raw playback: one MORE_DATA per finished block and one DONE when the
// queue ran dry; a zbuff is written up to its cursor.
TEST_F(AudioLib, RawModeEvents) {
    RunLib(R"lua(
audio.config(0, 255, 1, 0, 0)
expect(audio.start(0, audio.PCM, 1, 16000, 16, true), true)
local block = string.rep(string.pack("<i2", 1000), 1600)
expect(audio.write(0, block), true)
expect(audio.write(0, block), true)
local z = zbuff.create(8000)
z:write(block)
expect(audio.write(0, z), true)
expect(audio.write(0, ""), false, "nothing to write")
pump(600)
expect(count(audio.MORE_DATA), 3)
expect(count(audio.DONE), 1)
expect(events[#events], audio.DONE)
expect(audio.start(0, audio.MP3, 1, 16000, 16), false, "only PCM starts")
expect(audio.start(0, audio.PCM, 1, 16000, 24), false, "24 bits")
audio.stop(0)
-- A callback for an id without a slot is refused; its events go nowhere.
audio.on(5, function() error("never") end)
expect(audio.start(5, audio.PCM, 1, 16000, 16), true)
expect(audio.write(5, block), true)
pump(300)
audio.stop(5)
)lua");
}

// A sox-made 16 kHz stereo WAV (440 Hz left, 880 Hz right) through the PCM
// driver: the DAC plays the left channel, every frame of it.
TEST_F(AudioLib, SoxWavThroughThePcmDriver) {
    if (!OnPath("sox")) GTEST_SKIP() << "sox is not installed";
    RunLib(R"lua(
must("sox -n -r 16000 -c 2 -b 16 tone.wav synth 1.0 sine 440 sine 880 vol 0.8")
expect(put("tone.wav", "/ram/tone.wav"), true)
audio.config(0, 255, 1, 0, 0)
expect(record("dac.wav"), true)
expect(audio.play(0, "/ram/tone.wav"), true)
expect(wait_done(3000), true)
settle()
record_end()
expect(must("sox --i -s dac.wav"), "16000\n", "samples equal the input's frames")
expect(must("sox --i -r dac.wav"), "16000\n")
local f = tonumber(must("sox dac.wav -n stat 2>&1"):match("Rough%s+frequency:%s+(%d+)"))
expect(f >= 435 and f <= 445, true, "frequency " .. tostring(f))
audio.stop(0)
)lua");
}

// WAV headers: sizes are checked against the record and the file; a "fact"
// chunk is skipped; the data chunk's length bounds what is read and played.
TEST_F(AudioLib, WavHeaders) {
    RunLib(R"lua(
local function fmt(ch, rate, align, bits, size)
    size = size or 16
    return "fmt " .. string.pack("<I4I2I2I4I4I2I2", size, 1, ch, rate, rate * align, align, bits)
           .. string.rep("\0", size - 16)
end
local pcm = string.rep(string.pack("<i2", 300), 800)
local function wav(...) return "RIFF" .. string.pack("<I4", 0) .. "WAVE" .. table.concat({...}) end
local function data(bytes, len) return "data" .. string.pack("<I4", len or #bytes) .. bytes end
local files = {
    {"no fmt first", wav("LIST" .. string.pack("<I4", 4) .. "INFO", fmt(1, 8000, 2, 16), data(pcm)), false},
    {"fact before data", wav(fmt(1, 8000, 2, 16), "fact" .. string.pack("<I4I4", 4, 800), data(pcm)), true},
    {"18-byte fmt", wav(fmt(1, 8000, 2, 16, 18), data(pcm)), true},
    {"block align 0", wav(fmt(1, 8000, 0, 16), data(pcm)), false},
    {"fmt past the file", wav("fmt " .. string.pack("<I4", 5000) .. string.rep("\1", 20)), false},
    {"fact past the file", wav(fmt(1, 8000, 2, 16), "fact" .. string.pack("<I4", 99999)), false},
    {"no data chunk", wav(fmt(1, 8000, 2, 16), "junk" .. string.pack("<I4", 2) .. "xx"), false},
    {"not a WAV", "hello, world, this is text", false},
}
audio.config(0, 255, 1, 0, 0)
for _, f in ipairs(files) do
    host_write("h.wav", f[2])
    expect(put("h.wav", "/ram/h.wav"), true)
    local coder = codec.create(codec.WAV)
    expect(codec.info(coder, "/ram/h.wav"), f[3], f[1])
    codec.release(coder)
    expect(audio.play(0, "/ram/h.wav"), f[3], "play: " .. f[1])
    audio.stop(0)
end
-- 1,600 bytes of data followed by a trailer the chunk does not cover.
host_write("h.wav", wav(fmt(1, 8000, 2, 16), data(pcm), "LIST" .. string.pack("<I4", 4000) .. string.rep("\7", 4000)))
expect(put("h.wav", "/ram/h.wav"), true)
local coder = codec.create(codec.WAV)
expect(codec.info(coder, "/ram/h.wav"), true)
decode_all(coder, "h.out")
expect(tonumber(must("stat -c %s h.out")), #pcm, "codec.data reads the data chunk only")
codec.release(coder)
expect(record("dac.wav"), true)
expect(audio.play(0, "/ram/h.wav"), true)
expect(wait_done(2000), true)
settle()
record_end()
expect(must("sox --i -s dac.wav"), "800\n", "and the DAC plays it only")
audio.stop(0)
)lua");
}

// The codec object: creation, a short file, a zbuff too small for one
// frame, info on a used object without leaking, release twice and then the
// collector; and this board's codec-chip entries.
TEST_F(AudioLib, CodecObjectAndBoardWithoutCodecChip) {
    if (!Tools()) GTEST_SKIP() << "lame, mpg123 or sox is not installed";
    RunLib(R"lua(
expect(codec.create(codec.MP3, false), nil, "no encoder")
expect(type(codec.create(codec.WAV)), "userdata")
expect(codec.encode(1), false)
host_write("five", "ID3\0\0")
expect(put("five", "/ram/five"), true)
local c = codec.create(codec.MP3)
local ok, fmt = codec.info(c, "/ram/five")
expect(tostring(ok) .. fmt, "false0", "a 5-byte file")
expect(codec.info(c, "/ram/none.mp3"), false, "no such file")
must("sox -n -r 8000 -c 1 -b 16 a.wav synth 0.3 sine 300 && lame --quiet --add-id3v2 a.wav a.mp3")
expect(put("a.mp3", "/ram/a.mp3"), true)
expect(codec.info(c, "/ram/a.mp3"), true)
collectgarbage()
local used = heap_used()
expect(codec.info(c, "/ram/a.mp3"), true)
collectgarbage()
expect(heap_used(), used, "the second info gave back the first's file and buffer")
expect(codec.data(c, zbuff.create(1000)), false, "a zbuff smaller than one frame")
expect(codec.data(c, zbuff.create(4608)), true)
codec.release(c)
codec.release(c)
expect(codec.data(c, zbuff.create(8000)), false, "released")
c = nil
collectgarbage()
collectgarbage()
expect(audio.setBus(0, audio.BUS_I2S, {chip = "es8311"}), false)
expect(audio.pm(0, audio.STANDBY), false)
expect(audio.micVol(0, 50), 255)
expect(audio.vol(0, 30), 100)
expect(audio.play(0, {"/ram/a.mp3"}), false, "a list of files")
expect(audio.play(0, {}), true, "anything else stops decoding")
local e0, eneg, epos = audio.getError(0)
expect(tostring(e0) .. tostring(eneg) .. epos, "falsetrue0", "after playStop")
expect(audio.play(0, "/ram/none.mp3"), false)
)lua");
}
