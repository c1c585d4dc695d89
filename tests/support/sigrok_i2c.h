// sigrok-cli's I2C decoder output (-A i2c=start:stop:address-write:data-write)
// split into transactions: each one's annotations between Start and Stop,
// "Address write: 3C" first, then "Data write: 00" and so on.
#pragma once

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::vector<std::string>> I2cTransactions(const std::string &out) {
    std::vector<std::vector<std::string>> seen;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::string text = line.substr(line.find(": ") + 2);
        if (text == "Start")
            seen.emplace_back();
        else if (!seen.empty() && text != "Stop" && text != "Write")
            seen.back().push_back(text);
    }
    return seen;
}
