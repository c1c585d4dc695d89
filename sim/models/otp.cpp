// OTP: 8 KiB of one-time-programmable words in a file next to the flash image
// (<flash image>.otp; in memory when the flash is anonymous), readable in the
// OTP window, programmed one word at a time through the control registers.
// Programming only clears bits; the file starts erased (0xFF) with a serial
// number at 0x804 derived from the image's path. Regions locked read-only
// (RO under ROL) are kept in the file's last word, so the lock persists.
#include "otp.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/model.h"
#include "zk8810.h"

namespace vx::sim {
namespace {

constexpr uint32_t kRegs0 = OTP_SIZE; // control registers follow the window
// The extra word stores the lock bits inverted, so in an erased file, all ones, no region is
// locked.
constexpr uint32_t kFileSize = OTP_SIZE + 4;
constexpr Tick kProgramTicks = OTP_PROGRAM_TIME_US * kTicksPerUs;

// Window reads come straight from the mapped store, while the registers go through TableModel and
// the handlers below. A nonzero busy_event_ is the busy state itself.
class Otp final : public TableModel<Otp> {
  public:
    Otp() : TableModel("otp", OTP_BASE, OTP_BLOCK_SIZE, kRegs) {}
    ~Otp() override { unmap(); }

    // The store is opened on the first reset and kept over later ones. A reset must come before
    // any window read, because read() uses mem_ unchecked.
    void on_reset() {
        // A completion left over from before the reset would otherwise clear the busy state of a
        // later operation.
        cancel(busy_event_);
        busy_event_ = 0;
        prot_step_ = 0;
        if (!mem_) open_store();
        // Both registers start from the stored locks: a word of FFFFFFFEh gives 1, so region 0 is
        // read-only from the start.
        uint32_t lock = ~lock_word();
        value_at(kRegs0 + 0x14) = lock;
        value_at(kRegs0 + 0x18) = lock;
    }
    void update_irq() {}

    uint32_t read(uint32_t offset, uint32_t width) override {
        if (offset < OTP_SIZE) {
            uint32_t v = 0;
            // An access that would run past the window's end reads as 0; a narrow one leaves the
            // upper bytes 0.
            if (offset + width <= OTP_SIZE) memcpy(&v, mem_ + offset, width);
            return v;
        }
        return TableModel::read(offset, width);
    }
    void write(uint32_t offset, uint32_t width, uint32_t value) override {
        if (offset < OTP_SIZE)
            bus_fault(name(), base() + offset, "write (OTP is programmed through its controller)");
        TableModel::write(offset, width, value);
    }

    const std::string &path() const { return path_; }

  private:
    uint32_t lock_word() {
        uint32_t w;
        memcpy(&w, mem_ + OTP_SIZE, 4);
        return w;
    }

    void open_store() {
        const std::string &flash = board_config().flash_path;
        bool fresh = true;
        if (!flash.empty()) {
            path_ = flash + ".otp";
            int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0644);
            if (fd >= 0) {
                off_t size = lseek(fd, 0, SEEK_END);
                // A file shorter than the window plus lock word counts as new: it is extended and
                // then overwritten whole, serial number included.
                fresh = size < static_cast<off_t>(kFileSize);
                if ((!fresh || ftruncate(fd, kFileSize) == 0)) {
                    void *p = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                    if (p != MAP_FAILED) mem_ = static_cast<uint8_t *>(p);
                }
                // The mapping stays valid after the descriptor is closed.
                close(fd);
            }
            if (!mem_)
                fprintf(stderr, "vexora-sim: OTP file %s unusable, OTP kept in memory\n", path_.c_str());
        }
        if (!mem_) {
            path_.clear();
            mem_ = static_cast<uint8_t *>(
                mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            fresh = true;
        }
        if (fresh) {
            memset(mem_, 0xFF, kFileSize);
            // The factory's serial number: stable for one image path.
            uint64_t h = 0xCBF29CE484222325ull;
            // The path is hashed as spelled, so a relative and an absolute path to the same image
            // give different serial numbers.
            for (char c : flash)
                h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
            uint8_t *sn = mem_ + OTP_SN_ADDR;
            memcpy(sn, "ZK88", 4);
            for (uint32_t i = 4; i < OTP_SN_LEN; i++) {
                h = (h ^ i) * 0x100000001B3ull;
                sn[i] = static_cast<uint8_t>(h >> 56);
            }
            if (!path_.empty()) msync(mem_, kFileSize, MS_SYNC);
        }
    }
    void unmap() {
        if (mem_) munmap(mem_, kFileSize);
        mem_ = nullptr;
    }

    bool clock_on() { return bus_read(SYSCTRL_BASE + 0x08, 4) & SYSCTRL_CG_CTRL2_OTP; }

    // Error flags are the stored part; BUSY and READY are worked out at each read. When idle with
    // the clock gated off, neither is set.
    uint32_t on_read_cs(const Def &d) {
        uint32_t v = value(d) & OTP_CS_ERR_Msk;
        if (busy_event_)
            v |= OTP_CS_BUSY;
        else if (clock_on())
            v |= OTP_CS_READY;
        return v;
    }
    void on_write_cs(const Def &d, uint32_t v) {
        // Clearing comes before the start, so one write can clear old errors and start, and errors
        // from the new operation remain. START while busy is ignored.
        value(d) &= ~(v & OTP_CS_ERR_Msk); // error flags: write 1 to clear
        if ((v & OTP_CS_START) && !busy_event_) on_start();
    }
    // Two fixed words in order enable one program operation.
    void on_write_prot(const Def &, uint32_t v) {
        // Any word out of order drops back to step 0, even a repeated first key, so the sequence
        // must then begin again.
        if (prot_step_ == 0 && v == OTP_PROT_KEY1)
            prot_step_ = 1;
        else if (prot_step_ == 1 && v == OTP_PROT_KEY2)
            prot_step_ = 2;
        else
            prot_step_ = 0;
    }
    // Bits locked in ROL stay set in RO whatever is written.
    void on_write_ro(const Def &d, uint32_t v) { value(d) = v | value_at(kRegs0 + 0x18); }
    // Locks can be added but not removed. Writing 1 to an unlocked store turns the kept word from
    // FFFFFFFFh into FFFFFFFEh.
    void on_write_rol(const Def &d, uint32_t v) {
        value(d) |= v;
        value_at(kRegs0 + 0x14) |= v;
        uint32_t lock = ~lock_word() | v;
        lock = ~lock;
        memcpy(mem_ + OTP_SIZE, &lock, 4);
    }

    // Checks run in order and the first failure sets its error flag. A wrong CFG or a gated clock
    // returns at once; the later errors still keep the block busy for the program time.
    void on_start() {
        uint32_t &cs = value_at(kRegs0 + 0x04);
        bool enabled = prot_step_ == 2;
        // Used up by any start, even a refused one: the keys must be written again before the
        // next.
        prot_step_ = 0;
        if (value_at(kRegs0 + 0x00) != OTP_CFG_PROGRAM || !clock_on()) {
            cs |= OTP_CS_ERR_WRITE;
            return;
        }
        uint32_t addr = value_at(kRegs0 + 0x0C), data = value_at(kRegs0 + 0x10);
        if (!enabled) {
            cs |= OTP_CS_ERR_PROT;
        } else if (addr >= OTP_SIZE || (addr & 3u)) {
            cs |= OTP_CS_ERR_WRITE;
        } else if (value_at(kRegs0 + 0x14) & (1u << (addr / OTP_RO_REGION))) {
            cs |= OTP_CS_ERR_RO;
        } else {
            uint32_t old;
            memcpy(&old, mem_ + addr, 4);
            // Programming can turn 1 into 0 but not back: over 0Fh, 03h is accepted and 10h
            // refused. Past this test, storing data as it is can just clear bits.
            if ((old & data) != data) {
                cs |= OTP_CS_ERR_WRITE; // would need a programmed bit back at 1
            } else {
                memcpy(mem_ + addr, &data, 4);
                if (!path_.empty()) msync(mem_, kFileSize, MS_ASYNC);
            }
        }
        // The word is already in the store at this point; the event models the time the operation
        // takes.
        busy_event_ = schedule(now() + kProgramTicks, [this] { busy_event_ = 0; });
    }

    // The handlers reach registers by these same offsets through value_at(), so a moved entry must
    // be changed there too.
    static constexpr Def kRegs[] = {
        {kRegs0 + 0x00, "CFG", 0, 0xFFFFFFFFu, 0},
        {kRegs0 + 0x04, "CS", 0, 0, 0, &Otp::on_read_cs, &Otp::on_write_cs},
        {kRegs0 + 0x08, "PROT", 0, 0, 0, nullptr, &Otp::on_write_prot},
        {kRegs0 + 0x0C, "ADDR", 0, 0xFFFFFFFFu, 0},
        {kRegs0 + 0x10, "PDATA", 0, 0xFFFFFFFFu, 0},
        {kRegs0 + 0x14, "RO", 0, 0xFFFFFFFFu, 0, nullptr, &Otp::on_write_ro},
        {kRegs0 + 0x18, "ROL", 0, 0xFFFFFFFFu, 0, nullptr, &Otp::on_write_rol},
    };

    uint8_t *mem_ = nullptr;
    // Empty while the store is in memory, which also turns off the msync() calls.
    std::string path_;
    int prot_step_ = 0;
    EventId busy_event_ = 0;
};

VX_SIM_REGISTER_MODEL("otp", [] { return std::unique_ptr<Model>(new Otp); });

} // namespace

// Empty when there is no OTP model, when the store is in memory, and before the first reset has
// opened it.
std::string otp_file() {
    auto *o = static_cast<Otp *>(find_model("otp"));
    return o ? o->path() : std::string();
}

} // namespace vx::sim
