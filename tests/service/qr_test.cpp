// QR decoding on the service task through libzbar, on codes drawn by qrencode.
#include "service_fixture.h"

namespace {

// Has qrencode draw a code as text, scales that text into a grey image and hands it to the
// decoder, whose callback leaves its result in globals that the test polls. Each image is first
// copied to the board heap, because the decoder frees what it is given, and the test compares heap
// use with its starting level to see that. The call count carries over from one decode to the
// next, so the test waits for a running total.
constexpr unsigned kScale = 4; // pixels per module

// The code qrencode draws for text, as a grey image (0 dark, 255 light).
std::vector<uint8_t> QrImage(const std::string &text, unsigned *w, unsigned *h) {
    CommandOutput r = RunCommand("qrencode -t ASCII -m 4 '" + text + "'");
    std::vector<std::string> rows;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        if (nl == std::string::npos) nl = r.out.size();
        if (nl > at) rows.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    // On this path *w and *h stay unset, so a caller must check for an empty image before using
    // them.
    if (rows.empty()) return {};
    // The text has two characters per module: a row of 58 characters is 29 modules, or 116 pixels.
    unsigned modules = static_cast<unsigned>(rows[0].size() / 2);
    *w = modules * kScale;
    *h = static_cast<unsigned>(rows.size()) * kScale;
    std::vector<uint8_t> img(size_t{*w} * *h, 255);
    for (unsigned my = 0; my < rows.size(); my++)
        for (unsigned mx = 0; mx < modules && 2 * mx < rows[my].size(); mx++)
            if (rows[my][2 * mx] == '#')
                for (unsigned y = 0; y < kScale; y++)
                    memset(&img[(size_t{my} * kScale + y) * *w + mx * kScale], 0, kScale);
    return img;
}

std::string g_text;
int g_calls = 0;
bool g_null = false;

// A null text means that nothing was found; g_null keeps that apart from an empty text, which
// leaves g_text looking the same.
void Result(const char *text, uint32_t len) {
    g_calls++;
    g_null = text == nullptr;
    g_text = text ? std::string(text, len) : std::string();
}

uint8_t *OnHeap(const std::vector<uint8_t> &img) {
    auto *p = static_cast<uint8_t *>(__wrap_malloc(img.size()));
    memcpy(p, img.data(), img.size());
    return p;
}

// Gives up after 5,000 delays of 1 ms, so a callback that does not come fails the caller's
// expectation instead of hanging the run.
void WaitCalls(int n) {
    for (int i = 0; i < 5000 && g_calls < n; i++)
        Task_DelayMS(1);
}

uint32_t HeapUsed() {
    uint32_t used = 0;
    OS_MemInfo(&used, nullptr, nullptr);
    return used;
}

class QrTest : public ServiceTest {};

TEST_F(QrTest, QrencodeImageDecodesAndABlankOneFindsNothing) {
    if (!OnPath("qrencode")) GTEST_SKIP() << "qrencode is not installed";
    RunWithServices([] {
        uint32_t heap_at_start = HeapUsed();
        unsigned w = 0, h = 0;
        std::vector<uint8_t> code = QrImage("hello 123", &w, &h);
        ASSERT_FALSE(code.empty());
        ASSERT_EQ(Core_DecodeQR(OnHeap(code), static_cast<uint16_t>(w), static_cast<uint16_t>(h), Result), 0);
        WaitCalls(1);
        EXPECT_EQ(g_calls, 1);
        EXPECT_EQ(g_text, "hello 123");
        EXPECT_EQ(HeapUsed(), heap_at_start) << "the image was freed";

        std::vector<uint8_t> blank(size_t{w} * h, 255);
        ASSERT_EQ(Core_DecodeQR(OnHeap(blank), static_cast<uint16_t>(w), static_cast<uint16_t>(h), Result),
                  0);
        WaitCalls(2);
        EXPECT_EQ(g_calls, 2);
        EXPECT_TRUE(g_null);
        EXPECT_EQ(g_text, "");
        // Without a callback the image is only freed.
        ASSERT_EQ(Core_DecodeQR(OnHeap(code), static_cast<uint16_t>(w), static_cast<uint16_t>(h), nullptr),
                  0);
        // With no callback to count, heap use falling back to its starting level is the only sign
        // that the task has finished with the image.
        for (int i = 0; i < 100 && HeapUsed() != heap_at_start; i++)
            Task_DelayMS(1);
        EXPECT_EQ(g_calls, 2);
        EXPECT_EQ(HeapUsed(), heap_at_start);
    });
}

} // namespace
