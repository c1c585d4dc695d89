// RFC 2217 (Telnet COM-PORT-OPTION) server: one TCP client at a time plays the
// PC side of a serial line whose far end is a simulated device.
//
// The server owns the line model: data, DTR/RTS and baud changes reach the
// device in the order the client sent them, and with pacing on every byte takes
// its line time (10 bits per byte at the current baud) in both directions. It is
// the only place host time enters a simulated device: the device reads time and
// schedules work through the server.
#pragma once

#include <cstdint>
#include <bitset>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vx::bridge {

// What the simulated device sees of the line. All calls come from the thread
// that runs Rfc2217Server::run().
class SerialDevice {
  public:
    virtual ~SerialDevice() = default;
    virtual void on_data(std::span<const uint8_t> bytes) = 0;
    virtual void on_lines(bool dtr, bool rts) { (void)dtr, (void)rts; }
    virtual void on_baud(uint32_t baud) { (void)baud; }
    virtual void on_connect() {}
    virtual void on_disconnect() {}
};

class Rfc2217Server {
  public:
    struct Options {
        uint16_t port = 0;      // 0: any free port (see port())
        bool pacing = true;     // line time per byte; off for fast tests
        uint32_t baud = 115200; // line rate until the client sets one
    };

    // Telnet and COM-PORT-OPTION codes the server speaks.
    enum : uint8_t {
        IAC = 255,
        DONT = 254,
        DO = 253,
        WONT = 252,
        WILL = 251,
        SB = 250,
        SE = 240,
        OPT_BINARY = 0,
        OPT_SGA = 3,
        OPT_COM_PORT = 44,
        CPO_SIGNATURE = 0,
        CPO_SET_BAUDRATE = 1,
        CPO_SET_DATASIZE = 2,
        CPO_SET_PARITY = 3,
        CPO_SET_STOPSIZE = 4,
        CPO_SET_CONTROL = 5,
        CPO_NOTIFY_LINESTATE = 6,
        CPO_NOTIFY_MODEMSTATE = 7,
        CPO_FLOWCONTROL_SUSPEND = 8,
        CPO_FLOWCONTROL_RESUME = 9,
        CPO_SET_LINESTATE_MASK = 10,
        CPO_SET_MODEMSTATE_MASK = 11,
        CPO_PURGE_DATA = 12,
        CPO_SERVER_OFFSET = 100, // a server reply carries the client's code + 100
        CTL_DTR_ON = 8,
        CTL_DTR_OFF = 9,
        CTL_RTS_ON = 11,
        CTL_RTS_OFF = 12,
        LINESTATE_THRE = 0x20,
        LINESTATE_TEMT = 0x40, // transmitter holding / shift register empty
    };

    Rfc2217Server(SerialDevice &device, Options options);
    ~Rfc2217Server();
    Rfc2217Server(const Rfc2217Server &) = delete;
    Rfc2217Server &operator=(const Rfc2217Server &) = delete;

    int listen(); // bind 127.0.0.1; 0 or a negative errno
    uint16_t port() const { return port_; }
    void run();  // serve until stop()
    void stop(); // from any thread

    // For the device, on the run() thread.
    void send(std::span<const uint8_t> bytes);
    void after(uint64_t delay_ns, std::function<void()> fn);
    uint64_t now_ns() const;
    uint32_t baud() const { return baud_; }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    bool connected() const { return client_ >= 0; }
    // Bytes the client sent that have not yet crossed the line to the device.
    size_t rx_pending() const;
    bool tx_idle() const { return tx_.empty(); }

  private:
    // One thing the client sent, kept in order: data bytes or a line change.
    struct RxItem {
        enum Kind { DATA, LINES, BAUD } kind;
        std::vector<uint8_t> data;
        size_t pos = 0;
        uint64_t arrival_ns = 0;
        bool dtr = false, rts = false;
        uint32_t baud = 0;
    };

    void accept_client();
    void drop_client();
    void read_client();
    void parse(uint8_t byte);
    void on_option(uint8_t verb, uint8_t option);
    void on_subnegotiation();
    void reply_cpo(uint8_t code, std::span<const uint8_t> value);
    void write_raw(std::span<const uint8_t> bytes);
    void flush_out();
    void push_data(uint8_t byte);
    void deliver(uint64_t now);
    void drain_tx(uint64_t now);
    void run_timers(uint64_t now);
    uint64_t next_wake(uint64_t now) const;
    uint64_t byte_ns(uint32_t baud) const;

    SerialDevice &device_;
    Options options_;
    int listener_ = -1, client_ = -1, wake_fd_ = -1;
    uint16_t port_ = 0;
    bool stopping_ = false;

    // Telnet parser.
    enum class Parse { DATA, IAC, VERB, SB, SB_IAC } parse_ = Parse::DATA;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sb_;
    // Options in force, per direction: ours (WILL/WONT) and the client's (DO/DONT).
    std::bitset<256> local_on_, remote_on_;
    std::string signature_ = "vexora simulated board";

    // Line state as the device sees it (applied in order with the data).
    uint32_t baud_;
    bool dtr_ = false, rts_ = false;
    bool client_dtr_ = false, client_rts_ = false; // what the client asked for last
    uint32_t client_baud_;
    uint8_t linestate_mask_ = 0;
    bool temt_reported_ = true;

    std::deque<RxItem> rx_;
    uint64_t rx_wire_ns_ = 0; // when the last byte delivered finished crossing
    std::deque<uint8_t> tx_;  // device to client, not yet on the wire
    uint64_t tx_wire_ns_ = 0;
    std::vector<uint8_t> out_; // escaped bytes waiting for the socket
    std::multimap<uint64_t, std::function<void()>> timers_;
};

} // namespace vx::bridge
