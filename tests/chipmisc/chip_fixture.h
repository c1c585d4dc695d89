// A reset board with interrupts on, on a flash image of its own; and boots in
// child processes that share one carry page and one flash image, as
// vexora-sim's successive boots do.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core.h" // set_carry_storage
#include "sim/board.h"
#include "zk8810.h"

extern "C" void SystemInit(void);

class ChipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/vx_chip_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        flash_ = dir_ + "/flash.bin";
        carry_ = static_cast<vx::sim::Carry *>(
            mmap(nullptr, sizeof(vx::sim::Carry), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(carry_, MAP_FAILED);
    }
    void TearDown() override {
        std::string cmd = "rm -rf " + dir_;
        (void)!system(cmd.c_str());
    }

    // Boots the board in this process (the common case).
    void Boot() {
        vx::sim::set_carry_storage(carry_);
        vx::sim::BoardConfig c;
        c.flash_path = flash_;
        vx::sim::board_init(c);
        SystemInit(); // vector table in RAM, interrupts on
    }

    // One boot in a child process: body returns the exit code (0 = passed);
    // a board reset ends it with the reset's code. Returns the exit code.
    int BootChild(const std::function<int()> &body) {
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            Boot();
            int code = body();
            fflush(stdout);
            _exit(code);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The supervisor counts boots; so does this stand-in.
        carry_->last_reset = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : 0;
        carry_->boot_count++;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static void RunMs(uint64_t ms) { vx::sim::run_for(ms * vx::sim::kTicksPerMs); }
    static vx::sim::Tick Now() {
        std::lock_guard g(vx::sim::board_lock());
        return vx::sim::now();
    }

    std::string dir_, flash_;
    vx::sim::Carry *carry_ = nullptr;
};
