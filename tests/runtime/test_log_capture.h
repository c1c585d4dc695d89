// Collects what the runtime logs and prints while a test case runs.
#pragma once

#include <string>

namespace runtime_test {

extern std::string *g_output_sink;

class OutputCapture {
  public:
    OutputCapture() { g_output_sink = &text_; }
    ~OutputCapture() { g_output_sink = nullptr; }
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;
    // What was written since the last call.
    std::string Take() {
        std::string t;
        t.swap(text_);
        return t;
    }

  private:
    std::string text_;
};

} // namespace runtime_test
