// The camera interface block and the sensor model, under the capture loop of
// camera_capture.h.
#include <string.h>

#include <memory>
#include <vector>

#include "board_fixture.h"
#include "camera.h"
#include "camera_capture.h"
#include "core_dma.h"
#include "core_heap.h"
#include "core_i2c.h"
#include "core_irq.h"
#include "i2c.h"
#include "lodepng.h"
#include "zk8810_dcmi.h"
#include "zk8810_dma.h"
#include "zk8810_gpio.h"

namespace {

using namespace vx::sim;
using camera::Format;
using camera::Picture;
using camera::Sensor;
using camtest::Capture;
using camtest::SetCameraPins;

Picture Pattern(unsigned w, unsigned h, uint32_t seed) {
    Picture p(w, h);
    for (auto &b : p.rgb) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return p;
}

class CameraModelTest : public BoardTest {
  protected:
    void SetUp() override {
        BoardTest::SetUp();
        DMA_GlobalInit();
        I2C_GlobalInit();
        I2C_MasterSetup(I2C_ID0, 400000);
        SetCameraPins(DCMI_PIN_FUNCTION);
    }
    void TearDown() override {
        std::lock_guard g(board_lock());
        i2c::detach_all();
        sensor_.reset();
    }

    void StartCapture(uint32_t words, uint32_t cr = 0) {
        ASSERT_TRUE(camtest::StartCapture(cap_, words, cr));
    }

    Sensor &Make(std::vector<Picture> pictures, camera::Config cfg) {
        std::lock_guard g(board_lock());
        sensor_ = std::make_unique<Sensor>(std::move(pictures), cfg);
        i2c::attach(camera::kDefaultAddress, sensor_.get());
        return *sensor_;
    }

    Capture cap_;
    std::unique_ptr<Sensor> sensor_;
};

// Whole frames arrive as a boundary and then their slices, byte for byte what
// the sensor sent, one sync per frame period of the line rate.
TEST_F(CameraModelTest, FramesArriveAsBoundaryThenSlicesAtTheLineRate) {
    constexpr unsigned W = 64, H = 16, kLines = 4;
    // The sensor runs first: capture begins with the next frame, frame 1.
    Sensor &s = Make({Pattern(W, H, 1), Pattern(W, H, 2)}, {});
    StartCapture(W * 2 / 4 * kLines);
    RunMs(4);
    ASSERT_GE(cap_.frames.size(), 3u);
    for (size_t n = 0; n < 3; n++) {
        std::vector<uint8_t> want;
        {
            std::lock_guard g(board_lock());
            want = s.frame_bytes(n + 1);
        }
        EXPECT_EQ(cap_.frames[n], want) << "frame " << n;
    }
    EXPECT_EQ(cap_.frames[0].size(), size_t{W} * H * 2);
    // (W x 2 + 160 blanking) pixel clocks a line at 24 MHz, H + 20 lines a frame.
    Tick line = (W * 2 + 160) * kTicksPerSecond / 24'000'000;
    for (size_t i = 1; i < cap_.boundaries.size(); i++)
        EXPECT_EQ(cap_.boundaries[i] - cap_.boundaries[i - 1], line * (H + 20));
    EXPECT_EQ(dcmi::overruns(), 0u);
    // RGB565 leaves the sensor high byte first.
    Picture first = Pattern(W, H, 2);
    const uint8_t *px = &first.rgb[0];
    uint16_t v = static_cast<uint16_t>((px[0] >> 3) << 11 | (px[1] >> 2) << 5 | (px[2] >> 3));
    EXPECT_EQ(cap_.frames[0][0], v >> 8);
    EXPECT_EQ(cap_.frames[0][1], v & 0xFF);
}

// The crop window takes bytes and lines, the frame-rate code skips frames and
// grey sends one byte a pixel.
TEST_F(CameraModelTest, CropFrameRateAndGrey) {
    constexpr unsigned W = 32, H = 12, kX = 8, kY = 2, kW = 16, kH = 8;
    DCMI->CWSTRTR = kX | kY << DCMI_CW_V_Pos;
    DCMI->CWSIZER = kW | kH << DCMI_CW_V_Pos;
    camera::Config cfg;
    cfg.format = Format::Grey;
    Sensor &s = Make({Pattern(W, H, 7), Pattern(W, H, 8), Pattern(W, H, 9)}, cfg);
    StartCapture(kW * 2 / 4, DCMI_CR_CROP | 1u << DCMI_CR_FCRC_Pos);
    RunMs(3);
    ASSERT_GE(cap_.frames.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        std::vector<uint8_t> full, want;
        {
            std::lock_guard g(board_lock());
            full = s.frame_bytes(1 + 2 * i); // one frame in two from frame 1
        }
        ASSERT_EQ(full.size(), size_t{W} * H);
        for (unsigned y = kY; y < kY + kH; y++)
            want.insert(want.end(), full.begin() + y * W + kX, full.begin() + y * W + kX + kW);
        // Boundaries come with every frame; skipped ones carry no data.
        std::vector<std::vector<uint8_t>> nonempty;
        for (auto &f : cap_.frames)
            if (!f.empty()) nonempty.push_back(f);
        ASSERT_GT(nonempty.size(), i);
        EXPECT_EQ(nonempty[i], want) << "captured frame " << i;
    }
}

// No sensor signal: unplugged, or the pins not given to the interface.
TEST_F(CameraModelTest, NoSignalWithoutSensorOrPins) {
    Sensor &s = Make({Pattern(64, 8, 3)}, {});
    {
        std::lock_guard g(board_lock());
        s.set_plugged(false);
    }
    StartCapture(32);
    RunMs(5);
    EXPECT_TRUE(cap_.boundaries.empty());
    uint8_t cmd[2] = {0x12, 0x80};
    EXPECT_NE(I2C_BlockWrite(I2C_ID0, camera::kDefaultAddress, cmd, 2, 20, nullptr, nullptr), 0);

    SetCameraPins(GPIO_ALT_GPIO);
    {
        std::lock_guard g(board_lock());
        s.set_plugged(true);
    }
    RunMs(5);
    EXPECT_TRUE(cap_.boundaries.empty());
    SetCameraPins(DCMI_PIN_FUNCTION);
    RunMs(5);
    EXPECT_GE(cap_.boundaries.size(), 3u);
}

// Nothing drains the FIFO: it keeps its first words and flags the overrun.
TEST_F(CameraModelTest, FullFifoOverruns) {
    DCMI->IER = 0;
    DCMI->CR = DCMI_CR_ENABLE | DCMI_CR_CAPTURE;
    Sensor &s = Make({Pattern(16, 4, 5)}, {});
    RunMs(1);
    EXPECT_TRUE(DCMI->RISR & DCMI_IT_OVR);
    EXPECT_TRUE(DCMI->SR & DCMI_SR_FNE);
    EXPECT_GT(dcmi::overruns(), 0u);
    std::vector<uint8_t> want;
    {
        std::lock_guard g(board_lock());
        want = s.frame_bytes(0);
    }
    for (unsigned i = 0; i < DCMI_FIFO_WORDS; i++) {
        uint32_t w = DCMI->DR;
        uint32_t expect =
            want[4 * i] | want[4 * i + 1] << 8 | want[4 * i + 2] << 16 | uint32_t{want[4 * i + 3]} << 24;
        EXPECT_EQ(w, expect) << i;
    }
    EXPECT_FALSE(DCMI->SR & DCMI_SR_FNE);
    DCMI->ICR = DCMI_IT_OVR;
    EXPECT_FALSE(DCMI->RISR & DCMI_IT_OVR);
}

// The initialisation commands land in the register sink, in order.
TEST_F(CameraModelTest, InitCommandsReachTheRegisterSink) {
    Sensor &s = Make({Pattern(8, 8, 1)}, {});
    const uint8_t cmds[][2] = {{0xFE, 0x80}, {0xFE, 0x00}, {0x44, 0x06}, {0x17, 0x14}};
    for (auto &c : cmds)
        ASSERT_EQ(I2C_BlockWrite(I2C_ID0, camera::kDefaultAddress, c, 2, 20, nullptr, nullptr), 0);
    uint8_t reg = 0x44, v = 0;
    ASSERT_EQ(I2C_BlockRead(I2C_ID0, camera::kDefaultAddress, &reg, 1, &v, 1, 20, nullptr, nullptr), 0);
    EXPECT_EQ(v, 0x06);
    std::lock_guard g(board_lock());
    ASSERT_EQ(s.writes.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(s.writes[i], std::make_pair(cmds[i][0], cmds[i][1]));
}

// A PNG smaller than the sensor sits in the middle of black; a missing file
// is an error with its name.
TEST_F(CameraModelTest, PngFramesAreCentred) {
    std::string path = testing::TempDir() + "camera_model_small.png";
    const uint8_t rgb[2 * 1 * 3] = {255, 0, 0, 0, 0, 255};
    ASSERT_EQ(lodepng_encode24_file(path.c_str(), rgb, 2, 1), 0u);
    Picture p;
    std::string error;
    ASSERT_TRUE(camera::load_png(path, p, error)) << error;
    EXPECT_FALSE(camera::load_png(path + ".missing", p, error));
    EXPECT_NE(error.find(".missing"), std::string::npos);
    ASSERT_TRUE(camera::load_png(path, p, error));
    camera::Config cfg;
    cfg.width = 4;
    cfg.height = 3;
    Sensor &s = Make({p}, cfg);
    std::lock_guard g(board_lock());
    std::vector<uint8_t> f = s.frame_bytes(0);
    std::vector<uint8_t> want(4 * 3 * 2, 0);
    want[(1 * 4 + 1) * 2] = 0xF8;     // red at (1, 1)
    want[(1 * 4 + 2) * 2 + 1] = 0x1F; // blue at (2, 1)
    EXPECT_EQ(f, want);
}

} // namespace
