// A test with a temporary folder of its own and a way to run shell commands.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/vexora-boot-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { (void)!system(("rm -rf " + dir_).c_str()); }

    std::string Path(const char *name) const { return dir_ + "/" + name; }

    // Exit code of a shell command (128 + signal when killed); its standard
    // output into *out.
    static int Sh(const std::string &cmd, std::string *out = nullptr) {
        FILE *p = popen(cmd.c_str(), "r");
        std::string text;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        int status = pclose(p);
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static std::vector<uint8_t> Bytes(const std::string &file) {
        std::ifstream f(file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    std::string dir_;
};
