// A few threads of the simulated market's own that step parts of its universe at once. The
// stepping thread hands each part to a thread and waits for all of them, so what they write is
// the stepping thread's again when run() returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Norvane::Sim::detail {

class TickPool {
  public:
    explicit TickPool(int threads);
    ~TickPool();
    TickPool(const TickPool&) = delete;
    TickPool& operator=(const TickPool&) = delete;

    // The number of parts run() hands out: one for each thread, and one for the caller.
    int parts() const { return static_cast<int>(m_threads.size()) + 1; }
    // Runs work(part) for every part, part 0 on the calling thread; returns when all are done.
    void run(const std::function<void(int)>& work);

  private:
    void loop(int part);

    std::mutex m_mutex;
    std::condition_variable m_start;
    std::condition_variable m_done;
    const std::function<void(int)>* m_work = nullptr;
    std::uint64_t m_generation = 0;
    int m_pending = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace Norvane::Sim::detail
