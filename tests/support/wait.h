// Waiting for a condition with a deadline, as the tests and the fuzzer do: a check waits for
// what it checks, never for a rate.
#pragma once

#include <chrono>
#include <thread>

namespace Norvane::Testing {

// True once condition() holds; false when the timeout passed first.
template <class Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds{1}) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace Norvane::Testing
