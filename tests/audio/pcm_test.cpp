// The PCM driver on the DAC model, driven from C in a board task: the
// conversion of each depth and layout, the order of blocks with one added at
// the head during playback, pause and resume, and the refusals. What the DAC
// converted is read back from its WAV file.
#include "audio_fixture.h"
#include "core_audio.h"
#include "core_dac.h"

using namespace audio_test;

namespace {

int g_done = 0, g_dry = 0;
int32_t Count(void *, void *pParam) {
    if (reinterpret_cast<intptr_t>(pParam) == 0)
        g_done++;
    else
        g_dry++;
    return 0;
}

Audio_StreamStruct Stream(uint8_t depth, uint8_t channels, bool is_signed, uint32_t rate = 16000) {
    Audio_StreamStruct s{};
    s.CB = Count;
    s.Format = AUSTREAM_FORMAT_PCM;
    s.BusType = AUSTREAM_BUS_DAC;
    s.BitDepth = depth;
    s.ChannelCount = channels;
    s.IsDataSigned = is_signed;
    s.SampleRate = rate;
    return s;
}

// The DAC's 10-bit codes from the recording.
std::vector<int> Codes(const std::string &name) {
    std::vector<int> v = WavChannel(HostRead(name));
    for (int &x : v)
        x = x / 64 + 512;
    return v;
}

void WaitMs(uint32_t ms) {
    Task_DelayMS(ms);
}

std::string Le16(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) {
        s.push_back(static_cast<char>(x & 0xFF));
        s.push_back(static_cast<char>((x >> 8) & 0xFF));
    }
    return s;
}

std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int x : v)
        s.push_back(static_cast<char>(x));
    return s;
}

class PcmTest : public AudioTest {};

} // namespace

// Each layout converted to unsigned 10-bit codes of the left channel; signed
// data is offset by half of its own depth (a 12-bit sample by 2,048).
TEST_F(PcmTest, ConversionOfEachDepthAndLayout) {
    Run(
        [](lua_State *) {
            struct Case {
                const char *what;
                uint8_t depth, channels;
                bool is_signed;
                std::string data;
                std::vector<int> want;
            } cases[] = {
                {"16-bit signed stereo, 8 bytes: two left samples",
                 16,
                 2,
                 true,
                 Le16({0x1234, 0x7FFF, -0x2000, 5}),
                 {(0x1234 + 0x8000) >> 6, (0x10000 - 0x2000 + 0x8000 - 0x10000) >> 6}},
                {"16-bit unsigned mono", 16, 1, false, Le16({0, 0x8000, 0xFFFF}), {0, 512, 1023}},
                {"8-bit unsigned mono: one sample a byte, shifted left by 2",
                 8,
                 1,
                 false,
                 Bytes({0, 0x80, 0xFF}),
                 {0, 512, 1020}},
                {"8-bit signed mono", 8, 1, true, Bytes({0, 0x7F, 0x80}), {512, 1020, 0}},
                {"8-bit unsigned stereo takes the left bytes",
                 8,
                 2,
                 false,
                 Bytes({0x40, 0xFF, 0xC0, 0}),
                 {0x100, 0x300}},
                {"12-bit signed mono uses its own depth",
                 12,
                 1,
                 true,
                 Le16({-2048, 0, 2047}),
                 {0, 512, 1023}},
            };
            int n = 0;
            for (const Case &c : cases) {
                std::string name = "pcm" + std::to_string(n++) + ".wav";
                {
                    std::lock_guard g(vx::sim::board_lock());
                    ASSERT_TRUE(vx::sim::dac::record_to(g_trace_dir + "/" + name));
                }
                Audio_StreamStruct s = Stream(c.depth, c.channels, c.is_signed);
                ASSERT_EQ(Audio_StartRaw(&s), 0) << c.what;
                g_dry = 0;
                ASSERT_EQ(Audio_WriteRaw(&s, reinterpret_cast<const uint8_t *>(c.data.data()),
                                         static_cast<uint32_t>(c.data.size()), 0),
                          0);
                WaitMs(10);
                EXPECT_EQ(g_dry, 1) << c.what;
                {
                    std::lock_guard g(vx::sim::board_lock());
                    vx::sim::dac::record_close();
                }
                EXPECT_EQ(Codes(name), c.want) << c.what;
            }
        },
        "");
}

// A block added at the head while another plays comes right after it; every
// block plays once and the stream hears one callback per block and one when
// the queue ran dry.
TEST_F(PcmTest, AddHeadDuringPlaybackPlaysEveryBlockOnce) {
    Run(
        [](lua_State *) {
            {
                std::lock_guard g(vx::sim::board_lock());
                ASSERT_TRUE(vx::sim::dac::record_to(g_trace_dir + "/order.wav"));
            }
            Audio_StreamStruct s = Stream(16, 1, false);
            ASSERT_EQ(Audio_StartRaw(&s), 0);
            g_done = g_dry = 0;
            auto block = [](int code, int n) {
                std::string b;
                for (int i = 0; i < n; i++)
                    b += Le16({code << 6});
                return b;
            };
            std::string a = block(100, 800), b = block(200, 800), c = block(300, 800), x = block(400, 800);
            auto write = [&](const std::string &d, uint8_t head) {
                return Audio_WriteRaw(&s, reinterpret_cast<const uint8_t *>(d.data()),
                                      static_cast<uint32_t>(d.size()), head);
            };
            ASSERT_EQ(write(a, 0), 0);
            ASSERT_EQ(write(b, 0), 0);
            ASSERT_EQ(write(c, 0), 0);
            WaitMs(10); // a plays
            ASSERT_EQ(write(x, 1), 0);
            WaitMs(400);
            EXPECT_EQ(g_done, 4);
            EXPECT_EQ(g_dry, 1);
            {
                std::lock_guard g(vx::sim::board_lock());
                vx::sim::dac::record_close();
            }
            std::vector<int> codes = Codes("order.wav");
            std::vector<std::pair<int, int>> runs;
            for (int v : codes) {
                if (runs.empty() || runs.back().first != v)
                    runs.push_back({v, 1});
                else
                    runs.back().second++;
            }
            EXPECT_EQ(runs,
                      (std::vector<std::pair<int, int>>{{100, 800}, {400, 800}, {200, 800}, {300, 800}}));
        },
        "");
}

// Pausing lets the block on the DAC finish and starts no other; resuming on
// an idle DAC sends the next one. Depth 24, another format or the I2S bus are
// refused without touching the stream.
TEST_F(PcmTest, PauseResumeAndRefusals) {
    Run(
        [](lua_State *) {
            Audio_StreamStruct s = Stream(16, 1, true);
            ASSERT_EQ(Audio_StartRaw(&s), 0);
            g_done = g_dry = 0;
            std::string blk(3200, '\0'); // 100 ms at 16 kHz
            auto write = [&]() {
                return Audio_WriteRaw(&s, reinterpret_cast<const uint8_t *>(blk.data()), 3200, 0);
            };
            ASSERT_EQ(write(), 0);
            ASSERT_EQ(write(), 0);
            Audio_Pause(&s);
            WaitMs(250);
            EXPECT_EQ(g_done, 1) << "the first block finished";
            EXPECT_EQ(DAC_IsBusy(0), 0) << "and nothing followed";
            EXPECT_EQ(Audio_GetDataBlockNum(&s), 1u);
            Audio_Resume(&s);
            WaitMs(150);
            EXPECT_EQ(g_done, 2);
            EXPECT_EQ(g_dry, 1);

            struct Bad {
                uint8_t depth;
                auStreamFormat_t format;
                auStreamBusType_t bus;
            } bad[] = {{24, AUSTREAM_FORMAT_PCM, AUSTREAM_BUS_DAC},
                       {7, AUSTREAM_FORMAT_PCM, AUSTREAM_BUS_DAC},
                       {16, AUSTREAM_FORMAT_MP3, AUSTREAM_BUS_DAC},
                       {16, AUSTREAM_FORMAT_PCM, AUSTREAM_BUS_I2S}};
            for (const Bad &b : bad) {
                Audio_StreamStruct r = Stream(b.depth, 1, true);
                r.Format = b.format;
                r.BusType = b.bus;
                EXPECT_EQ(Audio_StartRaw(&r), -3)
                    << int(b.depth) << " " << int(b.format) << " " << int(b.bus);
            }
            Audio_StreamStruct i2s = Stream(16, 1, true);
            i2s.BusType = AUSTREAM_BUS_I2S;
            EXPECT_EQ(Audio_WriteRaw(&i2s, reinterpret_cast<const uint8_t *>(blk.data()), 2, 0), -3);
            EXPECT_EQ(Audio_WriteRaw(&s, reinterpret_cast<const uint8_t *>(blk.data()), 0, 0), -3);
            Audio_Stop(&s);
        },
        "");
}
