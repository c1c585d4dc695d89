// True random number generator: a generation makes four words after a short
// delay. The words come from a seeded xoshiro256** generator, so runs are
// reproducible (the seed is mixed with the boot count: each boot differs). An
// attack report can be injected for tests.
#include "rng.h"

#include <cerrno>
#include <cstdlib>

#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

// Configuration from before the board starts: vexora-sim's option or a test.
uint64_t g_seed = 0x5EED'C0DE'2026'0001ull;

uint64_t splitmix64(uint64_t &x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
uint64_t rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

bool parse_seed(const char *text, uint64_t &out) {
    if (!text || !*text || *text == '-') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || !end || *end) return false;
    out = v;
    return true;
}

class Rng final : public TableModel<Rng> {
  public:
    Rng() : TableModel("trng", TRNG_BASE, TRNG_BLOCK_SIZE, kRegs) {}

    void on_reset() {
        auto opt = board_config().options.find("rng-seed");
        if (opt != board_config().options.end()) parse_seed(opt->second.c_str(), g_seed);
        uint64_t x = g_seed ^ (static_cast<uint64_t>(carry().boot_count) << 32);
        for (uint64_t &w : s_)
            w = splitmix64(x);
        cancel(gen_event_);
        gen_event_ = 0;
        ready_ = false;
        next_word_ = 0;
        attack_injected = attacked_ = false;
    }

    void update_irq() { set_line(TRNG_IRQn, ready_ && (value_at(0x00) & RNG_CSR_INT_EN)); }

    bool attack_injected = false; // generations from now on report an attack

  private:
    uint64_t next() {
        uint64_t r = rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return r;
    }

    uint32_t on_read_csr(const Def &d) {
        uint32_t v = value(d) & RNG_CSR_INT_EN;
        if (ready_) v |= RNG_CSR_READY;
        if (attacked_) v |= RNG_CSR_ATTACK;
        return v;
    }
    // Writing 0 to the ready bit starts a generation.
    void on_write_csr(const Def &d, uint32_t v) {
        value(d) = v & RNG_CSR_INT_EN;
        if (!(v & RNG_CSR_READY) && !gen_event_) {
            ready_ = false;
            gen_event_ = schedule(now() + RNG_GEN_TIME_US * kTicksPerUs, [this] { on_generated(); });
        }
        update_irq();
    }
    void on_generated() {
        gen_event_ = 0;
        for (uint32_t i = 0; i < RNG_DATA_WORDS; i += 2) {
            uint64_t r = next();
            data_[i] = static_cast<uint32_t>(r);
            data_[i + 1] = static_cast<uint32_t>(r >> 32);
        }
        attacked_ = attack_injected;
        next_word_ = 0;
        ready_ = true;
        update_irq();
    }
    uint32_t on_read_data(const Def &) {
        if (!ready_) return 0;
        return data_[next_word_++ % RNG_DATA_WORDS];
    }

    static constexpr Def kRegs[] = {
        {0x00, "RNG_CSR", 0, RNG_CSR_INT_EN, 0, &Rng::on_read_csr, &Rng::on_write_csr},
        {0x04, "RNG_DATA", 0, 0, 0, &Rng::on_read_data},
        {0x08, "RNG_AMA", 0, 0xFFFFFFFFu, 0},
        {0x0C, "RNG_ANA", 0, 0xFFFFFFFFu, 0},
    };

    uint64_t s_[4] = {};
    uint32_t data_[RNG_DATA_WORDS] = {};
    uint32_t next_word_ = 0;
    bool ready_ = false, attacked_ = false;
    EventId gen_event_ = 0;
};

VX_SIM_REGISTER_MODEL("trng", [] { return std::unique_ptr<Model>(new Rng); });

} // namespace

void rng_set_seed(uint64_t seed) {
    g_seed = seed;
}
bool rng_seed_ok(const char *text) {
    uint64_t v;
    return parse_seed(text, v);
}
void rng_inject_attack(bool on) {
    if (auto *r = static_cast<Rng *>(find_model("trng"))) r->attack_injected = on;
}

} // namespace vx::sim
