// The threads that read images a few at once: every job runs once, as many at once as the pool
// and its caller hold, and a call returns only once all of its jobs have ended, a throwing one
// included; the same threads serve call after call.
#include "reader_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Norvane::Nats::detail {
namespace {

using namespace std::chrono_literals;

struct PoolCase {
    std::string name;
    std::size_t threads;
    std::size_t jobs;
    bool someThrow;
};

class ReaderPools : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ReaderPools, RunEveryJobOnceAsManyAtOnceAsTheyHoldAndReturnWhenAllHaveEnded) {
    const PoolCase& c = GetParam();
    ReaderPool pool(c.threads);
    const std::size_t atOnce = std::min(c.threads + 1, c.jobs);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t mostAtOnce = 0;
    std::vector<int> ran(c.jobs, 0);
    std::vector<std::function<void()>> jobs;
    for (std::size_t i = 0; i < c.jobs; ++i) {
        jobs.emplace_back([&, i] {
            std::unique_lock lock(mutex);
            ++ran[i];
            mostAtOnce = std::max(mostAtOnce, ++running);
            changed.notify_all();
            // The first ones wait for each other, as reads wait on the network: a pool that ran
            // them one by one would keep them waiting till the deadline.
            changed.wait_for(lock, 30s, [&] { return mostAtOnce >= atOnce; });
            lock.unlock();
            std::this_thread::sleep_for(2ms);  // still going when a call that did not wait ends
            lock.lock();
            --running;
            if (c.someThrow && i % 3 == 1) {
                throw std::runtime_error("a read that failed");
            }
        });
    }
    pool.runAll(jobs);
    const std::lock_guard lock(mutex);
    EXPECT_EQ(running, 0U) << "returned before every job ended";
    EXPECT_EQ(mostAtOnce, atOnce);
    for (std::size_t i = 0; i < c.jobs; ++i) {
        EXPECT_EQ(ran[i], 1) << "job " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderPools,
                         ::testing::Values(PoolCase{"OneJob", 7, 1, false},
                                           PoolCase{"AsManyAsItHolds", 7, 8, false},
                                           PoolCase{"FewerThanItHolds", 7, 3, false},
                                           PoolCase{"MoreThanItHolds", 2, 20, false},
                                           PoolCase{"NoThreadsTheCallerRunsAll", 0, 5, false},
                                           PoolCase{"SomeThrow", 3, 12, true}),
                         [](const auto& info) { return info.param.name; });

TEST(ReaderPool, KeepsItsThreadsFromOneCallToTheNext) {
    ReaderPool pool(3);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    for (int call = 0; call < 50; ++call) {
        std::vector<std::function<void()>> jobs(4, [&] {
            const std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
        });
        pool.runAll(jobs);
    }
    EXPECT_LE(seen.size(), 4U);  // its three and the caller
}

}  // namespace
}  // namespace Norvane::Nats::detail
