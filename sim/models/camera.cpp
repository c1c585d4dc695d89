// The camera interface block and the parallel sensor behind it. The sensor
// keeps the timing (frames, lines, blanking); the interface decides which
// frames and which part of each line it captures, packs bytes into words and
// hands them to DMA through its FIFO.
#include "camera.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <sstream>

#include "dma.h"
#include "gpio.h"
#include "sim/model.h"
#include "sim/supervisor.h"
#include "zk8810.h"
#include "zk8810_dcmi.h"
#include "zk8810_dma.h"

namespace vx::sim {
namespace {

class Dcmi;
// The block that the dcmi:: functions below pass the sensor's signals to. The destructor clears it
// only if it still points to the same object, so a newer instance stays connected.
Dcmi *g_dcmi = nullptr;

constexpr uint32_t kCR = 0x00, kRISR = 0x08, kIER = 0x0C, kCWSTRTR = 0x20, kCWSIZER = 0x24;

class Dcmi final : public TableModel<Dcmi> {
  public:
    Dcmi() : TableModel("dcmi", DCMI_BASE, DCMI_BLOCK_SIZE, kRegs) { g_dcmi = this; }
    ~Dcmi() override {
        if (g_dcmi == this) g_dcmi = nullptr;
    }

    void on_reset() {
        fifo_.clear();
        acc_ = 0;
        acc_bytes_ = 0;
        capturing_ = armed_ = false;
        in_vblank_ = false;
        frame_count_ = 0;
        overruns_ = 0;
        dma::request(DMA_HS_DCMI_RX, false);
    }
    // The line follows the latched flags that are also enabled, so it stays active until each of
    // them is cleared through ICR or masked in IER. Whatever changes RISR or IER must call this.
    void update_irq() { set_line(DCMI_IRQn, (value_at(kRISR) & value_at(kIER) & DCMI_IT_ALL) != 0); }

    // Starts a frame and tells the sensor whether its lines are wanted; on false the sensor sends
    // none for this frame. Bytes of an unfinished word from the previous frame are dropped here.
    bool on_vsync() {
        in_vblank_ = true;
        acc_ = 0;
        acc_bytes_ = 0;
        line_ = 0;
        capturing_ = false;
        if (!enabled() || !pins_ok()) return false;
        raise(DCMI_IT_VSYNC);
        if (!(cr() & DCMI_CR_CAPTURE)) {
            armed_ = false;
            return false;
        }
        // Frames are counted from the first vertical sync after capture was
        // switched on.
        if (!armed_) {
            armed_ = true;
            frame_count_ = 0;
        }
        uint32_t code = (cr() & DCMI_CR_FCRC_Msk) >> DCMI_CR_FCRC_Pos;
        // Codes 2 and 3 both keep one frame in four. With code 1, frames 0, 2, 4 and so on since
        // arming are captured.
        uint32_t every = code == 0 ? 1 : code == 1 ? 2 : 4;
        capturing_ = frame_count_++ % every == 0;
        return capturing_;
    }

    void on_line(const uint8_t *bytes, size_t len) {
        in_vblank_ = false;
        // Counted before any early return, so the vertical crop position is relative to the
        // frame's first line.
        unsigned y = line_++;
        // Switching capture off in mid-frame abandons the rest: with capturing_ cleared,
        // on_frame_end raises no frame interrupt either.
        if (!capturing_ || !enabled() || !(cr() & DCMI_CR_CAPTURE)) {
            capturing_ = false;
            return;
        }
        size_t from = 0, count = len;
        if (cr() & DCMI_CR_CROP) {
            uint32_t start = value_at(kCWSTRTR), size = value_at(kCWSIZER);
            uint32_t vst = (start >> DCMI_CW_V_Pos) & DCMI_CW_V_Msk,
                     vlen = (size >> DCMI_CW_V_Pos) & DCMI_CW_V_Msk;
            if (y < vst || y >= vst + vlen) return;
            from = start & DCMI_CW_H_Msk;
            count = size & DCMI_CW_H_Msk;
            if (from >= len) return;
            if (count > len - from) count = len - from;
        }
        // In the wide mode a zero byte follows each data byte, so a word carries two of them:
        // 0x12, 0x34 become 0x00340012.
        bool wide = (cr() & DCMI_CR_EDM_Msk) != 0;
        for (size_t i = 0; i < count; i++) {
            if (wide) {
                put_byte(bytes[from + i]);
                put_byte(0);
            } else {
                put_byte(bytes[from + i]);
            }
        }
        // Hands over the whole words still queued at the end of the line. One to three leftover
        // bytes stay in acc_ and are joined by the next captured line.
        request();
        raise(DCMI_IT_LINE);
    }

    void on_frame_end() {
        if (!capturing_) return;
        capturing_ = false;
        raise(DCMI_IT_FRAME);
    }

    uint64_t overruns() const { return overruns_; }

  private:
    uint32_t cr() { return value_at(kCR); }
    bool enabled() { return cr() & DCMI_CR_ENABLE; }

    // Without its pins the interface sees no signal at all.
    static bool pins_ok() {
        static constexpr unsigned kPins[] = DCMI_PINS;
        for (unsigned p : kPins)
            if (gpio_function(static_cast<int>(p)) != DCMI_PIN_FUNCTION) return false;
        return true;
    }

    // Flags are latched in RISR whether enabled or not, and stay until software writes them to
    // ICR.
    void raise(uint32_t bits) {
        value_at(kRISR) |= bits;
        update_irq();
    }

    // The first byte lands in the lowest bits of the word. When the FIFO is full, the finished
    // word is lost and counted as an overrun, while the words already queued are kept.
    void put_byte(uint8_t b) {
        acc_ |= uint32_t{b} << (8 * acc_bytes_);
        if (++acc_bytes_ < 4) return;
        uint32_t word = acc_;
        acc_ = 0;
        acc_bytes_ = 0;
        if (fifo_.size() >= DCMI_FIFO_WORDS) {
            overruns_++;
            raise(DCMI_IT_OVR);
            return;
        }
        fifo_.push_back(word);
        // Asking at the moment the FIFO fills lets a running DMA stream empty it before the next
        // word arrives; otherwise a long line would overrun.
        if (fifo_.size() == DCMI_FIFO_WORDS) request();
    }

    // The request rises once the FIFO is full or the line has ended (a
    // running stream empties it right here, in one go).
    void request() {
        if (!fifo_.empty()) dma::request(DMA_HS_DCMI_RX, true);
    }

    // The DMA drains the FIFO through this register. The request has to fall with the last word,
    // or the stream would go on reading zeros.
    uint32_t on_read_dr(const Def &) {
        if (fifo_.empty()) return 0;
        uint32_t w = fifo_.front();
        fifo_.pop_front();
        if (fifo_.empty()) dma::request(DMA_HS_DCMI_RX, false);
        return w;
    }
    uint32_t on_read_sr(const Def &) {
        return (in_vblank_ ? DCMI_SR_VSYNC : 0u) | (fifo_.empty() ? 0u : DCMI_SR_FNE);
    }
    uint32_t on_read_misr(const Def &) { return value_at(kRISR) & value_at(kIER); }
    uint32_t on_read_zero(const Def &) { return 0; }
    void on_write_icr(const Def &, uint32_t v) {
        // Writing a one clears that flag; zeros leave the others latched.
        value_at(kRISR) &= ~(v & DCMI_IT_ALL);
        update_irq();
    }
    // A flag latched earlier can raise the interrupt as soon as it is enabled, so the line is
    // worked out again.
    void on_write_ier(const Def &d, uint32_t v) {
        value(d) = v & DCMI_IT_ALL;
        update_irq();
    }
    void on_write_cr(const Def &d, uint32_t v) {
        value(d) = v;
        if (!(v & DCMI_CR_ENABLE)) {
            // A disabled interface drops what it holds.
            fifo_.clear();
            dma::request(DMA_HS_DCMI_RX, false);
        }
        // Clearing either bit also disarms, so the next capture counts its frames from 0 and takes
        // the first one.
        if (!(v & DCMI_CR_CAPTURE) || !(v & DCMI_CR_ENABLE)) capturing_ = armed_ = false;
    }
    void ignore(const Def &, uint32_t) {}

  public:
    static constexpr Def kRegs[] = {
        {0x00, "CR", 0, 0xFFFFFFFFu, 0, nullptr, &Dcmi::on_write_cr},
        {0x04, "SR", 0, 0, 0, &Dcmi::on_read_sr, &Dcmi::ignore},
        {0x08, "RISR", 0, 0, 0, nullptr, &Dcmi::ignore},
        {0x0C, "IER", 0, DCMI_IT_ALL, 0, nullptr, &Dcmi::on_write_ier},
        {0x10, "MISR", 0, 0, 0, &Dcmi::on_read_misr, &Dcmi::ignore},
        {0x14, "ICR", 0, 0, 0, &Dcmi::on_read_zero, &Dcmi::on_write_icr},
        {0x18, "RESERVED0", 0, 0, 0},
        {0x1C, "RESERVED1", 0, 0, 0},
        {0x20, "CWSTRTR", 0, (DCMI_CW_V_Msk << DCMI_CW_V_Pos) | DCMI_CW_H_Msk, 0},
        {0x24, "CWSIZER", 0, (DCMI_CW_V_Msk << DCMI_CW_V_Pos) | DCMI_CW_H_Msk, 0},
        {0x28, "DR", 0, 0, 0, &Dcmi::on_read_dr, &Dcmi::ignore},
    };

  private:
    std::deque<uint32_t> fifo_;
    uint32_t acc_ = 0;
    unsigned acc_bytes_ = 0;
    unsigned line_ = 0;
    bool capturing_ = false, armed_ = false, in_vblank_ = false;
    uint64_t frame_count_ = 0, overruns_ = 0;
};

VX_SIM_REGISTER_MODEL("dcmi", [] { return std::unique_ptr<Model>(new Dcmi); });

} // namespace

// Without an interface model the answer is false, and the sensor merely keeps its frame timing.
bool dcmi::vsync() {
    return g_dcmi && g_dcmi->on_vsync();
}
void dcmi::line(const uint8_t *bytes, size_t len) {
    if (g_dcmi) g_dcmi->on_line(bytes, len);
}
void dcmi::frame_end() {
    if (g_dcmi) g_dcmi->on_frame_end();
}
uint64_t dcmi::overruns() {
    return g_dcmi ? g_dcmi->overruns() : 0;
}

// ------------------------------------------------------------------ sensor
namespace camera {

bool load_png(const std::string &path, Picture &out, std::string &error) {
    std::string why;
    if (panel::read_png(path, out, &why)) return true;
    error = path + ": " + why;
    return false;
}

// A size of 0 is taken from the first picture, and a pixel clock of 0 becomes 1 because it is used
// as a divisor. The first frame begins right here, so an event may be pending once the constructor
// returns.
Sensor::Sensor(std::vector<Picture> pictures, const Config &config)
    : pictures_(std::move(pictures)), format_(config.format),
      pclk_(config.pixel_clock ? config.pixel_clock : 1) {
    width_ = config.width ? config.width : pictures_.empty() ? 0 : pictures_[0].w;
    height_ = config.height ? config.height : pictures_.empty() ? 0 : pictures_[0].h;
    begin_frame();
}

Sensor::~Sensor() {
    // The pending callback holds this object's address and must not outlive it.
    cancel(event_);
}

Tick Sensor::line_ticks() const {
    uint64_t clocks = uint64_t{width_} * bytes_per_pixel() + kHBlankClocks;
    return (clocks * kTicksPerSecond + pclk_ - 1) / pclk_;
}

// Unplugging stops in mid-frame, with no frame end sent to the interface. Plugging in again starts
// a new frame at once.
void Sensor::set_plugged(bool on) {
    if (on == plugged_) return;
    plugged_ = on;
    cancel(event_);
    event_ = 0;
    if (on) begin_frame();
}

void Sensor::set_format(Format f) {
    format_ = f; // from the next frame on
}

// Each frame takes the next picture, starting over after the last: three pictures give 0, 1, 2, 0.
// An unwanted frame costs one event for its whole duration instead of one for each line. If
// unplugged or without a picture or size, nothing is scheduled, and only set_plugged starts it
// again.
void Sensor::begin_frame() {
    event_ = 0;
    if (!plugged_ || pictures_.empty() || !width_ || !height_) return;
    current_ = frames_++ % pictures_.size();
    frame_start_ = now();
    if (dcmi::vsync()) {
        event_ =
            schedule(frame_start_ + line_ticks() * kVBlankLines + active_ticks(), [this] { send_line(0); });
    } else {
        event_ = schedule(frame_start_ + frame_ticks(), [this] { begin_frame(); });
    }
}

// One clock per byte, rounded up to a whole tick: 640 bytes at 8 MHz take 80 µs.
Tick Sensor::active_ticks() const {
    uint64_t clocks = uint64_t{width_} * bytes_per_pixel();
    return (clocks * kTicksPerSecond + pclk_ - 1) / pclk_;
}

// A line reaches the interface at the end of its active part; its horizontal
// blanking follows, so the last line of a frame ends before the next sync.
void Sensor::send_line(unsigned y) {
    event_ = 0;
    std::vector<uint8_t> bytes;
    line_bytes(current_, y, bytes);
    dcmi::line(bytes.data(), bytes.size());
    if (y + 1 < height_) {
        event_ = schedule(now() + line_ticks(), [this, y] { send_line(y + 1); });
        return;
    }
    dcmi::frame_end();
    // Measured from the start of the frame, not from now, so the frame period does not depend on
    // when the last line was sent.
    event_ = schedule(frame_start_ + frame_ticks(), [this] { begin_frame(); });
}

// Centres the picture in the frame, with black around a smaller one and the edges cut off a larger
// one. At a width of 320, a 200-pixel picture has ox = 60 and fills x 60 to 259; a 400-pixel one
// has ox = -40, so x = 0 shows its column 40.
void Sensor::line_bytes(size_t picture, unsigned y, std::vector<uint8_t> &out) const {
    const Picture &p = pictures_[picture];
    int ox = (static_cast<int>(width_) - static_cast<int>(p.w)) / 2;
    int oy = (static_cast<int>(height_) - static_cast<int>(p.h)) / 2;
    int py = static_cast<int>(y) - oy;
    out.clear();
    out.reserve(size_t{width_} * bytes_per_pixel());
    for (unsigned x = 0; x < width_; x++) {
        int px = static_cast<int>(x) - ox;
        uint8_t r = 0, g = 0, b = 0;
        if (py >= 0 && py < static_cast<int>(p.h) && px >= 0 && px < static_cast<int>(p.w)) {
            const uint8_t *s = &p.rgb[(size_t(py) * p.w + size_t(px)) * 3];
            r = s[0];
            g = s[1];
            b = s[2];
        }
        if (format_ == Format::Grey) {
            // The weights add up to 256, so white comes to (65280 + 128) >> 8 = 255 and cannot
            // overflow the byte.
            out.push_back(static_cast<uint8_t>((77u * r + 150u * g + 29u * b + 128u) >> 8));
        } else {
            // RGB565 goes out high byte first: pure red is 0xF800, sent as 0xF8, 0x00.
            uint16_t v = static_cast<uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        }
    }
}

// The bytes frame n puts on the bus, before any cropping or packing by the interface, for
// comparing with what was captured. Frame numbers past the last picture wrap as in begin_frame.
std::vector<uint8_t> Sensor::frame_bytes(size_t n) const {
    std::vector<uint8_t> all, line;
    if (pictures_.empty()) return all;
    for (unsigned y = 0; y < height_; y++) {
        line_bytes(n % pictures_.size(), y, line);
        all.insert(all.end(), line.begin(), line.end());
    }
    return all;
}

// An unplugged sensor refuses the transfer. A write start makes the next byte a register number; a
// read start leaves ptr_ where it was, so a register is read by writing its number first.
bool Sensor::start(bool read) {
    if (!plugged_) return false;
    if (!read) first_ = true;
    return true;
}
bool Sensor::write(uint8_t b) {
    if (first_) {
        ptr_ = b;
        first_ = false;
        return true;
    }
    // Logs data bytes in order with the register each went to. The pointer then moves on, so one
    // transfer can fill consecutive registers.
    writes.push_back({ptr_, b});
    regs[ptr_++] = b;
    return true;
}
uint8_t Sensor::read(bool) {
    return regs[ptr_++];
}

// ------------------------------------------------------------------ options
namespace {

struct Mode {
    Config config;
    uint16_t address = kDefaultAddress;
};

// Items are stored as they are parsed and the first bad one ends the parse. Empty text is valid
// and leaves the defaults.
bool parse_mode(const std::string &text, Mode &m) {
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq), val = eq == std::string::npos ? "" : item.substr(eq + 1);
        char *end = nullptr;
        // Flags take no value: "grey=1" matches no branch and is rejected.
        if (key == "grey" && eq == std::string::npos) {
            m.config.format = Format::Grey;
        } else if (key == "rgb565" && eq == std::string::npos) {
            m.config.format = Format::Rgb565;
        } else if (key == "size") {
            // Expects a form like 640x480. A missing width parses as 0 and fails the zero check
            // below.
            unsigned long w = strtoul(val.c_str(), &end, 10);
            if (!end || *end != 'x') return false;
            unsigned long h = strtoul(end + 1, &end, 10);
            if (*end || w == 0 || h == 0 || w > 4096 || h > 4096) return false;
            m.config.width = static_cast<unsigned>(w);
            m.config.height = static_cast<unsigned>(h);
        } else if (key == "pclk") {
            double hz = strtod(val.c_str(), &end);
            if (!end || *end || hz < 1000 || hz > 200e6) return false;
            m.config.pixel_clock = static_cast<uint64_t>(hz);
        } else if (key == "i2c") {
            // Base 0 accepts both 0x21 and 33. The limits leave out the 7-bit addresses that I2C
            // reserves; an empty value parses as 0 and fails too.
            long a = strtol(val.c_str(), &end, 0);
            if (!end || *end || a < 0x08 || a > 0x77) return false;
            m.address = static_cast<uint16_t>(a);
        } else {
            return false;
        }
    }
    return true;
}

// Empty names between commas are kept for the caller to reject, but an empty string gives no names
// at all.
std::vector<std::string> split_files(const std::string &v) {
    std::vector<std::string> files;
    std::istringstream in(v);
    std::string item;
    while (std::getline(in, item, ','))
        files.push_back(item);
    return files;
}

std::unique_ptr<Sensor> g_sensor;

void attach_from_options() {
    const auto &opts = board_config().options;
    auto it = opts.find("camera");
    // Does nothing if a sensor already exists, since the I2C bus was given a raw pointer to it.
    if (it == opts.end() || g_sensor) return;
    Mode mode;
    auto m = opts.find("camera-mode");
    if (m != opts.end()) parse_mode(m->second, mode);
    std::vector<Picture> pictures;
    bool unplugged = it->second == "unplugged";
    if (!unplugged) {
        for (const std::string &f : split_files(it->second)) {
            Picture p;
            std::string error;
            if (!load_png(f, p, error)) option_failure("--camera: " + error);
            pictures.push_back(std::move(p));
        }
    }
    // The files are read before the lock is taken. Creating the sensor needs it, because the
    // constructor may already signal a sync and schedule events.
    std::lock_guard g(board_lock());
    g_sensor = std::make_unique<Sensor>(std::move(pictures), mode.config);
    if (unplugged) g_sensor->set_plugged(false);
    i2c::attach(mode.address, g_sensor.get());
}
VX_SIM_INIT_HOOK("camera sensor", attach_from_options);

} // namespace

Sensor *attached() {
    return g_sensor.get();
}

// Checks only that each file can be read; one that is not a valid PNG is reported later, when
// attach_from_options loads it. The last test rejects an empty option, which has no names to
// check.
bool camera_option_ok(const std::string &v) {
    if (v == "unplugged") return true;
    for (const std::string &f : split_files(v))
        if (f.empty() || access(f.c_str(), R_OK) != 0) return false;
    return !v.empty();
}

bool camera_mode_option_ok(const std::string &v) {
    Mode m;
    return parse_mode(v, m);
}

} // namespace camera
} // namespace vx::sim
