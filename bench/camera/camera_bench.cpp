// Raw camera frames a script receives per second of board time, for a few
// frame sizes, each beside the frame rate the sensor's pixel clock allows at
// the interface (a line of width x 2 + 160 clocks, a frame of height + 20
// lines); and whole 160 x 120 video frames a host receives per board second
// over the USB virtual serial port (vexora-sim's --usb-serial-out host),
// beside the raw figure of the same size. Deflate runs inside one library
// call, which costs no board time, so the video figure is the bus's and the
// pipeline's, not the core's. One line per figure.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host_command.h"

namespace {

constexpr double kPclk = 24000000.0;
constexpr double kSeconds = 3.0;

double Measure(const std::string &dir, int w, int h) {
    std::string png = dir + "/f.png";
    RunCommand("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " plasma:fractal -depth 8 " +
               png);
    std::ofstream(dir + "/app/main.lua")
        << "sys = require('sys')\n"
        << "camera.init({i2c_id = 0, i2c_addr = 0x21, sensor_width = " << w << ", sensor_height = " << h
        << "})\n"
        << "local buf = zbuff.create(" << w * h * 2 << ")\n"
        << "local n, t0 = 0, nil\n"
           "camera.on(0, 'scanned', function(id, v)\n"
           "  if not t0 then t0 = mcu.ticks() else n = n + 1 end\n"
           "  if n > 0 then log.info('b', 'rate', n * 1000 / (mcu.ticks() - t0)) end\n"
           "  camera.getRaw(0)\n"
           "end)\n"
        << "camera.startRaw(0, " << w << ", " << h << ", buf)\n"
        << "sys.run()\n";
    CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir + "/flash.bin --script " + dir +
                                 "/app --camera " + png + " --max-time " + std::to_string(kSeconds));
    size_t at = r.out.rfind("I/user.b\trate\t");
    return at == std::string::npos ? 0 : strtod(r.out.c_str() + at + 14, nullptr);
}

// Whole frames in a video stream: packets ("VCAM", width, height, first
// line, raw length, payload length, little-endian) whose slice ends the frame.
int WholeFrames(const std::string &path, uint64_t &bytes) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string d = ss.str();
    bytes = d.size();
    auto u16 = [&](size_t p) {
        return static_cast<unsigned>(static_cast<uint8_t>(d[p]) | static_cast<uint8_t>(d[p + 1]) << 8);
    };
    int frames = 0;
    for (size_t p = d.find("VCAM"); p != std::string::npos && p + 16 <= d.size();
         p = d.find("VCAM", p + 16)) {
        unsigned w = u16(p + 4), h = u16(p + 6), line = u16(p + 8) | u16(p + 10) << 16, raw = u16(p + 12);
        if (w && line + raw / (w * 2) == h) frames++;
        p += u16(p + 14);
    }
    return frames;
}

// Video frames per board second from the moment the script starts the
// stream; KB/s of the stream through kbs.
double MeasureVideo(const std::string &dir, double &kbs) {
    std::string png = dir + "/f.png", out = dir + "/video.bin";
    RunCommand("convert -size 160x120 plasma:fractal -depth 8 " + png);
    std::ofstream(dir + "/app/main.lua")
        << "sys = require('sys')\n"
           "usbapp.start()\n"
           "camera.init({i2c_id = 0, i2c_addr = 0x21, sensor_width = 160, sensor_height = 120})\n"
           "camera.video(0, 160, 120)\n"
           "log.info('b', 'start', mcu.ticks())\n"
           "sys.run()\n";
    CommandOutput r = RunCommand(std::string(VEXORA_SIM) + " --flash " + dir + "/flash.bin --script " + dir +
                                 "/app --camera " + png + " --usb-serial-out " + out + " --max-time " +
                                 std::to_string(kSeconds));
    size_t at = r.out.rfind("I/user.b\tstart\t");
    if (at == std::string::npos) return 0;
    double seconds = kSeconds - strtod(r.out.c_str() + at + 15, nullptr) / 1000;
    uint64_t bytes = 0;
    int frames = WholeFrames(out, bytes);
    kbs = bytes / 1024.0 / seconds;
    return frames / seconds;
}

} // namespace

int main() {
    char d[] = "/tmp/vx-cambench-XXXXXX";
    if (!mkdtemp(d)) return 1;
    std::string dir = d;
    RunCommand("mkdir -p " + dir + "/app");
    const int sizes[][2] = {{160, 120}, {320, 240}};
    for (const auto &s : sizes) {
        double rate = Measure(dir, s[0], s[1]);
        double limit = kPclk / ((s[0] * 2.0 + 160) * (s[1] + 20));
        printf(
            "camera raw %dx%d RGB565: %.1f frames/s (board time); interface line rate allows %.1f frames/s\n",
            s[0], s[1], rate, limit);
    }
    double kbs = 0, video = MeasureVideo(dir, kbs);
    printf("camera video 160x120 RGB565 over the USB virtual serial port: %.1f frames/s (board time), %.0f "
           "KB/s; "
           "raw frames of that size above\n",
           video, kbs);
    RunCommand("rm -rf " + dir);
    return 0;
}
