// The feed: a client of the simulated market at full tick that writes what it hears to NATS. Here
// it starts and stops, hears the market's ticks, statuses and chain changes, and answers hosts;
// feed_bucket.cpp writes the bucket and sends the heartbeat.
#include "norvane/nats/feed.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "feed_impl.h"
#include "norvane/sim/market.h"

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
// A host's question names one instrument: anything larger is not one.
constexpr std::size_t kMaxRequestBytes = 4096;
constexpr int kMaxShards = 1024;
// A batching feed sends what waits once this many deltas do, or a shard's batch is this large,
// and at the end of each delivery of the market: a delta waits for at most a few hundred others
// to be converted, far less than the market's own step, and a batch stays far below what a host
// or the server takes in one message.
constexpr std::size_t kBatchDeltas = 256;
constexpr std::size_t kBatchBytes = std::size_t{32} * 1024;

}  // namespace

std::uint64_t detail::newEpoch() {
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

Feed::Impl::Impl(FeedSettings settings, Sim::SimulatedMarket& market)
    : m_settings(std::move(settings)),
      m_market(market),
      m_names(m_settings.network.root, m_settings.network.bucket) {
    if (m_settings.shards < 0 || m_settings.shards > kMaxShards) {
        throw std::invalid_argument("FeedSettings::shards must be 0 to " +
                                    std::to_string(kMaxShards));
    }
    for (int shard = 0; shard < m_settings.shards; ++shard) {
        m_batchSubjects.push_back(m_names.batchSubject(static_cast<std::uint32_t>(shard)));
    }
    m_batches.resize(m_batchSubjects.size());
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
        // as the server holds the deltas back for its slowest host. Each goes at once: a host's
        // join waits for one answer per instrument, and the client's flusher took about a
        // millisecond to send each (2,300 instruments joined in 8 s, 5.7 s at once).
        network.clientName = m_settings.name + " (answers)";
        network.sendAtOnce = true;
        m_answerLink = std::make_unique<detail::Link>(network, std::move(answerEvents), true);
        network.sendAtOnce = m_settings.network.sendAtOnce;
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
    catalogue.set_shards(static_cast<std::uint32_t>(m_settings.shards));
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

bool Feed::Impl::waitUntilReady(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_wake.wait_for(lock, timeout, [&] { return m_ready; });
}

void Feed::Impl::record(const char16_t* instrument, ListPairFieldValueAccessor* fields) {
    const std::string name = detail::narrowText(instrument);
    // Written over the last delta's fields rather than cleared: clearing a field frees its typed
    // value's message, which the next tick of the same kind would allocate again.
    norvane::wire::Delta& delta = m_delta;
    delta.set_instrument(name);
    delta.set_epoch(m_epoch);
    auto& written = *delta.mutable_fields();
    int count = 0;
    if (fields != nullptr && fields->moveFirst()) {
        Platforms::FieldValue& value = m_value;
        do {
            value.name = detail::narrowText(fields->getFieldName());
            value.formatted = Platforms::detail::toUtf8(fields->getFormattedValue());
            value.raw = fields->getRawValue();
            wire::toWire(value, count < written.size() ? *written.Mutable(count) : *written.Add());
            ++count;
        } while (fields->moveNext());
    }
    while (written.size() > count) {
        written.RemoveLast();
    }
    const std::string* subject = nullptr;  // its node stays while the feed does
    std::uint32_t shard = 0;
    {
        const std::lock_guard lock(m_mutex);
        Served& served = m_images[name];
        norvane::wire::Image& image = served.image;
        if (image.instrument().empty()) {
            serve(served, name);
        }
        subject = &served.subject;
        shard = served.shard;
        delta.set_seq(image.seq() + 1);
        image.set_seq(delta.seq());
        stamp(delta);
        delta.set_prev_digest(served.lastDigest);
        delta.SerializeToString(&m_deltaBytes);
        served.lastDigest = wire::digest(m_deltaBytes);
        takeFields(delta, image);
        ++m_stats.deltas;
        if (imageEvery().count() != 0) {
            markDirty(served);
            if (keepsHistory() && ++served.sinceWritten >= hurryAfter() && !m_hurried) {
                m_hurried = true;
                m_wake.notify_all();
            }
            if (keepsHistory()) {
                // Kept before it leaves: a host that subscribed after it left asks after its
                // image, and hears it from here.
                keep(served.recent, delta.seq());
            }
        } else {
            // Written and published under the lock, so that one instrument's images and deltas
            // leave in sequence, each image before its delta. While the server is away the image
            // waits: everything is written again on reconnection.
            if (m_ready && m_store->connected()) {
                m_store->putAsync(wire::Names::imageKey(name), image.SerializeAsString());
                ++m_stats.imagesWritten;
            } else {
                markDirty(served);
            }
            if (m_batches.empty()) {
                m_link->publish(*subject, m_deltaBytes);
            } else {
                batch(shard);  // its image went first, on the same connection
            }
            return;
        }
    }
    // Out of the lock: the market delivers on one thread, so one instrument's deltas still
    // leave in sequence, and the image writer and the answers never wait for them.
    if (m_batches.empty()) {
        m_link->publish(*subject, m_deltaBytes);
    } else {
        batch(shard);
    }
}

void Feed::Impl::serve(Served& served, const std::string& name) {
    served.image.set_instrument(name);
    served.image.set_epoch(m_epoch);
    served.subject = m_names.tickSubject(name);
    served.shard = wire::shardOf(name, static_cast<std::uint32_t>(m_batches.size()));
    ++m_heard;
}

void Feed::Impl::batch(std::uint32_t shard) {
    std::string& pending = m_batches[shard];
    wire::appendToBatch(pending, m_deltaBytes);
    ++m_batched;
    if (m_batched >= kBatchDeltas || pending.size() >= kBatchBytes) {
        publishBatches();
    }
}

// The shards in their order, each batch in the order its deltas were heard: one instrument's
// deltas are in one shard, so they still leave in sequence.
void Feed::Impl::publishBatches() {
    if (m_batched == 0) {
        return;
    }
    for (std::size_t shard = 0; shard < m_batches.size(); ++shard) {
        std::string& pending = m_batches[shard];
        if (!pending.empty()) {
            m_link->publish(m_batchSubjects[shard], pending);
            pending.clear();
        }
    }
    m_batched = 0;
}

// A tick's fields come in the image's order most often: each is looked for from where the one
// before it was found, so that the image's other fields stay untouched. The delta is sent
// already: its fields are swapped into the image instead of copied, which would free and
// allocate each field's value again.
void Feed::Impl::takeFields(norvane::wire::Delta& delta, norvane::wire::Image& image) {
    auto& kept = *image.mutable_fields();
    int from = 0;
    for (norvane::wire::Field& field : *delta.mutable_fields()) {
        int at = -1;
        for (int n = 0; n < kept.size() && at < 0; ++n) {
            const int i = (from + n) % kept.size();
            if (kept.Get(i).name() == field.name()) {
                at = i;
            }
        }
        if (at >= 0) {
            kept.Mutable(at)->Swap(&field);
            from = at + 1;
        } else {
            image.add_fields()->Swap(&field);
        }
    }
}

// The oldest kept delta's string takes the new one's bytes: no allocation per tick once the
// instrument has its history.
void Feed::Impl::keep(std::deque<std::pair<std::uint64_t, std::string>>& recent,
                      std::uint64_t seq) {
    if (recent.size() >= static_cast<std::size_t>(m_settings.tickHistory)) {
        std::pair<std::uint64_t, std::string> oldest = std::move(recent.front());
        recent.pop_front();
        oldest.first = seq;
        oldest.second.assign(m_deltaBytes);
        recent.push_back(std::move(oldest));
    } else {
        recent.emplace_back(seq, m_deltaBytes);
    }
}

void Feed::Impl::stamp(norvane::wire::Delta& delta) {
    delta.set_sent_ns(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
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
    publishBatches();
}

void Feed::Impl::updateMulti(MapInstrumentToFieldValueAccessor* map) {
    for (ListPairFieldValueAccessor* fields = map->getFirstFieldList(); fields != nullptr;
         fields = map->getNextFieldList()) {
        record(map->getCurrentInstrument(), fields);
    }
    publishBatches();
}

void Feed::Impl::status(const char16_t* lpwInstrument, std::int32_t status) {
    const std::string name = detail::narrowText(lpwInstrument);
    const std::lock_guard lock(m_mutex);
    Served& served = m_images[name];
    norvane::wire::Image& image = served.image;
    if (image.instrument().empty()) {
        serve(served, name);
    }
    if (status == kStatusNoPermission) {
        image.set_no_permission(true);
    } else if (status == kStatusStale) {
        image.set_stale(true);
    } else if (status == kStatusOk) {
        image.set_stale(false);
    }
    markDirty(served);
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

void Feed::Impl::chainOpened() {
    const std::lock_guard lock(m_mutex);
    ++m_chainsOpen;
    m_wake.notify_all();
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

NatsSequences Feed::sequences() const {
    return m_impl->sequences();
}

}  // namespace Norvane::Nats
