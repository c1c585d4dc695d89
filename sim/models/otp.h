// The OTP model's backing file, for vexora-sim and tests.
#pragma once

#include <string>

namespace vx::sim {
// Path of the file that holds the OTP (empty when it lives in memory).
std::string otp_file();
} // namespace vx::sim
