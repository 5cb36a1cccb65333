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

// Seconds from the first argument, three by default.
inline void runFor(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds > 0 ? seconds : 3.0));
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
