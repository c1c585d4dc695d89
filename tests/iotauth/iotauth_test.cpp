// The iotauth library: each platform's credentials against the same values
// computed by the openssl command line (HMACs, digests, Base64) and python3
// (URL encoding), the defaults, unknown methods and bad arguments.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto_fakes.h"
#include "lua.hpp"

// Calls each platform's credential function from Lua and compares the strings it returns with
// values worked out independently by command line tools. The fixture's run() executes a chunk and
// turns its results into strings, and the tests index these as client id, user name and password,
// or their platform's equivalent. The helpers before the fixture build the reference values: sh()
// runs a command, sh_on() feeds it data through a temporary file, and the HMAC, digest, Base64 and
// quoting helpers are built on that. Times are passed in or left to the library's fixed defaults,
// so the expected strings do not change from day to day.
extern "C" int luaopen_iotauth(lua_State *L);

namespace {

// A command's standard output without its trailing newline.
std::string sh(const std::string &cmd) {
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    // gtest's ASSERT macros need a function returning void, so the failure is recorded by EXPECT
    // and the function leaves by itself before using the null pointer.
    if (!p) return {};
    std::string out;
    char buf[512];
    size_t n;
    // Appending by count keeps zero bytes that a string read would stop at.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // For a pipeline this is the exit status of its last command.
    EXPECT_EQ(pclose(p), 0) << cmd;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Runs `cmd` with "@F" replaced by the path of a temporary file holding `data`.
std::string sh_on(const std::string &cmd, const std::string &data) {
    // mkstemp overwrites the six X's with the name it chose and creates the file, so path must be
    // a writable array and is valid only after the call.
    char path[] = "/tmp/iotauth_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    std::string line = cmd;
    // Replaces the first "@F" only, and cmd must contain one: otherwise find() gives npos and
    // replace() throws. Data travels in the file and not on the command line, so quotes, newlines
    // and zero bytes need no shell escaping.
    line.replace(line.find("@F"), 2, path);
    std::string out = sh(line);
    unlink(path);
    return out;
}

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// openssl's HMAC in upper-case hex, or its Base64 when b64.
std::string ossl_hmac(const char *digest, const std::string &key, const std::string &data, bool b64 = false) {
    // The key goes over in hex because it may hold bytes that a shell argument cannot carry, such
    // as the leading zero in the Aliyun test's last row.
    std::string cmd = std::string("openssl mac -digest ") + digest + " -macopt hexkey:" + hex(key);
    // Without -binary the Base64 would be taken over the hex text instead of the MAC's bytes; -A
    // keeps it on one line.
    if (b64) return sh_on(cmd + " -binary -in @F HMAC | openssl base64 -A", data);
    return sh_on(cmd + " -in @F HMAC", data);
}

// With -r openssl prints the lower-case hex digest, a space and then the file name, so the text
// before the first space is the digest.
std::string ossl_digest(const char *digest, const std::string &data) {
    std::string out = sh_on(std::string("openssl dgst -") + digest + " -r @F", data);
    return out.substr(0, out.find(' '));
}

// The decoded bytes come back as hex, since sh() strips trailing newlines and would shorten a key
// that ends in the byte 0a. The -v stops od from folding repeated lines into an asterisk, and tr
// removes its spacing and line breaks.
std::string b64decode(const std::string &text) {
    return unhex(sh_on("openssl base64 -d -A -in @F | od -An -v -tx1 | tr -d ' \\n'", text));
}

// Keeps empty pieces, so n separators give n + 1 strings: "a;;b" becomes "a", "" and "b". Starting
// with one empty string means out.back() is valid from the first character on.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s)
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    return out;
}

// True for an empty string, so callers check the length as well.
bool lower_letters(const std::string &s) {
    for (char c : s)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// python3's URL quoting of each line, in one run (the interpreter starts slowly).
std::vector<std::string> py_quote(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    // safe="" makes quote() escape '/' too, which it leaves alone by default. The script needs a
    // real line break because Python does not allow a for statement after a semicolon. Each input
    // line gives one output line, so an input must not contain a newline itself.
    std::string out =
        sh_on("python3 -c 'import sys,urllib.parse\n"
              "for l in open(sys.argv[1]).read().splitlines(): print(urllib.parse.quote(l,safe=\"\"))' @F",
              text);
    std::vector<std::string> q = split(out, '\n');
    EXPECT_EQ(q.size(), lines.size());
    // A wrong count has been reported by now; the resize keeps the callers' indexing by position
    // within bounds.
    q.resize(lines.size());
    return q;
}

class IotAuth : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes::log_lines().clear();
        fakes::attack_from = -1;
        L = luaL_newstate();
        luaL_openlibs(L);
        // requiref leaves the module on the stack as well as setting the global, so the stack is
        // cleared after it.
        luaL_requiref(L, "iotauth", luaopen_iotauth, 1);
        lua_settop(L, 0);
    }
    void TearDown() override {
        lua_close(L);
        // Counted after lua_close, so that blocks still owned by the Lua state have been given
        // back and anything left over is a leak.
        EXPECT_EQ(fakes::live_blocks(), 0u);
    }
    // The chunk's results; {"error: <message>"} when it raised.
    std::vector<std::string> run(const std::string &code) {
        // An empty stack makes the chunk's first result index 1, which the loop below relies on.
        lua_settop(L, 0);
        if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK)
            return {std::string("error: ") + lua_tostring(L, -1)};
        std::vector<std::string> out;
        for (int i = 1; i <= lua_gettop(L); i++) {
            size_t len;
            // luaL_tolstring pushes the converted string, and the pop below takes it off again;
            // otherwise lua_gettop would grow with each pass and the loop would not end. It also
            // turns nil and booleans into text, which is why tests compare with "false".
            const char *s = luaL_tolstring(L, i, &len);
            out.emplace_back(s, len);
            lua_pop(L, 1);
        }
        lua_settop(L, 0);
        return out;
    }
    using Creds = std::vector<std::string>;
    lua_State *L = nullptr;
};

// The method name is accepted in upper or lower case but appears in lower case in the client id. A
// true fifth argument gives securemode 2, and false or none gives 3. A missing or nil time becomes
// 32472115200, while an explicit 0 is kept.
TEST_F(IotAuth, AliyunMatchesOpenssl) {
    struct Case {
        const char *call;
        const char *sign_name; // in the client id
        const char *digest;
        const char *t;
        int mode;
    } cases[] = {
        {"iotauth.aliyun('a1Pk', 'dev1', 'Secr3t')", "hmacmd5", "MD5", "32472115200", 3},
        {"iotauth.aliyun('a1Pk', 'dev1', 'Secr3t', 'HMACMD5', nil, false)", "hmacmd5", "MD5", "32472115200",
         3},
        {"iotauth.aliyun('a1Pk', 'dev1', 'Secr3t', 'hmacsha1', 1700000000, true)", "hmacsha1", "SHA1",
         "1700000000", 2},
        {"iotauth.aliyun('a1Pk', 'dev1', 'Secr3t', 'HMACSHA1', 5)", "hmacsha1", "SHA1", "5", 3},
        {"iotauth.aliyun('a1Pk', 'dev1', 'Secr3t', 'HMACSHA256', nil, true)", "hmacsha256", "SHA256",
         "32472115200", 2},
        {"iotauth.aliyun('k', 'd', '\\0\\1key', 'hmacsha256', 0)", "hmacsha256", "SHA256", "0", 3},
    };
    for (const Case &c : cases) {
        Creds got = run(std::string("return ") + c.call);
        // When the chunk raised, got holds the single error text, so printing got[0] shows the
        // reason.
        ASSERT_EQ(got.size(), 3u) << c.call << " " << got[0];
        // The last row uses one-letter names and a secret with a zero byte; its user name "d&k"
        // tells it apart.
        bool short_ids = got[1] == "d&k";
        std::string pk = short_ids ? "k" : "a1Pk", dn = short_ids ? "d" : "dev1";
        // The explicit length of 5 is needed, because a string built from the bare literal would
        // end at the leading zero byte.
        std::string secret = short_ids ? std::string("\0\1key", 5) : "Secr3t";
        EXPECT_EQ(got[0], pk + "." + dn + "|securemode=" + std::to_string(c.mode) +
                              ",signmethod=" + c.sign_name + ",timestamp=" + c.t + "|")
            << c.call;
        EXPECT_EQ(got[1], dn + "&" + pk);
        // Names and values are run together without separators: for time 5 the text is
        // "clientIda1Pk.dev1deviceNamedev1productKeya1Pktimestamp5".
        std::string text =
            "clientId" + pk + "." + dn + "deviceName" + dn + "productKey" + pk + "timestamp" + c.t;
        EXPECT_EQ(got[2], ossl_hmac(c.digest, secret, text)) << c.call; // upper-case hex
    }
}

// The key is given in Base64 and the HMAC uses its decoded bytes. The signed text holds expiry,
// method, resource and version, separated by newlines, in a different order from the token's
// fields. The method keeps the case it was passed in, both in that text and in the token.
TEST_F(IotAuth, OnenetMatchesOpensslAndPython) {
    const std::string key_b64 = "dGhlLWRldmljZS1rZXktb2YtMzJieXRlcy0hISEhISE=";
    const std::string key = b64decode(key_b64);
    ASSERT_EQ(key.size(), 32u);
    struct Case {
        std::string args; // after product id, device name and key
        std::string method, digest, et, version, res;
    };
    std::vector<Case> cases = {
        {"", "md5", "MD5", "32472115200", "2018-10-31", ""},
        {", 'SHA1', 1700000000", "SHA1", "SHA1", "1700000000", "2018-10-31", ""},
        {", 'sha256', 100, '2020-01-01', 'a b&c=d?e#f%g+h/i'", "sha256", "SHA256", "100", "2020-01-01",
         "a b&c=d?e#f%g+h/i"},
    };
    // Many device names, so the signatures include '+', '/' and '='.
    std::string seen;
    for (int n = 0; n < 24; n++) {
        std::string dev = "dev" + std::to_string(n);
        cases.push_back({"", "md5", "MD5", "32472115200", "2018-10-31", ""});
        // The "--" is a marker for the loop below, not Lua source: the rest is taken as the device
        // name, and the call is made with default arguments.
        cases.back().args = "--" + dev;
    }
    struct Expect {
        std::string call, dev, res, sign;
        Creds got;
    };
    std::vector<Expect> expects;
    std::vector<std::string> to_quote;
    for (const Case &c : cases) {
        bool named = c.args.rfind("--", 0) == 0;
        Expect e;
        e.dev = named ? c.args.substr(2) : "pump7";
        e.call = "return iotauth.onenet('prod42', '" + e.dev + "', '" + key_b64 + "'" +
                 (named ? "" : c.args) + ")";
        e.got = run(e.call);
        ASSERT_EQ(e.got.size(), 3u) << e.call << " " << e.got[0];
        // Without a resource argument the library uses the device's own path, for example
        // products/prod42/devices/pump7.
        e.res = c.res.empty() ? "products/prod42/devices/" + e.dev : c.res;
        e.sign =
            ossl_hmac(c.digest.c_str(), key, c.et + "\n" + c.method + "\n" + e.res + "\n" + c.version, true);
        // Two entries per case, so case i finds its quoted resource at 2 * i and its quoted
        // signature at 2 * i + 1. The signature is computed over the unquoted resource; quoting
        // applies only to the finished token.
        to_quote.push_back(e.res);
        to_quote.push_back(e.sign);
        expects.push_back(e);
        seen += e.sign;
    }
    std::vector<std::string> quoted = py_quote(to_quote);
    for (size_t i = 0; i < expects.size(); i++) {
        const Case &c = cases[i];
        const Expect &e = expects[i];
        EXPECT_EQ(e.got[0], e.dev);
        EXPECT_EQ(e.got[1], "prod42");
        EXPECT_EQ(e.got[2], "version=" + c.version + "&res=" + quoted[2 * i] + "&et=" + c.et +
                                "&method=" + c.method + "&sign=" + quoted[2 * i + 1])
            << e.call;
    }
    // Guards the test itself: if no signature held one of these characters, their escaping would
    // go untested.
    EXPECT_NE(seen.find('+'), std::string::npos);
    EXPECT_NE(seen.find('/'), std::string::npos);
    EXPECT_NE(seen.find('='), std::string::npos);
    // The expected escapes are spelled out here, so this check does not depend on python3.
    Creds def = run("return iotauth.onenet('p', 'd', '" + key_b64 + "')");
    EXPECT_NE(def[2].find("&res=products%2Fp%2Fdevices%2Fd&"), std::string::npos) << def[2];
}

// The client id ends in a flag and the hour as yyyymmddhh. The flag is 1 when a time is passed,
// even 0, and 0 when it is missing or nil. For 1700000000 the hour is 2023111422; Tokyo's zone
// would make it 2023111507.
TEST_F(IotAuth, IotdaHourIsUtc) {
    setenv("TZ", "Asia/Tokyo", 1); // must not matter
    tzset();
    struct Case {
        const char *call;
        const char *client_id;
    } cases[] = {
        {"iotauth.iotda('dev_9', 'pw')", "dev_9_0_0_2998123116"},
        {"iotauth.iotda('dev_9', 'pw', nil)", "dev_9_0_0_2998123116"},
        {"iotauth.iotda('dev_9', 'pw', 1700000000)", "dev_9_0_1_2023111422"},
        {"iotauth.iotda('dev_9', 'pw', 0)", "dev_9_0_1_1970010100"},
    };
    for (const Case &c : cases) {
        Creds got = run(std::string("return ") + c.call);
        ASSERT_EQ(got.size(), 3u) << c.call << " " << got[0];
        EXPECT_EQ(got[0], c.client_id);
        EXPECT_EQ(got[1], "dev_9");
        // The ten digits of the hour are the HMAC's key and the device's password is the message,
        // not the other way round.
        std::string h = got[0].substr(got[0].size() - 10);
        EXPECT_EQ(got[2], lower(ossl_hmac("SHA256", h, "pw"))) << c.call;
    }
    // The environment belongs to the whole process, so the zone is put back for the tests that
    // follow.
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(run("return pcall(iotauth.iotda, 'd', 'pw', -1)")[0], "false");
}

// The user name joins product and device, app id, connection id and expiry with semicolons. The
// password is the HMAC of that whole user name under the decoded key, in lower-case hex, followed
// by the method's name.
TEST_F(IotAuth, QcloudUserNameAndPassword) {
    const std::string psk_b64 = "c2VjcmV0LXBzay0xMjM0NQ==";
    const std::string psk = b64decode(psk_b64);
    struct Case {
        std::string args, appid, expiry, digest, suffix;
    } cases[] = {
        {"", "12010126", "32472115200", "SHA256", ";hmacsha256"},
        {", 'SHA1', 1700000000, '777'", "777", "1700000000", "SHA1", ";hmacsha1"},
        {", 'sha1'", "12010126", "32472115200", "SHA1", ";hmacsha1"},
    };
    for (const Case &c : cases) {
        std::string call = "return iotauth.qcloud('PROD', 'dev1', '" + psk_b64 + "'" + c.args + ")";
        Creds got = run(call);
        ASSERT_EQ(got.size(), 3u) << call << " " << got[0];
        EXPECT_EQ(got[0], "PRODdev1");
        std::vector<std::string> f = split(got[1], ';');
        // Five values, the first two run together.
        ASSERT_EQ(f.size(), 4u) << got[1];
        EXPECT_EQ(f[0], "PRODdev1");
        EXPECT_EQ(f[1], c.appid);
        EXPECT_TRUE(f[2].size() == 5 && lower_letters(f[2])) << got[1];
        EXPECT_EQ(f[3], c.expiry);
        // The connection id cannot be known in advance, so the reference is computed from the user
        // name just returned.
        EXPECT_EQ(got[2], lower(ossl_hmac(c.digest.c_str(), psk, got[1])) + c.suffix) << call;
    }
    // A fresh connection id each call.
    Creds a = run("return iotauth.qcloud('P', 'd', '" + psk_b64 + "')");
    Creds b = run("return iotauth.qcloud('P', 'd', '" + psk_b64 + "')");
    EXPECT_NE(a[1], b[1]);
    // The password signs the user name, so a new connection id must change it too.
    EXPECT_NE(a[2], b[2]);
}

// The signed text is not the user name: it starts with "deviceId=" and leaves out signMethod,
// while the timestamp and the two modes appear in both.
TEST_F(IotAuth, TuyaMatchesOpenssl) {
    struct Case {
        const char *call;
        const char *t;
    } cases[] = {
        {"iotauth.tuya('6c95aa', 'tuyaSecret')", "7258089600"},
        {"iotauth.tuya('6c95aa', 'tuyaSecret', 1700000000)", "1700000000"},
    };
    for (const Case &c : cases) {
        Creds got = run(std::string("return ") + c.call);
        ASSERT_EQ(got.size(), 3u) << c.call << " " << got[0];
        std::string t = c.t;
        EXPECT_EQ(got[0], "tuyalink_6c95aa");
        EXPECT_EQ(got[1], "6c95aa|signMethod=hmacSha256,timestamp=" + t + ",secureMode=1,accessType=1");
        EXPECT_EQ(got[2], lower(ossl_hmac("SHA256", "tuyaSecret",
                                          "deviceId=6c95aa,timestamp=" + t + ",secureMode=1,accessType=1")));
    }
}

// The password is a plain digest with the secret appended directly to the text, not an HMAC. A
// time that is missing or 0 is left out of the user name but still stands as 0 in the digested
// text. The method is passed in lower case and written in upper case.
TEST_F(IotAuth, BaiduMatchesOpenssl) {
    struct Case {
        const char *call;
        const char *user;
        const char *digest;
        const char *text;
    } cases[] = {
        {"iotauth.baidu('core1', 'key1', 'sec1')", "thingidp@core1|key1|MD5", "md5", "key1&0&MD5sec1"},
        {"iotauth.baidu('core1', 'key1', 'sec1', 'md5', 0)", "thingidp@core1|key1|MD5", "md5",
         "key1&0&MD5sec1"},
        {"iotauth.baidu('core1', 'key1', 'sec1', 'sha256', 1700000000)",
         "thingidp@core1|key1|1700000000|SHA256", "sha256", "key1&1700000000&SHA256sec1"},
    };
    for (const Case &c : cases) {
        Creds got = run(std::string("return ") + c.call);
        ASSERT_EQ(got.size(), 3u) << c.call << " " << got[0];
        EXPECT_EQ(got[0], "core1");
        EXPECT_EQ(got[1], c.user);
        EXPECT_EQ(got[2], ossl_digest(c.digest, c.text)) << c.call;
    }
}

// Outputs not yet written when the method is refused stay empty; the method
// name is logged, never a secret.
TEST_F(IotAuth, UnknownMethodLogsAndLeavesEmptyStrings) {
    struct Case {
        const char *call;
        const char *method;
        const char *expect; // the three results joined by "|"
    } cases[] = {
        {"iotauth.aliyun('pk', 'dn', 'S3CR', 'hmacSha1')", "hmacSha1", "||"},
        {"iotauth.onenet('pid', 'dn', 'UzNDUg==', 'sha512')", "sha512", "||"},
        {"iotauth.qcloud('pid', 'dn', 'UzNDUg==', 'md5', 99, 'app')", "md5", "|piddn;app;*;99|"},
        {"iotauth.baidu('core', 'key', 'S3CR', 'SHA1')", "SHA1", "||"},
    };
    for (const Case &c : cases) {
        fakes::log_lines().clear();
        Creds got = run(std::string("return ") + c.call);
        ASSERT_EQ(got.size(), 3u) << c.call << " " << got[0];
        std::string user = got[1];
        // Only the qcloud row has a user name here, since it is written before the method is
        // looked at. Its five-letter connection id differs on each call and is replaced by "*";
        // the size check skips the empty names, where find() would have no match.
        if (user.size() > 5) user.replace(user.find(";app;") + 5, 5, "*");
        EXPECT_EQ(got[0] + "|" + user + "|" + got[2], c.expect) << c.call;
        // Comparing the whole log also proves that nothing else was logged.
        EXPECT_EQ(fakes::log_lines(), std::string("4/iotauth not support: ") + c.method + "\n") << c.call;
        EXPECT_EQ(fakes::log_lines().find("S3CR"), std::string::npos);
    }
}

// Each args string is pasted after "pcall(", so it begins with the function itself and the error
// comes back as false and a message. Wrong types and unusable keys name the argument, whereas text
// that outgrows its space gives "input too long". A group of four Base64 characters holds three
// bytes, so 22 groups make 66.
TEST_F(IotAuth, BadArguments) {
    const std::string long_name(190, 'n');
    struct Case {
        std::string args;  // of pcall
        std::string error; // start of the message
    } cases[] = {
        {"iotauth.aliyun, 'pk', 'dn'", "bad argument #3"},
        {"iotauth.aliyun, 'pk', 'dn', 's', 'hmacmd5', 'soon'", "bad argument #5"},
        {"iotauth.onenet, 'pid', 'dn'", "bad argument #3"},
        {"iotauth.onenet, 'pid', 'dn', 'not base64!'", "bad argument #3"},
        {"iotauth.onenet, 'pid', 'dn', string.rep('QUFB', 22)",
         "bad argument #3"}, // 66 bytes: too long a key
        {"iotauth.qcloud, 'pid', 'dn', string.rep('QUFB', 17)", "bad argument #3"}, // 51 bytes
        {"iotauth.iotda, 'dev'", "bad argument #2"},
        {"iotauth.iotda, 'dev', 'pw', 'x'", "bad argument #3"},
        {"iotauth.tuya", "bad argument #1"},
        {"iotauth.baidu, 'c', 'k'", "bad argument #3"},
        {"iotauth.aliyun, 'pk', '" + long_name + "', 's'", "input too long"},
        {"iotauth.onenet, 'pid', 'dn', 'QUFB', 'md5', 1, '2018-10-31', string.rep('/', 22)",
         "input too long"},
        {"iotauth.onenet, 'pid', 'dn', 'QUFB', 'md5', 1, 'version-too-long'", "input too long"},
        {"iotauth.baidu, 'c', string.rep('k', 95), 's'", "input too long"},
        {"iotauth.tuya, '" + long_name + "', 's'", "input too long"},
    };
    for (const Case &c : cases) {
        Creds got = run("return pcall(" + c.args + ")");
        ASSERT_EQ(got.size(), 2u) << c.args;
        EXPECT_EQ(got[0], "false") << c.args;
        // rfind with position 0 matches at the start only, so the rest of the message is free to
        // vary.
        EXPECT_EQ(got[1].rfind(c.error, 0), 0u) << c.args << ": " << got[1];
    }
    // The longest inputs that fit are still served.
    Creds fit =
        run("return iotauth.onenet('pid', 'dn', 'QUFB', 'md5', 1, '2018-10-31', string.rep('/', 21))");
    ASSERT_EQ(fit.size(), 3u) << fit[0];
    EXPECT_NE(fit[2].find("&res=" + py_quote({std::string(21, '/')})[0] + "&"), std::string::npos);
}

} // namespace
