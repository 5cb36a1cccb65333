/*
 * Shares a batch of jobs between the calling thread and a set of kept threads that grows on
 * demand. runAll queues pointers to the caller's jobs; it and loop both take from that queue and
 * run each job with the mutex released. m_unfinished, under the same mutex, counts the queued jobs
 * that have not ended, and runAll returns once it is zero.
 */
#include "reader_pool.h"

#include <algorithm>

namespace Norvane::Nats::detail {

ReaderPool::~ReaderPool() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

void ReaderPool::runOne(const std::function<void()>& job) noexcept {
    try {
        job();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the caller counts it ended, as it did
    }
}

void ReaderPool::runAll(std::span<const std::function<void()>> jobs) {
    if (jobs.empty()) {
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        for (std::size_t i = 1; i < jobs.size(); ++i) {
            m_queue.push_back(&jobs[i]);
        }
        m_unfinished += jobs.size() - 1;
        // The caller's own job is not counted: 5 jobs with m_most 8 start 4 threads, and a later
        // batch of 3 starts none.
        while (m_threads.size() < std::min(m_most, m_unfinished)) {
            m_threads.emplace_back([this] { loop(); });
        }
    }
    m_work.notify_all();
    runOne(jobs.front());
    std::unique_lock lock(m_mutex);
    // What no thread took yet, the caller runs itself rather than wait idle.
    while (!m_queue.empty()) {
        const std::function<void()>* job = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        runOne(*job);
        lock.lock();
        --m_unfinished;
    }
    // The queue points into the caller's span, so returning earlier could leave a thread running a
    // job that is gone.
    m_done.wait(lock, [&] { return m_unfinished == 0; });
}

void ReaderPool::loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_work.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) {
            return;  // stopping, and nothing is left to run
        }
        const std::function<void()>* job = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        runOne(*job);
        lock.lock();
        if (--m_unfinished == 0) {
            m_done.notify_all();
        }
    }
}

}  // namespace Norvane::Nats::detail
