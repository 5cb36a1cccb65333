// What the network rows share: a client of a realtime service that counts what reaches it, the
// live markets they run and the waits they make.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "norvane/sim/market.h"
#include "service_client.h"
#include "wait.h"

namespace Norvane::Bench {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kFullTick = 3;
// The shards of a batching feed in these rows: a market delivery of all 2,300 instruments leaves
// as messages of 16 deltas each (the feed sends what waits every 256 deltas).
constexpr int kShards = 16;

inline std::uint64_t wallNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A client of a realtime service that counts what reaches it and, when asked, when each VOLUME
// value did.
class CountingClient final : public Testing::ServiceClient {
  public:
    explicit CountingClient(bool stamp = false) : m_stamp(stamp) {}
    void update(const char16_t* instrument, ListPairFieldValueAccessor* fields) override {
        updates.fetch_add(1, std::memory_order_relaxed);
        if (m_stamp) {
            stampVolume(instrument, fields);
        }
    }
    void status(const char16_t* /*instrument*/, std::int32_t status) override {
        ++statuses;
        if (status == Platforms::detail::kStatusOk) {
            ++served;
        }
    }
    void subscribe(IVelaRealtime* service, const std::vector<std::u16string>& names) {
        ServiceClient::subscribe(service, names, {u"LAST", u"BID", u"ASK", u"VOLUME"});
    }

    std::atomic<std::uint64_t> updates{0};
    std::atomic<std::uint64_t> statuses{0};
    std::atomic<std::uint64_t> served{0};  // OK statuses: a STALE one is no image
    std::mutex mutex;
    std::unordered_map<std::string, std::uint64_t> heardAt;  // instrument|volume -> wall ns

  private:
    void stampVolume(const char16_t* instrument, ListPairFieldValueAccessor* fields) {
        const std::uint64_t now = wallNs();
        for (bool more = fields->moveFirst(); more; more = fields->moveNext()) {
            if (std::u16string(fields->getFieldName()) == u"VOLUME") {
                std::string key;
                for (const char16_t* c = instrument; *c != 0; ++c) {
                    key.push_back(static_cast<char>(*c));
                }
                key.push_back('|');
                for (const char16_t* c = fields->getFormattedValue(); *c != 0; ++c) {
                    key.push_back(static_cast<char>(*c));
                }
                const std::lock_guard lock(mutex);
                heardAt.emplace(std::move(key), now);
            }
        }
    }
    bool m_stamp;
};

inline Sim::MarketConfig liveMarket(int named, int wide, double ticksPerSecond) {
    Sim::MarketConfig config;
    config.mode = Sim::Mode::Live;
    config.universeSize = named;
    config.wideChainSize = wide;
    config.ticksPerSecond = ticksPerSecond;
    config.churnInterval = std::chrono::milliseconds(0);
    config.builtInChains = false;
    config.noPermission.clear();
    config.stale.clear();
    return config;
}

inline std::vector<std::u16string> names(const Sim::SimulatedMarket& market) {
    std::vector<std::u16string> out;
    for (const std::string& name : market.instrumentNames()) {
        out.emplace_back(name.begin(), name.end());
    }
    return out;
}

inline bool waitFor(const std::function<bool()>& condition, Clock::duration timeout,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    return Testing::waitUntil(condition,
                              std::chrono::duration_cast<std::chrono::milliseconds>(timeout), poll);
}

}  // namespace Norvane::Bench
