// Servers for the protocol-client tests, each a Debian program started by the
// test with its own configuration in the case's folder: mosquitto, lighttpd,
// chronyd; certificates made with openssl; and lossy namespace links through
// nftables. Peers listen on the loopback (reached from the board through the
// user-mode gateway 10.44.0.1) or on 10.77.0.1 in a namespace pair of
// tools/netns.sh.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net_board.h"

namespace proto {

using net::Board;
using net::Report;
using net::Run;
using net::Var;
using wz::FreePort;
using wz::Netns;
using wz::OnPath;
using wz::WaitListening;

inline std::string Slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool Sh(const std::string &cmd, std::string *out = nullptr) {
    CommandOutput r = RunCommand(cmd);
    if (out) *out = r.out;
    return r.code == 0;
}

// A program run through sh in the background; its output goes to a file.
// Stopped (SIGTERM to its pid, then waited for) by Stop or at the end.
class Daemon {
  public:
    Daemon() = default;
    Daemon(const std::string &cmd, const std::string &out_file) { Start(cmd, out_file); }
    ~Daemon() { Stop(); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    void Start(const std::string &cmd, const std::string &out_file) {
        Stop();
        pid_ = fork();
        if (pid_ == 0) {
            std::string full = "exec " + cmd + " >>" + out_file + " 2>&1";
            execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    void Stop(int sig = SIGTERM) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void Signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Kills the processes this one forked (a forking server's connections),
    // each by its id; the program itself goes on. How many were killed.
    int KillChildren() const {
        if (pid_ <= 0) return 0;
        std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
        int n = 0;
        for (pid_t child; f >> child; n++)
            kill(child, SIGKILL);
        return n;
    }

  private:
    pid_t pid_ = -1;
};

// Certificates of a private CA for the TLS cases (EC P-256).
class Certs {
  public:
    explicit Certs(const Board &b) : b_(b) {}
    bool Ca(const std::string &name) {
        return Do("openssl ecparam -name prime256v1 -genkey -noout -out " + name + ".key") &&
               Do("openssl req -x509 -new -key " + name + ".key -subj /CN=" + name + "-ca -days 3650 -out " +
                  name + ".pem");
    }
    // A leaf for `dns` signed by `ca`.
    bool Leaf(const std::string &name, const std::string &ca, const std::string &dns) {
        b_.Write(name + ".ext", "subjectAltName=DNS:" + dns + "\nbasicConstraints=CA:FALSE\n");
        return Do("openssl ecparam -name prime256v1 -genkey -noout -out " + name + ".key") &&
               Do("openssl req -new -key " + name + ".key -subj /CN=" + dns + " -out " + name + ".csr") &&
               Do("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                  ".key -CAcreateserial -days 3650 -extfile " + name + ".ext -out " + name +
                  ".pem 2>/dev/null");
    }
    std::string Pem(const std::string &name) const { return Slurp(b_.Path(name + ".pem")); }
    std::string Path(const std::string &name) const { return b_.Path(name); }

  private:
    bool Do(const std::string &cmd) {
        std::string out;
        bool ok = Sh("cd " + b_.dir() + " && " + cmd, &out);
        if (!ok) ADD_FAILURE() << cmd << ": " << out;
        return ok;
    }
    const Board &b_;
};

// mosquitto -v with a configuration of its own on a free loopback port (and a
// TLS port when a certificate is given); its log is kept in the case's folder.
class Mosquitto {
  public:
    Mosquitto(const Board &b, std::string extra = "allow_anonymous true\n")
        : b_(b), extra_(std::move(extra)) {}
    uint16_t port() const { return port_; }
    uint16_t tls_port() const { return tls_port_; }
    // A second listener with TLS: certificate and key files of the case.
    void Tls(const std::string &ca, const std::string &cert, const std::string &key) {
        tls_ = "listener " + std::string("%TLS%") + " 127.0.0.1\ncafile " + ca + "\ncertfile " + cert +
               "\nkeyfile " + key + "\n";
    }
    bool Start() {
        if (!port_) port_ = FreePort();
        if (!tls_.empty() && !tls_port_) tls_port_ = FreePort();
        std::string tls = tls_;
        if (!tls.empty()) tls.replace(tls.find("%TLS%"), 5, std::to_string(tls_port_));
        b_.Write("mosquitto.conf", "per_listener_settings false\nuser root\nlistener " +
                                       std::to_string(port_) + " 127.0.0.1\n" + extra_ + tls);
        d_.Start("mosquitto -v -c " + b_.Path("mosquitto.conf"), b_.Path("mosquitto.log"));
        return WaitListening(port_) && (!tls_port_ || WaitListening(tls_port_));
    }
    void Stop() { d_.Stop(); }
    bool Restart() {
        Stop();
        return Start();
    }
    void Reload() const { d_.Signal(SIGHUP); }
    std::string Log() const { return Slurp(b_.Path("mosquitto.log")); }

  private:
    const Board &b_;
    std::string extra_, tls_;
    uint16_t port_ = 0, tls_port_ = 0;
    Daemon d_;
};

// mosquitto_sub -v on the loopback broker, one line per message in a file.
class Subscriber {
  public:
    Subscriber(const Board &b, uint16_t port, const std::string &topic, const std::string &file = "sub.txt")
        : path_(b.Path(file)) {
        d_.Start("stdbuf -oL mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port) + " -q 2 -v -t '" +
                     topic + "'",
                 path_);
        usleep(300000);
    }
    std::string Lines() const { return Slurp(path_); }
    // Waits (bounded, host time) until the output holds `what`.
    bool WaitFor(const std::string &what, int ms = 10000) const {
        for (int i = 0; i < ms / 20; i++) {
            if (Lines().find(what) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }

  private:
    std::string path_;
    Daemon d_;
};

inline bool Publish(uint16_t port, const std::string &args) {
    std::string out;
    bool ok = Sh("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " " + args, &out);
    if (!ok) ADD_FAILURE() << "mosquitto_pub " << args << ": " << out;
    return ok;
}

// Loses about `percent` % of the packets both ways on the peer's end of a
// namespace pair (nftables in the peer namespace); undone by Clear().
inline bool Lossy(const Netns &ns, int percent) {
    std::string p = "ip netns exec " + ns.name() + "-peer nft ";
    return Sh(p + "add table inet vxloss") &&
           Sh(p + "'add chain inet vxloss in { type filter hook input priority 0; }'") &&
           Sh(p + "'add chain inet vxloss out { type filter hook output priority 0; }'") &&
           Sh(p + "add rule inet vxloss in iifname eth0 numgen random mod 100 lt " + std::to_string(percent) +
              " counter drop") &&
           Sh(p + "add rule inet vxloss out oifname eth0 numgen random mod 100 lt " +
              std::to_string(percent) + " counter drop");
}

// The packets the loss rules dropped so far.
inline long Dropped(const Netns &ns) {
    std::string out;
    Sh("ip netns exec " + ns.name() + "-peer nft list table inet vxloss", &out);
    long n = 0;
    for (size_t at = out.find("packets "); at != std::string::npos; at = out.find("packets ", at + 1))
        n += atol(out.c_str() + at + 8);
    return n;
}

// Waits (bounded, host time) until `count` sockets of the peer namespace
// listen on the port: "t" TCP, "u" UDP.
inline bool PeerListening(const Netns &ns, const std::string &kind, uint16_t port, int count = 1) {
    for (int i = 0; i < 100; i++) {
        std::string out;
        Sh("ip netns exec " + ns.name() + "-peer ss -" + kind + "ln | grep -c ':" + std::to_string(port) +
               " '",
           &out);
        if (atoi(out.c_str()) >= count) return true;
        usleep(50000);
    }
    return false;
}

// A board run on the namespace whose link loses `percent` % of its packets
// from the moment the script logs "LOSS-ON"; *lossy tells whether the rules
// went in.
inline Run LossyRun(const Board &b, const Netns &ns, const std::string &lua, int max_s, int percent,
                    bool *lossy) {
    *lossy = false;
    return b.Start(lua, "--net netns:" + ns.name(), max_s, [&](const std::string &line) {
        if (!*lossy && line.find("LOSS-ON") != std::string::npos) *lossy = Lossy(ns, percent);
    });
}

// The namespace pair with dnsmasq on the peer, or a skip reason.
inline std::string NetnsSkipReason() {
    if (geteuid() != 0) return "network namespaces need root";
    for (const char *tool : {"ip", "dnsmasq", "nft"})
        if (!OnPath(tool)) return std::string(tool) + " is not installed (tools/install-deps.sh)";
    return "";
}

} // namespace proto

namespace proto {

// lighttpd on a free loopback port serving the case's www folder, with CGI
// for ".sh" files (run by /bin/sh), request headers in its error log, an
// optional https port and an optional rate limit per connection.
class Lighttpd {
  public:
    explicit Lighttpd(const Board &b) : b_(b) { Sh("mkdir -p " + b.Path("www/cgi-bin")); }
    uint16_t port() const { return port_; }
    uint16_t tls_port() const { return tls_port_; }
    std::string Www(const std::string &name) const { return b_.Path("www/" + name); }
    // PEM holding certificate and key, for an https listener.
    void Tls(const std::string &pem) { pem_ = pem; }
    void RateKib(int kib) { rate_ = kib; }
    // Replies sent as they come from a CGI (chunked when their length is
    // not known), not gathered first.
    void Stream() { stream_ = true; }
    // A CGI script in www/cgi-bin.
    void Cgi(const std::string &name, const std::string &body) const {
        b_.Write("www/cgi-bin/" + name, "#!/bin/sh\n" + body);
        chmod(Www("cgi-bin/" + name).c_str(), 0755);
    }
    bool Start() {
        if (!port_) port_ = FreePort();
        std::string conf = "server.document-root = \"" + b_.Path("www") +
                           "\"\nserver.port = " + std::to_string(port_) + "\nserver.bind = \"127.0.0.1\"\n" +
                           "server.modules = (\"mod_cgi\", \"mod_accesslog\"" +
                           (pem_.empty() ? "" : ", \"mod_openssl\"") + ")\nserver.errorlog = \"" +
                           b_.Path("lighttpd.log") + "\"\naccesslog.filename = \"" + b_.Path("access.log") +
                           "\"\ndebug.log-request-header = \"enable\"\n" +
                           "cgi.assign = (\".sh\" => \"/bin/sh\")\nmimetype.assign = (\"\" => "
                           "\"application/octet-stream\")\n";
        if (stream_) conf += "server.stream-response-body = 2\n";
        if (rate_) conf += "connection.kbytes-per-second = " + std::to_string(rate_) + "\n";
        if (!pem_.empty()) {
            if (!tls_port_) tls_port_ = FreePort();
            conf += "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(tls_port_) +
                    "\" {\n ssl.engine = \"enable\"\n ssl.pemfile = \"" + pem_ + "\"\n}\n";
        }
        b_.Write("lighttpd.conf", conf);
        d_.Start("lighttpd -D -f " + b_.Path("lighttpd.conf"), b_.Path("lighttpd.out"));
        return WaitListening(port_) && (!tls_port_ || WaitListening(tls_port_));
    }
    std::string Log() const { return Slurp(b_.Path("lighttpd.log")) + Slurp(b_.Path("lighttpd.out")); }
    std::string Access() const { return Slurp(b_.Path("access.log")); }
    // The header lines of the first request whose request line begins with
    // `start` (lighttpd logs each as "rqst: LINE"), up to the empty one.
    std::vector<std::string> Request(const std::string &start) const {
        std::vector<std::string> lines;
        std::string log = Log();
        size_t at = log.find("rqst: " + start);
        while (at != std::string::npos) {
            size_t from = at + 6, end = log.find('\n', from);
            std::string line = log.substr(from, end - from);
            if (line.empty()) break;
            lines.push_back(line);
            at = log.find("rqst: ", end);
        }
        return lines;
    }

  private:
    const Board &b_;
    std::string pem_;
    uint16_t port_ = 0, tls_port_ = 0;
    int rate_ = 0;
    bool stream_ = false;
    Daemon d_;
};

// A TCP relay on a free loopback port to `port`, one socat child per
// connection: Cut() ends every connection it carries, mid-transfer.
class Relay {
  public:
    explicit Relay(const Board &b, uint16_t to) : port_(FreePort()) {
        d_.Start("socat TCP4-LISTEN:" + std::to_string(port_) +
                     ",bind=127.0.0.1,reuseaddr,fork TCP4:127.0.0.1:" + std::to_string(to),
                 b.Path("relay.out"));
        WaitListening(port_);
    }
    uint16_t port() const { return port_; }
    int Cut() const { return d_.KillChildren(); }

  private:
    uint16_t port_;
    Daemon d_;
};

// A file of n pseudo-random bytes in the case's folder; its SHA-256 in hex.
inline std::string RandomFile(const std::string &path, size_t n, uint32_t seed) {
    std::string v(n, '\0');
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<char>(seed >> 16);
    }
    std::ofstream(path, std::ios::binary) << v;
    std::string out;
    Sh("sha256sum " + path, &out);
    return out.substr(0, 64);
}

} // namespace proto
