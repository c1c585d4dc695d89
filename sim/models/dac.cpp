// The DAC: a 16-sample FIFO that DMA fills while it holds no more than its
// threshold, emptied one sample a period while the stop bit is clear. What it
// converts goes to a WAV file (vexora-sim --dac-wav, or a test's
// dac::record_to): 16-bit mono at the rate the period gives, each 10-bit code
// centred on 512 and scaled by 64. The file holds converted samples only:
// while the FIFO is empty the output holds its level and nothing is written,
// so the file is the sound the firmware sent without the pauses between sends.
#include "dac.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "dma.h"
#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

constexpr size_t kFlushSamples = 4096;
constexpr uint32_t kHeadBytes = 44;

uint64_t core_clock() {
    uint32_t n = (bus_read(SYSCTRL_BASE, 4) & SYSCTRL_FREQ_SEL_PLL_Msk) >> SYSCTRL_FREQ_SEL_PLL_Pos;
    return 12'000'000ull * (n + 1);
}

void put_le(uint8_t *p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A 16-bit mono WAV whose head is right after every flush, so the file is
// whole whenever the boot ends. A later boot appends to it.
class WavFile {
  public:
    bool open(const std::string &path, bool append) {
        close();
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | (append ? 0 : O_TRUNC), 0644);
        if (fd_ < 0) return false;
        path_ = path;
        samples_ = 0;
        rate_ = 0;
        uint8_t head[kHeadBytes];
        if (append && pread(fd_, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
            !memcmp(head, "RIFF", 4) && !memcmp(head + 36, "data", 4)) {
            rate_ = get_le32(head + 24);
            samples_ = get_le32(head + 40) / 2;
        } else if (append) {
            if (ftruncate(fd_, 0) != 0) return false;
        }
        return true;
    }
    void close() {
        flush();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void add(int16_t s, uint32_t rate) {
        if (fd_ < 0) return;
        if (!rate_) rate_ = rate;
        if (rate != rate_ && !warned_) {
            fprintf(stderr, "vexora-sim: the DAC now runs at %u Hz; %s stays at %u Hz\n", rate, path_.c_str(),
                    rate_);
            warned_ = true;
        }
        pending_.push_back(s);
        if (pending_.size() >= kFlushSamples) flush();
    }

    void flush() {
        if (fd_ < 0 || pending_.empty()) return;
        std::vector<uint8_t> bytes(pending_.size() * 2);
        for (size_t i = 0; i < pending_.size(); i++)
            put_le(&bytes[2 * i], static_cast<uint16_t>(pending_[i]), 2);
        off_t at = static_cast<off_t>(kHeadBytes + samples_ * 2);
        bool ok = pwrite(fd_, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
        samples_ += pending_.size();
        pending_.clear();
        uint8_t head[kHeadBytes] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                                    'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   1,   0};
        uint32_t data = static_cast<uint32_t>(samples_ * 2);
        put_le(head + 4, 36 + data, 4);
        put_le(head + 24, rate_, 4);
        put_le(head + 28, rate_ * 2, 4);
        put_le(head + 32, 2, 2);
        put_le(head + 34, 16, 2);
        memcpy(head + 36, "data", 4);
        put_le(head + 40, data, 4);
        ok = ok && pwrite(fd_, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
        if (!ok && !write_failed_) {
            fprintf(stderr, "vexora-sim: cannot write %s\n", path_.c_str());
            write_failed_ = true;
        }
    }

  private:
    int fd_ = -1;
    std::string path_;
    uint64_t samples_ = 0;
    uint32_t rate_ = 0;
    bool warned_ = false, write_failed_ = false;
    std::vector<int16_t> pending_;
};

WavFile g_wav;
uint64_t g_converted = 0;

class Dac final : public TableModel<Dac> {
  public:
    Dac() : TableModel("dac", DAC_BASE, 0x100, kRegs) {}

    void on_reset() {
        cancel(event_);
        event_ = 0;
        fifo_.clear();
        output_ = 0;
        last_ = 0;
        g_wav.flush();
        dma::request(DMA_HS_DAC_TX, false);
    }
    void update_irq() {}

  private:
    bool running() { return !(value_at(0x00) & DAC_CR1_STOP); }
    Tick period() {
        uint64_t cycles = (uint64_t{value_at(0x08)} + 1) * 8;
        return cycles * kTicksPerSecond / core_clock();
    }
    uint32_t rate() {
        uint64_t cycles = (uint64_t{value_at(0x08)} + 1) * 8;
        return static_cast<uint32_t>((core_clock() + cycles / 2) / cycles);
    }

    // The request is computed just before it is driven: driving it runs DMA
    // bursts into DAC_DATA, which change the FIFO.
    void update_request() {
        bool want = running() && (value_at(0x00) & DAC_CR1_DMA_EN) && fifo_.size() <= value_at(0x10);
        dma::request(DMA_HS_DAC_TX, want);
    }

    // Conversions run on the period's grid while there is something to take.
    void arm() {
        if (event_ || !running() || fifo_.empty()) return;
        Tick at = std::max(now(), last_ + period());
        event_ = schedule(at, [this] { convert(); });
    }
    void convert() {
        event_ = 0;
        if (!running() || fifo_.empty()) return;
        output_ = fifo_.front() & DAC_DATA_Msk;
        fifo_.pop_front();
        last_ = now();
        g_converted++;
        g_wav.add(static_cast<int16_t>((static_cast<int>(output_) - 512) * 64), rate());
        if (fifo_.empty()) g_wav.flush();
        update_request();
        arm();
    }

    void on_write_cr1(const Def &d, uint32_t v) {
        bool was = !(value(d) & DAC_CR1_STOP);
        value(d) = v & ~DAC_CR1_BUSY;
        if (!running()) {
            cancel(event_);
            event_ = 0;
            if (was) g_wav.flush();
            fifo_.clear();
        }
        update_request();
        arm();
    }
    uint32_t on_read_cr1(const Def &d) { return value(d) | (running() && !fifo_.empty() ? DAC_CR1_BUSY : 0); }
    void on_write_data(const Def &, uint32_t v) {
        if (fifo_.size() < DAC_FIFO_DEPTH) fifo_.push_back(static_cast<uint16_t>(v));
        update_request();
        arm();
    }
    uint32_t on_read_data(const Def &) { return output_; }
    uint32_t on_read_level(const Def &) { return static_cast<uint32_t>(fifo_.size()); }
    void on_write_thr(const Def &d, uint32_t v) {
        value(d) = v & 0xFu;
        update_request();
    }

  public:
    static constexpr Def kRegs[] = {
        {0x00, "DAC_CR1", DAC_CR1_STOP, 0xFFFFFFFFu, 0, &Dac::on_read_cr1, &Dac::on_write_cr1},
        {0x04, "DAC_DATA", 0, 0, 0, &Dac::on_read_data, &Dac::on_write_data},
        {0x08, "DAC_TIMER", 0, 0xFFFFFFu, 0},
        {0x0C, "DAC_FIFO_FL", 0, 0, 0, &Dac::on_read_level},
        {0x10, "DAC_FIFO_THR", 0, 0xFu, 0, nullptr, &Dac::on_write_thr},
    };

  private:
    std::deque<uint16_t> fifo_;
    uint32_t output_ = 0;
    Tick last_ = 0;
    EventId event_ = 0;
};

VX_SIM_REGISTER_MODEL("dac", [] { return std::unique_ptr<Model>(new Dac); });

void wav_from_options() {
    const auto &opts = board_config().options;
    auto it = opts.find("dac-wav");
    if (it == opts.end()) return;
    std::lock_guard g(board_lock());
    if (!g_wav.open(it->second, carry().boot_count > 0))
        fprintf(stderr, "vexora-sim: cannot open %s for the DAC\n", it->second.c_str());
}
VX_SIM_INIT_HOOK("dac wav", wav_from_options);
VX_SIM_RESET_HOOK("dac wav", [] { g_wav.flush(); });

} // namespace

bool dac::record_to(const std::string &path) {
    return g_wav.open(path, false);
}
void dac::record_close() {
    g_wav.close();
}
uint64_t dac::converted() {
    return g_converted;
}

} // namespace vx::sim
