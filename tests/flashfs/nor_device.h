// An in-memory NOR flash behind the file system's block-device callbacks: it
// enforces the NOR rules (program only erased bytes, whole aligned pages;
// erase whole blocks), counts erases per block, and can lose power at the
// N-th program or erase, leaving a half-programmed page or a half-erased
// block and failing everything after.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <random>
#include <vector>

#include "flashfs.h"

struct NorDevice {
    uint32_t block_size = 4096, block_count = 128, prog_size = 256, read_size = 256;
    std::vector<uint8_t> mem;
    std::vector<uint32_t> erases;
    int64_t ops_left = -1; // programs and erases until the power goes; -1: never
    bool dead = false;
    bool violation = false; // a NOR rule was broken
    uint64_t programs = 0;
    std::mt19937 rng{1234};
    flashfs_config cfg{};

    explicit NorDevice(uint32_t count = 128, uint32_t bsize = 4096, uint32_t page = 256)
        : block_size(bsize), block_count(count), prog_size(page), read_size(page) {
        mem.assign(static_cast<size_t>(block_size) * block_count, 0xFF);
        erases.assign(block_count, 0);
        cfg.context = this;
        cfg.read = &Read;
        cfg.prog = &Prog;
        cfg.erase = &Erase;
        cfg.sync = &Sync;
        cfg.read_size = read_size;
        cfg.prog_size = prog_size;
        cfg.block_size = block_size;
        cfg.block_count = block_count;
        cfg.cache_size = 256;
        cfg.lookahead_size = 16;
        cfg.block_cycles = 200;
        cfg.name_max = 63;
    }
    NorDevice(const NorDevice &) = delete;
    NorDevice &operator=(const NorDevice &) = delete;

    // Power back on: the flash keeps what it holds.
    void PowerOn() {
        dead = false;
        ops_left = -1;
    }

    static NorDevice *Of(const flashfs_config *c) { return static_cast<NorDevice *>(c->context); }
    uint8_t *At(uint32_t block, uint32_t off) { return mem.data() + static_cast<size_t>(block) * block_size + off; }
    enum Power { kOn, kCutNow, kOff };
    Power Tick() {
        if (dead) return kOff;
        if (ops_left < 0) return kOn;
        if (ops_left-- == 0) {
            dead = true;
            return kCutNow;
        }
        return kOn;
    }

    static int Read(const flashfs_config *c, uint32_t block, uint32_t off, void *buf, uint32_t size) {
        NorDevice *d = Of(c);
        if (d->dead) return FLASHFS_ERR_IO;
        if (block >= d->block_count || off + size > d->block_size || off % d->read_size || size % d->read_size) {
            d->violation = true;
            return FLASHFS_ERR_INVAL;
        }
        memcpy(buf, d->At(block, off), size);
        return 0;
    }
    static int Prog(const flashfs_config *c, uint32_t block, uint32_t off, const void *buf, uint32_t size) {
        NorDevice *d = Of(c);
        if (block >= d->block_count || off + size > d->block_size || off % d->prog_size || size % d->prog_size) {
            d->violation = true;
            return FLASHFS_ERR_INVAL;
        }
        for (uint32_t i = 0; i < size; i++)
            if (d->At(block, off)[i] != 0xFF) d->violation = true;
        const uint8_t *src = static_cast<const uint8_t *>(buf);
        if (Power p = d->Tick(); p != kOn) {
            if (p == kCutNow) {
                // The page stops part way: a prefix programmed, one byte with
                // only some of its bits cleared.
                uint32_t n = d->rng() % size;
                memcpy(d->At(block, off), src, n);
                d->At(block, off)[n] &= static_cast<uint8_t>(src[n] | (d->rng() & 0xFF));
            }
            return FLASHFS_ERR_IO;
        }
        d->programs++;
        memcpy(d->At(block, off), src, size);
        return 0;
    }
    static int Erase(const flashfs_config *c, uint32_t block) {
        NorDevice *d = Of(c);
        if (block >= d->block_count) {
            d->violation = true;
            return FLASHFS_ERR_INVAL;
        }
        if (Power p = d->Tick(); p != kOn) {
            if (p == kCutNow) {
                // Half erased: a run of bytes back to 0xFF, the rest as it was.
                uint32_t n = d->rng() % d->block_size;
                memset(d->At(block, 0), 0xFF, n);
            }
            return FLASHFS_ERR_IO;
        }
        d->erases[block]++;
        memset(d->At(block, 0), 0xFF, d->block_size);
        return 0;
    }
    static int Sync(const flashfs_config *c) { return Of(c)->dead ? FLASHFS_ERR_IO : 0; }
};
