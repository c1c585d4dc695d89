// Whole boots of the virtual board with "/update.bin" placed in the root
// volume of the flash image: a bad digest, a good update and the boot after
// it, a flash that refuses an erase or a program, and a power cut in the
// middle of the copy, each followed by the boot that must finish the job.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "flash_faults.h"
#include "host_command.h"
#include "ota_files.h"
#include "root_volume.h"

using namespace ota_test;
namespace img = vx::flashfsimage;

namespace {

constexpr int kSoftwareReset = 10;
constexpr uint32_t kArea = 0x01300000;

class OtaBootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/vx_ota_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        flash_ = dir_ + "/flash.bin";
        old_image_ = ScriptImage({{"main.lua", "print('OLD scripts')\n"}});
        // Three sectors, so a fault can land in the middle of the copy.
        new_image_ =
            ScriptImage({{"main.lua", "print('NEW scripts')\n"}, {"blob.bin", RandomBytes(9000, 7)}});
        ASSERT_FALSE(old_image_.empty());
        ASSERT_FALSE(new_image_.empty());
    }
    void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }

    // A flash image with the old scripts in the script area, and `update`
    // placed as "/update.bin" by the flashfsput tool, as a user would.
    void Prepare(const std::string &update) {
        std::vector<uint8_t> flash(img::kFlashSize, 0xFF);
        memcpy(flash.data() + vx::scriptimage::kAreaOffset, old_image_.data(), old_image_.size());
        std::string error;
        ASSERT_TRUE(img::save_image(flash_, flash, &error)) << error;
        std::string host = dir_ + "/update.bin";
        FILE *f = fopen(host.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(update.data(), 1, update.size(), f), update.size());
        fclose(f);
        std::string cmd = FLASHFSPUT_PATH " " + flash_ + " " + host + "=/update.bin";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        ASSERT_TRUE(UpdatePresent());
    }

    using Run = CommandOutput;
    Run Boot(const std::string &args, const std::string &fault = "") {
        std::string cmd = "VEXORA_TEST_FLASH_FAULT='" + fault + "' " OTA_SIM_PATH " --flash " + flash_ +
                          " --uart0 stdio " + args + " </dev/null";
        Run r = RunCommand(cmd);
        if (getenv("OTA_TEST_DUMP")) fprintf(stderr, "--- %s\n%s", cmd.c_str(), r.out.c_str());
        return r;
    }

    std::vector<uint8_t> Flash() {
        std::vector<uint8_t> flash;
        std::string error;
        EXPECT_TRUE(img::load_image(flash_, &flash, &error)) << error;
        return flash;
    }
    std::string Area(size_t len) {
        std::vector<uint8_t> f = Flash();
        return std::string(reinterpret_cast<const char *>(f.data()) + vx::scriptimage::kAreaOffset, len);
    }
    bool UpdatePresent() {
        std::vector<uint8_t> f = Flash();
        img::RootVolume root(f.data());
        std::string data;
        return root.get("/update.bin", &data) == 0;
    }

    // The update finishes on a healthy boot: reset, the area holds the file,
    // the file is gone, and the next boot runs the new scripts.
    void ExpectFinishes(const std::string &update) {
        Run r = Boot("--exit-on-reset --max-time 30");
        EXPECT_EQ(r.code, kSoftwareReset) << r.out;
        EXPECT_EQ(Area(update.size()), update);
        EXPECT_FALSE(UpdatePresent());
        r = Boot("--max-time 2");
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("NEW scripts"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("update.bin"), std::string::npos) << r.out;
    }

    std::string dir_, flash_, old_image_, new_image_;
};

TEST_F(OtaBootTest, BadDigestIsDeletedAndTheOldScriptsStart) {
    std::string update = WithDigest(new_image_);
    update.back() ^= 1;
    Prepare(update);
    Run r = Boot("--max-time 2");
    EXPECT_EQ(r.code, 0) << r.out;
    size_t found = r.out.find("I/ota found update.bin, checking");
    size_t fail = r.out.find("E/ota ota file MD5 FAIL");
    size_t skip = r.out.find("W/ota update.bin NOT ok, skip");
    size_t old = r.out.find("OLD scripts");
    ASSERT_NE(found, std::string::npos) << r.out;
    EXPECT_LT(found, fail);
    EXPECT_LT(fail, skip);
    EXPECT_NE(skip, std::string::npos) << r.out;
    EXPECT_LT(skip, old);
    EXPECT_NE(old, std::string::npos) << r.out;
    EXPECT_FALSE(UpdatePresent());
    EXPECT_EQ(Area(old_image_.size()), old_image_);
}

TEST_F(OtaBootTest, GoodUpdateResetsAndTheNextBootRunsTheNewScripts) {
    std::string update = WithDigest(new_image_);
    Prepare(update);
    ExpectFinishes(update);
}

// A refused step: no reset, the file stays, the torn image is not run.
TEST_F(OtaBootTest, RefusedEraseOrProgramKeepsTheFileForTheNextBoot) {
    struct Case {
        const char *fault;
        const char *line;
    };
    const Case cases[] = {
        {"erase@0x01301000", "E/ota flash erase fail 01301000 -"},
        {"program@0x01301000", "E/ota flash program fail 01301000 -"},
    };
    std::string update = WithDigest(new_image_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Prepare(update);
        Run r = Boot("--max-time 2", c.fault);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find("I/ota update.bin ok, updating... 01300000"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("E/ota script area torn, /luadb/ closed until update.bin is applied"),
                  std::string::npos);
        EXPECT_EQ(r.out.find("software reset"), std::string::npos) << "a failed copy is no success";
        EXPECT_EQ(r.out.find("scripts"), std::string::npos) << "neither image may run";
        EXPECT_TRUE(UpdatePresent());
        ExpectFinishes(update);
    }
}

TEST_F(OtaBootTest, PowerCutDuringTheCopyIsFinishedByTheNextBoot) {
    std::string update = WithDigest(new_image_);
    Prepare(update);
    Run r = Boot("--exit-on-reset --max-time 30", "cut@0x01302000");
    ASSERT_EQ(r.code, kCutExit) << r.out;
    std::string area = Area(update.size());
    EXPECT_EQ(area.substr(0, 0x2000), update.substr(0, 0x2000)) << "two sectors done";
    EXPECT_EQ(area.substr(0x2000), std::string(update.size() - 0x2000, '\xFF')) << "the third erased";
    EXPECT_TRUE(UpdatePresent());
    ExpectFinishes(update);
}

} // namespace
