// ReaderPool: a few threads, kept for as long as the host lives, that run the reads of images a
// worker hands them. Each read waits on the network, so several go at once; a join of thousands
// of instruments would otherwise make and end a thread for each batch of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace Norvane::Nats::detail {

class ReaderPool {
  public:
    // Up to `threads` jobs run beside the caller's own; the threads start with the first jobs.
    explicit ReaderPool(std::size_t threads) : m_most(threads) {}
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;
    // Waits for the jobs that run, which the caller has also waited for.
    ~ReaderPool();

    // Runs every job, the first on the calling thread, and returns once all have ended. A job
    // that throws ends as if it had returned. One caller at a time.
    void runAll(std::span<const std::function<void()>> jobs);

  private:
    void loop();
    static void runOne(const std::function<void()>& job) noexcept;

    const std::size_t m_most;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_done;
    std::deque<const std::function<void()>*> m_queue;  // jobs no thread has taken yet, in order
    std::size_t m_unfinished = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace Norvane::Nats::detail
