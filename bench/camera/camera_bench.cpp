// Raw camera frames a script receives per second of board time, for a few
// frame sizes, each beside the frame rate the sensor's pixel clock allows at
// the interface (a line of width x 2 + 160 clocks, a frame of height + 20
// lines). One line per figure.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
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
    RunCommand("rm -rf " + dir);
    return 0;
}
