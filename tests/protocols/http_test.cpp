// The http library on the board against lighttpd (static files with Range,
// CGI for chunked replies and POST bodies, https) and a canned socat reply:
// bodies into memory, a zbuff and a file on the SD card with their SHA-256,
// a cable cut resumed with a Range request (and a server that ignores it),
// a 404 download, URLs with user information, a firmware update into the
// update writer, time-outs, and a download over a lossy namespace link.
#include <zlib.h>

#include "proto_peers.h"

namespace {

using namespace proto;

// This Lua text goes between a test's Var definitions and its own script, so the helpers and the
// values are both there before the task runs. get blocks in wait(), so it is called from inside a
// task; a nil method becomes GET, and the arguments after method go to http.request behind opts,
// which is how the https test passes its CA. The hash helpers return lower-case hex because the
// scripts compare it with RandomFile's result. In sha_file a missing hash becomes an empty string,
// so the check fails with a message instead of stopping the script with a Lua error.
constexpr const char *kHttp = R"lua(
require "sysplus"
function get(url, opts, body, headers, method, ...)
    return http.request(method or "GET", url, headers, body, opts, ...).wait()
end
function sha_file(path) return (crypto.md_file("SHA256", path) or ""):lower() end
function sha(s) return crypto.sha256(s):lower() end
-- The W5500 on SPI bus 2 (chip select PB3) where the SD card holds bus 0.
function net_up_bus2()
    w5500.init(2, 20000000, 19, 10, 11)
    w5500.bind(socket.ETH0)
    return sys.waitUntil("IP_READY", 20000)
end
function sd_up()
    local ok = fatfs.mount(fatfs.SPI, "/sd", 0, 3, 12000000)
    check(ok, "SD card mounted")
end
)lua";

// GoogleTest builds a new fixture object for each TEST_F, so board_ and the servers made on it are
// not shared between tests.
class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is then not run. The look into /usr/sbin
        // is for hosts where that directory is not on an ordinary user's PATH.
        for (const char *tool : {"lighttpd", "socat", "mkfs.fat"})
            if (!OnPath(tool) && access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed (tools/install-deps.sh)";
    }
    // A FAT image for the SD card model (the 1 MB file does not fit the
    // root), with the W5500 moved off the card's bus.
    std::string SdCard() {
        // mkfs.fat -C creates the image itself and counts in blocks of 1,024 bytes, so 16384 makes
        // 16 MiB. It refuses a file that already exists, so call this once per test. The returned
        // options start with a blank because callers append them to others, and 2,19,10,11 must
        // agree with the bus and pins in net_up_bus2.
        std::string img = board_.Path("sd.img");
        // EXPECT and not ASSERT: a failing ASSERT does a plain return, which does not compile in a
        // function that returns a string.
        EXPECT_TRUE(Sh("mkfs.fat -C -F 16 " + img + " 16384 >/dev/null"));
        return " --sdcard " + img + " --w5500 2,19,10,11";
    }
    Board board_;
};

TEST_F(HttpTest, BodiesIntoMemoryAZbuffAndAFileAreWhole) {
    Lighttpd web(board_);
    // The script repeats these sizes as literals, so change both together: 1024 * 1024 is the
    // 1048576 it expects for the file, 96 * 1024 the "98304" of the Content-Length header, and 160
    // * 1024 is 163840, which it hashes in ten slices of 16384.
    std::string big = RandomFile(web.Www("big.bin"), 1024 * 1024, 1);
    std::string mid = RandomFile(web.Www("mid.bin"), 96 * 1024, 2);
    std::string zb = RandomFile(web.Www("zb.bin"), 160 * 1024, 3);
    ASSERT_TRUE(web.Start());
    // A reply with a lower-case length and a value with a blank in it.
    board_.Write("canned.txt", std::string("HTTP/1.1 200 OK\r\ncontent-length: 5\r\nX-Two: b c\r\n"
                                           "Connection: close\r\n\r\nhello"));
    uint16_t canned = FreePort();
    // With fork, socat serves each connection in a child and keeps listening. sed reads the
    // request up to the line that holds only a carriage return, and -n keeps it from echoing the
    // request into the reply; then cat sends the canned text. Reading the request first matters,
    // since closing a socket with unread input can reset the connection before the reply arrives.
    wz::Program socat({"socat", "TCP4-LISTEN:" + std::to_string(canned) + ",bind=127.0.0.1,reuseaddr,fork",
                       "SYSTEM:sed -n '/^\r$/q'; cat " + board_.Path("canned.txt")});
    ASSERT_TRUE(WaitListening(canned));
    std::string base = "http://10.44.0.1:" + std::to_string(web.port());
    auto r = board_.Start(Var("BASE", base) + Var("CANNED", canned) + Var("BIG", big) + Var("MID", mid) +
                              Var("ZB", zb) + kHttp + R"lua(
sys.taskInit(function()
    check(net_up_bus2(), "IP_READY")
    sd_up()
    local code, h, n = get(BASE .. "/big.bin", {dst = "/sd/big.bin"})
    check(code == 200 and n == 1048576, "file", code, n)
    check(sha_file("/sd/big.bin") == BIG, "file SHA-256", sha_file("/sd/big.bin"), io.fileSize("/sd/big.bin"))
    code, h, body = get(BASE .. "/mid.bin")
    check(code == 200 and #body == 96 * 1024 and sha(body) == MID, "memory", code, body and #body)
    check(h["Content-Length"] == "98304", "header table", h["Content-Length"])
    body = nil
    collectgarbage()
    local zb = zbuff.create(160 * 1024)
    code, h, body = get(BASE .. "/zb.bin", nil, zb)
    check(code == 200 and body == "" and zb:used() == 160 * 1024, "zbuff", code, zb:used())
    local ctx = crypto.hash_init("SHA256")
    for at = 0, zb:used() - 1, 16384 do crypto.hash_update(ctx, zb:toStr(at, 16384)) end
    check(crypto.hash_finish(ctx):lower() == ZB, "zbuff SHA-256")
    zb = nil
    collectgarbage()
    local seen
    code, h, body = http.request("GET", "http://10.44.0.1:" .. CANNED .. "/c", nil, nil,
        {callback = function(len, got, ud) seen = {len, got, ud} end, userdata = "u"}).wait()
    check(code == 200 and body == "hello", "canned reply", code, body)
    check(h["X-Two"] == "b c" and h["content-length"] == "5", "values as sent", h["X-Two"])
    check(seen and seen[1] == 5 and seen[2] == 5 and seen[3] == "u", "progress with the length", seen and seen[1])
    finish()
end)
sys.run()
)lua",
                          "--net user" + SdCard(), 300);
    ASSERT_TRUE(r.Done()) << Report(r);
    // A plain GET is the request line, Host with the port and the empty line.
    std::vector<std::string> want = {"GET /big.bin HTTP/1.1",
                                     "Host: 10.44.0.1:" + std::to_string(web.port())};
    // The blank after the path keeps longer paths with the same beginning from matching. The whole
    // list is compared, so one more header in the request fails the test as well.
    EXPECT_EQ(web.Request("GET /big.bin "), want) << web.Log();
}

// A connection cut mid-transfer (its relay killed): the GET goes again with
// "Range: bytes=N-" and the file is whole: appended to after lighttpd's 206
// for the static file, written anew after the 200 of a streamed CGI reply,
// which ignores the range. In real time: the server paces its bytes, and the
// board's clock must not run ahead in the pauses.
TEST_F(HttpTest, ACutDownloadResumesWithRangeAndAnIgnoredRangeStartsOver) {
    Lighttpd web(board_);
    // 400 * 1024 is the 409600 the script expects. At 64 KiB a second the transfer takes over six
    // seconds, so plenty is left to fetch when the cut comes just past 20,000 bytes.
    std::string file = RandomFile(web.Www("f.bin"), 400 * 1024, 4);
    // The script sends the same bytes but never looks at the Range header and gives no length, so
    // a second request gets the whole file again with status 200.
    web.Cgi("full.sh", "echo 'Content-Type: application/octet-stream'\necho\ncat " + web.Www("f.bin") + "\n");
    web.Stream();
    web.RateKib(64);
    ASSERT_TRUE(web.Start());
    // The board is given the relay's port and not the server's. Cutting the relay then breaks the
    // connection while lighttpd keeps running and can answer the next request.
    Relay to_web(board_, web.port());
    int cuts = 0;
    auto r = board_.Start(Var("WEB", "http://10.44.0.1:" + std::to_string(to_web.port())) + Var("SHA", file) +
                              kHttp + R"lua(
local cut = {}
local function watch(tag)
    return function(len, got)
        if got >= 20000 and not cut[tag] then
            cut[tag] = true
            log.info("t", "CUT", tag)
        end
    end
end
sys.taskInit(function()
    check(net_up_bus2(), "IP_READY")
    sd_up()
    local code, h, n = get(WEB .. "/f.bin", {dst = "/sd/a.bin", callback = watch("a")})
    check(code == 206 and n == 409600, "resumed", code, n)
    check(sha_file("/sd/a.bin") == SHA, "resumed file whole")
    code, h, n = get(WEB .. "/cgi-bin/full.sh", {dst = "/sd/b.bin", callback = watch("b")})
    check(code == 200 and n == 409600, "taken again", code, n)
    check(sha_file("/sd/b.bin") == SHA, "file whole after an ignored range")
    finish()
end)
sys.run()
)lua",
                          "--net user --realtime" + SdCard(), 300, [&](const std::string &line) {
                              // The progress callback in the script logs CUT once per tag, when at
                              // least 20,000 bytes have come, and this host callback answers by
                              // cutting the relay. The results are summed, so the total of 2 below
                              // means one cut in each download.
                              if (line.find("CUT\ta") != std::string::npos) cuts += to_web.Cut();
                              if (line.find("CUT\tb") != std::string::npos) cuts += to_web.Cut();
                          });
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_EQ(cuts, 2);
    std::string log = web.Log();
    // The text searched for is 19 characters long, so at + 19 is the first digit of the offset,
    // and atol stops at the dash: "bytes=24576-" gives 24576. The cut was asked for only after
    // 20,000 bytes, so a smaller offset would mean that received data was thrown away.
    size_t at = log.find("rqst: Range: bytes=");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(atol(log.c_str() + at + 19), 20000) << log.substr(at, 40);
    // Starting at at + 1 steps past the first match, so this needs a second Range request in the
    // log.
    EXPECT_NE(log.find("rqst: Range: bytes=", at + 1), std::string::npos)
        << "the CGI was asked for a range too";
    EXPECT_TRUE(r.Has("server ignored the range"));
}

// A chunked CGI reply, a 10,000-byte POST in pieces, a 404 download, URLs
// with user information (logged without it), refused URLs and a time-out.
TEST_F(HttpTest, ChunkedPost404UrlsAndTimeOut) {
    Lighttpd web(board_);
    // The reply carries no length, so with streaming on the server has to send it in chunks. The
    // board builds the same 1,500 lines for its hash; together they are 13,893 bytes, 9,000 for
    // "line " and the newlines and 4,893 for the digits.
    web.Cgi("lines.sh",
            "echo 'Content-Type: text/plain'\necho\ni=1\nwhile [ $i -le 1500 ]; do echo \"line $i\"; "
            "i=$((i+1)); done\n");
    web.Stream();
    // head takes exactly the announced number of bytes, so a wrong Content-Length shows up as a
    // wrong hash. cut keeps the 64 hex digits, and its newline is why the script compares with
    // sha(post) .. "\n". The one-byte PUT at the end uses the same script.
    web.Cgi("post.sh",
            "echo 'Content-Type: text/plain'\necho\nhead -c $CONTENT_LENGTH | sha256sum | cut -c1-64\n");
    ASSERT_TRUE(web.Start());
    uint16_t silent = FreePort();
    // This peer accepts the connection and then says nothing for 60 seconds, so only the client's
    // own limit of 2,000 ms can end the request within the window the script allows.
    wz::Program mute({"socat", "TCP4-LISTEN:" + std::to_string(silent) + ",bind=127.0.0.1,reuseaddr,fork",
                      "SYSTEM:sleep 60"});
    ASSERT_TRUE(WaitListening(silent));
    std::string host = "10.44.0.1:" + std::to_string(web.port());
    // The refused requests have to return -4: a scheme other than http or https, a URL that is too
    // short and the DELETE method. After the time-out, -8, the script waits and sends a PUT, which
    // shows that the abandoned request does not block later ones.
    auto r = board_.Start(Var("HOST", host) + Var("SILENT", silent) + kHttp + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local code, h, body = get("http://" .. HOST .. "/cgi-bin/lines.sh")
    local ctx = crypto.hash_init("SHA256")
    for i = 1, 1500 do crypto.hash_update(ctx, "line " .. i .. "\n") end
    check(code == 200 and sha(body) == crypto.hash_finish(ctx):lower(), "chunked body", code, body and #body)
    check(h["Transfer-Encoding"] == "chunked", "it was chunked", h["Transfer-Encoding"])
    local post = string.rep("0123456789", 1000)
    code, h, body = get("http://" .. HOST .. "/cgi-bin/post.sh", nil, post, nil, "POST")
    check(code == 200 and body == sha(post) .. "\n", "10,000 bytes arrived", code, body)
    code, h, body = get("http://" .. HOST .. "/none.bin", {dst = "/none.bin"})
    check(code == 404 and type(h) == "table" and h["Content-Length"], "404 with headers", code)
    check(not io.exists("/none.bin"), "404 download removed")
    code = get("http://user:secret@" .. HOST .. "/cgi-bin/lines.sh?q=1")
    check(code == 200, "user information", code)
    check(get("ftp://user:secret@" .. HOST .. "/x") == -4, "another scheme")
    check(get("http://abcd") == -4, "too short")
    check(get("http://" .. HOST .. "/", nil, nil, nil, "DELETE") == -4, "method")
    local t0 = mcu.ticks()
    code = get("http://10.44.0.1:" .. SILENT .. "/", {timeout = 2000})
    local dt = mcu.ticks() - t0
    check(code == -8 and dt >= 2000 and dt < 3000, "time-out", code, dt)
    sys.wait(3000)
    code, h, body = get("http://" .. HOST .. "/cgi-bin/post.sh", nil, "x", nil, "PUT")
    check(code == 200 and body == sha("x") .. "\n", "a request after the time-out", code)
    finish()
end)
sys.run()
)lua",
                          "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    std::string log = web.Log();
    // The user information must be gone from the request line and from Host, and appear only as
    // the Authorization header. The query stays in the path.
    std::vector<std::string> want = {"GET /cgi-bin/lines.sh?q=1 HTTP/1.1", "Host: " + host,
                                     "Authorization: Basic dXNlcjpzZWNyZXQ="};
    EXPECT_EQ(web.Request("GET /cgi-bin/lines.sh?q=1"), want) << log;
    EXPECT_NE(log.find("Content-Length: 10000"), std::string::npos);
    // The password is in two URLs, one that is fetched and one refused for its scheme, so this
    // covers the log lines of both ways through the client.
    EXPECT_FALSE(r.Has("secret")) << "a URL's password reached the log";
    EXPECT_TRUE(r.Has("only http/https supported ftp://***@"));
}

// The board asks for web.test, the name the server certificate is made for and the one given to
// --net user,host=. The second request differs only in its CA, a valid certificate that did not
// issue the server's, so a negative code there comes from checking the chain.
TEST_F(HttpTest, HttpsWithTheRightCaAndAWrongOne) {
    if (!OnPath("openssl")) GTEST_SKIP() << "openssl is not installed";
    Certs certs(board_);
    ASSERT_TRUE(certs.Ca("ca") && certs.Ca("wrong") && certs.Leaf("web", "ca", "web.test"));
    // The server is given one PEM file that holds both the certificate and its private key, so the
    // two are joined here.
    ASSERT_TRUE(
        Sh("cat " + certs.Path("web.pem") + " " + certs.Path("web.key") + " > " + certs.Path("web.all")));
    Lighttpd web(board_);
    web.Tls(certs.Path("web.all"));
    board_.Write("www/hello.txt", "over TLS\n");
    ASSERT_TRUE(web.Start());
    auto r = board_.Start(Var("URL", "https://web.test:" + std::to_string(web.tls_port()) + "/hello.txt") +
                              Var("CA", certs.Pem("ca")) + Var("WRONG", certs.Pem("wrong")) + kHttp + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local code, h, body = get(URL, nil, nil, nil, nil, CA)
    check(code == 200 and body == "over TLS\n", "right CA", code, body)
    code = get(URL, nil, nil, nil, nil, WRONG)
    check(code < 0, "wrong CA refused", code)
    finish()
end)
sys.run()
)lua",
                          "--net user,host=web.test", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
}

// zlib's crc32 inverts its result at the end; the XOR takes that back. For "123456789" crc32 gives
// 0xCBF43926 and this returns 0x340BC6D9; for no bytes it returns 0xFFFFFFFF. Without n it runs to
// the end of the string. The range is not checked, so from must not be past the end.
uint32_t Jam(const std::string &s, size_t from = 0, size_t n = std::string::npos) {
    if (n == std::string::npos) n = s.size() - from;
    return static_cast<uint32_t>(
               crc32(0, reinterpret_cast<const Bytef *>(s.data()) + from, static_cast<uInt>(n))) ^
           0xFFFFFFFFu;
}
// Stores the low byte first: 0x5AE1F0B5 becomes B5 F0 E1 5A. The string must already reach to at +
// 3, since it is not grown here.
void PutLe32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        s[at + i] = static_cast<char>(v >> (8 * i));
}
// Reads back what PutLe32 writes, from the highest byte down. Without the cast to uint8_t, a byte
// of 0x80 or more would be sign-extended where char is signed and would overwrite the bytes above
// it.
uint32_t Le32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// A firmware update fetched over HTTP into the update writer's SPI-flash
// target: the flash holds the data and the update head is written.
TEST_F(HttpTest, AFirmwareUpdateGoesIntoTheUpdateWriter) {
    Lighttpd web(board_);
    RandomFile(board_.Path("data.bin"), 200000, 5);
    std::string data = Slurp(board_.Path("data.bin"));
    // The image starts with a 28-byte head: a marker at 0, the head's checksum at 4, the data
    // length at 20 and the data's checksum at 24. Bytes 8 to 19 stay zero.
    std::string upd(28, '\0');
    PutLe32(upd, 0, 0x5AE1F0B5u);
    PutLe32(upd, 20, static_cast<uint32_t>(data.size()));
    PutLe32(upd, 24, Jam(data));
    // This has to come last, because it covers bytes 8 to 27, which include the length and the
    // data checksum set just above.
    PutLe32(upd, 4, Jam(upd, 8, 20));
    board_.Write("www/update.bin", upd + data);
    ASSERT_TRUE(web.Start());
    // The request for a missing file comes first and must give -9; the real update then uses the
    // same address and device, so a failed attempt must not leave the writer busy. The count is
    // LEN + 28, or 200028, since the head is downloaded as well.
    auto r = board_.Start(Var("URL", "http://10.44.0.1:" + std::to_string(web.port()) + "/update.bin") +
                              Var("LEN", static_cast<long long>(data.size())) + kHttp + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local dev = spi.deviceSetup(2, 19, 0, 0, 8, 10000000)
    local code = get(URL .. ".none", {fota = {address = 0x10000, length = LEN, param1 = dev}})
    check(code == -9, "a 404 fails the update", code)
    local code, h, n = get(URL, {fota = {address = 0x10000, length = LEN, param1 = dev}})
    check(code == 200 and n == LEN + 28, "update stored", code, n)
    finish()
end)
sys.run()
)lua",
                          "--net user --spiflash " + board_.Path("spi.img"), 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    std::string flash = Slurp(board_.Path("spi.img"));
    // The data lands at 0x10000 without its 28-byte head, so the file must reach at least 65536 +
    // 200000 = 265536 bytes.
    ASSERT_GE(flash.size(), 0x10000 + data.size());
    EXPECT_TRUE(flash.compare(0x10000, data.size(), data) == 0) << "the data in SPI flash";
    std::string board_flash = Slurp(board_.Path("flash.bin"));
    // Le32 does not check its range, so the size is asserted before the head is read at 0xF000.
    // That head is in the board's own flash image, not in the SPI flash that holds the data.
    ASSERT_GE(board_flash.size(), 0x10000u);
    EXPECT_EQ(Le32(board_flash, 0xF000), 0x5AE1F0B5u) << "the update head";
    EXPECT_EQ(Le32(board_flash, 0xF000 + 20), data.size());
}

// A download with 7 % of the packets lost both ways on the namespace link
// ends: whole with its SHA-256, or with an error code.
TEST(HttpLossTest, ADownloadOverALossyLinkFinishesOrFailsCleanly) {
    std::string why = NetnsSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!OnPath("lighttpd") && access("/usr/sbin/lighttpd", X_OK) != 0) GTEST_SKIP() << "lighttpd is missing";
    Netns ns;
    if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns.why();
    Board board;
    Sh("mkdir -p " + board.Path("www"));
    std::string sum = RandomFile(board.Path("www/f.bin"), 96 * 1024, 6);
    board.Write("lighttpd.conf",
                "server.document-root = \"" + board.Path("www") +
                    "\"\nserver.port = 80\nserver.bind = \"10.77.0.1\"\nserver.errorlog = \"" +
                    board.Path("lighttpd.log") + "\"\n");
    ASSERT_EQ(ns.Run("dnsmasq").code, 0);
    ASSERT_EQ(ns.Run("peer lighttpd -D -f " + board.Path("lighttpd.conf")).code, 0);
    ASSERT_TRUE(PeerListening(ns, "t", 80)) << Slurp(board.Path("lighttpd.log"));
    bool lossy = false;
    // The script logs LOSS-ON only once it has an address, so start-up is not part of what is
    // measured. In the check, "and" binds tighter than "or": it passes for 200 with the right hash
    // or for a negative code, and a 200 with a damaged or short body fails.
    auto r = LossyRun(board, ns, Var("SHA", sum) + kHttp + R"lua(
sys.taskInit(function()
    check(net_up(30000), "IP_READY")
    log.info("t", "LOSS-ON")
    sys.wait(200)
    for i = 1, 3 do
        local code, h, body = get("http://10.77.0.1/f.bin", {timeout = 120000})
        log.info("t", "GOT", i, code, body and #body)
        check(code == 200 and sha(body) == SHA or type(code) == "number" and code < 0, "whole or failed", code)
    end
    finish()
end)
sys.run()
)lua",
                      900, 7, &lossy);
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_TRUE(lossy);
    // Without dropped packets the downloads would succeed on a clean link and prove nothing, so
    // the loss itself is checked.
    EXPECT_GT(Dropped(ns), 0);
}

} // namespace
