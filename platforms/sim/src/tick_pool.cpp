/*
 * Hands one job at a time to a fixed set of threads, using a generation counter to announce it and
 * a count of pending parts to know when it is finished.
 */
#include "tick_pool.h"

namespace Norvane::Sim::detail {

TickPool::TickPool(int threads) {
    for (int i = 0; i < threads; ++i) {
        m_threads.emplace_back([this, part = i + 1] { loop(part); });
    }
}

TickPool::~TickPool() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_start.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

void TickPool::run(const std::function<void(int)>& work) {
    {
        const std::lock_guard lock(m_mutex);
        m_work = &work;
        // Set under the lock before the wake-up, so no thread can count down from an old value.
        m_pending = static_cast<int>(m_threads.size());
        ++m_generation;
    }
    m_start.notify_all();
    work(0);
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_pending == 0; });
    m_work = nullptr;
}

void TickPool::loop(int part) {
    std::uint64_t seen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Comparing generations means a thread that was not yet waiting at notify_all() still sees
        // the new job.
        m_start.wait(lock, [&] { return m_stop || m_generation != seen; });
        if (m_stop) {
            return;
        }
        seen = m_generation;
        const std::function<void(int)>* work = m_work;
        lock.unlock();
        (*work)(part);
        lock.lock();
        if (--m_pending == 0) {
            m_done.notify_one();
        }
    }
}

}  // namespace Norvane::Sim::detail
