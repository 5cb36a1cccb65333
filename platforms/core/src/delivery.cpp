// The core's clock and delivery: conflated changes flushed by rate, jobs run with the mutex
// released (a client's queued updates several at a time), the live clock and delivery threads, and
// stepped mode.
#include "core/market_core.h"

#include <algorithm>

#include "jobs.h"

namespace Norvane::Platforms::detail {

namespace {
constexpr int kMaxCatchUpSteps = 8;
// A client's queued updates delivered with one hold of the mutex at most.
constexpr std::size_t kJobsInOneGo = 64;
}  // namespace

void MarketCore::flush(RealtimeRecord& record) {
    if (record.dirty.empty()) {
        return;
    }
    if (m_config.mode == Mode::Live && record.waitingUpdates > 0) {
        return;  // still taking its last delivery: this joins the next one
    }
    if (!record.paused && record.state->active && !m_stale) {
        std::vector<int> delivered;
        delivered.reserve(record.dirty.order().size());
        for (const int index : record.dirty.order()) {
            const Instrument& in = instrument(index);
            if (!in.noPermission && !in.stale && in.presence == Presence::Known) {
                delivered.push_back(index);
            }
        }
        // A wide delivery's field lists are copied out in slices, on the source's threads.
        auto batch = std::make_shared<Batch>(delivered.size());
        m_source.parallelFor(delivered.size(), [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                const Instrument& in = instrument(delivered[i]);
                (*batch)[i] = BatchEntry{&in.wname, entries(in, record.dirty.mask(delivered[i]))};
            }
        });
        queueBatch(record, std::move(batch));
    }
    // Changes are conflated, never queued: what is not delivered now is in the next image.
    record.dirty.clear();
}

void MarketCore::stepOnce() {
    m_nowMs += m_config.tickStep.count();
    m_source.onStep(*this, m_nowMs);
    for (const auto& record : m_realtime) {
        const std::int64_t every = interval(record->rate).count();
        if (record->rate == kFullTick || every <= 0 || m_nowMs % every == 0) {
            flush(*record);
        }
    }
}

bool MarketCore::insideDelivery() const {
    return m_delivering && m_deliveryThread == std::this_thread::get_id();
}

void MarketCore::runJobs(std::unique_lock<CoreMutex>& lock) {
    if (insideDelivery()) {
        return;  // the outer delivery loop takes these
    }
    std::vector<Job> group;
    while (!m_jobs.empty() && !m_stop) {
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        IVelaRealtimeClient* realtime = nullptr;
        IVelaChainManagerClient* chainClient = nullptr;
        std::shared_ptr<AggregatorState> state;
        if (isChainJob(job.kind)) {
            auto it = std::find_if(m_chainClients.begin(), m_chainClients.end(),
                                   [&](const auto& record) { return record->id == job.target; });
            if (it == m_chainClients.end() || !(*it)->active->load()) {
                continue;
            }
            chainClient = (*it)->client;
            // An error about a chain opening goes to the realtime client the opening named.
            realtime = job.realtimeClient;
        } else {
            auto it = std::find_if(m_realtime.begin(), m_realtime.end(),
                                   [&](const auto& record) { return record->id == job.target; });
            if (it == m_realtime.end()) {
                continue;
            }
            RealtimeRecord& record = **it;
            if (isDataJob(job.kind) && record.waitingUpdates > 0) {
                --record.waitingUpdates;
            }
            if (isDataJob(job.kind) && (record.paused || !record.state->active || m_stale)) {
                continue;
            }
            realtime = record.client;
            if (isDataJob(job.kind)) {
                m_stats.fieldUpdates += job.batch->size();
                // The client's next updates go with this one, out of the mutex in one go: a
                // source that keeps the mutex busy (a host applying a feed) lets this thread in
                // once per turn, and a job per turn would hold the client to the turns' pace.
                state = record.state;
                while (group.size() < kJobsInOneGo && !m_jobs.empty() &&
                       m_jobs.front().kind == job.kind && m_jobs.front().target == job.target) {
                    group.push_back(std::move(m_jobs.front()));
                    m_jobs.pop_front();
                    if (record.waitingUpdates > 0) {
                        --record.waitingUpdates;
                    }
                    m_stats.fieldUpdates += group.back().batch->size();
                }
            }
        }
        m_stats.notifications += 1 + group.size();
        m_delivering = true;
        m_deliveryRealtime = realtime;
        m_deliveryChain = chainClient;
        m_deliveryThread = std::this_thread::get_id();
        const std::uint64_t rules = m_deliveryRules.load(std::memory_order_relaxed);
        lock.unlock();
        try {
            execute(job, realtime, chainClient);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a client's fault stays with the client
        }
        // What changed meanwhile under the mutex (a removal, a pause, a stale market, a stop)
        // is judged for the rest as for any queued job: they go back to the queue's front.
        std::size_t done = 0;
        while (done < group.size() && m_deliveryRules.load(std::memory_order_acquire) == rules &&
               state->active) {
            try {
                execute(group[done], realtime, nullptr);
            } catch (...) {  // NOLINT(bugprone-empty-catch): as above
            }
            ++done;
        }
        std::shared_ptr<Batch> payload = std::move(job.batch);
        job = Job{};
        lock.lock();
        recycle(payload);
        for (std::size_t i = 0; i < done; ++i) {
            recycle(group[i].batch);
        }
        if (done < group.size()) {
            m_stats.notifications -= group.size() - done;
            auto it = std::find_if(m_realtime.begin(), m_realtime.end(), [&](const auto& record) {
                return record->id == group[done].target;
            });
            for (std::size_t i = group.size(); i > done && !m_stop; --i) {
                m_stats.fieldUpdates -= group[i - 1].batch->size();
                if (it != m_realtime.end()) {
                    ++(*it)->waitingUpdates;
                }
                m_jobs.push_front(std::move(group[i - 1]));
            }
        }
        if (payload || std::any_of(group.begin(), group.end(),
                                   [](const Job& left) { return left.batch != nullptr; })) {
            lock.unlock();
            payload.reset();  // the payloads go before the mutex is taken again
            group.clear();
            lock.lock();
        }
        group.clear();
        m_delivering = false;
        m_deliveryRealtime = nullptr;
        m_deliveryChain = nullptr;
        m_finished.notify_all();
    }
}

void MarketCore::advance(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    if (m_config.mode != Mode::Stepped || insideDelivery()) {
        return;
    }
    runJobs(lock);
    const std::int64_t until = m_nowMs + duration.count();
    while (m_nowMs + m_config.tickStep.count() <= until && !m_stop) {
        stepOnce();
        runJobs(lock);
    }
}

void MarketCore::deliverPending() {
    std::unique_lock lock(m_mutex);
    if (m_config.mode != Mode::Stepped) {
        return;
    }
    runJobs(lock);
}

bool MarketCore::idle() const {
    const std::lock_guard lock(m_mutex);
    if (!m_jobs.empty() || m_delivering) {
        return false;
    }
    return std::all_of(m_realtime.begin(), m_realtime.end(), [](const auto& record) {
        return record->dirty.empty() || record->paused || !record->state->active;
    });
}

std::chrono::milliseconds MarketCore::now() const {
    const std::lock_guard lock(m_mutex);
    return std::chrono::milliseconds{m_nowMs};
}

void MarketCore::clockLoop() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::unique_lock lock(m_mutex);
    const std::int64_t step = m_config.tickStep.count();
    while (!m_stop) {
        const auto wall =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        for (int steps = 0; m_nowMs + step <= wall && steps < kMaxCatchUpSteps && !m_stop;
             ++steps) {
            const auto since = Clock::now();
            stepOnce();
            // Behind, the clock would step again at once: a market that cannot keep up still
            // lets its clients in. On time, the wait for the next step lets them in.
            if (m_nowMs + step <=
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count()) {
                wake();
                m_mutex.letWaitersIn(lock, since);
            }
        }
        // Far behind: skip the missed time rather than queue it.
        if (m_nowMs + step <= wall) {
            m_nowMs = wall - wall % step;
        }
        wake();
        std::vector<std::shared_ptr<Batch>> delivered;
        delivered.swap(m_delivered);
        if (!delivered.empty()) {
            lock.unlock();
            delivered.clear();
            lock.lock();
        }
        const Clock::time_point next = start + std::chrono::milliseconds(m_nowMs + step);
        m_clockWake.wait_until(lock, next, [&] { return m_stop; });
    }
}

void MarketCore::deliveryLoop() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        runJobs(lock);
        m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
    }
}

// --- counters ---

MarketStats MarketCore::statsNow() const {
    const std::lock_guard lock(m_mutex);
    return m_stats;
}

LiveObjects MarketCore::liveObjects() const {
    return LiveObjects{m_liveAggregators->load(), m_liveObservers->load(),
                       m_liveFieldLists->load()};
}

std::size_t MarketCore::registeredClients() const {
    const std::lock_guard lock(m_mutex);
    return m_realtime.size() + m_chainClients.size();
}

std::size_t MarketCore::pendingDeliveries() const {
    const std::lock_guard lock(m_mutex);
    return m_jobs.size();
}

}  // namespace Norvane::Platforms::detail
