// What the programs' command lines share: lists of names as a user types them, and spans of
// seconds checked with a message that names what was typed.
#pragma once

#include <CLI/CLI.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace Norvane::Apps {

inline std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "A, B,,C" gives A, B, C: names trimmed, empty ones left out.
inline std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (std::string name = trimmed(item); !name.empty()) {
            out.push_back(std::move(name));
        }
    }
    return out;
}

// A number of seconds, 0 or more.
inline CLI::Validator seconds() {
    return CLI::Validator(
        [](const std::string& text) {
            double value = -1;
            std::istringstream in(text);
            in >> value;
            return in && in.eof() && value >= 0 && value < 1e9
                       ? std::string()
                       : "a number of seconds, 0 or more, is wanted, not " + text;
        },
        "SECONDS");
}

}  // namespace Norvane::Apps
