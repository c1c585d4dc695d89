// Host wall time of encoding one 320 x 240 RGB frame: our streaming encoder
// in 8-row bands at each quality, and libjpeg-turbo at quality 100 with 4:4:4
// sampling (what our quality 3 stands for) and at its default 75. Best of
// several rounds, one line per figure.
#include <stdio.h>

#include <chrono>
#include <vector>

#include <jpeglib.h>

#include "core_heap.h"
#include "jpeg_encode.h"
#include "sim/board.h"
#include "zk8810.h"

namespace {

constexpr unsigned kW = 320, kH = 240;
constexpr int kRounds = 20;

using Clock = std::chrono::steady_clock;

// Size of the latest encode. Both encoders set it afresh on each call, so after BestMs it holds
// the size from the last round, and every round encodes the same frame.
size_t g_bytes;
void Count(void *, void *, int size) {
    g_bytes += static_cast<size_t>(size);
}

template <typename F> double BestMs(F encode) {
    double best = 1e9;
    for (int r = 0; r < kRounds; r++) {
        auto t0 = Clock::now();
        encode();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ms < best) best = ms;
    }
    return best;
}

void Ours(const std::vector<uint8_t> &rgb, uint8_t quality) {
    g_bytes = 0;
    jpeg_encoder_t *e = jpeg_encode_init(Count, nullptr, quality, kW, kH, 3);
    // 240 / 8 gives 30 bands. The band at y = 8 starts 8 * 320 * 3 = 7,680 bytes into the frame.
    for (unsigned y = 0; y < kH; y += 8)
        jpeg_encode_run(e, rgb.data() + size_t{y} * kW * 3, 1);
    jpeg_encode_end(e);
    __wrap_free(e);
}

void Turbo(const std::vector<uint8_t> &rgb, int quality) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null buffer with length 0 makes jpeg_mem_dest allocate and grow the output itself.
    // Destroying the compressor does not release that buffer, hence the free at the end.
    unsigned char *out = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &out, &len);
    c.image_width = kW;
    c.image_height = kH;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Needs in_color_space set beforehand, and resets quality and sampling, so both overrides have
    // to follow it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    for (int i = 0; i < 3; i++)
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < kH) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + size_t{c.next_scanline} * kW * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    g_bytes = len;
    free(out);
}

} // namespace

int main() {
    vx::sim::board_init({});
    // Ours gives its encoder back through __wrap_free, so the board heap has to be up before the
    // first encode.
    OS_HeapInit(__os_heap_start, SRAM_HEAP_SIZE);
    std::vector<uint8_t> rgb(size_t{kW} * kH * 3);
    for (unsigned y = 0; y < kH; y++)
        for (unsigned x = 0; x < kW; x++) {
            uint8_t *p = &rgb[(size_t{y} * kW + x) * 3];
            // Red and green ramp over the full range: x = 319 gives 319 * 255 / 319 = 255. Blue
            // adds fine detail, cut to eight bits: x = 300, y = 0 gives 44.
            p[0] = static_cast<uint8_t>(x * 255 / (kW - 1));
            p[1] = static_cast<uint8_t>(y * 255 / (kH - 1));
            p[2] = static_cast<uint8_t>((x ^ y) & 0xFF);
        }
    for (uint8_t q = 1; q <= 3; q++) {
        double ms = BestMs([&] { Ours(rgb, q); });
        printf("jpeg encode 320x240 ours quality %u: %.2f ms wall, %zu bytes\n", q, ms, g_bytes);
    }
    for (int q : {100, 75}) {
        double ms = BestMs([&] { Turbo(rgb, q); });
        printf("jpeg encode 320x240 libjpeg-turbo quality %d 4:4:4: %.2f ms wall, %zu bytes\n", q, ms,
               g_bytes);
    }
    return 0;
}
