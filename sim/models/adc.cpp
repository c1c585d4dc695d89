// The ADC: continuous conversion of one input into a 16-sample FIFO, one
// sample per microsecond, each the input's voltage through the front end's
// scale (divider on or off). Inputs are set by tests or by vexora-sim's
// --adc and --adc-file.
#include "adc.h"

#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <deque>
#include <fstream>
#include <sstream>

#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

// Millivolts by channel, kept outside the model so that a reset leaves them alone and they can be
// set whether or not an Adc exists.
std::array<double, ADC_CHANNEL_NUM> g_inputs{};

class Adc final : public TableModel<Adc> {
  public:
    Adc() : TableModel("adc", ADC_BASE, 0x100, kRegs) {}

    // An event_ of 0 means no sample is pending. The scheduled callback must be cancelled here, or
    // it would go on after the reset.
    void on_reset() {
        cancel(event_);
        event_ = 0;
        fifo_.clear();
        last_ = 0;
    }
    void update_irq() {}

  private:
    // The code the front end gives for the input's voltage.
    uint32_t convert(uint32_t ch) const {
        // A channel number in CR1 beyond the last input converts as 0 mV rather than indexing past
        // the array.
        double mv = ch < ADC_CHANNEL_NUM ? g_inputs[ch] : 0;
        bool divider = value_at_c(0x18) & ADC_CR2_DIVIDER;
        double code;
        // Channel 0 has a scale of its own and ignores the divider bit: 2632 mV gives 2048.
        // Channel 6 differs from the others only while the divider is on.
        if (ch == 0)
            code = mv * 4096.0 * 5 / 26320;
        else if (!divider)
            code = mv * 4095.0 / 1880;
        else if (ch == 6)
            code = mv * 2048.0 * 279 / 710170;
        else
            code = mv * 4096.0 / 3760;
        // Adding a half makes the cast round to nearest: channel 1 with the divider on at 1000 mV
        // is 1089.36, so 1089. The limits are applied before the cast, since converting an
        // out-of-range double to an integer is undefined.
        code += 0.5;
        if (code < 0) return 0;
        return code >= 4095 ? 4095u : static_cast<uint32_t>(code);
    }
    uint32_t value_at_c(uint32_t off) const { return const_cast<Adc *>(this)->value_at(off); }

    // Each run schedules the next one, so conversion goes on until START is cleared. CR1 is read
    // afresh each time, so a new channel takes effect at the next sample, while older samples stay
    // queued.
    void sample() {
        event_ = 0;
        uint32_t cr1 = value_at(0x00);
        if (!(cr1 & ADC_CR1_START)) return;
        // A full FIFO keeps its oldest samples and drops the new one; the sampling clock runs on.
        if (fifo_.size() < ADC_FIFO_DEPTH) fifo_.push_back(convert(cr1 & ADC_CR1_CHANNEL_Msk));
        event_ = schedule(now() + ADC_SAMPLE_TICKS, [this] { sample(); });
    }

    // The old START bit has to be read before the value is stored. Only a change from 0 to 1
    // starts the chain, so rewriting CR1 while running does not shift the sample times.
    void on_write_cr1(const Def &d, uint32_t v) {
        bool was = value(d) & ADC_CR1_START;
        value(d) = v;
        if ((v & ADC_CR1_START) && !was) {
            cancel(event_);
            event_ = schedule(now() + ADC_SAMPLE_TICKS, [this] { sample(); });
        }
        if (!(v & ADC_CR1_START)) {
            cancel(event_);
            event_ = 0;
        }
    }
    // Strictly more than the threshold: with 3 in ADC_FIFO_THR, the flag rises at the fourth
    // sample.
    uint32_t on_read_sr(const Def &) { return fifo_.size() > value_at(0x14) ? ADC_SR_THRESHOLD : 0; }
    void on_write_fifo(const Def &, uint32_t v) {
        if ((v & ADC_FIFO_FLUSH) == ADC_FIFO_FLUSH) fifo_.clear();
    }
    uint32_t on_read_fifo(const Def &) { return 0; } // a flush completes at once
    // Reading an empty FIFO repeats the last sample taken out, or 0 after a reset; a flush does
    // not change that value.
    uint32_t on_read_data(const Def &) {
        if (!fifo_.empty()) {
            last_ = fifo_.front();
            fifo_.pop_front();
        }
        return last_;
    }
    uint32_t on_read_level(const Def &) { return static_cast<uint32_t>(fifo_.size()); }

  public:
    static constexpr Def kRegs[] = {
        {0x00, "ADC_CR1", 0, 0xFFFFFFFFu, 0, nullptr, &Adc::on_write_cr1},
        {0x04, "ADC_SR", 0, 0, 0, &Adc::on_read_sr},
        {0x08, "ADC_FIFO", 0, 0, 0, &Adc::on_read_fifo, &Adc::on_write_fifo},
        {0x0C, "ADC_DATA", 0, 0, 0, &Adc::on_read_data},
        {0x10, "ADC_FIFO_FL", 0, 0, 0, &Adc::on_read_level},
        {0x14, "ADC_FIFO_THR", 0, 0xFu, 0},
        {0x18, "ADC_CR2", 0, 0xFFFFFFFFu, 0},
    };

  private:
    std::deque<uint32_t> fifo_;
    uint32_t last_ = 0;
    EventId event_ = 0;
};

VX_SIM_REGISTER_MODEL("adc", [] { return std::unique_ptr<Model>(new Adc); });

// vexora-sim's --adc CH=MV,... and --adc-file FILE.
void inputs_from_options() {
    const auto &opts = board_config().options;
    std::lock_guard g(board_lock());
    // The file goes first, so pairs given with --adc override the same channels from it.
    if (auto it = opts.find("adc-file"); it != opts.end() && !adc::parse_file(it->second, true))
        fprintf(stderr, "vexora-sim: cannot read ADC inputs from %s\n", it->second.c_str());
    if (auto it = opts.find("adc"); it != opts.end()) adc::parse_inputs(it->second, true);
}

VX_SIM_INIT_HOOK("adc inputs", inputs_from_options);

} // namespace

void adc::set_input_mv(unsigned channel, double mv) {
    if (channel < ADC_CHANNEL_NUM) g_inputs[channel] = mv;
}

double adc::input_mv(unsigned channel) {
    return channel < ADC_CHANNEL_NUM ? g_inputs[channel] : 0;
}

bool adc::parse_file(const std::string &path, bool apply) {
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    return f && parse_inputs(text.str(), apply);
}

// With apply false this only checks the text. With it true, pairs are stored as they are read, so
// those ahead of a bad one stay set.
bool adc::parse_inputs(const std::string &text, bool apply) {
    std::string item;
    std::stringstream in(text);
    bool any = false;
    while (std::getline(in, item)) {
        size_t hash = item.find('#');
        if (hash != std::string::npos) item.resize(hash);
        size_t a = item.find_first_not_of(" \t\r"), b = item.find_last_not_of(" \t\r");
        if (a == std::string::npos) continue;
        item = item.substr(a, b - a + 1);
        // A line may hold several pairs too.
        std::stringstream pairs(item);
        std::string pair;
        while (std::getline(pairs, pair, ',')) {
            char *end = nullptr;
            long ch = strtol(pair.c_str(), &end, 10);
            // strtol skips leading blanks, so "1=5, 2=7" is accepted, but the equals sign must
            // directly follow the digits.
            if (end == pair.c_str() || *end != '=' || ch < 0 || ch >= static_cast<long>(ADC_CHANNEL_NUM))
                return false;
            char *end2 = nullptr;
            double mv = strtod(end + 1, &end2);
            if (end2 == end + 1 || *end2 || mv < 0) return false;
            if (apply) g_inputs[static_cast<size_t>(ch)] = mv;
            any = true;
        }
    }
    // Text holding nothing but blanks and comments has no pair and counts as invalid.
    return any;
}

} // namespace vx::sim
