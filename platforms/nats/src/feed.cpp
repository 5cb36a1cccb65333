// The feed: a client of the simulated market at full tick that writes what it hears to NATS.
#include "norvane/nats/feed.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/accessors.h"
#include "core/market_core.h"
#include "link.h"
#include "norvane/sim/market.h"
#include "wire.h"

namespace Norvane::Nats {

using namespace std::chrono_literals;
using Platforms::detail::kStatusNoPermission;
using Platforms::detail::kStatusOk;
using Platforms::detail::kStatusStale;
using Platforms::detail::StringList;
using Platforms::detail::widen;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kFullTick = 3;
constexpr std::int32_t kChainComplete = 7;
constexpr std::int32_t kChainEmpty = 1;
// A host's question names one instrument: anything larger is not one.
constexpr std::size_t kMaxRequestBytes = 4096;

// Names and texts of the market, for the wire.
std::string narrowText(const char16_t* text) {
    return text != nullptr ? Platforms::detail::toUtf8(text) : std::string();
}

// Each feed started gets a newer epoch than any before it in this process, and than the clock.
std::uint64_t newEpoch() {
    static std::atomic<std::uint64_t> last{0};
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    std::uint64_t previous = last.load();
    std::uint64_t next = 0;
    do {
        next = std::max(now, previous + 1);
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

}  // namespace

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
    void publishDelta(const std::string& subject, norvane::wire::Delta& delta);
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
    std::uint64_t m_epoch = newEpoch();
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
    };
    std::unordered_map<std::string, Served> m_images;
    std::unordered_map<std::string, norvane::wire::Chain> m_chains;
    std::unordered_set<std::string> m_dirty;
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
    std::string m_deltaBytes;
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
        m_feed.chainChanged(m_chain, norvane::wire::ChainChange::INSERT, position, narrowText(sym));
    }
    void change(const char16_t* /*oldSym*/, const char16_t* newSym,
                std::int32_t position) override {
        m_feed.chainChanged(m_chain, norvane::wire::ChainChange::REPLACE, position,
                            narrowText(newSym));
    }
    void remove(const char16_t* /*sym*/, std::int32_t position) override {
        m_feed.chainChanged(m_chain, norvane::wire::ChainChange::ERASE, position, {});
    }
    void isChain(bool /*isChain*/, std::int32_t /*position*/, std::int32_t status) override {
        if ((status == kChainComplete || status == kChainEmpty) && !m_opened) {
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

Feed::Impl::Impl(FeedSettings settings, Sim::SimulatedMarket& market)
    : m_settings(std::move(settings)),
      m_market(market),
      m_names(m_settings.network.root, m_settings.network.bucket) {
    NatsSettings network = m_settings.network;
    network.clientName = m_settings.name;
    detail::Link::Events events;
    events.reconnected = [this] {
        {
            const std::lock_guard lock(m_mutex);
            m_republish = true;
        }
        m_wake.notify_all();
    };
    events.putFailed = [this](const std::string& key) { rewrite(key); };
    events.message = [this](natsSubscription* /*sub*/, const detail::Message& message) {
        answerHistory(message);
    };
    detail::Link::Events storeEvents;
    storeEvents.reconnected = events.reconnected;
    storeEvents.putFailed = events.putFailed;
    detail::Link::Events answerEvents;
    answerEvents.message = std::move(events.message);
    events.message = nullptr;
    m_link = std::make_unique<detail::Link>(network, std::move(events));
    if (keepsHistory()) {
        // Answers on a connection of their own: behind the deltas, an answer would wait as long
        // as the server holds the deltas back for its slowest host.
        network.clientName = m_settings.name + " (answers)";
        m_answerLink = std::make_unique<detail::Link>(network, std::move(answerEvents), true);
        // The bucket's writes and their acknowledgements on a connection of their own, so that
        // deltas never queue behind them. (Images written before each delta must share the
        // deltas' connection: the server keeps the order of one connection only.)
        network.clientName = m_settings.name + " (bucket)";
        m_storeLink = std::make_unique<detail::Link>(network, std::move(storeEvents), true);
        m_store = m_storeLink.get();
    } else {
        m_store = m_link.get();
    }
    // A cluster that has just formed elects the leader of its JetStream first.
    const auto until = Clock::now() + m_settings.network.connectTimeout * 2;
    while (m_store->bucket(true, m_settings.replicas) == nullptr && Clock::now() < until) {
        std::this_thread::sleep_for(100ms);
    }
    if (m_store->bucket(true, m_settings.replicas) == nullptr) {
        throw std::runtime_error("NATS bucket " + m_settings.network.bucket +
                                 " cannot be created (is JetStream on?)");
    }
    if (keepsHistory()) {
        // Answered before the first heartbeat, so that no host asks in vain.
        // Its one subscription answers on a thread of its own, never behind the deliveries of a
        // busy process's other connections.
        m_historySub = m_answerLink->subscribe(m_names.historySubject(), 65536);
        m_answerLink->flush(m_settings.network.connectTimeout);
        if (m_historySub == nullptr || m_answerLink->refused(m_names.historySubject())) {
            throw std::runtime_error("the feed may not answer on " + m_names.historySubject() +
                                     " (see the deployment's permissions)");
        }
    }
    claimLease();
    norvane::wire::Catalogue catalogue;
    for (const std::string& field : m_market.fieldNames()) {
        catalogue.add_fields(field);
    }
    for (const std::string& service : m_market.serviceNames()) {
        catalogue.add_services(service);
    }
    catalogue.set_epoch(m_epoch);
    catalogue.set_image_interval_ms(static_cast<std::uint32_t>(imageEvery().count()));
    catalogue.set_tick_history(static_cast<std::uint32_t>(std::max(m_settings.tickHistory, 0)));
    m_catalogue = catalogue.SerializeAsString();
    m_store->putSync(wire::Names::catalogueKey(), m_catalogue);

    const std::vector<std::string> names = m_market.instrumentNames();
    std::vector<std::u16string> instruments;
    std::vector<std::u16string> fields;
    for (const std::string& name : names) {
        instruments.push_back(widen(name));
    }
    for (const std::string& field : catalogue.fields()) {
        fields.push_back(widen(field));
    }
    {
        const std::lock_guard lock(m_mutex);
        m_expected = instruments.size();
        for (const std::string& chain : m_market.chainNames()) {
            m_followers.push_back(std::make_unique<ChainFollower>(*this, chain));
            norvane::wire::Chain& record = m_chains[chain];
            record.set_name(chain);
            record.set_epoch(m_epoch);
        }
    }
    IVelaRealtime* realtime = m_market.realtime(kFullTick);
    if (IRealtimeAggregator* aggregator = realtime->addClient(this)) {
        m_aggregator = aggregator;
        aggregator->putActive(true);
        aggregator->putUpdateMultiSymMode(true);
    }
    StringList instrumentList(&instruments);
    StringList fieldList(&fields);
    realtime->subscribeList(this, u"", u"", u"", &instrumentList, &fieldList);
    IVelaChainManager* chains = m_market.chainManager();
    for (const auto& follower : m_followers) {
        if (IChainElementsObserver* observer = chains->addChainClient(follower.get())) {
            follower->setChainElementsObserver(observer);
        }
        const std::u16string chain = widen(follower->name());
        chains->openChain(follower.get(), this, u"", chain.c_str(), 0, -1);
    }
    m_writer = std::thread([this] { writerLoop(); });
}

Feed::Impl::~Impl() {
    IVelaChainManager* chains = m_market.chainManager();
    for (const auto& follower : m_followers) {
        chains->removeChainClient(follower.get());
        if (IChainElementsObserver* observer = follower->getChainElementsObserver()) {
            observer->release();
        }
    }
    m_market.realtime(kFullTick)->removeClient(this);
    if (m_aggregator != nullptr) {
        m_aggregator->release();
    }
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable()) {
        m_writer.join();
    }
    // Gone cleanly: the next feed need not wait for the lease to run out.
    if (const std::optional<std::string> lease = m_store->get(wire::Names::leaseKey())) {
        norvane::wire::Heartbeat holder;
        if (holder.ParseFromString(*lease) && holder.epoch() == m_epoch) {
            m_store->remove(wire::Names::leaseKey());
        }
    }
    m_answerLink.reset();  // no question is answered after this
    m_link.reset();
    m_store = nullptr;
    m_storeLink.reset();
}

std::string Feed::Impl::leaseValue() const {
    norvane::wire::Heartbeat lease;
    lease.set_feed(m_settings.name);
    lease.set_epoch(m_epoch);
    return lease.SerializeAsString();
}

void Feed::Impl::claimLease() {
    // A feed alive renews the lease with each heartbeat: a lease whose revision moves while
    // two heartbeats pass is another feed's, serving this market now. Its deltas and ours would
    // reach the same hosts, so this one does not start.
    if (const std::optional<std::uint64_t> seen = m_store->revision(wire::Names::leaseKey())) {
        std::this_thread::sleep_for(m_settings.heartbeatInterval * 2 + 100ms);
        const std::optional<std::uint64_t> now = m_store->revision(wire::Names::leaseKey());
        if (now && *now != *seen) {
            std::string holder = "another feed";
            norvane::wire::Heartbeat lease;
            if (const std::optional<std::string> value = m_store->get(wire::Names::leaseKey());
                value && lease.ParseFromString(*value) && !lease.feed().empty()) {
                holder = "the feed \"" + lease.feed() + "\"";
            }
            throw std::runtime_error(holder + " already serves subject root \"" +
                                     m_settings.network.root + "\" on this server; a second " +
                                     "feed starts once it is gone");
        }
    }
    m_store->putSync(wire::Names::leaseKey(), leaseValue());
}

bool Feed::Impl::waitUntilReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_wake.wait_for(lock, timeout, [&] { return m_ready; });
}

void Feed::Impl::record(const char16_t* instrument, ListPairFieldValueAccessor* fields) {
    const std::string name = narrowText(instrument);
    norvane::wire::Delta& delta = m_delta;
    delta.Clear();
    delta.set_instrument(name);
    delta.set_epoch(m_epoch);
    if (fields != nullptr && fields->moveFirst()) {
        do {
            Platforms::FieldValue value;
            value.name = narrowText(fields->getFieldName());
            value.formatted = Platforms::detail::toUtf8(fields->getFormattedValue());
            value.raw = fields->getRawValue();
            wire::toWire(value, *delta.add_fields());
        } while (fields->moveNext());
    }
    const std::string* subject = nullptr;  // its node stays while the feed does
    {
        const std::lock_guard lock(m_mutex);
        Served& served = m_images[name];
        norvane::wire::Image& image = served.image;
        if (image.instrument().empty()) {
            image.set_instrument(name);
            image.set_epoch(m_epoch);
            served.subject = m_names.tickSubject(name);
            ++m_heard;
        }
        subject = &served.subject;
        delta.set_seq(image.seq() + 1);
        image.set_seq(delta.seq());
        for (const norvane::wire::Field& field : delta.fields()) {
            auto existing =
                std::find_if(image.mutable_fields()->begin(), image.mutable_fields()->end(),
                             [&](const auto& f) { return f.name() == field.name(); });
            if (existing != image.mutable_fields()->end()) {
                *existing = field;
            } else {
                *image.add_fields() = field;
            }
        }
        ++m_stats.deltas;
        if (imageEvery().count() != 0) {
            m_dirty.insert(name);
            if (keepsHistory()) {
                // Kept before it leaves: a host that subscribed after it left asks after its
                // image, and hears it from here.
                stamp(delta);
                delta.SerializeToString(&m_deltaBytes);
                auto& recent = served.recent;
                recent.emplace_back(delta.seq(), m_deltaBytes);
                while (recent.size() > static_cast<std::size_t>(m_settings.tickHistory)) {
                    recent.pop_front();
                }
            }
        } else {
            // Written and published under the lock, so that one instrument's images and deltas
            // leave in sequence, each image before its delta. While the server is away the image
            // waits: everything is written again on reconnection.
            if (m_ready && m_store->connected()) {
                m_store->putAsync(wire::Names::imageKey(name), image.SerializeAsString());
                ++m_stats.imagesWritten;
            } else {
                m_dirty.insert(name);
            }
            publishDelta(*subject, delta);
            return;
        }
    }
    // Out of the lock: the market delivers on one thread, so one instrument's deltas still
    // leave in sequence, and the image writer and the answers never wait for them.
    if (keepsHistory()) {
        m_link->publish(*subject, m_deltaBytes);
    } else {
        publishDelta(*subject, delta);
    }
}

void Feed::Impl::stamp(norvane::wire::Delta& delta) {
    delta.set_sent_ns(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
}

void Feed::Impl::publishDelta(const std::string& subject, norvane::wire::Delta& delta) {
    stamp(delta);
    delta.SerializeToString(&m_deltaBytes);
    m_link->publish(subject, m_deltaBytes);
}

void Feed::Impl::answerHistory(const detail::Message& message) {
    norvane::wire::HistoryRequest request;
    if (message.subject != m_names.historySubject() || message.reply.empty() ||
        message.data.size() > kMaxRequestBytes ||
        !request.ParseFromArray(message.data.data(), static_cast<int>(message.data.size()))) {
        return;
    }
    norvane::wire::History history;
    {
        const std::lock_guard lock(m_mutex);
        const auto found = m_images.find(request.instrument());
        if (request.epoch() == m_epoch && found != m_images.end()) {
            for (const auto& [seq, bytes] : found->second.recent) {
                if (seq > request.after()) {
                    history.add_deltas(bytes);
                }
            }
        }
    }
    m_answerLink->publish(std::string(message.reply), history.SerializeAsString());
}

void Feed::Impl::update(const char16_t* lpwInstrument, ListPairFieldValueAccessor* fields) {
    record(lpwInstrument, fields);
}

void Feed::Impl::updateMulti(MapInstrumentToFieldValueAccessor* map) {
    for (ListPairFieldValueAccessor* fields = map->getFirstFieldList(); fields != nullptr;
         fields = map->getNextFieldList()) {
        record(map->getCurrentInstrument(), fields);
    }
}

void Feed::Impl::status(const char16_t* lpwInstrument, std::int32_t status) {
    const std::string name = narrowText(lpwInstrument);
    const std::lock_guard lock(m_mutex);
    Served& served = m_images[name];
    norvane::wire::Image& image = served.image;
    if (image.instrument().empty()) {
        image.set_instrument(name);
        image.set_epoch(m_epoch);
        served.subject = m_names.tickSubject(name);
        ++m_heard;
    }
    if (status == kStatusNoPermission) {
        image.set_no_permission(true);
    } else if (status == kStatusStale) {
        image.set_stale(true);
    } else if (status == kStatusOk) {
        image.set_stale(false);
    }
    m_dirty.insert(name);
    m_wake.notify_all();
}

void Feed::Impl::chainChanged(const std::string& chain, norvane::wire::ChainChange::Op op,
                              int position, const std::string& instrument) {
    const std::lock_guard lock(m_mutex);
    norvane::wire::Chain& record = m_chains[chain];
    auto* members = record.mutable_members();
    if (position < 0 || position > members->size() ||
        (op != norvane::wire::ChainChange::INSERT && position == members->size())) {
        return;
    }
    if (op == norvane::wire::ChainChange::INSERT) {
        members->Add(std::string(instrument));
        for (int i = members->size() - 1; i > position; --i) {
            members->SwapElements(i, i - 1);
        }
    } else if (op == norvane::wire::ChainChange::REPLACE) {
        *members->Mutable(position) = instrument;
    } else {
        for (int i = position; i + 1 < members->size(); ++i) {
            members->SwapElements(i, i + 1);
        }
        members->RemoveLast();
    }
    record.set_seq(record.seq() + 1);
    norvane::wire::ChainChange change;
    change.set_chain(chain);
    change.set_epoch(m_epoch);
    change.set_seq(record.seq());
    change.set_op(op);
    change.set_position(position);
    change.set_instrument(instrument);
    ++m_stats.chainChanges;
    // The membership is written before its change leaves, as ticks are.
    if (m_ready && m_store->connected()) {
        m_store->putAsync(wire::Names::chainKey(chain), record.SerializeAsString());
    } else {
        m_dirtyChains.insert(chain);
    }
    // On the bucket's connection, after the membership it brings: a host that reads the
    // membership after subscribing finds every change it missed in it.
    m_store->publish(m_names.chainSubject(chain), change.SerializeAsString());
}

void Feed::Impl::rewrite(const std::string& key) {
    const std::optional<std::string> name =
        key.size() > 2 ? wire::untoken(std::string_view(key).substr(2)) : std::nullopt;
    if (!name) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    if (key.compare(0, 2, "i.") == 0 && m_images.count(*name) != 0) {
        m_dirty.insert(*name);
    } else if (key.compare(0, 2, "c.") == 0 && m_chains.count(*name) != 0) {
        m_dirtyChains.insert(*name);
    }
    ++m_stats.rewrites;
}

void Feed::Impl::chainOpened() {
    const std::lock_guard lock(m_mutex);
    ++m_chainsOpen;
    m_wake.notify_all();
}

void Feed::Impl::writeEverything() {
    std::vector<std::pair<std::string, std::string>> writes;
    {
        const std::lock_guard lock(m_mutex);
        writes.emplace_back(wire::Names::catalogueKey(), m_catalogue);
        for (const auto& [name, served] : m_images) {
            writes.emplace_back(wire::Names::imageKey(name), served.image.SerializeAsString());
        }
        for (const auto& [name, chain] : m_chains) {
            writes.emplace_back(wire::Names::chainKey(name), chain.SerializeAsString());
        }
        m_dirty.clear();
        m_dirtyChains.clear();
    }
    for (const auto& [key, value] : writes) {
        m_store->putAsync(key, value);
    }
    m_store->flushPuts(5s);
    const std::lock_guard lock(m_mutex);
    m_stats.imagesWritten += writes.size();
}

bool Feed::Impl::bucketWhole() {
    if (!m_store->connected()) {
        return true;  // a reconnection writes everything again anyway
    }
    natsStatus status = NATS_OK;
    if (m_store->get(wire::Names::catalogueKey(), &status)) {
        return true;
    }
    if (status == NATS_NOT_FOUND) {
        return false;  // purged: the bucket is there, its keys are not
    }
    // No answer (a deleted bucket's reads go unanswered, and so do a busy server's): the
    // bucket is gone only if the server says its stream is.
    return m_store->bucketMaybeThere();
}

void Feed::Impl::writerLoop() {
    auto nextBeat = Clock::now();
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (!m_ready) {
            // Everything the market told first goes in before the first heartbeat.
            m_wake.wait_for(lock, 20ms, [&] {
                return m_stop || (m_heard >= m_expected && m_chainsOpen >= m_followers.size());
            });
            if (m_stop || m_heard < m_expected || m_chainsOpen < m_followers.size()) {
                continue;
            }
            lock.unlock();
            writeEverything();
            lock.lock();
            m_ready = true;
            m_wake.notify_all();
            continue;
        }
        if (m_republish) {
            // A reconnection: the server may have lost the bucket; write all of it again.
            m_republish = false;
            lock.unlock();
            m_store->recreateBucket(m_settings.replicas);
            writeEverything();
            lock.lock();
            ++m_stats.republished;
            continue;
        }
        std::vector<std::pair<std::string, std::string>> writes;
        for (const std::string& name : m_dirty) {
            writes.emplace_back(wire::Names::imageKey(name),
                                m_images[name].image.SerializeAsString());
        }
        for (const std::string& name : m_dirtyChains) {
            writes.emplace_back(wire::Names::chainKey(name), m_chains[name].SerializeAsString());
        }
        m_dirty.clear();
        m_dirtyChains.clear();
        const bool beat = m_beating && Clock::now() >= nextBeat;
        lock.unlock();
        for (const auto& [key, value] : writes) {
            m_store->putAsync(key, value);
        }
        if (beat && !bucketWhole()) {
            // Deleted or purged by someone: the heartbeat waits until all of it is back.
            lock.lock();
            m_republish = true;
            ++m_stats.healed;
            continue;
        }
        if (beat) {
            m_store->putAsync(wire::Names::leaseKey(), leaseValue());
            norvane::wire::Heartbeat heartbeat;
            heartbeat.set_feed(m_settings.name);
            heartbeat.set_epoch(m_epoch);
            heartbeat.set_sent_ms(
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()));
            m_link->publish(m_names.heartbeatSubject(), heartbeat.SerializeAsString());
            nextBeat = Clock::now() + m_settings.heartbeatInterval;
        }
        lock.lock();
        m_stats.imagesWritten += writes.size();
        if (beat) {
            ++m_stats.heartbeats;
        }
        const auto every = std::max(imageEvery(), std::chrono::milliseconds{10});
        m_wake.wait_for(lock, std::min(every, m_settings.heartbeatInterval),
                        [&] { return m_stop || m_republish; });
    }
}

Feed::Feed(FeedSettings settings, Sim::SimulatedMarket& market)
    : m_impl(std::make_unique<Impl>(std::move(settings), market)) {}

Feed::~Feed() = default;

bool Feed::waitUntilReady(std::chrono::milliseconds timeout) {
    return m_impl->waitUntilReady(timeout);
}

void Feed::flush() {
    m_impl->flush();
}

void Feed::setHeartbeat(bool on) {
    m_impl->setHeartbeat(on);
}

FeedStats Feed::stats() const {
    return m_impl->stats();
}

}  // namespace Norvane::Nats
