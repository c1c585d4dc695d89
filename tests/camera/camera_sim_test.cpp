// The camera interface driver, its chip port and the camera library through
// vexora-sim with the parallel sensor model, read back by tools nobody here
// wrote: qrencode draws the code the scan pipeline must decode, ImageMagick
// makes and measures the frames, djpeg decodes the captured JPEG; the video
// stream is rebuilt by vcam_reader.py, written from the packet format alone
// over Python's zlib.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_command.h"

namespace {

bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool SimHasCamera() {
    return RunCommand(std::string(VEXORA_SIM) + " --help").out.find("--camera") != std::string::npos;
}

bool Has(const std::string &out, const std::string &what) {
    return out.find(what) != std::string::npos;
}

int Count(const std::string &out, const std::string &what) {
    int n = 0;
    for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1))
        n++;
    return n;
}

// A slow pixel clock (about 30 frames a second at 160 x 120) keeps the
// simulated DMA traffic, and so the host time, small.
const std::string kPclk = "pclk=2000000";

// The sensor on I2C bus 0 at the model's 0x21, a few register writes.
std::string Init(int scan, int w, int h) {
    std::ostringstream s;
    s << "local ok = camera.init({zbar_scan = " << scan
      << ", draw_lcd = 1, i2c_id = 0, i2c_addr = 0x21, pwm_id = 0, pwm_period = 10000, pwm_pulse = 50,"
         " sensor_width = "
      << w << ", sensor_height = " << h << ", init_cmd = {0x12, 0x80, 0x11, 0x01}})\n"
      << "log.info('t', 'init', ok)\n";
    return s.str();
}

// The hex lines a script printed as "H <hex>" after `tag`, joined as bytes.
std::string Unhex(const std::string &out, const std::string &tag) {
    std::string bytes;
    std::istringstream in(out);
    std::string line, key = "I/user." + tag + "\t";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string hex = line.substr(key.size());
        hex = hex.substr(0, hex.find('\t')); // toHex also returns the length
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Lua that prints the string s as hex lines tagged `tag`.
constexpr const char *kHexDump = R"(
local function dump(tag, s)
    for i = 1, #s, 512 do log.info(tag, s:sub(i, i + 511):toHex()) end
end
)";

// RGB triples of a picture as ImageMagick decodes it.
std::string Rgb(const std::string &path) {
    return RunCommand("convert " + path + " -depth 8 rgb:- 2>/dev/null").out;
}

class CameraSim : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!SimHasCamera()) GTEST_SKIP() << "vexora-sim has no camera sensor model";
        char d[] = "/tmp/vx-camsim-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        ASSERT_EQ(system(("mkdir -p " + dir_ + "/app").c_str()), 0);
    }
    void TearDown() override {
        if (!dir_.empty() && !getenv("KEEP")) RunCommand("rm -rf " + dir_);
    }

    void Write(const std::string &text) {
        std::ofstream(dir_ + "/app/main.lua", std::ios::binary) << "sys = require(\"sys\")\n" << text;
    }
    std::string Run(const std::string &args, double seconds) {
        CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir_ + "/flash.bin --script " +
                                     dir_ + "/app " + args + " --max-time " + std::to_string(seconds));
        EXPECT_EQ(r.code, 0) << r.out;
        return r.out;
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // A smooth 160 x 120 picture (ImageMagick's seeded plasma).
    std::string Plasma() {
        std::string p = Path("src.png");
        EXPECT_EQ(RunCommand("convert -seed 11 -size 160x120 plasma:fractal -blur 0x2 -depth 8 " + p).code,
                  0);
        return p;
    }

    std::string dir_;
};

TEST_F(CameraSim, ScanModeDecodesQrencodeCodeIntoTheCallback) {
    if (!OnPath("qrencode") || !OnPath("convert")) GTEST_SKIP() << "qrencode or ImageMagick is not installed";
    ASSERT_EQ(RunCommand("qrencode -s 6 -m 4 -o " + Path("qr.png") + " VEX-123").code, 0);
    Write(Init(1, 240, 240) + R"(
camera.on(0, "scanned", function(id, v) log.info("t", "scanned", id, v) end)
log.info("t", "start", camera.start(0))
sys.run()
)");
    std::string out = Run("--camera " + Path("qr.png") + " --camera-mode grey,size=240x240," + kPclk, 1);
    EXPECT_TRUE(Has(out, "I/user.t\tinit\t0")) << out;
    EXPECT_TRUE(Has(out, "I/user.t\tstart\ttrue")) << out;
    EXPECT_TRUE(Has(out, "I/user.t\tscanned\t0\tVEX-123")) << out;
}

// Preview mode: capture writes a JPEG at the path, the callback gets true,
// and djpeg's decode of it stays close to the source picture.
TEST_F(CameraSim, CaptureWritesJpegThatDjpegDecodesAbove30dB) {
    if (!OnPath("djpeg") || !OnPath("compare")) GTEST_SKIP() << "djpeg or ImageMagick is not installed";
    std::string src = Plasma();
    Write(Init(0, 160, 120) + kHexDump + R"(
camera.on(0, "scanned", function(id, v)
    log.info("t", "scanned", id, v)
    if v == true then
        local f = io.open("/cap.jpg", "rb")
        local s = f:read("*a")
        f:close()
        log.info("t", "size", #s)
        dump("jpg", s)
    end
end)
log.info("t", "capture", camera.capture(0, "/cap.jpg"))
log.info("t", "zbuff", camera.capture(0, zbuff.create(100)))
sys.run()
)");
    std::string out = Run("--camera " + src + " --camera-mode rgb565," + kPclk, 1);
    ASSERT_TRUE(Has(out, "I/user.t\tcapture\ttrue")) << out;
    EXPECT_TRUE(Has(out, "I/user.t\tzbuff\tfalse")) << out;
    ASSERT_TRUE(Has(out, "I/user.t\tscanned\t0\ttrue")) << out;
    std::string jpg = Unhex(out, "jpg");
    ASSERT_GT(jpg.size(), 100u);
    std::ofstream(Path("cap.jpg"), std::ios::binary) << jpg;
    ASSERT_EQ(RunCommand("djpeg -pnm -outfile " + Path("cap.ppm") + " " + Path("cap.jpg")).code, 0);
    CommandOutput psnr = RunCommand("compare -metric PSNR " + Path("cap.ppm") + " " + src + " null:");
    double db = strtod(psnr.out.c_str(), nullptr);
    EXPECT_GT(db, 30.0) << psnr.out;
    RecordProperty("psnr_db", std::to_string(db));
}

// Raw frames land in the zbuff: a whole 160 x 120 RGB565 frame (38,400
// bytes) equal to the source within one step of each 5/6-bit channel, and a
// smaller zbuff reports its capacity.
TEST_F(CameraSim, RawFramesFillTheZbuffWithTheSourcePixels) {
    if (!OnPath("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    std::string src = Plasma();
    for (int size : {38400, 10000}) {
        Write(Init(0, 160, 120) + kHexDump + "local buf = zbuff.create(" + std::to_string(size) + ")\n" + R"(
local n = 0
camera.on(0, "scanned", function(id, v)
    n = n + 1
    log.info("t", "raw", id, v)
    if n == 1 then dump("raw", buf:toStr(0, v)) end
    if n < 3 then camera.getRaw(0) else camera.stop(0) end
end)
log.info("t", "start", camera.startRaw(0, 160, 120, buf))
sys.run()
)");
        std::string out = Run("--camera " + src + " --camera-mode " + kPclk, 1);
        ASSERT_TRUE(Has(out, "I/user.t\tstart\ttrue")) << out;
        EXPECT_EQ(Count(out, "I/user.t\traw\t0\t" + std::to_string(size) + "\n"), 3) << out;
        std::string raw = Unhex(out, "raw"), rgb = Rgb(src);
        ASSERT_EQ(raw.size(), static_cast<size_t>(size));
        ASSERT_EQ(rgb.size(), 160u * 120 * 3);
        int worst = 0;
        for (size_t p = 0; p * 2 < raw.size(); p++) {
            unsigned v = static_cast<uint8_t>(raw[2 * p]) << 8 | static_cast<uint8_t>(raw[2 * p + 1]);
            int d[3] = {static_cast<int>(v >> 11) - (static_cast<uint8_t>(rgb[3 * p]) >> 3),
                        static_cast<int>((v >> 5) & 0x3F) - (static_cast<uint8_t>(rgb[3 * p + 1]) >> 2),
                        static_cast<int>(v & 0x1F) - (static_cast<uint8_t>(rgb[3 * p + 2]) >> 3)};
            for (int x : d)
                worst = std::max(worst, std::abs(x));
        }
        EXPECT_LE(worst, 1) << "buffer " << size;
    }
}

// Preview on a 240 x 320 TFT: the sensor's 320 x 240 frame is cropped to
// its centre 240 columns and drawn slice by slice in the panel's top rows.
TEST_F(CameraSim, PreviewDrawsTheCentreOfTheFrameOnTheTft) {
    if (!OnPath("convert") || !OnPath("compare")) GTEST_SKIP() << "ImageMagick is not installed";
    std::string src = Path("wide.png");
    ASSERT_EQ(RunCommand("convert -seed 5 -size 320x240 plasma:fractal -blur 0x2 -depth 8 " + src).code, 0);
    Write(R"(
local dev = spi.deviceSetup(5, 32, 0, 0, 8, 40000000, spi.MSB, 1, 1)
log.info("t", "lcd", lcd.init("nv3037", {port = "device", pin_dc = 33, pin_rst = 34, w = 240, h = 320}, dev))
)" + Init(0, 320, 240) +
          R"(
camera.on(0, "scanned", function(id, v) log.info("t", "scanned", id, v) end)
log.info("t", "start", camera.start(0))
sys.run()
)");
    std::string out =
        Run("--lcd nv3037:" + Path("lcd.png") + " --camera " + src + " --camera-mode " + kPclk, 1);
    ASSERT_TRUE(Has(out, "I/user.t\tstart\ttrue")) << out;
    EXPECT_FALSE(Has(out, "scanned")) << out;
    ASSERT_EQ(RunCommand("convert " + src + " -crop 240x240+40+0 +repage " + Path("centre.ppm")).code, 0);
    ASSERT_EQ(
        RunCommand("convert " + Path("lcd.png") + " -crop 240x240+0+0 +repage " + Path("shown.ppm")).code, 0);
    CommandOutput psnr =
        RunCommand("compare -metric PSNR " + Path("shown.ppm") + " " + Path("centre.ppm") + " null:");
    double db = strtod(psnr.out.c_str(), nullptr);
    EXPECT_GT(db, 35.0) << psnr.out;
}

// A picture's pixels as the sensor sends them: RGB565, high byte first.
std::string Rgb565(const std::string &png) {
    std::string rgb = Rgb(png), out;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        unsigned v = (static_cast<uint8_t>(rgb[i]) >> 3) << 11 |
                     (static_cast<uint8_t>(rgb[i + 1]) >> 2) << 5 | (static_cast<uint8_t>(rgb[i + 2]) >> 3);
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v);
    }
    return out;
}

// Video to the USB virtual serial port, read by vexora-sim's own host on the
// port: the sensor alternates a smooth picture and one of noise. Every whole
// frame the reader rebuilds equals one of them byte for byte; the smooth one
// goes (mostly) deflated, the noise, which deflate cannot shrink, all raw.
// A line too long for one packet and an id other than 0 are refused.
TEST_F(CameraSim, VideoPacketsOverUsbRebuildTheSourceFramesExactly) {
    if (!OnPath("convert") || !OnPath("python3")) GTEST_SKIP() << "ImageMagick or python3 is not installed";
    std::string smooth = Plasma(), noise = Path("noise.png");
    ASSERT_EQ(RunCommand("python3 -c 'import random,sys; r=random.Random(7); "
                         "sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(57600)))' | "
                         "convert -size 160x120 -depth 8 rgb:- " +
                         noise)
                  .code,
              0);
    std::ofstream(Path("smooth.rgb565"), std::ios::binary) << Rgb565(smooth);
    std::ofstream(Path("noise.rgb565"), std::ios::binary) << Rgb565(noise);
    Write(R"(
usbapp.start()
local function init(w)
    return camera.init({zbar_scan = 0, draw_lcd = 0, i2c_id = 0, i2c_addr = 0x21, pwm_id = 0,
        pwm_period = 10000, pwm_pulse = 50, sensor_width = w, sensor_height = 120, init_cmd = {0x12, 0x80}})
end
init(6000) -- a line of 12,000 bytes
log.info("t", "wide", camera.video(0, 6000, 120))
log.info("t", "init", init(160))
log.info("t", "other", camera.video(1, 160, 120))
log.info("t", "video", camera.video(0, 160, 120))
sys.run()
)");
    std::string out = Run("--camera " + smooth + "," + noise + " --camera-mode " + kPclk +
                              " --usb-serial-out " + Path("video.bin"),
                          1);
    EXPECT_TRUE(Has(out, "I/user.t	wide	false")) << out;
    EXPECT_TRUE(Has(out, "I/user.t	init	0")) << out;
    EXPECT_TRUE(Has(out, "I/user.t	other	false")) << out;
    ASSERT_TRUE(Has(out, "I/user.t	video	true")) << out;
    CommandOutput r = RunCommand("python3 " + std::string(VCAM_READER) + " " + Path("video.bin") + " 2 " +
                                 Path("smooth.rgb565") + " " + Path("noise.rgb565"));
    ASSERT_EQ(r.code, 0) << r.out;
    // Per source: frames, raw packets, deflated packets.
    std::map<std::string, std::vector<int>> seen;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        int raw = 0, deflate = 0;
        char src[16] = {};
        ASSERT_EQ(sscanf(line.c_str(), "frame 160x120 raw=%d deflate=%d source=%15s", &raw, &deflate, src), 3)
            << line;
        auto &t = seen[src];
        t.resize(3);
        t[0]++;
        t[1] += raw;
        t[2] += deflate;
    }
    EXPECT_EQ(seen.count("none"), 0u) << r.out;
    ASSERT_EQ(seen.count("0"), 1u) << r.out;
    ASSERT_EQ(seen.count("1"), 1u) << r.out;
    EXPECT_GE(seen["0"][0] + seen["1"][0], 10) << r.out;
    EXPECT_GT(seen["0"][2], seen["0"][1]) << r.out;
    EXPECT_EQ(seen["1"][2], 0) << r.out;
}

// An unplugged sensor: init reports the failed writes, and after start the
// callback gets false once a second; ids outside the table and events other
// than "scanned" register nothing.
TEST_F(CameraSim, UnpluggedSensorReportsFalseOnceASecond) {
    Write(Init(0, 160, 120) + R"(
camera.on(0, "frame", function() log.info("t", "frame") end)
camera.on(2, "scanned", function() log.info("t", "two") end)
camera.on(0, "scanned", function(id, v) log.info("t", "nodata", id, v, mcu.ticks()) end)
log.info("t", "other", camera.start(1))
log.info("t", "start", camera.start(0))
sys.run()
)");
    std::string out = Run("--camera unplugged", 5.5);
    EXPECT_TRUE(Has(out, "I/user.t\tinit\tfalse")) << out;
    EXPECT_TRUE(Has(out, "I/user.t\tother\tfalse")) << out;
    ASSERT_TRUE(Has(out, "I/user.t\tstart\ttrue")) << out;
    EXPECT_FALSE(Has(out, "I/user.t\tframe") || Has(out, "I/user.t\ttwo")) << out;
    std::vector<long> ticks;
    std::istringstream in(out);
    std::string line, key = "I/user.t\tnodata\t0\tfalse\t";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) ticks.push_back(std::stol(line.substr(key.size())));
    ASSERT_GE(ticks.size(), 4u) << out;
    for (size_t i = 1; i < ticks.size(); i++)
        EXPECT_NEAR(ticks[i] - ticks[i - 1], 1000, 20) << out;
}

} // namespace
