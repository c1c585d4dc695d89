// Effective download rate through the simulated zk8810 boot loader, as a
// multiple of the line rate (baud / 10 bytes per second), with pacing on; and
// the LZMA SDK's block compression time per MiB against xz on the same data.
//
//   flashpad_download_bench [--quick]
//
// One line per figure: "<figure> <value>".
#include "e2e_support.h"
#include "esp32_board.h"
#include "zk8810_board.h"

extern "C" {
#include <LzmaEnc.h>
}

namespace {

using e2e::Bytes;
using Board = vx::boards::Zk8810Board;

void *sdk_alloc(void *, size_t size) {
    return malloc(size);
}
void sdk_free(void *, void *address) {
    free(address);
}
ISzAlloc sdk_allocator = {sdk_alloc, sdk_free};

double seconds_since(int64_t start_ms) {
    return double(e2e::mono_ms() - start_ms) / 1000.0;
}

// Machine code from real builds stands in for firmware: it compresses the way
// code does. Where the programs are shorter than asked, later copies are
// XOR-ed with a key of their own, so no compressor finds them as repeats.
Bytes firmware_like(size_t n) {
    Bytes code = e2e::read_file(FLASHPAD_EXE), self = e2e::read_file("/proc/self/exe");
    code.insert(code.end(), self.begin(), self.end());
    Bytes out;
    for (uint8_t copy = 0; out.size() < n; copy++)
        for (uint8_t b : code)
            out.push_back(uint8_t(b ^ (copy * 0x5B)));
    out.resize(n);
    return out;
}

// Script-only mode on a board whose flash holds a loader: the ROM stage is
// only the sync, and the image goes through the boot loader as the script image.
void download_rate(const char *kind, const Bytes &image, uint32_t baud) {
    e2e::TempDir dir;
    Board::Options o;
    o.flash_path = dir.file("flash.bin");
    Bytes flash(Board::FLASH_SIZE, 0xFF);
    flash[0] = 0;
    e2e::write_file(o.flash_path, flash);
    e2e::write_file(dir.file("image.bin"), image);
    e2e::write_file(dir.file("bl.bin"), Bytes(4096, 0));
    e2e::write_file(dir.file("fw.bin"), Bytes(4, 0));
    e2e::Served<Board> served(o, true);
    auto r = e2e::run({FLASHPAD_EXE, "zk8810_download", "5", std::to_string(baud), dir.path, "bl.bin",
                       "01000000", "fw.bin", "01010000", "image.bin", "01010000", "0", "1"},
                      {"FLASHPAD_COM5=rfc2217://127.0.0.1:" + std::to_string(served.port())});
    served.finish();
    const auto &images = served.board.images();
    auto errors = e2e::errors(r);
    if (images.empty() || images.back().end_ns == 0 || images.back().result != 0 || !errors.empty()) {
        // A client that times replies from the end of its socket write, not from
        // when its bytes have crossed the line, fails here on long frames.
        printf("zk8810_rate_vs_line_%s_%u failed: %s\n", kind, baud,
               errors.empty() ? "no image received" : errors[0].c_str());
        return;
    }
    double secs = double(images.back().end_ns - images.back().start_ns) / 1e9;
    double rate = double(image.size()) / secs;
    printf("zk8810_rate_%s_%u_bytes_per_s %.0f\n", kind, baud, rate);
    printf("zk8810_rate_vs_line_%s_%u %.3f\n", kind, baud, rate / (baud / 10.0));
    fflush(stdout);
}

// The ESP32 path sends raw packets through the stub: flashpad's own "speed" line
// for the application image against the line rate.
void esp32_rate(const Bytes &image, uint32_t baud) {
    e2e::TempDir dir;
    vx::boards::Esp32Board::Options o;
    o.flash_path = dir.file("flash.bin");
    o.chip_word = 0x00400000; // 16 MiB
    e2e::write_file(dir.file("app.bin"), image);
    e2e::Served<vx::boards::Esp32Board> served(o, true);
    auto r =
        e2e::run({FLASHPAD_EXE, "esp32_download", "7", std::to_string(baud), dir.path, "none.bin", "FFFFFFFF",
                  "app.bin", "10000", "none.bin", "200000", "none.bin", "FFFFFFFF", "00400000", "0"},
                 {"FLASHPAD_COM7=rfc2217://127.0.0.1:" + std::to_string(served.port())});
    served.finish();
    unsigned speed = 0;
    for (const auto &t : e2e::texts(r))
        if (t.rfind("speed ", 0) == 0) speed = unsigned(strtoul(t.c_str() + 6, nullptr, 10));
    if (!e2e::has(r, "download OK") || speed == 0) {
        auto errors = e2e::errors(r);
        printf("esp32_rate_vs_line_incompressible_%u failed: %s\n", baud,
               errors.empty() ? "no speed line" : errors[0].c_str());
        return;
    }
    printf("esp32_rate_incompressible_%u_bytes_per_s %u\n", baud, speed);
    printf("esp32_rate_vs_line_incompressible_%u %.3f\n", baud, speed / (baud / 10.0));
    fflush(stdout);
}

// The line model alone: a client that waits for the transmitter-empty notice
// sees its bytes cross at the line rate.
struct Sink : vx::bridge::SerialDevice {
    size_t bytes = 0;
    void on_data(std::span<const uint8_t> b) override { bytes += b.size(); }
};
void line_rate(uint32_t baud, size_t n) {
    Sink sink;
    e2e::Server server(sink, {0, true, baud});
    if (server.listen() != 0) return;
    std::thread t([&] { server.run(); });
    e2e::LineClient c;
    if (c.connect(server.port())) {
        c.cpo(e2e::Server::CPO_SET_LINESTATE_MASK, {e2e::Server::LINESTATE_TEMT});
        c.baud(baud);
        int64_t t0 = e2e::mono_ms();
        c.data(e2e::noise(n, 5));
        bool done = c.read_until(60000, [&] {
            return std::any_of(c.sb.begin(), c.sb.end(),
                               [](const Bytes &b) { return b.size() == 3 && b[1] == 106; });
        });
        double secs = double(e2e::mono_ms() - t0) / 1000.0;
        if (done) printf("rfc2217_line_rate_vs_baud_%u %.3f\n", baud, double(n) / secs / (baud / 10.0));
    }
    server.stop();
    t.join();
    fflush(stdout);
}

// The tool's block compression: level 9, 64 KiB dictionary, lc 3, lp 0, pb 2, fb 32, one thread, no end mark.
void compression_time(const Bytes &data) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.dictSize = 1 << 16;
    props.lc = 3;
    props.lp = 0;
    props.pb = 2;
    props.fb = 32;
    props.numThreads = 1;
    Bytes out(65536);
    size_t packed = 0;
    int64_t t0 = e2e::mono_ms();
    for (size_t at = 0; at < data.size(); at += 65536) {
        size_t n = std::min<size_t>(65536, data.size() - at);
        SizeT out_len = out.size(), props_len = LZMA_PROPS_SIZE;
        Byte enc_props[LZMA_PROPS_SIZE];
        SRes res = LzmaEncode(out.data(), &out_len, data.data() + at, n, &props, enc_props, &props_len, 0,
                              nullptr, &sdk_allocator, &sdk_allocator);
        packed += res == SZ_OK ? out_len : n;
    }
    double mib = double(data.size()) / (1024.0 * 1024.0);
    printf("lzma_sdk_blocks_ms_per_mib %.1f\n", seconds_since(t0) * 1000.0 / mib);
    printf("lzma_sdk_blocks_ratio %.3f\n", double(packed) / double(data.size()));

    e2e::TempDir dir;
    e2e::write_file(dir.file("in"), data);
    std::string cmd = "xz --format=lzma -9 -c '" + dir.file("in") + "' > '" + dir.file("out") + "'";
    t0 = e2e::mono_ms();
    if (system(cmd.c_str()) != 0) {
        printf("xz_lzma9_ms_per_mib failed\n");
        return;
    }
    printf("xz_lzma9_ms_per_mib %.1f\n", seconds_since(t0) * 1000.0 / mib);
    printf("xz_lzma9_ratio %.3f\n", double(e2e::read_file(dir.file("out")).size()) / double(data.size()));
}

} // namespace

int main(int argc, char **argv) {
    bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    line_rate(921600, quick ? 65536 : 262144);
    // Sizes keep each paced run around ten seconds of line time.
    for (uint32_t baud : {115200u, 921600u}) {
        size_t n = (baud == 115200 ? 128 : 1024) * 1024;
        if (quick) n /= 4;
        download_rate("incompressible", e2e::noise(n, 42), baud);
        download_rate("firmware", firmware_like(n), baud);
    }
    esp32_rate(e2e::noise(quick ? 16384 : 65536, 7), 115200);
    esp32_rate(e2e::noise(quick ? 131072 : 524288, 7), 921600);
    compression_time(firmware_like(1024 * 1024));
    return 0;
}
