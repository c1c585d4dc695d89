// Device models: a register block at a board address, its registers declared
// in one table, its state in one object, its interrupt lines recomputed by one
// update_irq() from status and mask.
#pragma once

#include <stdint.h>

#include <span>

#include "sim/board.h"

namespace vx::sim {

class Model {
  public:
    Model(const char *name, uint32_t base, uint32_t size) : name_(name), base_(base), size_(size) {}
    virtual ~Model() = default;
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    const char *name() const { return name_; }
    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }

    // All called with the board lock held. Offsets are relative to base().
    virtual void reset() = 0;
    virtual uint32_t read(uint32_t offset, uint32_t width) = 0;
    virtual void write(uint32_t offset, uint32_t width, uint32_t value) = 0;

  private:
    const char *name_;
    uint32_t base_;
    uint32_t size_;
};

// One register of a table model. A null read handler returns the stored value;
// a null write handler stores the writable bits and keeps the others.
template <class M> struct RegDef {
    uint32_t offset;
    const char *name;
    uint32_t reset;
    uint32_t writable;
    uint8_t index; // channel number for arrayed registers
    uint32_t (M::*on_read)(const RegDef &) = nullptr;
    void (M::*on_write)(const RegDef &, uint32_t) = nullptr;
};

// A model whose registers are one table of 32-bit words. Narrow accesses read
// or merge byte lanes of the word. Unknown offsets are bus faults.
template <class M> class TableModel : public Model {
  public:
    using Def = RegDef<M>;
    TableModel(const char *name, uint32_t base, uint32_t size, std::span<const Def> table)
        : Model(name, base, size), table_(table) {}

    void reset() override {
        for (size_t i = 0; i < table_.size() && i < kMaxRegs; i++)
            values_[i] = table_[i].reset;
        static_cast<M *>(this)->on_reset();
        static_cast<M *>(this)->update_irq();
    }

    uint32_t read(uint32_t offset, uint32_t width) override {
        uint32_t shift = (offset & 3u) * 8u;
        int i = find(offset & ~3u, "read");
        const Def &d = table_[i];
        uint32_t word = d.on_read ? (static_cast<M *>(this)->*d.on_read)(d) : values_[i];
        return width == 4 ? word : (word >> shift) & ((1u << (width * 8u)) - 1u);
    }

    void write(uint32_t offset, uint32_t width, uint32_t value) override {
        uint32_t shift = (offset & 3u) * 8u;
        int i = find(offset & ~3u, "write");
        const Def &d = table_[i];
        uint32_t word = value;
        if (width != 4) {
            uint32_t lane = ((1u << (width * 8u)) - 1u) << shift;
            word = (values_[i] & ~lane) | ((value << shift) & lane);
        }
        if (d.on_write)
            (static_cast<M *>(this)->*d.on_write)(d, word);
        else
            values_[i] = (values_[i] & ~d.writable) | (word & d.writable);
    }

  protected:
    // The stored word of a register, by its table entry.
    uint32_t &value(const Def &d) { return values_[&d - table_.data()]; }
    uint32_t &value_at(uint32_t offset) { return values_[find(offset, "access")]; }
    void on_reset() {}

  private:
    static constexpr size_t kMaxRegs = 256;
    int find(uint32_t offset, const char *what);
    std::span<const Def> table_;
    uint32_t values_[kMaxRegs] = {};
};

// Reports an access to an offset no register answers, then resets the board.
[[noreturn]] void bus_fault(const char *model, uint32_t addr, const char *what);

template <class M> int TableModel<M>::find(uint32_t offset, const char *what) {
    for (size_t i = 0; i < table_.size(); i++)
        if (table_[i].offset == offset) return static_cast<int>(i);
    bus_fault(name(), base() + offset, what);
}

} // namespace vx::sim
