// Random bytes from the board's generator, calendar dates for certificates,
// file digests against openssl, and the cipher and cipher-suite lists.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "crypto_fakes.h"
#include "vexo_crypto.h"

namespace {

// A partial piece costs a full generator read: 17 and 20 bytes take two, 128 bytes take 128 / 16 =
// 8, and an empty request takes none.
TEST(CryptoTrng, OneGeneratorReadPerSixteenBytes) {
    const struct {
        size_t len;
        int reads;
    } cases[] = {{0, 0}, {1, 1}, {16, 1}, {17, 2}, {20, 2}, {32, 2}, {128, 8}};
    for (const auto &c : cases) {
        fakes::attack_from = -1;
        fakes::rng_reads = 0;
        // One byte more than requested; its 0x77 must survive, which shows that the unused part of
        // the last 16-byte read is not copied out.
        std::vector<char> buf(c.len + 1, '\x77');
        EXPECT_EQ(vexo_crypto_trng(buf.data(), c.len), 0);
        EXPECT_EQ(fakes::rng_reads, c.reads) << c.len;
        EXPECT_EQ(buf[c.len], '\x77') << "wrote past " << c.len;
    }
    // Two requests in a row must differ, so the output really follows the generator's advancing
    // state.
    char a[20], b[20];
    vexo_crypto_trng(a, sizeof a);
    vexo_crypto_trng(b, sizeof b);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

// Forty bytes need three pieces, and the failure comes in the second. The whole buffer must be
// zero afterwards, including the part behind the failing piece, so that neither partial random
// data nor the old contents remain.
TEST(CryptoTrng, AnAttackedGeneratorGivesNothing) {
    fakes::rng_reads = 0;
    fakes::attack_from = 1; // the second read reports the attack
    std::vector<char> buf(40, '\x77');
    EXPECT_EQ(vexo_crypto_trng(buf.data(), buf.size()), -1);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(40, '\0'))
        << "the good first piece is wiped too";
    EXPECT_NE(fakes::log_lines().find("4/crypto random generator failed"), std::string::npos);
    fakes::attack_from = -1;
}

TEST(CryptoCalendar, MatchesTheHostsGmtime) {
    // The values sit on calendar edges. 978307199 is the last second of 2000, a leap year although
    // it ends a century. 4107542400 is 2100-03-01, which code that took 2100 for a leap year would
    // call 29 February.
    for (time_t t : {time_t{0}, time_t{59}, time_t{951782400} /* 2000-02-29 */, time_t{978307199},
                     time_t{1700000000}, time_t{4102444799} /* 2099-12-31 23:59:59 */, time_t{4107542400}}) {
        struct tm ours {
        }, host{};
        ASSERT_EQ(vexo_crypto_gmtime_r(&t, &ours), &ours);
        // The host's result is the reference for the six date and time fields; tm_wday and tm_yday
        // are not compared.
        gmtime_r(&t, &host);
        EXPECT_EQ(ours.tm_year, host.tm_year) << t;
        EXPECT_EQ(ours.tm_mon, host.tm_mon) << t;
        EXPECT_EQ(ours.tm_mday, host.tm_mday) << t;
        EXPECT_EQ(ours.tm_hour, host.tm_hour) << t;
        EXPECT_EQ(ours.tm_min, host.tm_min) << t;
        EXPECT_EQ(ours.tm_sec, host.tm_sec) << t;
    }
    // A time before 1970 is refused with a null result.
    time_t before = -1;
    struct tm tm {};
    EXPECT_EQ(vexo_crypto_gmtime_r(&before, &tm), nullptr);
}

// Collects what the command prints, joining lines longer than the buffer. If popen fails the
// result is empty.
std::string shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

// The last word of openssl dgst's line.
std::string openssl_dgst(const std::string &args, const std::string &path) {
    std::string line = shell("openssl dgst " + args + " " + path + " 2>/dev/null");
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    // Without a space rfind returns npos, and npos + 1 wraps to 0, so the whole line is returned,
    // even when it is empty.
    return line.substr(line.rfind(' ') + 1);
}

TEST(CryptoFile, DigestOfAFileAgreesWithOpenssl) {
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not on PATH";
    const char *dir = getenv("TMPDIR");
    // The process id keeps test runs that share a directory from using the same file.
    std::string path = std::string(dir ? dir : "/tmp") + "/vx_crypto_file_" + std::to_string(getpid());
    std::string data;
    for (int i = 0; i < 1500; i++)
        data += static_cast<char>(i * 7); // three pieces, the last one short
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the digests read it.
    std::ofstream(path, std::ios::binary) << data;

    uint8_t out[VEXO_CRYPTO_MD_MAX];
    const struct {
        const char *md;
        const char *theirs;
    } digests[] = {{"MD5", "-md5"}, {"SHA1", "-sha1"}, {"SHA256", "-sha256"}, {"SHA512", "-sha512"}};
    for (const auto &d : digests) {
        int n = vexo_crypto_md_file(d.md, out, nullptr, 0, path.c_str());
        ASSERT_GT(n, 0) << d.md;
        EXPECT_EQ(hex(out, n), openssl_dgst(d.theirs, path)) << d.md;
    }
    // A key turns the file digest into an HMAC, and the return value is still the digest's length,
    // 32 for SHA256.
    int n = vexo_crypto_md_file("SHA256", out, "secret", 6, path.c_str());
    ASSERT_EQ(n, 32);
    EXPECT_EQ(hex(out, n), openssl_dgst("-sha256 -mac HMAC -macopt key:secret", path));

    // The log is compared as a whole below, so it must hold only the messages of the two failing
    // calls.
    fakes::log_lines().clear();
    EXPECT_EQ(vexo_crypto_md_file("SHA256", out, nullptr, 0, (path + ".missing").c_str()), -1);
    EXPECT_EQ(vexo_crypto_md_file("NOPE", out, nullptr, 0, path.c_str()), -1);
    EXPECT_EQ(fakes::log_lines(),
              "2/crypto no such file " + path + ".missing\n2/crypto no such message digest NOPE\n");
    unlink(path.c_str());
    EXPECT_EQ(fakes::live_blocks(), 0u);
}

TEST(CryptoLists, CiphersAndSuitesWithinTheGivenCount) {
    const char *names[256];
    // The count goes in as the room in names and comes out as the number of entries filled in.
    size_t n = 256;
    ASSERT_EQ(vexo_crypto_cipher_list(names, &n), 0);
    std::vector<std::string> all(names, names + n);
    for (const char *want : {"AES-128-ECB", "AES-128-CBC", "AES-256-GCM", "DES-EDE3-CBC"})
        EXPECT_NE(std::find(all.begin(), all.end(), want), all.end()) << want;
    size_t few = 3;
    ASSERT_EQ(vexo_crypto_cipher_list(names, &few), 0);
    EXPECT_EQ(few, 3u);
    EXPECT_EQ(std::string(names[0]), all[0]) << "Mbed TLS's order";

    n = 256;
    ASSERT_EQ(vexo_crypto_cipher_suites(names, &n), 0);
    ASSERT_GT(n, 10u);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(strncmp(names[i], "TLS-", 4), 0) << names[i];
    few = 5;
    ASSERT_EQ(vexo_crypto_cipher_suites(names, &few), 0);
    EXPECT_EQ(few, 5u);
    // No room is not an error: the call succeeds and the count stays 0.
    size_t none = 0;
    ASSERT_EQ(vexo_crypto_cipher_suites(names, &none), 0);
    EXPECT_EQ(none, 0u);
}

} // namespace
