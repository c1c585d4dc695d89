// The JPEG encoder and the service task's JPEG events: what they write is
// decoded by djpeg, and its distance from the source is measured by
// ImageMagick's compare (PSNR), both independent of this encoder.
#include <math.h>

#include "jpeg_encode.h"
#include "service_fixture.h"

namespace {

struct Sink {
    std::vector<uint8_t> bytes;
    size_t pieces = 0;
    size_t largest = 0;
};

void Collect(void *ctx, void *data, int size) {
    auto *s = static_cast<Sink *>(ctx);
    auto *p = static_cast<uint8_t *>(data);
    s->bytes.insert(s->bytes.end(), p, p + size);
    s->pieces++;
    if (static_cast<size_t>(size) > s->largest) s->largest = static_cast<size_t>(size);
}

// Smooth ramps with a sharp checkerboard in one corner, comps bytes a pixel
// (a fourth byte is noise the encoder must skip).
std::vector<uint8_t> TestImage(unsigned w, unsigned h, unsigned comps) {
    std::vector<uint8_t> px(size_t{w} * h * comps);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            uint8_t *p = &px[(size_t{y} * w + x) * comps];
            bool check = x < w / 3 && y < h / 3;
            p[0] = static_cast<uint8_t>(check ? ((x / 2 + y / 2) & 1) * 255 : x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = static_cast<uint8_t>(128 + 100 * sin((x + y) / 7.0));
            if (comps == 4) p[3] = static_cast<uint8_t>(x * 31 + y * 17);
        }
    return px;
}

std::vector<uint8_t> Rgb(const std::vector<uint8_t> &px, unsigned comps) {
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i + comps <= px.size(); i += comps)
        rgb.insert(rgb.end(), px.begin() + i, px.begin() + i + 3);
    return rgb;
}

// PSNR of the JPEG against the source, by ImageMagick.
double Psnr(const std::string &dir, const std::vector<uint8_t> &rgb, unsigned w, unsigned h,
            const std::vector<uint8_t> &jpeg) {
    WritePnm(dir + "/src.ppm", rgb, w, h, 3);
    WriteFile(dir + "/out.jpg", jpeg);
    CommandOutput r = RunCommand("compare -metric PSNR " + dir + "/src.ppm " + dir + "/out.jpg null:");
    if (r.out.find("inf") != std::string::npos) return INFINITY;
    return atof(r.out.c_str());
}

// djpeg's decoding of the bytes: the pixels, empty when it refused them.
std::vector<uint8_t> Djpeg(const std::string &dir, const std::vector<uint8_t> &jpeg, unsigned *w,
                           unsigned *h) {
    WriteFile(dir + "/in.jpg", jpeg);
    CommandOutput r = RunCommand("djpeg -pnm -outfile " + dir + "/dec.ppm " + dir + "/in.jpg");
    if (r.code != 0 || !r.out.empty()) {
        ADD_FAILURE() << "djpeg: " << r.out;
        return {};
    }
    unsigned comps = 0;
    return ReadPnm(dir + "/dec.ppm", w, h, &comps);
}

bool ToolsHere() {
    return OnPath("djpeg") && OnPath("compare");
}

class JpegTest : public BoardTest {};

// Sizes that fill whole blocks and sizes that do not; bands are host buffers
// of exactly the size the encoder may read, so ASan catches a read past them.
TEST_F(JpegTest, DjpegDecodesEveryShapeAndQualityThreeIsAbove40dB) {
    if (!ToolsHere()) GTEST_SKIP() << "djpeg or ImageMagick compare is not installed";
    std::string dir = TempDir();
    struct Case {
        unsigned w, h, quality, comps;
        double min_psnr;
    } cases[] = {
        {320, 240, 3, 3, 40}, {17, 13, 3, 3, 40}, {1, 1, 3, 3, 40},  {33, 9, 3, 4, 40},
        {64, 48, 2, 3, 30},   {64, 48, 1, 3, 20}, {7, 70, 3, 3, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " quality " << c.quality << " comps " << c.comps);
        std::vector<uint8_t> src = TestImage(c.w, c.h, c.comps);
        Sink sink;
        jpeg_encoder_t *e = jpeg_encode_init(Collect, &sink, c.quality, c.w, c.h, c.comps);
        ASSERT_NE(e, nullptr);
        EXPECT_GT(sink.bytes.size(), 600u) << "the file head is written at once";
        for (unsigned y = 0; y < c.h; y += 8) {
            unsigned rows = c.h - y < 8 ? c.h - y : 8;
            ASSERT_EQ(jpeg_encode_band_size(e), rows * c.w * c.comps);
            std::vector<uint8_t> band(src.begin() + size_t{y} * c.w * c.comps,
                                      src.begin() + size_t{y + rows} * c.w * c.comps);
            jpeg_encode_run(e, band.data(), 1);
        }
        EXPECT_EQ(jpeg_encode_band_size(e), 0u);
        jpeg_encode_end(e);
        __wrap_free(e);
        EXPECT_LE(sink.largest, 1023u);
        ASSERT_GE(sink.bytes.size(), 4u);
        EXPECT_EQ(sink.bytes[sink.bytes.size() - 2], 0xFF);
        EXPECT_EQ(sink.bytes.back(), 0xD9);
        unsigned w = 0, h = 0;
        std::vector<uint8_t> dec = Djpeg(dir, sink.bytes, &w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(dec.size(), size_t{c.w} * c.h * 3);
        double psnr = Psnr(dir, Rgb(src, c.comps), c.w, c.h, sink.bytes);
        EXPECT_GT(psnr, c.min_psnr);
        if (c.w == 320) RecordProperty("psnr_320x240_q3", std::to_string(psnr));
    }
}

// The head carries what a reader needs to know about the file.
TEST_F(JpegTest, HeadSegmentsAsTheFormatNamesThem) {
    Sink sink;
    jpeg_encoder_t *e = jpeg_encode_init(Collect, &sink, 3, 16, 8, 3);
    ASSERT_NE(e, nullptr);
    __wrap_free(e);
    std::string s(sink.bytes.begin(), sink.bytes.end());
    EXPECT_EQ(s.compare(0, 2, "\xFF\xD8"), 0);
    EXPECT_EQ(s.compare(2, 11, std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x02", 11)), 0) << "JFIF 1.02";
    EXPECT_NE(s.find("Created by JPEG Encoder"), std::string::npos);
    EXPECT_NE(s.find(std::string("\xFF\xC0\x00\x11\x08\x00\x08\x00\x10\x03", 10)), std::string::npos)
        << "baseline, 8 x 16, three components";
    size_t dht = 0, n = 0;
    while ((dht = s.find("\xFF\xC4", dht)) != std::string::npos) {
        n++;
        dht += 2;
    }
    EXPECT_EQ(n, 4u);
}

TEST_F(JpegTest, RefusedArgumentsGiveNoContext) {
    Sink sink;
    testing::internal::CaptureStdout();
    EXPECT_EQ(jpeg_encode_init(Collect, &sink, 4, 8, 8, 3), nullptr);
    EXPECT_EQ(jpeg_encode_init(Collect, &sink, 0, 8, 8, 3), nullptr);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Valid 'quality' 4 values are 1 (lowest), 2, or 3 (highest)"), std::string::npos)
        << log;
    EXPECT_EQ(jpeg_encode_init(Collect, &sink, 3, 0, 8, 3), nullptr);
    EXPECT_EQ(jpeg_encode_init(Collect, &sink, 3, 8, 65536, 3), nullptr);
    EXPECT_EQ(jpeg_encode_init(Collect, &sink, 3, 8, 8, 2), nullptr);
    EXPECT_TRUE(sink.bytes.empty());
}

// ---- through the service task ----

Sink g_sink;
int g_done = 0;

int32_t Done(void *, void *param) {
    g_done += *static_cast<int *>(param);
    return 0;
}

void Encode(unsigned w, unsigned h, uint8_t quality, const std::vector<uint8_t> &bytes, unsigned bytes_per_px,
            uint8_t mode) {
    static int one = 1;
    g_sink = Sink{};
    g_done = 0;
    Core_EncodeJPEGSetup(Collect, &g_sink);
    ASSERT_EQ(Core_EncodeJPEGStart(w, h, quality), 0);
    for (unsigned y = 0; y < h; y += 8) {
        unsigned rows = h - y < 8 ? h - y : 8;
        size_t len = size_t{rows} * w * bytes_per_px;
        auto *band = static_cast<uint8_t *>(__wrap_malloc(len));
        memcpy(band, bytes.data() + size_t{y} * w * bytes_per_px, len);
        ASSERT_EQ(Core_EncodeJPEGRun(band, static_cast<uint32_t>(len), mode), 0);
    }
    ASSERT_EQ(Core_EncodeJPEGEnd(Done, &one), 0);
    for (int i = 0; i < 2000 && !g_done; i++)
        Task_DelayMS(1);
    EXPECT_EQ(g_done, 1);
}

class JpegServiceTest : public ServiceTest {};

// Each colour mode the service task converts, against the RGB image it stands
// for: RGB565 expanded with the low bits 7, 3, 7; grey as equal channels;
// CbYCrY pairs as two pixels sharing their chroma.
TEST_F(JpegServiceTest, ColourModesEncodeTheImageTheyStandFor) {
    if (!ToolsHere()) GTEST_SKIP() << "djpeg or ImageMagick compare is not installed";
    RunWithServices([] {
        uint32_t heap_at_start = 0;
        OS_MemInfo(&heap_at_start, nullptr, nullptr);
        std::string dir = TempDir();
        const unsigned w = 40, h = 20;
        std::vector<uint8_t> rgb = TestImage(w, h, 3);
        std::vector<uint8_t> r565, expect565, grey, expect_grey, cbycry, expect_ycc;
        for (size_t i = 0; i < rgb.size(); i += 3) {
            unsigned v = ((rgb[i] >> 3) << 11) | ((rgb[i + 1] >> 2) << 5) | (rgb[i + 2] >> 3);
            r565.push_back(static_cast<uint8_t>(v >> 8));
            r565.push_back(static_cast<uint8_t>(v));
            expect565.push_back(static_cast<uint8_t>((rgb[i] & 0xF8) | 7));
            expect565.push_back(static_cast<uint8_t>((rgb[i + 1] & 0xFC) | 3));
            expect565.push_back(static_cast<uint8_t>((rgb[i + 2] & 0xF8) | 7));
            grey.push_back(rgb[i + 1]);
            for (int k = 0; k < 3; k++)
                expect_grey.push_back(rgb[i + 1]);
        }
        // CbYCrY: the YCbCr of each pixel pair, chroma from the pair's first pixel.
        auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : lround(v))); };
        for (size_t p = 0; p < size_t{w} * h; p += 2) {
            const uint8_t *a = &rgb[p * 3], *b = &rgb[(p + 1) * 3];
            double cb = 128 - 0.168736 * a[0] - 0.331264 * a[1] + 0.5 * a[2];
            double cr = 128 + 0.5 * a[0] - 0.418688 * a[1] - 0.081312 * a[2];
            double y0 = 0.299 * a[0] + 0.587 * a[1] + 0.114 * a[2];
            double y1 = 0.299 * b[0] + 0.587 * b[1] + 0.114 * b[2];
            cbycry.insert(cbycry.end(), {clamp(cb), clamp(y0), clamp(cr), clamp(y1)});
            for (double y : {y0, y1}) {
                double Y = clamp(y), Cb = clamp(cb) - 128.0, Cr = clamp(cr) - 128.0;
                expect_ycc.insert(
                    expect_ycc.end(),
                    {clamp(Y + 1.402 * Cr), clamp(Y - 0.344136 * Cb - 0.714136 * Cr), clamp(Y + 1.772 * Cb)});
            }
        }
        struct Case {
            const char *name;
            const std::vector<uint8_t> &in;
            unsigned bpp;
            uint8_t mode;
            const std::vector<uint8_t> &expect;
        } cases[] = {
            {"rgb565", r565, 2, COLOR_MODE_RGB_565, expect565},
            {"grey", grey, 1, COLOR_MODE_GRAY, expect_grey},
            {"cbycry", cbycry, 2, COLOR_MODE_YCBCR_422_CBYCRY, expect_ycc},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Encode(w, h, 3, c.in, c.bpp, c.mode);
            unsigned dw = 0, dh = 0;
            Djpeg(dir, g_sink.bytes, &dw, &dh);
            EXPECT_EQ(dw, w);
            EXPECT_EQ(dh, h);
            EXPECT_GT(Psnr(dir, c.expect, w, h, g_sink.bytes), 40.0);
        }
        // The extremes of RGB565: white stays white, black keeps the fix bits.
        for (uint16_t px : {0xFFFF, 0x0000}) {
            std::vector<uint8_t> flat(8 * 8 * 2);
            for (size_t i = 0; i < flat.size(); i += 2) {
                flat[i] = static_cast<uint8_t>(px >> 8);
                flat[i + 1] = static_cast<uint8_t>(px);
            }
            Encode(8, 8, 3, flat, 2, COLOR_MODE_RGB_565);
            unsigned dw = 0, dh = 0;
            std::vector<uint8_t> dec = Djpeg(dir, g_sink.bytes, &dw, &dh);
            ASSERT_EQ(dec.size(), 8u * 8 * 3);
            int want[3] = {px ? 255 : 7, px ? 255 : 3, px ? 255 : 7};
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(dec[k], want[k], 1) << "pixel " << std::hex << px << " channel " << k;
        }
        uint32_t heap_now = 0;
        OS_MemInfo(&heap_now, nullptr, nullptr);
        EXPECT_EQ(heap_now, heap_at_start);
    });
}

// A refused start leaves the runs and the end with nothing to encode: they
// free their bands, write nothing, and the end still calls back.
TEST_F(JpegServiceTest, RefusedQualityStillFreesTheBandsAndCallsBack) {
    RunWithServices([] {
        uint32_t heap_at_start = 0;
        OS_MemInfo(&heap_at_start, nullptr, nullptr);
        Encode(16, 16, 4, std::vector<uint8_t>(16 * 16 * 2, 0x55), 2, COLOR_MODE_RGB_565);
        EXPECT_TRUE(g_sink.bytes.empty());
        // An unknown colour mode encodes nothing for its band; the file is
        // still whole (grey rows).
        Encode(8, 8, 3, std::vector<uint8_t>(8 * 8 * 3, 0x55), 3, COLOR_MODE_RGB_888);
        EXPECT_GT(g_sink.bytes.size(), 600u);
        uint32_t heap_now = 0;
        OS_MemInfo(&heap_now, nullptr, nullptr);
        EXPECT_EQ(heap_now, heap_at_start);
    });
}

} // namespace
