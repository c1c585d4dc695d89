// Power cuts at every N-th program or erase: a child process boots the board
// from a prepared image and runs a workload of fskv on the internal flash,
// or of files on a flash file system on the SPI NOR model through sfud; the
// flash's test hook cuts the N-th operation half done and ends the child
// there. The parent then mounts what is left on the host and finds every key
// or file at its old or new value: the state after some whole step.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <map>
#include <set>
#include <vector>

#include "flashctl.h"
#include "flashdev_fixture.h"
#include "host_command.h"
#include "vexo_fskv.h"

namespace {

using namespace flashdev;
using State = std::map<std::string, std::string>;

constexpr int kCutExit = 42;
constexpr uint32_t kBlock = 4096, kBlocks = 16;
constexpr size_t kKvOffset = FLASH_KV_ADDR - FLASH_BASE;
constexpr uint64_t kMaxCuts = 400;

// ------------------------------------------------------ host-side volumes

// A flash file system over bytes of an image, as the board's geometry has it.
struct HostVolume {
    uint8_t *base;
    flashfs_config cfg{};
    flashfs_t fs{};

    explicit HostVolume(uint8_t *at) : base(at) {
        cfg.context = this;
        cfg.read = [](const flashfs_config *c, uint32_t b, uint32_t o, void *buf, uint32_t n) {
            memcpy(buf, Of(c)->base + b * c->block_size + o, n);
            return 0;
        };
        cfg.prog = [](const flashfs_config *c, uint32_t b, uint32_t o, const void *buf, uint32_t n) {
            uint8_t *p = Of(c)->base + b * c->block_size + o;
            for (uint32_t i = 0; i < n; i++)
                p[i] &= static_cast<const uint8_t *>(buf)[i];
            return 0;
        };
        cfg.erase = [](const flashfs_config *c, uint32_t b) {
            memset(Of(c)->base + b * c->block_size, 0xFF, c->block_size);
            return 0;
        };
        cfg.read_size = cfg.prog_size = cfg.cache_size = 256;
        cfg.block_size = kBlock;
        cfg.block_count = kBlocks;
        cfg.lookahead_size = 16;
        cfg.block_cycles = 200;
        cfg.name_max = 63;
    }
    static HostVolume *Of(const flashfs_config *c) { return static_cast<HostVolume *>(c->context); }

    void Format(const State &files) {
        ASSERT_EQ(flashfs_format(&fs, &cfg), 0);
        ASSERT_EQ(flashfs_mount(&fs, &cfg), 0);
        for (const auto &[name, data] : files) {
            flashfs_file_t f;
            ASSERT_EQ(flashfs_file_open(&fs, &f, name.c_str(), FLASHFS_O_WRONLY | FLASHFS_O_CREAT), 0);
            ASSERT_EQ(flashfs_file_write(&fs, &f, data.data(), static_cast<uint32_t>(data.size())),
                      static_cast<int32_t>(data.size()));
            ASSERT_EQ(flashfs_file_close(&fs, &f), 0);
        }
        flashfs_unmount(&fs);
    }
    // The root's files, or false when the volume does not mount.
    bool Read(State *out) {
        if (flashfs_mount(&fs, &cfg) != 0) return false;
        flashfs_dir_t d;
        flashfs_dir_open(&fs, &d, "/");
        flashfs_info info;
        while (flashfs_dir_read(&fs, &d, &info) == 1) {
            if (info.type != FLASHFS_TYPE_REG) continue;
            std::string data(info.size, '\0');
            flashfs_file_t f;
            flashfs_file_open(&fs, &f, info.name, FLASHFS_O_RDONLY);
            flashfs_file_read(&fs, &f, data.data(), info.size);
            flashfs_file_close(&fs, &f);
            (*out)[info.name] = data;
        }
        flashfs_unmount(&fs);
        return true;
    }
};

std::vector<uint8_t> Slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void Spit(const std::string &path, const uint8_t *data, size_t n) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(n));
}

// ------------------------------------------------------------- workloads

// One step: its Lua, and the file it changes (empty data: removed).
struct Step {
    std::string lua, name, data;
};

std::string Int32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    return std::string("\x15", 1) + char(u) + char(u >> 8) + char(u >> 16) + char(u >> 24);
}

const State kKvBase = {{"keep", "\x04"
                                "base"},
                       {"a", Int32(0)}};
const std::vector<Step> kKvSteps = {
    {"fskv.set('a', 1)", "a", Int32(1)},
    {"fskv.set('b', 'hello')", "b", "\x04hello"},
    {"fskv.set('a', 2)", "a", Int32(2)},
    {"fskv.set('big', string.rep('x', 3000))", "big", "\x04" + std::string(3000, 'x')},
    {"fskv.set('c', true)", "c", std::string("\x01\x01", 2)},
    {"fskv.del('b')", "b", ""},
    {"fskv.set('big', string.rep('y', 3000))", "big", "\x04" + std::string(3000, 'y')},
    {"fskv.set('a', 1.5)", "a", std::string("\x03\x3F\xC0\x00\x00", 5)},
    {"fskv.set('d', {x = 1})", "d", "\x05{\"x\":1}"},
    {"fskv.del('big')", "big", ""},
    {"fskv.set('b', 'again')", "b",
     "\x04"
     "again"},
};

std::string Rep(const char *unit, int times) {
    std::string s;
    for (int i = 0; i < times; i++)
        s += unit;
    return s;
}

const State kNorBase = {{"a.txt", "base a"}, {"b.txt", "base b"}};
const std::vector<Step> kNorSteps = {
    {"io.writeFile('/sf/a.txt', 'first')", "a.txt", "first"},
    {"io.writeFile('/sf/big.bin', string.rep('0123456789', 500))", "big.bin", Rep("0123456789", 500)},
    {"io.writeFile('/sf/a.txt', 'second')", "a.txt", "second"},
    {"os.remove('/sf/b.txt')", "b.txt", ""},
    {"io.writeFile('/sf/big.bin', string.rep('abcdefghij', 500))", "big.bin", Rep("abcdefghij", 500)},
    {"io.writeFile('/sf/c.txt', string.rep('z', 300))", "c.txt", std::string(300, 'z')},
    {"os.remove('/sf/a.txt')", "a.txt", ""},
};

// The states after each whole step. A step that creates a file also leaves
// the state after its open: the file exists, empty, until the close commits
// its bytes (the flash file system's rule; fskv reads such a key as missing,
// and the parent drops records of a byte or less for it).
std::vector<State> States(State s, const std::vector<Step> &steps) {
    std::vector<State> all{s};
    for (const Step &st : steps) {
        if (st.data.empty()) {
            s.erase(st.name);
        } else {
            if (!s.count(st.name)) {
                State opened = s;
                opened[st.name] = "";
                all.push_back(opened);
            }
            s[st.name] = st.data;
        }
        all.push_back(s);
    }
    return all;
}

std::string Script(const std::vector<Step> &steps, const char *head) {
    std::string s = head;
    for (const Step &st : steps)
        s += st.lua + "\n";
    return s;
}

// ------------------------------------------------------------- children

const char *Env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

class PowerCutChild : public FlashDevTest {
  protected:
    void SetUp() override {
        if (!*Env("VX_CUT_DIR")) GTEST_SKIP() << "run by the PowerCut cases";
        FlashDevTest::SetUp();
    }
    static inline std::string dir_;
    static inline uint64_t at_ = 0;
};

TEST_F(PowerCutChild, Fskv) {
    dir_ = Env("VX_CUT_DIR");
    at_ = strtoull(Env("VX_CUT_AT"), nullptr, 10);
    static std::string script = Script(kKvSteps, "assert(fskv.init())\n");
    Run(script.c_str(), [](lua_State *) {
        std::vector<uint8_t> kv = Slurp(dir_ + "/kv.bin");
        std::lock_guard g(board_lock());
        memcpy(flash_memory() + kKvOffset, kv.data(), kv.size());
        flash_cut_at(at_, [] {
            Spit(dir_ + "/kv.bin", flash_memory() + kKvOffset, kBlock * kBlocks);
            _exit(kCutExit);
        });
    });
}

TEST_F(PowerCutChild, FlashFsOnNor) {
    dir_ = Env("VX_CUT_DIR");
    at_ = strtoull(Env("VX_CUT_AT"), nullptr, 10);
    static std::string script = Script(kNorSteps, R"lua(
        assert(sfud.init(2, 19, 20000000))
        assert(sfud.mount(sfud.getDevice(0), "/sf", 0, 65536))
    )lua");
    Run(script.c_str(), [](lua_State *) {
        AttachNor(4u << 20, 0x40, dir_ + "/nor.bin");
        std::lock_guard g(board_lock());
        g_nor->cut_at(at_, [] { _exit(kCutExit); });
    });
}

// --------------------------------------------------------------- parents

std::string SelfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int RunChild(const std::string &test, const std::string &dir, uint64_t n) {
    std::string cmd = "VX_CUT_DIR=" + dir + " VX_CUT_AT=" + std::to_string(n) + " " + SelfPath() +
                      " --gtest_filter=PowerCutChild." + test + " >" + dir + "/child.log 2>&1";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Cuts at the 1st, 2nd, ... operation until the workload runs whole; each
// time the image must mount and hold one of the states. Children run a few
// at a time, each in a folder of its own.
void EveryCut(const std::string &test, const std::string &image, size_t offset, size_t image_size,
              const State &base, const std::vector<Step> &steps) {
    constexpr unsigned kParallel = 6;
    char tmpl[] = "/tmp/vx-powercut-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    std::vector<uint8_t> start(image_size, 0xFF);
    HostVolume(start.data() + offset).Format(base);
    std::vector<State> states = States(base, steps);
    std::set<size_t> reached;
    uint64_t cuts = 0;
    bool whole = false;
    for (uint64_t first = 1; !whole && first <= kMaxCuts; first += kParallel) {
        std::vector<std::thread> runs;
        int codes[kParallel];
        for (unsigned k = 0; k < kParallel; k++) {
            std::string dir = root + "/" + std::to_string(k);
            mkdir(dir.c_str(), 0755);
            Spit(dir + "/" + image, start.data(), start.size());
            runs.emplace_back([&, k, dir] { codes[k] = RunChild(test, dir, first + k); });
        }
        for (std::thread &t : runs)
            t.join();
        for (unsigned k = 0; k < kParallel && !whole; k++) {
            uint64_t n = first + k;
            std::string dir = root + "/" + std::to_string(k);
            if (codes[k] == 0) { // the workload ran whole before the n-th operation
                whole = true;
                break;
            }
            ASSERT_EQ(codes[k], kCutExit) << "cut " << n << "\n"
                                          << RunCommand("cat " + dir + "/child.log").out;
            cuts++;
            std::vector<uint8_t> after = Slurp(dir + "/" + image);
            ASSERT_EQ(after.size(), image_size);
            State got;
            ASSERT_TRUE(HostVolume(after.data() + offset).Read(&got))
                << "cut " << n << ": the volume does not mount";
            // Records of a byte or less read as missing (an fskv key being created).
            for (auto it = got.begin(); it != got.end();)
                it = (test == "Fskv" && it->second.size() <= 1) ? got.erase(it) : std::next(it);
            auto found = std::find(states.begin(), states.end(), got);
            std::string seen;
            for (const auto &[key, v] : got)
                seen += " " + key + "=" + std::to_string(v.size()) + ":" + v.substr(0, 12);
            ASSERT_NE(found, states.end()) << "cut " << n << " left a state no step leaves:" << seen;
            reached.insert(static_cast<size_t>(found - states.begin()));
        }
    }
    EXPECT_TRUE(whole) << "the workload never ran whole";
    EXPECT_GE(reached.size(), steps.size()) << "cuts land in every step";
    printf("%s: %llu cuts, %zu states seen\n", test.c_str(), static_cast<unsigned long long>(cuts),
           reached.size());
    RunCommand("rm -rf " + root);
}

TEST(PowerCut, EveryNthProgramOrEraseOfFskvKeepsOldOrNewValues) {
    EveryCut("Fskv", "kv.bin", 0, kBlock * kBlocks, kKvBase, kKvSteps);
}

TEST(PowerCut, EveryNthProgramOrEraseOfFilesOnSpiNorKeepsOldOrNewContents) {
    EveryCut("FlashFsOnNor", "nor.bin", 0, 4u << 20, kNorBase, kNorSteps);
}

} // namespace
