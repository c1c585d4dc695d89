// Runs a host command (vexora-sim, lua5.3, ...) and keeps what it wrote to stdout
// and stderr with its exit code.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

struct CommandOutput {
    int code = -1;
    std::string out;
};

inline CommandOutput RunCommand(const std::string &cmd) {
    CommandOutput r;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
