// A target on a bit-banged bus: watches SCL and SDA on the pin net and answers
// as an I2C device at one 7-bit address, passing the bytes to a device model.
// It drives SDA only while the master has let go of it (acknowledge and read
// bits), as a real open-drain target would.
#pragma once

#include "i2c.h"
#include "pinnet.h"

class SoftTarget {
  public:
    // Needs the board lock.
    SoftTarget(int scl, int sda, uint8_t addr, vx::sim::i2c::I2cDevice *dev)
        : scl_(scl), sda_(sda), addr_(addr), dev_(dev) {
        owner_ = vx::sim::pins::attach("i2c target");
        vx::sim::pins::watch(sda, [this](int, bool level) { OnSda(level); });
        vx::sim::pins::watch(scl, [this](int, bool level) { level ? OnSclRise() : OnSclFall(); });
    }
    unsigned stops = 0;

  private:
    enum class St { Idle, Receive, AckOut, Send, MasterAck };

    void Sda(bool low) {
        self_ = true;
        vx::sim::pins::drive(owner_, sda_, low ? vx::sim::pins::Drive::Low : vx::sim::pins::Drive::Off);
        self_ = false;
    }
    void OnSda(bool level) {
        if (self_ || !vx::sim::pins::level(scl_)) return;
        if (!level) { // start or repeated start
            st_ = St::Receive;
            addressed_ = false;
            bits_ = 0;
            byte_ = 0;
        } else if (addressed_) {
            dev_->stop();
            stops++;
            st_ = St::Idle;
            addressed_ = false;
        }
    }
    void OnSclRise() {
        bool sda = vx::sim::pins::level(sda_);
        if (st_ == St::Receive) {
            if (bits_ < 8) {
                byte_ = static_cast<uint8_t>(byte_ << 1 | sda);
                bits_++;
                return;
            }
            // The acknowledge clock.
            bool ack;
            if (!addressed_) {
                ack = (byte_ >> 1) == addr_ && dev_->start(byte_ & 1);
                reading_ = byte_ & 1;
                addressed_ = ack;
            } else {
                ack = dev_->write(byte_);
            }
            if (ack) {
                Sda(true);
                st_ = St::AckOut;
            } else {
                st_ = St::Idle;
            }
        } else if (st_ == St::MasterAck) {
            more_ = !sda;
        }
    }
    void OnSclFall() {
        switch (st_) {
        case St::AckOut:
            Sda(false);
            bits_ = 0;
            byte_ = 0;
            if (reading_) {
                LoadByte(true);
            } else {
                st_ = St::Receive;
            }
            break;
        case St::Send:
            if (++bits_ == 8) {
                Sda(false);
                st_ = St::MasterAck;
                more_ = false;
            } else {
                Sda(!((out_ >> (7 - bits_)) & 1));
            }
            break;
        case St::MasterAck:
            if (more_) {
                LoadByte(true);
            } else {
                st_ = St::Idle;
            }
            break;
        default:
            break;
        }
    }
    void LoadByte(bool ack) {
        out_ = dev_->read(ack);
        bits_ = 0;
        st_ = St::Send;
        Sda(!(out_ & 0x80));
    }

    int scl_, sda_;
    uint8_t addr_;
    vx::sim::i2c::I2cDevice *dev_;
    vx::sim::pins::Owner owner_;
    St st_ = St::Idle;
    bool self_ = false, addressed_ = false, reading_ = false, more_ = false;
    unsigned bits_ = 0;
    uint8_t byte_ = 0, out_ = 0;
};
