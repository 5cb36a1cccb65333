// The market core's mutex: a std::mutex that knows whether a thread waits for it, so that a
// thread taking it again and again can let that thread in first.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace Norvane::Platforms::detail {

// std::mutex is not fair: a thread that unlocks and locks again at once (a clock stepping a
// market that cannot keep up, a source applying a feed that keeps arriving) wins nearly every
// time, and a thread blocked on it (the delivery to the clients, a host's call) can wait for
// minutes. Such a thread calls letWaitersIn between two pieces of its work.
class CoreMutex {
  public:
    void lock() {
        if (m_mutex.try_lock()) {
            return;
        }
        m_waiting.fetch_add(1, std::memory_order_relaxed);
        m_mutex.lock();
        m_waiting.fetch_sub(1, std::memory_order_relaxed);
        m_turns.fetch_add(1, std::memory_order_release);
        m_turns.notify_all();
    }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

    // With the mutex held through lock: when a thread waits for it, hands it over until a
    // waiting thread (that one or another) has had it, then takes it back. A waiter counted
    // here is in lock(), which counts its turn as soon as it holds the mutex, so the wait
    // always ends.
    template <class Lock>
    void letWaitersIn(Lock& lock) {
        handOver(lock, {});
    }
    // As above, and stays away for as long as the mutex was held since heldSince, up to
    // kShareAtMost: a host's calls one after another get a share of the time of a thread that
    // keeps taking it, and one that only takes its next job (the delivery) costs that thread
    // little.
    template <class Lock>
    void letWaitersIn(Lock& lock, std::chrono::steady_clock::time_point heldSince) {
        handOver(lock, heldSince);
    }

  private:
    // heldSince empty: back as soon as a waiter has had its turn.
    template <class Lock>
    void handOver(Lock& lock, std::optional<std::chrono::steady_clock::time_point> heldSince) {
        if (m_waiting.load(std::memory_order_relaxed) == 0) {
            return;
        }
        const auto released = std::chrono::steady_clock::now();
        const std::uint32_t turn = m_turns.load(std::memory_order_acquire);
        lock.unlock();
        m_turns.wait(turn, std::memory_order_acquire);
        if (heldSince) {
            const auto until = released + std::min<std::chrono::steady_clock::duration>(
                                              released - *heldSince, kShareAtMost);
            if (until - std::chrono::steady_clock::now() > kSleepAtLeast) {
                std::this_thread::sleep_until(until);
            } else {
                while (std::chrono::steady_clock::now() < until) {
                    std::this_thread::yield();
                }
            }
        }
        lock.lock();
    }

    // Below this a sleep would oversleep by more than it sleeps.
    static constexpr std::chrono::microseconds kSleepAtLeast{200};
    static constexpr std::chrono::milliseconds kShareAtMost{1};
    std::mutex m_mutex;
    std::atomic<int> m_waiting{0};
    std::atomic<std::uint32_t> m_turns{0};  // a 32-bit word: waited for with a futex
};

}  // namespace Norvane::Platforms::detail
