// The SPI NOR flash driver against the NOR flash model (written from the
// datasheet, apart from this driver) on SPI2 with its chip select on PB3:
// identification, unprotection, page programs split at page boundaries and
// erases, each followed by status polling; sigrok-cli's spiflash decoder reads
// the traced pins.
#include <sstream>

#include "board_fixture.h"
#include "core_dma.h"
#include "core_gpio.h"
#include "core_spi.h"
#include "core_spiflash.h"
#include "host_command.h"
#include "pinnet.h"
#include "spi.h"
#include "spi_nor.h"
#include "storage_attach.h"

namespace {

using namespace vx::sim;

constexpr uint8_t kPort = SPI_ID2;
constexpr uint8_t kCS = kSpiFlashCsPin;

// Forwards to a device and records each selection's bytes.
struct Spy final : spi::SpiDevice {
    spi::SpiDevice *dev = nullptr;
    std::vector<std::vector<uint8_t>> frames;
    uint32_t exchange(uint32_t mosi, unsigned bits) override {
        if (!frames.empty()) frames.back().push_back(static_cast<uint8_t>(mosi));
        return dev ? dev->exchange(mosi, bits) : 0xFF;
    }
    void select(bool on) override {
        if (on) frames.emplace_back();
        if (dev) dev->select(on);
    }
};

Spy g_spy;
spinor::SpiNor g_flash;

std::vector<std::vector<uint8_t>> TakeFrames() {
    std::lock_guard g(board_lock());
    std::vector<std::vector<uint8_t>> f;
    f.swap(g_spy.frames);
    return f;
}

Tick Now() {
    std::lock_guard g(board_lock());
    return now();
}

void Bring(spi::SpiDevice *dev) {
    DMA_GlobalInit();
    GPIO_GlobalInit(nullptr);
    GPIO_Config(kCS, 0, 1);
    SPI_MasterInit(kPort, 8, SPI_MODE_0, 10000000, nullptr, nullptr);
    std::lock_guard g(board_lock());
    g_spy = Spy{};
    g_spy.dev = dev;
    spi::attach(kPort, &g_spy, kCS);
}

void OpenFlash() {
    std::string error;
    std::lock_guard g(board_lock());
    ASSERT_TRUE(g_flash.open("", spinor::Config{}, error)) << error;
}

SPIFlash_CtrlStruct *NewCtrl() {
    auto *c = static_cast<SPIFlash_CtrlStruct *>(__wrap_zalloc(sizeof(SPIFlash_CtrlStruct)));
    c->SpiID = kPort;
    c->CSPin = kCS;
    c->IsBlockMode = 1;
    return c;
}

// One raw instruction from the test, around the driver.
std::vector<uint8_t> Raw(std::vector<uint8_t> bytes, size_t read = 0) {
    bytes.insert(bytes.end(), read, 0xFF);
    auto *buf = static_cast<uint8_t *>(__wrap_malloc(bytes.size()));
    memcpy(buf, bytes.data(), bytes.size());
    GPIO_Output(kCS, 0);
    SPI_BlockTransfer(kPort, buf, buf, static_cast<uint32_t>(bytes.size()));
    GPIO_Output(kCS, 1);
    std::vector<uint8_t> in(buf, buf + bytes.size());
    __wrap_free(buf);
    return in;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

uint32_t Addr(const std::vector<uint8_t> &f) {
    return f.size() >= 4 ? uint32_t{f[1]} << 16 | uint32_t{f[2]} << 8 | f[3] : 0;
}

class SpiFlashTest : public SchedulerTest {};

// Makers and capacities from the tables; anything else, or no answer at all
// (ten tries, 10 ms apart), is refused.
TEST_F(SpiFlashTest, IdentifiesKnownMakersAndCapacities) {
    RunInTask([] {
        OpenFlash();
        struct Case {
            std::vector<uint8_t> id; // empty: the model (4 MiB)
            uint8_t init;
            uint32_t kb;
        } cases[] = {
            {{}, 1, 4096},
            {{0xC8, 0x40, 0x09}, 1, 32},
            {{0x68, 0x40, 0x18}, 1, 16384},
            {{0xEF, 0x40, 0x19}, 0, 0},
            {{0x12, 0x40, 0x16}, 0, 0},
            {{0xFF, 0xFF, 0xFF}, 0, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << (c.id.empty() ? 0 : int(c.id[0])));
            spi::Scripted ids;
            ids.replies.assign({0xFF});
            ids.replies.insert(ids.replies.end(), c.id.begin(), c.id.end());
            Bring(c.id.empty() ? static_cast<spi::SpiDevice *>(&g_flash) : &ids);
            SPIFlash_CtrlStruct *ctrl = NewCtrl();
            Tick t0 = Now();
            SPIFlash_Init(ctrl, nullptr);
            EXPECT_EQ(ctrl->IsInit, c.init);
            EXPECT_EQ(ctrl->Size, c.kb);
            if (c.id.size() && c.id[0] == 0xFF) {
                EXPECT_EQ(TakeFrames().size(), 10u) << "ten tries";
                EXPECT_GE(Now() - t0, 90 * kTicksPerMs);
            }
            __wrap_free(ctrl);
        }
        std::lock_guard g(board_lock());
        spi::attach(kPort, nullptr);
    });
}

// Protection bits are cleared at start and the status write is waited for;
// a part that never leaves busy is not waited for without end.
TEST_F(SpiFlashTest, InitClearsProtectionAndItsWaitIsBounded) {
    RunInTask([] {
        OpenFlash();
        Bring(&g_flash);
        Raw({0x06});
        Raw({0x01, 0x1C});
        while (Raw({0x05}, 1)[1] & 1)
            Task_DelayMS(1);
        ASSERT_EQ(Raw({0x05}, 1)[1] & spinor::kSr1Bp, spinor::kSr1Bp);
        SPIFlash_CtrlStruct *ctrl = NewCtrl();
        SPIFlash_Init(ctrl, nullptr);
        EXPECT_EQ(ctrl->IsInit, 1);
        {
            std::lock_guard g(board_lock());
            EXPECT_EQ(g_flash.status1() & spinor::kSr1Bp, 0) << "protection cleared";
            EXPECT_FALSE(g_flash.busy()) << "the status write was waited for";
        }
        __wrap_free(ctrl);

        spi::Scripted stuck; // a known ID, then a status that stays busy
        stuck.replies.assign({0xFF, 0xEF, 0x40, 0x16});
        stuck.idle = 0x1D;
        Bring(&stuck);
        ctrl = NewCtrl();
        Tick t0 = Now();
        SPIFlash_Init(ctrl, nullptr);
        Tick took = Now() - t0;
        EXPECT_GE(took, 90 * kTicksPerMs);
        EXPECT_LT(took, 200 * kTicksPerMs);
        __wrap_free(ctrl);
        std::lock_guard g(board_lock());
        spi::attach(kPort, nullptr);
    });
}

// Every page program is its own write enable, frame and busy poll; a start
// that is not page-aligned is split at the page boundaries. 300 bytes at
// offset 200 read back intact, and at 0 they go as 256 + 44.
TEST_F(SpiFlashTest, ProgramsPageByPageWithPollingBetween) {
    RunInTask([] {
        OpenFlash();
        Bring(&g_flash);
        SPIFlash_CtrlStruct *ctrl = NewCtrl();
        SPIFlash_Init(ctrl, nullptr);
        ASSERT_EQ(ctrl->IsInit, 1);
        struct Case {
            uint32_t at, len;
            std::vector<std::pair<uint32_t, size_t>> frames; // address, data bytes
        } cases[] = {
            {200, 300, {{200, 56}, {256, 244}}},
            {0x1000, 300, {{0x1000, 256}, {0x1100, 44}}},
            {0x20FF, 258, {{0x20FF, 1}, {0x2100, 256}, {0x2200, 1}}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.at);
            std::vector<uint8_t> data = Pattern(c.len, c.at);
            TakeFrames();
            ASSERT_EQ(SPIFlash_Write(ctrl, c.at, data.data(), c.len), 0);
            auto frames = TakeFrames();
            std::vector<std::pair<uint32_t, size_t>> programs;
            for (size_t i = 0; i < frames.size(); i++) {
                const auto &f = frames[i];
                if (f.empty() || f[0] != 0x02) continue;
                programs.emplace_back(Addr(f), f.size() - 4);
                ASSERT_GT(i, 0u);
                EXPECT_EQ(frames[i - 1], std::vector<uint8_t>{0x06}) << "write enable before each program";
                // Then status reads until the part is no longer busy.
                size_t j = i + 1;
                while (j < frames.size() && frames[j].size() == 2 && frames[j][0] == 0x05)
                    j++;
                EXPECT_GT(j, i + 1) << "status polled after the program";
                EXPECT_TRUE(j == frames.size() || frames[j][0] == 0x06);
            }
            EXPECT_EQ(programs, c.frames);
            std::vector<uint8_t> back = Raw({0x03, static_cast<uint8_t>(c.at >> 16),
                                             static_cast<uint8_t>(c.at >> 8), static_cast<uint8_t>(c.at)},
                                            c.len);
            EXPECT_EQ(std::vector<uint8_t>(back.begin() + 4, back.end()), data);
        }
        __wrap_free(ctrl);
        std::lock_guard g(board_lock());
        EXPECT_EQ(g_flash.stats().ignored, 0u) << "nothing was sent while the part was busy";
        spi::attach(kPort, nullptr);
    });
}

// 64 KB blocks where the address is a block boundary and a whole block is
// left, 4 KB sectors otherwise; every sector touched is erased.
TEST_F(SpiFlashTest, EraseUsesBlocksWhereAlignedAndSectorsElsewhere) {
    RunInTask([] {
        OpenFlash();
        Bring(&g_flash);
        SPIFlash_CtrlStruct *ctrl = NewCtrl();
        SPIFlash_Init(ctrl, nullptr);
        struct Case {
            uint32_t at, len;
            std::vector<std::pair<uint8_t, uint32_t>> erases;
            uint32_t first, end; // the range left erased
        } cases[] = {
            {0x10000, 68 * 1024, {{0xD8, 0x10000}, {0x20, 0x20000}}, 0x10000, 0x21000},
            {0x11000, 64 * 1024, {}, 0x11000, 0x21000},
            {0x31800, 0x1000, {{0x20, 0x31000}, {0x20, 0x32000}}, 0x31000, 0x33000},
        };
        for (uint32_t a = 0x11000; a < 0x21000; a += 0x1000)
            cases[1].erases.emplace_back(0x20, a);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.at);
            {
                std::lock_guard g(board_lock());
                memset(g_flash.memory(), 0, 0x40000);
            }
            TakeFrames();
            ASSERT_EQ(SPIFlash_Erase(ctrl, c.at, c.len), 0);
            std::vector<std::pair<uint8_t, uint32_t>> erases;
            for (const auto &f : TakeFrames())
                if (!f.empty() && (f[0] == 0x20 || f[0] == 0xD8)) erases.emplace_back(f[0], Addr(f));
            EXPECT_EQ(erases, c.erases);
            std::lock_guard g(board_lock());
            const uint8_t *m = g_flash.memory();
            for (uint32_t a = 0; a < 0x40000; a += 0x100)
                ASSERT_EQ(m[a], a >= c.first && a < c.end ? 0xFF : 0x00) << std::hex << a;
        }
        __wrap_free(ctrl);
        std::lock_guard g(board_lock());
        spi::attach(kPort, nullptr);
    });
}

// A part that stays busy ends the program at its time limit, with the error.
TEST_F(SpiFlashTest, ProgramTimeOutStopsWithTheError) {
    RunInTask([] {
        spi::Scripted stuck;
        stuck.replies.assign({0xFF, 0xEF, 0x40, 0x16, 0xFF, 0x00}); // ID, then status 0 at start
        stuck.idle = 0x01;
        Bring(&stuck);
        SPIFlash_CtrlStruct *ctrl = NewCtrl();
        SPIFlash_Init(ctrl, nullptr);
        ASSERT_EQ(ctrl->IsInit, 1);
        std::vector<uint8_t> data(600, 0x5A);
        TakeFrames();
        Tick t0 = Now();
        EXPECT_EQ(SPIFlash_Write(ctrl, 0, data.data(), 600), -ERROR_OPERATION_FAILED);
        EXPECT_EQ(ctrl->FlashError, 1);
        EXPECT_GE(Now() - t0, 10 * kTicksPerMs);
        size_t programs = 0;
        for (const auto &f : TakeFrames())
            programs += !f.empty() && f[0] == 0x02;
        EXPECT_EQ(programs, 1u) << "stopped where it was";
        __wrap_free(ctrl);
        std::lock_guard g(board_lock());
        spi::attach(kPort, nullptr);
    });
}

bool OnPath(const char *tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The driver's own traffic on the traced pins, as sigrok-cli's spiflash
// decoder reads it: write enable before each page program, status polling
// between them.
TEST_F(SpiFlashTest, SigrokSpiflashSeesWriteEnableAndPollingAroundEachPage) {
    if (!OnPath("sigrok-cli")) GTEST_SKIP() << "sigrok-cli is not installed";
    RunInTask([] {
        char d[] = "/tmp/vx-spiflash-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        std::string vcd = std::string(d) + "/trace.vcd";
        OpenFlash();
        Bring(&g_flash);
        {
            std::lock_guard g(board_lock());
            spi::drive_pins(kPort, true);
            ASSERT_TRUE(pins::trace_start("PB2,PB4,PB5,PB3", vcd));
        }
        SPIFlash_CtrlStruct *ctrl = NewCtrl();
        SPIFlash_Init(ctrl, nullptr);
        std::vector<uint8_t> data = Pattern(300, 5);
        ASSERT_EQ(SPIFlash_Write(ctrl, 200, data.data(), 300), 0);
        {
            std::lock_guard g(board_lock());
            pins::trace_stop();
            spi::attach(kPort, nullptr);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), g_flash.memory() + 200));
        }
        __wrap_free(ctrl);
        CommandOutput r = RunCommand("sigrok-cli -i " + vcd +
                                     " -P spi:clk=PB2:mosi=PB4:miso=PB5:cs=PB3,spiflash -A spiflash");
        ASSERT_EQ(r.code, 0) << r.out;
        std::vector<std::string> seq;
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line))
            for (const char *name :
                 {"Read identification", "Write enable", "Page program", "Read status register"})
                if (line.find(std::string("Command: ") + name) != std::string::npos) {
                    if (seq.empty() || seq.back() != name) seq.push_back(name);
                    break;
                }
        std::vector<std::string> want = {"Read identification", "Read status register", "Write enable",
                                         "Page program",        "Read status register", "Write enable",
                                         "Page program",        "Read status register"};
        EXPECT_EQ(seq, want) << r.out.substr(0, 4000);
        RunCommand(std::string("rm -rf ") + d);
    });
}

} // namespace
