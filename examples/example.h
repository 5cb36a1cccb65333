// What the examples share: how long to run, and printing from the market's thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "norvane/datastreaming.h"

namespace example {

using namespace Norvane::Data::DataStreaming;

// The one argument the examples take: how many seconds to run (three by default). --help says
// so; anything else is refused with exit code 2 before the example subscribes.
inline double secondsToRun(int argc, char** argv) {
    const std::string usage = std::string("usage: ") + argv[0] + " [SECONDS]  (default 3)";
    if (argc > 2) {
        std::cerr << usage << "\n";
        std::exit(2);
    }
    if (argc < 2) {
        return 3.0;
    }
    const std::string given = argv[1];
    if (given == "-h" || given == "--help") {
        std::cout << usage << "\n";
        std::exit(0);
    }
    char* end = nullptr;
    const double seconds = std::strtod(given.c_str(), &end);
    if (given.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400) {
        std::cerr << "SECONDS: a number of seconds above 0 is wanted, not \"" << given << "\"\n"
                  << usage << "\n";
        std::exit(2);
    }
    return seconds;
}

// Runs for the seconds the argument gives (see secondsToRun).
inline void runFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Handlers run on the market's thread while main may print too: one line at a time.
template <class... Parts>
void say(const Parts&... parts) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    (std::cout << ... << parts) << '\n';
}

// "LAST=101.25 BID=101.20 ..." from a field list.
inline std::string fields(const FieldValueList& list) {
    std::string out;
    for (const auto& [field, value] : list) {
        out +=
            (out.empty() ? "" : " ") + ToUtf8(field.FieldName) + "=" + ToUtf8(value.FormattedValue);
    }
    return out;
}

}  // namespace example
