// A zk8810 board as flashpad sees it, for tests: an RFC 2217 server on
// 127.0.0.1 that plays the boot ROM and then the boot loader, records what it
// was sent, and can be told to misbehave.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeBoardFaults {
    bool resend_first_chunk = false; // answer the first data request with "resend from 0"
    bool resend_always = false;      // answer every data request with "resend from resend_offset"
    uint32_t resend_offset = 0;      // the offset that answer names
    bool short_resend = false;       // the resend answer lacks its offset field
    int busy_block_ends = 0;         // answer this many block ends with "busy"
    bool text_before_start = false;  // a device text frame before the start answer
    uint8_t result_status = 0;       // final result of every image
    bool sync_while_held = false;    // answer the sync byte while the board is still held in reset
    uint32_t bad_crc_frames = 0;     // data answers sent with a broken CRC
    bool late_rom_answers = false;   // a second preamble answer and a stray byte ahead of HEAD's result
};

class FakeBoard {
  public:
    explicit FakeBoard(FakeBoardFaults faults = {});
    ~FakeBoard();
    int port() const { return port_; }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    struct Image {
        uint32_t size = 0, crc = 0;
        std::vector<uint8_t> data;
        std::vector<uint32_t> chunk_lengths, chunk_offsets;
        std::vector<std::vector<uint8_t>> props;
    };
    // What arrived, valid once the client has gone (join()).
    void join();
    std::vector<uint8_t> head;  // HEAD payload
    std::vector<uint8_t> erase; // ERASE payload
    std::vector<uint32_t> write_addrs, write_lens;
    std::vector<uint8_t> loader;      // bytes of the WRITE frames, in order
    std::map<uint32_t, Image> images; // by flash address
    std::vector<uint32_t> bauds;
    std::vector<std::string> events; // "held", "released", "sync", "head" in the order they happened
    uint8_t chip_id[16];

  private:
    void Serve(int listener);
    FakeBoardFaults faults_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};
