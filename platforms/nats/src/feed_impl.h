// The feed's implementation, shared by its two files: feed.cpp (the market's side, the answers)
// and feed_bucket.cpp (the bucket's writer, the lease and the heartbeat).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/accessors.h"
#include "core/market_core.h"
#include "link.h"
#include "norvane/nats/feed.h"
#include "wire.h"

namespace Norvane::Nats {

namespace detail {

inline constexpr std::int32_t kChainComplete = 7;
inline constexpr std::int32_t kChainEmpty = 1;

// Names and texts of the market, for the wire.
inline std::string narrowText(const char16_t* text) {
    return text != nullptr ? Platforms::detail::toUtf8(text) : std::string();
}

// Each feed started gets a newer epoch than any before it in this process, and than the clock.
std::uint64_t newEpoch();

}  // namespace detail

class Feed::Impl final : public IVelaRealtimeClient {
  public:
    Impl(FeedSettings settings, Sim::SimulatedMarket& market);
    ~Impl() override;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool waitUntilReady(std::chrono::milliseconds timeout);
    void setHeartbeat(bool on) {
        const std::lock_guard lock(m_mutex);
        m_beating = on;
    }
    void flush() {
        m_link->flush(std::chrono::seconds{5});
        if (m_storeLink) {
            m_storeLink->flush(std::chrono::seconds{5});
        }
    }
    FeedStats stats() const {
        const std::lock_guard lock(m_mutex);
        FeedStats out = m_stats;
        out.ready = m_ready;
        return out;
    }
    NatsSequences sequences() const {
        NatsSequences out;
        const std::lock_guard lock(m_mutex);
        out.epoch = m_epoch;
        for (const auto& [name, served] : m_images) {
            out.instruments.emplace(name, served.image.seq());
        }
        for (const auto& [name, chain] : m_chains) {
            out.chains.emplace(name, chain.seq());
        }
        return out;
    }

    // --- the market calls these on its delivery thread ---
    void update(const char16_t* lpwInstrument, ListPairFieldValueAccessor* fields) override;
    void updateMulti(MapInstrumentToFieldValueAccessor* map) override;
    void status(const char16_t* lpwInstrument, std::int32_t status) override;
    void genericMessageError(std::int32_t /*errorcode*/, const char16_t* /*text*/) override {}
    bool isSorting() override { return false; }
    void addInternalListSymsForSorting(IDSStringListAccessor* /*list*/) override {}
    IRealtimeAggregator* getRealtimeAggregator() override { return m_aggregator; }
    void setRealtimeAggregator(IRealtimeAggregator* aggregator) override {
        m_aggregator = aggregator;
    }
    void putActive(bool /*bActive*/) override {}
    bool isActive() override { return true; }
    bool isUpdateMultiSymMode() override { return true; }
    void putUpdateMultiSymMode(bool /*bMulti*/) override {}

  private:
    class ChainFollower;

    void record(const char16_t* instrument, ListPairFieldValueAccessor* fields);
    bool keepsHistory() const { return m_settings.tickHistory > 0; }
    // How often changed images are written; 0: before each delta.
    std::chrono::milliseconds imageEvery() const {
        return keepsHistory() ? std::max(m_settings.imageInterval, std::chrono::milliseconds{10})
                              : m_settings.imageInterval;
    }
    // A host's question, on a thread of the NATS client.
    void answerHistory(const detail::Message& message);
    static void stamp(norvane::wire::Delta& delta);
    // Moves the fields of a delta already serialized into the image.
    static void takeFields(norvane::wire::Delta& delta, norvane::wire::Image& image);
    // The delta just serialized, kept among the instrument's latest.
    void keep(std::deque<std::pair<std::uint64_t, std::string>>& recent, std::uint64_t seq);
    void writerLoop();
    void writeEverything();
    // False when the catalogue is not in the bucket any more: the bucket was deleted or purged.
    bool bucketWhole();
    // Takes the market's lease, or throws while another feed alive holds it.
    void claimLease();
    std::string leaseValue() const;
    void markDirty(const std::string& instrument);
    void chainChanged(const std::string& chain, norvane::wire::ChainChange::Op op, int position,
                      const std::string& instrument);
    void chainOpened();
    // A write the bucket did not take is written again by the writer.
    void rewrite(const std::string& key);

    FeedSettings m_settings;
    Sim::SimulatedMarket& m_market;
    wire::Names m_names;
    std::uint64_t m_epoch = detail::newEpoch();
    std::unique_ptr<detail::Link> m_link;  // deltas, changes, heartbeats, answers
    std::unique_ptr<detail::Link> m_storeLink;
    std::unique_ptr<detail::Link> m_answerLink;  // hosts' questions about the latest deltas
    detail::Link* m_store = nullptr;             // the bucket: m_storeLink, or m_link
    IRealtimeAggregator* m_aggregator = nullptr;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // What the feed keeps of each instrument: its image, its latest deltas (seq, the bytes sent)
    // for hosts whose image lacks them, and its subject.
    struct Served {
        norvane::wire::Image image;
        std::deque<std::pair<std::uint64_t, std::string>> recent;
        std::string subject;
        std::uint32_t shard = 0;       // when the feed batches
        bool dirty = false;            // in m_dirty
        int sinceWritten = 0;          // deltas since its image was last taken to be written
        std::uint64_t lastDigest = 0;  // of its last delta's bytes, which the next one names
    };
    std::unordered_map<std::string, Served> m_images;
    std::unordered_map<std::string, norvane::wire::Chain> m_chains;
    // Images to write, each once: a flag on the image instead of a set of names, which every
    // tick would hash and look up again.
    std::vector<Served*> m_dirty;
    void markDirty(Served& served) {
        if (!served.dirty) {
            served.dirty = true;
            m_dirty.push_back(&served);
        }
    }
    void clearDirty() {
        for (Served* served : m_dirty) {
            served->dirty = false;
            served->sinceWritten = 0;
        }
        m_dirty.clear();
        m_hurried = false;
    }
    // An instrument whose deltas since its last image written fill half of what the feed keeps
    // of them has its image written before the interval ends: an image older than the oldest
    // delta kept would leave a joining host a gap, and one ticking that fast would never join.
    int hurryAfter() const { return std::max(1, m_settings.tickHistory / 2); }
    bool m_hurried = false;  // such an image waits for the writer
    std::unordered_set<std::string> m_dirtyChains;
    std::size_t m_expected = 0;  // instruments whose first word is awaited
    std::size_t m_heard = 0;
    std::size_t m_chainsOpen = 0;
    bool m_ready = false;
    bool m_beating = true;
    bool m_republish = false;
    std::string m_catalogue;  // as written to the bucket
    bool m_stop = false;
    FeedStats m_stats;
    std::vector<std::unique_ptr<ChainFollower>> m_followers;
    // The market's delivery thread's alone: each tick's delta, written over.
    norvane::wire::Delta m_delta;
    Platforms::FieldValue m_value;
    std::string m_deltaBytes;
    // Also its alone, when the feed batches: each shard's deltas not sent yet, its subject, and
    // how many deltas wait in all.
    std::vector<std::string> m_batches;
    std::vector<std::string> m_batchSubjects;
    std::size_t m_batched = 0;
    void batch(std::uint32_t shard);
    void publishBatches();
    // A new instrument's subject and shard.
    void serve(Served& served, const std::string& name);
    natsSubscription* m_historySub = nullptr;
    std::thread m_writer;
};

// One chain of the market, followed from its first position.
class Feed::Impl::ChainFollower final : public IVelaChainManagerClient {
  public:
    ChainFollower(Impl& feed, std::string chain) : m_feed(feed), m_chain(std::move(chain)) {}
    ~ChainFollower() = default;
    ChainFollower(const ChainFollower&) = delete;
    ChainFollower& operator=(const ChainFollower&) = delete;

    void add(const char16_t* sym, std::int32_t position) override {
        m_feed.chainChanged(m_chain, norvane::wire::ChainChange::INSERT, position,
                            detail::narrowText(sym));
    }
    void change(const char16_t* /*oldSym*/, const char16_t* newSym,
                std::int32_t position) override {
        m_feed.chainChanged(m_chain, norvane::wire::ChainChange::REPLACE, position,
                            detail::narrowText(newSym));
    }
    void remove(const char16_t* /*sym*/, std::int32_t position) override {
        m_feed.chainChanged(m_chain, norvane::wire::ChainChange::ERASE, position, {});
    }
    void isChain(bool /*isChain*/, std::int32_t /*position*/, std::int32_t status) override {
        if ((status == detail::kChainComplete || status == detail::kChainEmpty) && !m_opened) {
            m_opened = true;
            m_feed.chainOpened();
        }
    }
    IChainElementsObserver* getChainElementsObserver() override { return m_observer; }
    void setChainElementsObserver(IChainElementsObserver* observer) override {
        m_observer = observer;
    }
    const std::string& name() const { return m_chain; }

  private:
    Impl& m_feed;
    std::string m_chain;
    IChainElementsObserver* m_observer = nullptr;
    bool m_opened = false;
};

}  // namespace Norvane::Nats
