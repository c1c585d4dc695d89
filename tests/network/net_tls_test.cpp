// TLS on sockets against openssl s_server on the host's loopback (reached
// through the model's user-mode gateway): a server verified with the right
// CA and refused with a wrong one, the unverified connection without a CA,
// client certificates on request, and the server name choosing a certificate.
#include "net_board.h"

namespace {

using net::Board;
using net::Report;
using net::Var;
using wz::FreePort;
using wz::OnPath;
using wz::Program;
using wz::WaitListening;

// The longest name DNS carries (253 characters: labels of 63, 63, 63 and 61),
// which the model's resolver answers; longer server names are checked on
// the adapter layer alone.
const std::string kLongName = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                              "." + std::string(61, 'd');

// Each test gets its own keys and certificates, made by openssl in the board's directory before
// the body runs. The server's certificate is checked by the Lua script on the board, through the
// PEM text handed to it, while s_server reads its own files by path.
class TlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!OnPath("openssl")) GTEST_SKIP() << "openssl is not installed (tools/install-deps.sh)";
        // Both authorities have to exist before the leaves, because signing a leaf reads the
        // authority's .pem and .key. Nothing is signed by "wrong"; it serves only as a CA that
        // does not match the server.
        ASSERT_TRUE(Ca("ca") && Ca("wrong"));
        ASSERT_TRUE(Leaf("srv", "ca", "10.44.0.1") && Leaf("long", "ca", kLongName) &&
                    Leaf("client", "ca", "board"));
    }
    // Runs in the board's directory, so the bare file names in the openssl commands resolve there.
    // A failing command records its output and returns false, which stops the && chains of the
    // callers, and the ASSERT in SetUp then ends the test.
    bool Sh(const std::string &cmd) {
        CommandOutput r = RunCommand("cd " + board_.dir() + " && " + cmd);
        if (r.code != 0) ADD_FAILURE() << cmd << ": " << r.out;
        return r.code == 0;
    }
    bool Ca(const std::string &name) {
        return Sh("openssl ecparam -name prime256v1 -genkey -noout -out " + name + ".key") &&
               Sh("openssl req -x509 -new -key " + name + ".key -subj /CN=" + name + "-ca -days 3650 -out " +
                  name + ".pem");
    }
    // Makes a key, a signing request and a certificate signed by `ca`. The checked name goes into
    // the subjectAltName extension, and the common name is just the file's label: a common name
    // holds at most 64 characters, too few for kLongName.
    bool Leaf(const std::string &name, const std::string &ca, const std::string &dns) {
        board_.Write(name + ".ext", "subjectAltName=DNS:" + dns + "\nbasicConstraints=CA:FALSE\n");
        return Sh("openssl ecparam -name prime256v1 -genkey -noout -out " + name + ".key") &&
               Sh("openssl req -new -key " + name + ".key -subj /CN=" + name + " -out " + name + ".csr") &&
               Sh("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                  ".key -CAcreateserial -days 3650 -extfile " + name + ".ext -out " + name +
                  ".pem 2>/dev/null");
    }
    // Returns the text of the certificate and not its path, since the scripts receive it as a Lua
    // string.
    std::string Pem(const std::string &name) {
        CommandOutput r = RunCommand("cat " + board_.Path(name + ".pem"));
        return r.out;
    }
    std::string Key(const std::string &name) { return RunCommand("cat " + board_.Path(name + ".key")).out; }
    // s_server answering each line reversed, on the loopback.
    std::unique_ptr<Program> Server(uint16_t port, const std::vector<std::string> &extra) {
        // With exec the shell turns into openssl, so the process that Program started is the
        // server itself and not a shell with a child.
        std::string cmd = "exec openssl s_server -quiet -rev -accept 127.0.0.1:" + std::to_string(port) +
                          " -cert " + board_.Path("srv.pem") + " -key " + board_.Path("srv.key");
        // Quoted so that the shell passes each argument on whole; an argument must not contain a
        // single quote itself.
        for (const std::string &e : extra)
            cmd += " '" + e + "'";
        auto p = std::make_unique<Program>(std::vector<std::string>{"sh", "-c", cmd + " >/dev/null 2>&1"});
        // The board must not connect before the port is open. This is an EXPECT because ASSERT
        // macros return without a value and cannot be used in a function that returns a pointer.
        EXPECT_TRUE(WaitListening(port));
        return p;
    }
    Board board_;
};

// One line through a TLS socket: connect, send, read the reversed answer.
constexpr const char *kTlsLine = R"lua(
-- Returns the connect result and the answer (nil when there is none).
function tls_line(host, topic, ca, cert, key)
    local s = sock(topic, 0, false, true, 0, 0, 0, ca, cert, key)
    socket.connect(s, host, PORT)
    local ok, p = await(topic, socket.ON_LINE, 15000)
    local answer
    if ok and p == 0 then
        socket.tx(s, "hello tls\n")
        local stop = now_ms() + 5000
        answer = ""
        while not answer:find("\n") and now_ms() < stop do
            sys.waitUntil(topic, 500)
            local _, data = socket.read(s)
            answer = answer .. (data or "")
        end
    end
    socket.close(s)
    socket.release(s)
    return ok and p, answer
end
)lua";

// Both attempts run in one script, and the "phase" log lines mark where each begins. tls_line
// gives false when the wait times out and the event's value otherwise, so p == -1 proves a
// reported failure and not mere silence.
TEST_F(TlsTest, TheRightCaConnectsAndAWrongOneIsRefusedWithItsLogLine) {
    uint16_t port = FreePort();
    auto server = Server(port, {});
    auto r =
        board_.Start(Var("PORT", port) + Var("CA", Pem("ca")) + Var("WRONG", Pem("wrong")) + kTlsLine + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    log.info("phase", "wrong CA")
    local p, answer = tls_line("10.44.0.1", "A", WRONG)
    check(p == -1, "a server the CA does not sign fails", p)
    log.info("phase", "right CA")
    p, answer = tls_line("10.44.0.1", "B", CA)
    check(p == 0, "the right CA connects", p)
    check(answer == "slt olleh\n", "the answer", answer)
    finish()
end)
sys.run()
)lua",
                     "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    // The handshake fails on verification (X509 verify failed) and says so.
    size_t wrong = r.out.find("phase\twrong CA"), right = r.out.find("phase\tright CA");
    // Only the output between the two markers belongs to the wrong CA. The error code has to occur
    // in that part and must not occur after the second marker.
    std::string first = r.out.substr(wrong, right - wrong);
    EXPECT_NE(first.find(":0x2700, "), std::string::npos) << first;
    EXPECT_EQ(r.out.find(":0x2700, ", right), std::string::npos);
    // Both connections pass a CA, so the warning of the unverified connection must not show up.
    EXPECT_FALSE(r.Has("not verified"));
}

// tls_line is called without its CA argument, which leaves `ca` nil. The line still has to come
// back reversed, so the connection works and differs just by the logged warning.
TEST_F(TlsTest, WithoutACaTheConnectionIsMadeAndLoggedAsNotVerified) {
    uint16_t port = FreePort();
    auto server = Server(port, {});
    auto r = board_.Start(Var("PORT", port) + kTlsLine + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local p, answer = tls_line("10.44.0.1", "A")
    check(p == 0, "connected", p)
    check(answer == "slt olleh\n", "the answer", answer)
    finish()
end)
sys.run()
)lua",
                          "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
    // One connection must give exactly one warning, and the warning names the host that was asked
    // for.
    EXPECT_EQ(r.Count("TLS: no CA given, server 10.44.0.1 is not verified"), 1u) << r.out;
}

TEST_F(TlsTest, AClientCertificateAnswersTheServersRequest) {
    uint16_t port = FreePort();
    // The capital -Verify makes the client's certificate mandatory, where -verify would only ask
    // for it. That is why the second connection, made without one, is refused.
    auto server = Server(port, {"-Verify", "1", "-CAfile", board_.Path("ca.pem")});
    // After the two connections the script passes text that is no key, then text that is no
    // certificate. socket.config itself returns false with the reason, so neither case needs a
    // connection.
    auto r = board_.Start(Var("PORT", port) + Var("CA", Pem("ca")) + Var("CERT", Pem("client")) +
                              Var("KEY", Key("client")) + kTlsLine + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local p, answer = tls_line("10.44.0.1", "A", CA, CERT, KEY)
    check(p == 0, "connected with the client certificate", p)
    check(answer == "slt olleh\n", "the answer", answer)
    p = tls_line("10.44.0.1", "B", CA)
    check(p == -1, "refused without one", p)
    local s = socket.create()
    local ok, why = socket.config(s, 0, false, true, 0, 0, 0, CA, CERT, "not a key")
    check(ok == false and why == "client certificate or key rejected", "a bad key is reported", ok, why)
    ok, why = socket.config(s, 0, false, true, 0, 0, 0, "not a certificate")
    check(ok == false and why == "server certificate rejected", "a bad CA is reported", ok, why)
    socket.release(s)
    finish()
end)
sys.run()
)lua",
                          "--net user", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
}

// The host name is the server name: with it s_server picks its second
// certificate, the only one issued for that name, so verification passes.
TEST_F(TlsTest, TheLongestServerNameSelectsItsCertificate) {
    uint16_t port = FreePort();
    // s_server presents long.pem when the client sends this name and srv.pem otherwise. The second
    // connection, to the plain address, shows that the first certificate is still the default.
    auto server = Server(port, {"-servername", kLongName, "-cert2", board_.Path("long.pem"), "-key2",
                                board_.Path("long.key")});
    auto r =
        board_.Start(Var("PORT", port) + Var("CA", Pem("ca")) + Var("NAME", kLongName) + kTlsLine + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local p, answer = tls_line(NAME, "A", CA)
    check(p == 0, "connected to the long name", p)
    check(answer == "slt olleh\n", "the answer", answer)
    p = tls_line("10.44.0.1", "B", CA)
    check(p == 0, "the first certificate without that name", p)
    finish()
end)
sys.run()
)lua",
                     "--net user,host=" + kLongName + "=10.44.0.1", 120);
    ASSERT_TRUE(r.Done()) << Report(r);
}

// A TLS stream fills the adapter like a plain one: the record that finds no
// room waits in Mbed TLS and leaves on the next confirmation.
TEST_F(TlsTest, AStreamThroughATlsEchoServerWaitsForRoomAndComesBackWhole) {
    if (!OnPath("socat")) GTEST_SKIP() << "socat is not installed (tools/install-deps.sh)";
    uint16_t port = FreePort();
    // PIPE sends every byte back. fork keeps the listener alive for the second stream, and
    // verify=0 is needed because socat would otherwise demand a certificate from the board.
    Program echo({"socat",
                  "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                      board_.Path("srv.pem") + ",key=" + board_.Path("srv.key"),
                  "PIPE"});
    ASSERT_TRUE(WaitListening(port));
    // A TLS record carries at most 16,384 bytes, so a send of 20,000 needs a second record for the
    // remaining 3,616. The second stream therefore covers a send that is only partly taken when
    // room runs out.
    auto r = board_.Start(Var("PORT", port) + Var("CA", Pem("ca")) + net::kEchoStream + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    check(echo_stream(PORT, 256 * 1024, "T", 0, false, true, 0, 0, 0, CA), "TLS stream")
    -- Sends larger than a TLS record: the part after a held record waits too.
    CHUNK = 20000
    check(echo_stream(PORT, 512 * 1024, "L", 0, false, true, 0, 0, 0, CA), "TLS stream of large sends")
    finish()
end)
sys.run()
)lua",
                          "--net user", 300);
    ASSERT_TRUE(r.Done()) << Report(r);
}

} // namespace
