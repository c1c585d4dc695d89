// flashpad against boards written apart from it, in python3 from the
// protocols alone (peers/): a zk8810 whose boot loader says nothing until
// asked and decodes with python's lzma, and an ESP32 that runs only the stub
// it was given. Every run ends in "download OK" and no error line, or in
// exactly one error line.
#include "e2e_support.h"

#ifdef FLASHPAD_EXE

namespace {

using e2e::Bytes;

// A peer script on its own RFC 2217 port; finish() returns what it printed
// after the client left ("refused ..." lines).
class Peer {
  public:
    Peer(const std::string &script, const std::vector<std::string> &args) {
        std::string cmd = "exec /usr/bin/python3 '" FLASHPAD_PEERS_DIR "/" + script + "'";
        for (const auto &a : args)
            cmd += " '" + a + "'";
        f_ = popen(cmd.c_str(), "r");
        if (f_ && fscanf(f_, "%d", &port_) != 1) port_ = 0;
    }
    ~Peer() { finish(); }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<std::string> finish() {
        if (!f_) return said_;
        char line[512];
        while (fgets(line, sizeof line, f_)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
                s.pop_back();
            if (!s.empty()) said_.push_back(s);
        }
        status_ = pclose(f_);
        f_ = nullptr;
        return said_;
    }
    int status() const { return status_; }

  private:
    FILE *f_ = nullptr;
    int port_ = 0, status_ = -1;
    std::vector<std::string> said_;
};

// One run's outcome: "download OK" and no error line, or exactly the one error.
void expect_outcome(const e2e::RunResult &r, const char *error) {
    auto errors = e2e::errors(r);
    if (error) {
        EXPECT_EQ(errors, std::vector<std::string>{error});
        EXPECT_FALSE(e2e::has(r, "download OK"));
    } else {
        EXPECT_TRUE(errors.empty()) << errors[0];
        EXPECT_TRUE(e2e::has(r, "download OK"));
    }
}

// ---- zk8810 ----------------------------------------------------------------

struct ZkCase {
    const char *name;
    std::vector<std::string> options;
    const char *text; // a line the run must show, or nullptr
};

class Zk8810Peer : public ::testing::TestWithParam<ZkCase> {};

TEST_P(Zk8810Peer, DownloadsEverythingTheLoaderChecks) {
    const ZkCase &k = GetParam();
    e2e::TempDir dir;
    // Blocks of every kind: compressed in one chunk, raw, compressed in two
    // chunks (32 KiB and the rest), and a short last one.
    Bytes fw = e2e::text_like(65536, 31);
    for (const Bytes &part :
         {e2e::noise(65536, 32), e2e::noise(40000, 33), e2e::text_like(25536, 34), e2e::text_like(5000, 35)})
        fw.insert(fw.end(), part.begin(), part.end());
    const Bytes loader = e2e::noise(10000, 30), script = e2e::text_like(3000, 36);
    e2e::write_file(dir.file("bl.bin"), loader);
    e2e::write_file(dir.file("fw.bin"), fw);
    e2e::write_file(dir.file("script.bin"), script);
    std::vector<std::string> args = {dir.file("flash.bin")};
    args.insert(args.end(), k.options.begin(), k.options.end());
    Peer peer("zk8810_peer.py", args);
    ASSERT_NE(peer.port(), 0) << "python3 with pyserial is needed";
    auto r = e2e::run({FLASHPAD_EXE, "zk8810_download", "3", "921600", dir.path, "bl.bin", "01000000",
                       "fw.bin", "01010000", "script.bin", "01300000", "0", "0", "01380000", "2000"},
                      {"FLASHPAD_COM3=" + peer.url()});
    EXPECT_EQ(peer.finish(), std::vector<std::string>{}) << "the board refused something";
    EXPECT_EQ(peer.status(), 0);
    expect_outcome(r, nullptr);
    if (k.text) {
        EXPECT_TRUE(e2e::has(r, k.text)) << k.text;
    }
    for (const auto &t : e2e::texts(r))
        EXPECT_EQ(t.rfind("crc error", 0), std::string::npos) << t;
    Bytes flash = e2e::read_file(dir.file("flash.bin"));
    EXPECT_EQ(e2e::slice(flash, 0, loader.size()), loader);
    EXPECT_EQ(e2e::slice(flash, 0x10000, fw.size()), fw);
    EXPECT_EQ(e2e::slice(flash, 0x300000, script.size()), script);
    EXPECT_EQ(e2e::slice(flash, 0x380000, 0x2000), Bytes(0x2000, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, Zk8810Peer,
    ::testing::Values(ZkCase{"Silent", {}, nullptr},
                      ZkCase{"AnnouncesWithText", {"--banner", "loader 2.1"}, "loader 2.1"},
                      ZkCase{"LastBlockEndAnswerLost", {"--lose-last-answer"}, nullptr},
                      ZkCase{"StrayFrameStartBeforeItsOneSyncAnswer", {"--stray-sync"}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- ESP32 -----------------------------------------------------------------

// A stub image file: "FPSB", entry, code address and length, data address and length, code, data.
Bytes stub_image(uint32_t entry, uint32_t code_at, const Bytes &code, uint32_t data_at, const Bytes &data) {
    Bytes f = {'F', 'P', 'S', 'B'};
    for (uint32_t w : {entry, code_at, uint32_t(code.size()), data_at, uint32_t(data.size())})
        vx::boards::put_le32(f, w);
    f.insert(f.end(), code.begin(), code.end());
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

struct EspCase {
    const char *name;
    bool stub_setting; // name the chip's own stub in FLASHPAD_STUB0_FILE
    std::vector<std::string> options;
    const char *error;
};

class Esp32Peer : public ::testing::TestWithParam<EspCase> {};

TEST_P(Esp32Peer, RunsOnlyTheStubItWasGiven) {
    const EspCase &k = GetParam();
    e2e::TempDir dir;
    // The chip maker's stub, as far as this chip is concerned: code over a
    // RAM block and a data segment of its own size.
    e2e::write_file(dir.file("stub.bin"), stub_image(0x40380100, 0x40380000, e2e::noise(7000, 40), 0x3FC89000,
                                                     e2e::noise(600, 41)));
    const Bytes boot = e2e::noise(30000, 42), part = e2e::noise(3072, 43), app = e2e::noise(40000, 44),
                script = e2e::text_like(20000, 45);
    e2e::write_file(dir.file("bl.bin"), boot);
    e2e::write_file(dir.file("part.bin"), part);
    e2e::write_file(dir.file("app.bin"), app);
    e2e::write_file(dir.file("script.bin"), script);
    std::vector<std::string> args = {dir.file("flash.bin"), dir.file("stub.bin")};
    args.insert(args.end(), k.options.begin(), k.options.end());
    Peer peer("esp32_peer.py", args);
    ASSERT_NE(peer.port(), 0) << "python3 with pyserial is needed";
    std::vector<std::string> env = {"FLASHPAD_COM4=" + peer.url()};
    if (k.stub_setting) env.push_back("FLASHPAD_STUB0_FILE=" + dir.file("stub.bin"));
    auto r = e2e::run({FLASHPAD_EXE, "esp32_download", "4", "921600", dir.path, "bl.bin", "0", "app.bin",
                       "10000", "script.bin", "200000", "part.bin", "8000", "00200000", "0"},
                      env);
    auto said = peer.finish();
    EXPECT_EQ(peer.status(), 0);
    expect_outcome(r, k.error);
    if (k.error) return;
    EXPECT_EQ(said, std::vector<std::string>{});
    Bytes flash = e2e::read_file(dir.file("flash.bin"));
    EXPECT_EQ(e2e::slice(flash, 0, boot.size()), boot);
    EXPECT_EQ(e2e::slice(flash, 0x8000, part.size()), part);
    EXPECT_EQ(e2e::slice(flash, 0x10000, app.size()), app);
    EXPECT_EQ(e2e::slice(flash, 0x200000, script.size()), script);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, Esp32Peer,
    ::testing::Values(
        // The placeholder is no code a chip runs: its greeting never comes after MEM_END.
        EspCase{"PlaceholderStub", false, {}, "download error:device no response for cmd 6"},
        EspCase{"StubFromItsSetting", true, {}, nullptr},
        EspCase{"FlashEndRefused", true, {"--flash-end", "c6"}, "download error:device resp c6"},
        EspCase{"StrayFlagBeforeItsOneSyncAnswer", true, {"--stray-sync"}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

#endif
