// The ftp library on the board against pyftpdlib and vsftpd: PWD, MKD, LIST,
// a 1 MB file down to the SD card and up again with equal SHA-256, a small
// file from the flash root, a missing remote file, STOR into a read-only
// directory, a second login, a request made while another runs, QUIT's 221
// and multi-line banners; and against a canned server whose banner comes in
// pieces and which answers the user name with 230.
#include "proto_peers.h"

#include <fstream>

namespace {

using namespace proto;

constexpr const char *kFtp = R"lua(
require "sysplus"
function sha_file(path) return (crypto.md_file("SHA256", path) or ""):lower() end
-- The W5500 on SPI bus 2 (chip select PB3) where the SD card holds bus 0.
function net_up_bus2()
    w5500.init(2, 20000000, 19, 10, 11)
    w5500.bind(socket.ETH0)
    return sys.waitUntil("IP_READY", 20000)
end
function starts(text, code) return type(text) == "string" and text:sub(1, #code) == code end
)lua";

// One script for both servers; HOST, PORT, USER, PASS, UP (the upload
// name) and RO (a name in a read-only directory) differ.
constexpr const char *kSession = R"lua(
sys.taskInit(function()
    check(net_up_bus2(), "IP_READY")
    check(fatfs.mount(fatfs.SPI, "/sd", 0, 3, 12000000), "SD card mounted")
    check(ftp.command("PWD").wait() == -8, "a command before the login")
    check(ftp.login(nil, HOST, PORT, string.rep("u", 70), PASS).wait() == -1, "an over-long user name")
    check(ftp.login(nil, HOST, PORT, USER, PASS).wait() == true, "login through a multi-line banner")
    check(ftp.login(nil, HOST, PORT, USER, PASS).wait() == -1, "a second login")
    local pwd = ftp.command("PWD").wait()
    check(starts(pwd, "257"), "PWD", pwd)
    check(starts(ftp.command("TYPE I").wait(), "200"), "binary type")
    check(ftp.command("RETR big.bin").wait() == -8, "RETR is no command")
    check(ftp.command("NOOP\r\nDELE big.bin").wait() == -8, "one command per line")
    check(ftp.pull("/sd/x.bin", "big.bin\r\nDELE big.bin").wait() == -8, "a remote name of two lines")
    local mkd = ftp.command("MKD " .. DIR .. "newdir").wait()
    check(starts(mkd, "257"), "MKD", mkd)
    check(ftp.pull("/sd/big.bin", "big.bin").wait() == true, "pull 1 MB")
    check(sha_file("/sd/big.bin") == BIG, "pulled file whole", io.fileSize("/sd/big.bin"))
    check(ftp.push("/sd/big.bin", UP).wait() == true, "push 1 MB")
    io.writeFile("/small.txt", string.rep("flash root\n", 100))
    check(ftp.push("/small.txt", DIR .. "small.txt").wait() == true, "push from the flash root")
    io.writeFile("/four.bin", string.rep("4", 4096))
    check(ftp.push("/four.bin", DIR .. "four.bin").wait() == true, "push of one whole block")
    -- 1 MB does not fit the flash root: false, and the next transfer is
    -- not failed by this one.
    check(ftp.pull("/full.bin", "big.bin").wait() == false, "a pull that fills the flash root")
    os.remove("/full.bin")
    -- The second request comes while the first runs: refused, completed.
    local list = ftp.command("LIST " .. DIR)
    local busy = ftp.command("NOOP")
    check(busy.wait() == false, "a request while another runs")
    local text = list.wait()
    check(type(text) == "string" and text:find("newdir") and text:find("small.txt"), "LIST", text)
    check(ftp.pull("/sd/none.bin", "no-such-file").wait() == false, "a missing remote file")
    check(io.exists("/sd/none.bin") and io.fileSize("/sd/none.bin") == 0, "left empty")
    check(ftp.push("/small.txt", RO).wait() == false, "STOR into a read-only directory")
    check(starts(ftp.command("NOOP").wait(), "200"), "still logged in")
    local bye = ftp.close().wait()
    check(starts(bye, "221"), "QUIT", bye)
    check(ftp.close().wait() == -4, "close without a login")
    check(ftp.command("NOOP").wait() == -8, "logged out")
    finish()
end)
sys.run()
)lua";

class FtpTest : public ::testing::Test {
  protected:
    // A FAT image for the SD card model, with the W5500 moved off its bus.
    // Sessions run in virtual time: the card's write time-outs would count
    // a loaded host's pauses in real time.
    std::string SdCard() {
        std::string img = board_.Path("sd.img");
        EXPECT_TRUE(Sh("mkfs.fat -C -F 16 " + img + " 16384 >/dev/null"));
        return " --sdcard " + img + " --w5500 2,19,10,11";
    }
    net::Run Session(const std::string &vars) {
        return board_.Start(vars + kFtp + kSession, "--net user" + SdCard(), 600);
    }
    static bool HavePyftpdlib() {
        return RunCommand("/usr/bin/python3 -c 'import pyftpdlib' 2>&1").code == 0;
    }
    // peers/ftp_server.py serving root on a free port.
    uint16_t Pyftpdlib(Daemon &d, const std::string &root, const std::string &masquerade = "") {
        uint16_t port = FreePort();
        d.Start("/usr/bin/python3 " PEERS_DIR "/ftp_server.py " + std::to_string(port) + " " + root + " " +
                    board_.Path("ftp.log") + (masquerade.empty() ? "" : " " + masquerade),
                board_.Path("ftp.out"));
        EXPECT_TRUE(WaitListening(port)) << Slurp(board_.Path("ftp.out"));
        return port;
    }
    Board board_;
};

TEST_F(FtpTest, PyftpdlibSession) {
    if (!HavePyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed (tools/install-deps.sh)";
    std::string root = board_.Path("root");
    ASSERT_TRUE(Sh("mkdir -p " + root + "/ro"));
    std::string big = RandomFile(root + "/big.bin", 1024 * 1024, 7);
    Daemon server;
    uint16_t port = Pyftpdlib(server, root);
    auto r =
        Session(Var("HOST", "10.44.0.1") + Var("PORT", port) + Var("USER", "vxuser") + Var("PASS", "vxpass") +
                Var("DIR", "") + Var("UP", "up.bin") + Var("RO", "ro/x.txt") + Var("BIG", big));
    ASSERT_TRUE(r.Done()) << Report(r) << Slurp(board_.Path("ftp.log"));
    std::string out;
    Sh("sha256sum " + root + "/up.bin", &out);
    EXPECT_EQ(out.substr(0, 64), big);
    EXPECT_EQ(Slurp(root + "/small.txt").size(), 1100u);
    EXPECT_EQ(Slurp(root + "/four.bin"), std::string(4096, '4'));
    EXPECT_EQ(access((root + "/ro/x.txt").c_str(), F_OK), -1);
    EXPECT_TRUE(r.Has("last cmd not finish, ignore"));
}

// Every byte of the upload arrived, but the server ends it with 452: the
// push is false. The same file as vxuser is true.
TEST_F(FtpTest, AnUploadCountsOnlyWithA226) {
    if (!HavePyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed (tools/install-deps.sh)";
    std::string root = board_.Path("root");
    ASSERT_TRUE(Sh("mkdir -p " + root + "/ro"));
    Daemon server;
    uint16_t port = Pyftpdlib(server, root);
    auto r = board_.Start(Var("PORT", port) + kFtp + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    io.writeFile("/up.bin", string.rep("0123456789", 3000))
    for _, who in ipairs({{"vxfull", false}, {"vxuser", true}}) do
        check(ftp.login(nil, "10.44.0.1", PORT, who[1], "vxpass").wait() == true, "login", who[1])
        check(starts(ftp.command("TYPE I").wait(), "200"), "binary type")
        check(ftp.push("/up.bin", who[1] .. ".bin").wait() == who[2], "push", who[1])
        check(starts(ftp.close().wait(), "221"), "QUIT", who[1])
    end
    finish()
end)
sys.run()
)lua",
                          "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r) << Slurp(board_.Path("ftp.log"));
    EXPECT_TRUE(r.Has("ftp STOR end wrong 452"));
    EXPECT_EQ(Slurp(root + "/vxfull.bin").size(), 30000u); // it all arrived
    EXPECT_EQ(Slurp(root + "/vxuser.bin").size(), 30000u);
}

// A PASV reply naming another host (here a documentation address, which the
// board's network refuses) never moves the data connection off the login
// host: the transfer works as if the server had named itself.
TEST_F(FtpTest, DataGoesToTheLoginHostWhateverPasvNames) {
    if (!HavePyftpdlib()) GTEST_SKIP() << "python3-pyftpdlib is not installed (tools/install-deps.sh)";
    std::string root = board_.Path("root");
    ASSERT_TRUE(Sh("mkdir -p " + root + "/ro"));
    std::ofstream(root + "/note.txt") << "from the login host";
    Daemon server;
    uint16_t port = Pyftpdlib(server, root, "198.51.100.7");
    auto r = board_.Start(Var("PORT", port) + kFtp + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    check(ftp.login(nil, "10.44.0.1", PORT, "vxuser", "vxpass").wait() == true, "login")
    check(starts(ftp.command("TYPE I").wait(), "200"), "binary type")
    check(ftp.pull("/note.txt", "note.txt").wait() == true, "pull")
    check(io.readFile("/note.txt") == "from the login host", "content")
    check(starts(ftp.close().wait(), "221"), "QUIT")
    finish()
end)
sys.run()
)lua",
                          "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r) << Slurp(board_.Path("ftp.log"));
    EXPECT_NE(Slurp(board_.Path("ftp.log")).find("198,51,100,7"), std::string::npos) << "the reply named it";
}

TEST_F(FtpTest, VsftpdSession) {
    if (access("/usr/sbin/vsftpd", X_OK) != 0)
        GTEST_SKIP() << "vsftpd is not installed (tools/install-deps.sh)";
    // Anonymous uploads into pub (the ftp user's); the root and ro are not
    // the ftp user's to write.
    std::string root = board_.Path("root");
    ASSERT_TRUE(Sh("chmod 755 " + board_.dir() + " && mkdir -p " + root + "/pub " + root +
                   "/ro && chown ftp " + root + "/pub && chmod 555 " + root));
    std::string big = RandomFile(root + "/big.bin", 1024 * 1024, 8);
    ASSERT_TRUE(Sh("mkdir -p /var/run/vsftpd/empty"));
    uint16_t port = FreePort();
    board_.Write("banner", "Welcome to the vexora test server\nsecond line of the banner\n");
    board_.Write("vsftpd.conf",
                 "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                     "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root=" + root +
                     "\nno_anon_password=NO\nwrite_enable=YES\nanon_upload_enable=YES\n"
                     "anon_mkdir_write_enable=YES\nanon_umask=022\npasv_enable=YES\n"
                     "seccomp_sandbox=NO\nbanner_file=" +
                     board_.Path("banner") +
                     "\nlog_ftp_protocol=YES\nvsftpd_log_file=" + board_.Path("vsftpd.log") + "\n");
    Daemon server("/usr/sbin/vsftpd " + board_.Path("vsftpd.conf"), board_.Path("vsftpd.out"));
    ASSERT_TRUE(WaitListening(port)) << Slurp(board_.Path("vsftpd.out"));
    auto r = Session(Var("HOST", "10.44.0.1") + Var("PORT", port) + Var("USER", "anonymous") +
                     Var("PASS", "vx@board") + Var("DIR", "/pub/") + Var("UP", "/pub/up.bin") +
                     Var("RO", "/ro/x.txt") + Var("BIG", big));
    server.KillChildren();
    ASSERT_TRUE(r.Done()) << Report(r) << Slurp(board_.Path("vsftpd.log"));
    std::string out;
    Sh("sha256sum " + root + "/pub/up.bin", &out);
    EXPECT_EQ(out.substr(0, 64), big);
    // The board saw vsftpd's own refusal, not a failure of its own.
    EXPECT_TRUE(r.Has("ftp STOR wrong 553 Could not create file."));
    EXPECT_EQ(access((root + "/ro/x.txt").c_str(), F_OK), -1);
}

// A banner in three writes (a multi-line reply split mid-code) still logs
// in as far as the user name; a server that answers it with 230 fails the
// login, since PASS must follow a 331. In real time: the server's pauses
// must not pass as the board's 30 s.
TEST_F(FtpTest, SplitBannerAndAUserAnsweredWith230) {
    uint16_t port = FreePort();
    board_.Write("canned.sh", "printf '220-first line\\r\\n'; sleep 0.3; printf '22'; sleep 0.3;"
                              " printf '0 last line\\r\\n'; read user; echo \"$user\" >>" +
                                  board_.Path("users.txt") +
                                  "; printf '230 no password needed\\r\\n'; sleep 2\n");
    wz::Program socat({"socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                       "SYSTEM:sh " + board_.Path("canned.sh")});
    ASSERT_TRUE(WaitListening(port));
    auto r = board_.Start(Var("PORT", port) + kFtp + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    check(ftp.login(nil, "10.44.0.1", PORT, "vxuser", "pw").wait() == false, "230 to USER fails the login")
    check(ftp.command("NOOP").wait() == -8, "not logged in")
    finish()
end)
sys.run()
)lua",
                          "--net user --realtime", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_TRUE(r.Has("ftp username wrong"));
    EXPECT_TRUE(r.Has("ftp login fail"));
    EXPECT_NE(Slurp(board_.Path("users.txt")).find("USER vxuser"), std::string::npos);
}

} // namespace
