// Faults on the user-mode network: a script that stops reading while its
// peer keeps sending, fifty cable pulls, and the chip gone and back.
#include "net_board.h"

namespace {

using net::Board;
using net::Report;
using net::Var;
using wz::FreePort;
using wz::OnPath;
using wz::Program;
using wz::WaitListening;

// Fixture for the fault cases. GoogleTest builds a new object for each test, so a case starts with
// its own scratch folder and flash image and inherits nothing from the case before it.
class FaultTest : public ::testing::Test {
  protected:
    // A skip raised here keeps the test body from running at all. It covers the whole fixture, so
    // the case whose peer is a Python script needs socat on the path as well.
    void SetUp() override {
        if (!OnPath("socat")) GTEST_SKIP() << "socat is not installed (tools/install-deps.sh)";
    }
    // Peers are locals of the test bodies, so they are destroyed before this member removes the
    // folder their files are in.
    Board board_;
};

// A sender of `total` pattern bytes on one port and, on a second port, a
// control line that answers "?" with the bytes sent and the send queue, and
// "sha" with the SHA-256 of everything.
constexpr const char *kSender = R"py(
import fcntl, hashlib, select, socket, struct, sys, termios
dport, cport, total = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
payload = bytes((i * 7 + i // 4096) & 255 for i in range(total))
def listen(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s
ld, lc = listen(dport), listen(cport)
d, _ = ld.accept()
c, _ = lc.accept()
d.setblocking(False)
sent = 0
while True:
    w = [d] if sent < total else []
    r, w, _ = select.select([c], w, [], 0.05)
    if w:
        try:
            sent += d.send(payload[sent:sent + 65536])
        except BlockingIOError:
            pass
    if r:
        line = c.recv(100)
        if not line:
            break
        if line.startswith(b"sha"):
            c.send((hashlib.sha256(payload).hexdigest().upper() + "\n").encode())
        else:
            outq = struct.unpack("i", fcntl.ioctl(d, termios.TIOCOUTQ, b"\0" * 4))[0]
            c.send(("%d %d\n" % (sent, outq)).encode())
)py";

// The script opens the data connection but leaves it unread, polling the peer over the control
// connection instead. The stall counts as reached once the sent figure repeats five times in a
// row, with 200 ms between polls. Only then does it read everything and compare its SHA-256 with
// the peer's. The last "?" must show an empty send queue too, because the sent figure alone counts
// bytes the peer's kernel may still hold.
TEST_F(FaultTest, AReaderThatStopsFillsThePeersQueueAndADrainRecoversIt) {
    if (!OnPath("python3")) GTEST_SKIP() << "python3 is not installed";
    uint16_t dport = FreePort(), cport = FreePort();
    // The sender binds both ports, and its second bind would fail on an equal number, so draw
    // again until they differ.
    while (cport == dport)
        cport = FreePort();
    // 262,144 bytes. This has to exceed what the board and the buffers on the way absorb by more
    // than 32,768 bytes, or the script's check on the peer's queue at the stall fails.
    const int total = 256 * 1024;
    board_.Write("sender.py", kSender);
    Program sender({"python3", board_.Path("sender.py"), std::to_string(dport), std::to_string(cport),
                    std::to_string(total)});
    // The script connects to each port once and does not retry, so both listeners must be up
    // before the board starts.
    ASSERT_TRUE(WaitListening(dport) && WaitListening(cport));
    auto r = board_.Start(Var("DPORT", dport) + Var("CPORT", cport) + Var("TOTAL", total) + R"lua(
local function ask(c, what)
    socket.tx(c, what .. "\n")
    local text, stop = "", now_ms() + 5000
    while not text:find("\n") and now_ms() < stop do
        sys.waitUntil("C", 200)
        local _, data = socket.read(c)
        text = text .. (data or "")
    end
    return text
end
sys.taskInit(function()
    check(net_up(), "IP_READY")
    local d = sock("D")
    socket.connect(d, "10.44.0.1", DPORT)
    check(await("D", socket.ON_LINE), "data online")
    local c = sock("C")
    socket.connect(c, "10.44.0.1", CPORT)
    check(await("C", socket.ON_LINE), "control online")
    -- Nothing is read from d until the peer's sending stalls.
    local last, still, sent, outq = -1, 0, 0, 0
    for i = 1, 200 do
        sys.wait(200)
        sent, outq = ask(c, "?"):match("(%d+) (%d+)")
        sent, outq = tonumber(sent), tonumber(outq)
        if sent == last then still = still + 1 else still = 0 end
        last = sent
        if still >= 5 then break end
    end
    log.info("reader", "stalled", sent, outq)
    check(outq and outq > 32768, "the peer's queue grew", sent, outq)
    local h, got, rb = crypto.hash_init("SHA256"), 0, zbuff.create(4096)
    local stop = now_ms() + 60000
    while got < TOTAL and now_ms() < stop do
        local ok, n = socket.rx(d, rb)
        if n and n > 0 then
            crypto.hash_update(h, rb:toStr(0, rb:used()))
            got = got + n
            rb:del()
        else
            sys.waitUntil("D", 500)
        end
    end
    check(got == TOTAL, "everything read", got)
    sent, outq = ask(c, "?"):match("(%d+) (%d+)")
    check(tonumber(sent) == TOTAL and tonumber(outq) == 0, "the peer's queue drained", sent, outq)
    local want = ask(c, "sha"):match("%x+")
    check(crypto.hash_finish(h) == want, "the same bytes")
    finish()
end)
sys.run()
)lua",
                          "--net user", 300);
    // This needs the script to reach finish() with no failed check. A run cut off by the time
    // limit prints no DONE line and fails here too.
    ASSERT_TRUE(r.Done()) << Report(r);
    // The pause comes once the store holds at least 20,480 bytes; by how much
    // more depends on the pieces the chip had gathered.
    auto paused = [&] {
        // Looks for ", wait ", at least one digit, then "byte" directly behind. The marker is 7
        // characters long, so in ", wait 20480byte" the digits start at at + 7 and end before at +
        // 12, where "byte" is compared. A match without digits is passed over and the search goes
        // on.
        for (size_t at = r.out.find(", wait "); at != std::string::npos; at = r.out.find(", wait ", at + 1)) {
            size_t digits = r.out.find_first_not_of("0123456789", at + 7);
            if (digits > at + 7 && r.out.compare(digits, 4, "byte") == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(paused()) << "no RX_FULL pause seen";
    EXPECT_TRUE(r.Has("read waiting data"));
}

// Fifty pulls and inserts: every lost address is followed by a new one, and
// afterwards all seven sockets can be made and a connection works.
TEST_F(FaultTest, FiftyCablePullsGivePairedLossesAndLeases) {
    uint16_t port = FreePort();
    Program echo({"socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    ASSERT_TRUE(WaitListening(port));
    std::string faults;
    // Used for both the fault list and the script's FLAPS, so the two agree: 50 losses must pair
    // with 51 leases, the first one included.
    const int flaps = 50;
    for (int i = 0; i < flaps; i++) {
        // Board seconds: the cable is out for 2 and back for 3 before the next pull. The list
        // starts "unplug@10,plug@12,unplug@15,plug@17" and ends "unplug@255,plug@257". Each new
        // lease has to arrive within those 3 seconds, or the script's count of losses and leases
        // no longer pairs.
        int t = 10 + i * 5;
        faults +=
            (i ? "," : "") + std::string("unplug@") + std::to_string(t) + ",plug@" + std::to_string(t + 2);
    }
    // The limit of 400 board seconds leaves 143 after the last insert. The script subscribes
    // before its task starts, so the first lease is counted. It takes the heap baseline only after
    // that lease and a garbage collection, which keeps start-up allocations out of the comparison.
    auto r = board_.Start(Var("PORT", port) + Var("FLAPS", flaps) + R"lua(
local lost, ready = 0, 0
sys.subscribe("IP_LOSE", function() lost = lost + 1 end)
sys.subscribe("IP_READY", function() ready = ready + 1; if lost == FLAPS then sys.publish("LAST") end end)
sys.taskInit(function()
    check(net_up(), "IP_READY")
    sys.wait(500)
    collectgarbage()
    local _, start = rtos.meminfo("sys")
    check(sys.waitUntil("LAST", 400000), "the last lease", lost, ready)
    check(lost == FLAPS and ready == FLAPS + 1, "paired", lost, ready)
    local list = {}
    for i = 1, 7 do list[i] = socket.create() end
    for i = 1, 7 do check(list[i] ~= nil, "socket " .. i) end
    for i = 1, 7 do socket.release(list[i]) end
    local s = sock("S")
    socket.connect(s, "10.44.0.1", PORT)
    check(await("S", socket.ON_LINE), "a connection after the pulls")
    socket.close(s)
    socket.release(s)
    collectgarbage()
    sys.wait(200)
    local _, now = rtos.meminfo("sys")
    check(now == start, "board heap back to its start", start, now)
    finish()
end)
sys.run()
)lua",
                          "--net user --w5500-fault " + faults, 400);
    ASSERT_TRUE(r.Done()) << Report(r);
    EXPECT_EQ(r.Count("W5500_IND\tCABLE_REMOVE"), 0u); // not subscribed: published, not logged
}

// The chip is absent from second 10 to second 14. The script must be online before that, then sees
// its address go, releases the old socket, waits for a new lease and connects with a new socket.
TEST_F(FaultTest, AChipThatGoesAndComesBackLeasesAgain) {
    uint16_t port = FreePort();
    // With fork, socat keeps listening after it has accepted a client. The script connects twice,
    // before and after the gap, and without it the second connection would find no listener.
    Program echo({"socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
    ASSERT_TRUE(WaitListening(port));
    auto r = board_.Start(Var("PORT", port) + R"lua(
sys.taskInit(function()
    check(net_up(), "IP_READY")
    sys.wait(500)
    collectgarbage()
    local _, start = rtos.meminfo("sys")
    local s = sock("S")
    socket.connect(s, "10.44.0.1", PORT)
    check(await("S", socket.ON_LINE), "online before")
    check(sys.waitUntil("IP_LOSE", 20000), "the address goes with the chip")
    check(await("S", socket.EVENT, 5000) ~= nil, "the connection hears of it")
    socket.close(s)
    socket.release(s)
    check(sys.waitUntil("IP_READY", 30000), "a lease once it is back")
    s = sock("S")
    socket.connect(s, "10.44.0.1", PORT)
    check(await("S", socket.ON_LINE), "online after")
    socket.close(s)
    socket.release(s)
    collectgarbage()
    sys.wait(200)
    local _, now = rtos.meminfo("sys")
    check(now == start, "board heap back to its start", start, now)
    finish()
end)
sys.run()
)lua",
                          "--net user --w5500-fault absent@10,present@14", 120);
    // The heap comparison is one of the script's checks, so memory not given back after the two
    // connections also fails here.
    ASSERT_TRUE(r.Done()) << Report(r);
}

} // namespace
