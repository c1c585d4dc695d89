// The vexora-board program: options, the endpoint line it prints, a clean stop.
#include "e2e_support.h"

#include <csignal>

#ifdef FLASHPAD_EXE

namespace {

// Starts the program, reads "rfc2217://127.0.0.1:PORT" from it, and stops it with SIGTERM.
class BoardProgram {
  public:
    // Blocks until the program has printed a whole line or closed its output, so endpoint is
    // complete when a test goes on. If the start fails, endpoint stays empty.
    explicit BoardProgram(std::vector<std::string> argv) {
        argv.insert(argv.begin(), VEXORA_BOARD_EXE);
        int out[2];
        if (pipe(out) < 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the write end must go before the read loop; otherwise a program
        // that exits without printing a newline would leave read() waiting forever.
        close(out[1]);
        char c;
        while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n')
            endpoint += c;
        close(out[0]);
    }
    // Returns the exit status, or -1 if the program never started, was stopped before or died from
    // a signal. A result of 0 therefore means that it handled SIGTERM and exited by itself.
    int stop() {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~BoardProgram() { stop(); }
    std::string endpoint;

  private:
    pid_t pid_ = -1;
};

TEST(VexoraBoardProgram, ServesFlashpadWithTheFaultsGivenAndStopsCleanly) {
    e2e::TempDir dir;
    e2e::write_file(dir.file("bl.bin"), e2e::noise(3000, 1));
    e2e::write_file(dir.file("fw.bin"), e2e::noise(1000, 2));
    // The fault answers the first boot loader frame with result 7, which flashpad then reports
    // against fw.bin.
    BoardProgram board({"zk8810", "--flash", dir.file("flash.bin"), "--no-pacing", "--fault", "bl:fail@1=7"});
    ASSERT_EQ(board.endpoint.rfind("rfc2217://127.0.0.1:", 0), 0u) << board.endpoint;
    auto r = e2e::run({FLASHPAD_EXE, "zk8810_download", "5", "921600", dir.path, "bl.bin", "01000000",
                       "fw.bin", "01010000", "none.bin", "01300000", "0", "0"},
                      {"FLASHPAD_COM5=" + board.endpoint});
    EXPECT_EQ(e2e::errors(r), std::vector<std::string>{"download error:fw.bin result 7"});
    EXPECT_EQ(board.stop(), 0);
    EXPECT_EQ(e2e::read_file(dir.file("flash.bin")).size(), 4u * 1024 * 1024);
}

TEST(VexoraBoardProgram, RefusesAMalformedFault) {
    // In turn: no frame number, an unknown kind, no side named, frame number zero, and a repeat
    // sign without a count.
    for (const char *fault : {"bl:lost", "bl:melt@1", "lost@1", "bl:lost@0", "bl:lost@1*"}) {
        auto r = e2e::run({VEXORA_BOARD_EXE, "zk8810", "--flash", "/dev/null", "--fault", fault});
        EXPECT_EQ(r.status, 2) << fault;
    }
}

} // namespace

#endif
