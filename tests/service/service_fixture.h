// The service tasks on a freshly booted virtual board, and host helpers: a
// temporary folder, files, and images in the forms the host tools read.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "core_service.h"
#include "host_command.h"

inline bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string TempDir() {
    char dir[] = "/tmp/vx-service-XXXXXX";
    return mkdtemp(dir) ? dir : "";
}

inline void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

inline std::vector<uint8_t> ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Binary PPM (P6) or PGM (P5) of an image of 3 or 1 bytes a pixel.
inline void WritePnm(const std::string &path, const std::vector<uint8_t> &px, unsigned w, unsigned h,
                     unsigned comps) {
    std::string head = std::string(comps == 3 ? "P6" : "P5") + "\n" + std::to_string(w) + " " +
                       std::to_string(h) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), px.begin(), px.end());
    WriteFile(path, out);
}

// Pixels of a binary PNM written by djpeg; w, h and comps from its head.
inline std::vector<uint8_t> ReadPnm(const std::string &path, unsigned *w, unsigned *h, unsigned *comps) {
    std::vector<uint8_t> f = ReadFile(path);
    std::string text(f.begin(), f.end());
    unsigned maxval = 0;
    int used = 0;
    char kind = 0;
    if (sscanf(text.c_str(), "P%c %u %u %u%n", &kind, w, h, &maxval, &used) != 4) return {};
    *comps = kind == '6' ? 3 : 1;
    return std::vector<uint8_t>(f.begin() + used + 1, f.end());
}

// Runs the test body as a task with the service tasks started as bring-up does.
class ServiceTest : public SchedulerTest {
  protected:
    [[noreturn]] void RunWithServices(std::function<void()> body, uint32_t prio = 3) {
        body_with_ = std::move(body);
        RunInTask(
            [] {
                Core_LCDTaskInit();
                Core_ServiceInit();
                Core_StorgeTaskInit();
                body_with_();
            },
            prio);
    }
    static inline std::function<void()> body_with_;
};
