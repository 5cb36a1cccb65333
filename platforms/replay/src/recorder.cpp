// The recorder: a client of a platform at full tick that writes everything it hears, each with
// its time, to a recording.
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "core/accessors.h"
#include "core/market_core.h"
#include "norvane/replay/replay.h"
#include "recording_file.h"
#include "wire.h"

namespace Norvane::Replay {

namespace {

// The constructor, follow() and close() must all ask the platform with this same value, so that
// the client is withdrawn from the same realtime object it joined.
constexpr std::int32_t kFullTick = 3;

// A null text becomes an empty string. For a chain member this matters, because chainChanged()
// records a change with an empty instrument but does not subscribe it.
std::string utf8(const char16_t* text) {
    return text != nullptr ? Platforms::detail::toUtf8(text) : std::string();
}

// Used when the settings bring no clock. This is wall time, not a steady clock, so two records in
// a row may carry times that run backwards.
std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Hears the platform's callbacks and turns each into one wire record for the writer. The callbacks
// and the caller's stats() and close() meet at m_mutex, which is not recursive: update(), status()
// and chainChanged() take it themselves, while write() and answered() expect it held.
class Recorder::Impl final : public IVelaRealtimeClient {
  public:
    Impl(Platforms::Platform& platform, RecorderSettings settings);
    ~Impl() override = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void close();
    RecorderStats stats() const;

    // The platform's delivery thread.
    void update(const char16_t* instrument, ListPairFieldValueAccessor* fields) override;
    void updateMulti(MapInstrumentToFieldValueAccessor* map) override;
    void status(const char16_t* instrument, std::int32_t status) override;
    void genericMessageError(std::int32_t /*code*/, const char16_t* /*text*/) override {}
    bool isSorting() override { return false; }
    void addInternalListSymsForSorting(IDSStringListAccessor* /*list*/) override {}
    IRealtimeAggregator* getRealtimeAggregator() override { return m_aggregator; }
    void setRealtimeAggregator(IRealtimeAggregator* aggregator) override {
        m_aggregator = aggregator;
    }
    void putActive(bool /*active*/) override {}
    bool isActive() override { return true; }
    bool isUpdateMultiSymMode() override { return true; }
    void putUpdateMultiSymMode(bool /*multi*/) override {}

  private:
    class ChainFollower;
    void chainChanged(const std::string& chain, norvane::wire::ChainChange::Op op, int position,
                      const std::string& instrument);
    void follow(const std::string& instrument);
    // With the mutex held. The record is not const because its time is stamped here, just before
    // it goes to the writer.
    void write(norvane::wire::Recorded& record);
    // An instrument or chain of the start has answered; the last one marks the recording.
    // With the mutex held.
    void answered(const std::string& key);
    void chainOpened(const std::string& chain) {
        const std::lock_guard lock(m_mutex);
        // The newline keeps a chain's key apart from an instrument of the same name in
        // m_unanswered, so that one cannot answer for the other.
        answered("\n" + chain);
    }

    Platforms::Platform& m_platform;
    RecorderSettings m_settings;
    // The UTF-16 form of the settings' fields. It is a member because follow() points a field list
    // at it long after the constructor has returned.
    std::vector<std::u16string> m_fields;
    std::vector<std::unique_ptr<ChainFollower>> m_followers;
    IRealtimeAggregator* m_aggregator = nullptr;

    mutable std::mutex m_mutex;
    std::unique_ptr<detail::RecordingWriter> m_writer;
    // Decides between image and delta: the first update() of a name puts it here and writes an
    // image, and later ones write deltas. A status does not put a name here.
    std::unordered_set<std::string> m_heard;       // instruments whose image is written
    // Names are not taken out when a member leaves its chain, so one that leaves and comes back is
    // not subscribed twice, and its ticks go on being recorded in between.
    std::unordered_set<std::string> m_subscribed;  // instruments asked for
    std::unordered_set<std::string>
        m_unanswered;  // instruments of the start, chains as "\n" + name
    // Once its error is set, write() drops whatever follows. The block and byte counts are the
    // writer's and are copied in when asked for.
    RecorderStats m_stats;
    bool m_closed = false;
    norvane::wire::Recorded m_record;  // written over for each tick
};

// One chain, followed from its first position: what it hears becomes chain changes.
class Recorder::Impl::ChainFollower final : public IVelaChainManagerClient {
  public:
    ChainFollower(Impl& recorder, std::string chain)
        : m_recorder(recorder), m_chain(std::move(chain)) {}
    ~ChainFollower() = default;
    ChainFollower(const ChainFollower&) = delete;
    ChainFollower& operator=(const ChainFollower&) = delete;

    // Positions, not names, say where a change applies, so the three callbacks pass them on as
    // heard and in the order heard.
    void add(const char16_t* sym, std::int32_t position) override {
        m_recorder.chainChanged(m_chain, norvane::wire::ChainChange::INSERT, position, utf8(sym));
    }
    void change(const char16_t* /*oldSym*/, const char16_t* newSym,
                std::int32_t position) override {
        m_recorder.chainChanged(m_chain, norvane::wire::ChainChange::REPLACE, position,
                                utf8(newSym));
    }
    // The instrument is left empty, since the position alone names the member. That also makes
    // chainChanged() return before it would subscribe anything.
    void remove(const char16_t* /*sym*/, std::int32_t position) override {
        m_recorder.chainChanged(m_chain, norvane::wire::ChainChange::ERASE, position, {});
    }
    // The arguments are ignored on purpose of the count: a name that turns out to be no chain has
    // answered as well, and does not hold back the settled mark.
    void isChain(bool /*isChain*/, std::int32_t /*position*/, std::int32_t /*status*/) override {
        m_recorder.chainOpened(m_chain);
    }
    IChainElementsObserver* getChainElementsObserver() override { return m_observer; }
    void setChainElementsObserver(IChainElementsObserver* observer) override {
        m_observer = observer;
    }
    const std::string& name() const { return m_chain; }

  private:
    Impl& m_recorder;
    std::string m_chain;
    IChainElementsObserver* m_observer = nullptr;
};

// The order matters. The writer and m_unanswered must be ready before addClient(), because from
// then on callbacks may arrive and use both.
Recorder::Impl::Impl(Platforms::Platform& platform, RecorderSettings settings)
    : m_platform(platform), m_settings(std::move(settings)) {
    if (!m_settings.clock) {
        m_settings.clock = wallMs;
    }
    norvane::wire::RecordingHeader header;
    for (const std::string& field : m_settings.fields) {
        header.add_fields(field);
        m_fields.push_back(Platforms::detail::widenUtf8(field));
    }
    for (const std::string& service : m_settings.services) {
        header.add_services(service);
    }
    for (const std::string& instrument : m_settings.instruments) {
        header.add_instruments(instrument);
    }
    for (const std::string& chain : m_settings.chains) {
        header.add_chains(chain);
    }
    header.set_started_ms(m_settings.clock());
    detail::WriterOptions options;
    options.blockBytes = m_settings.blockBytes;
    options.blockSpan = m_settings.blockSpan;
    options.keyframeEvery = m_settings.keyframeEvery;
    m_writer = std::make_unique<detail::RecordingWriter>(m_settings.path, header, options);

    // No lock is needed yet, as the platform does not know this client. Being a set, it counts a
    // name listed twice in the settings once, so one answer is enough.
    for (const std::string& instrument : m_settings.instruments) {
        m_unanswered.insert(instrument);
    }
    for (const std::string& chain : m_settings.chains) {
        m_unanswered.insert("\n" + chain);
    }
    IVelaRealtime* realtime = m_platform.realtime(kFullTick);
    if (IRealtimeAggregator* aggregator = realtime->addClient(this)) {
        m_aggregator = aggregator;
        aggregator->putActive(true);
        aggregator->putUpdateMultiSymMode(true);
    }
    std::vector<std::u16string> instruments;
    {
        // The lock covers only the choice of names. It is let go before subscribeList(), because a
        // delivery made during that call needs the mutex in update().
        const std::lock_guard lock(m_mutex);
        for (const std::string& instrument : m_settings.instruments) {
            // A duplicate in the settings fails the insert and is left out of the request.
            if (m_subscribed.insert(instrument).second) {
                instruments.push_back(Platforms::detail::widenUtf8(instrument));
            }
        }
    }
    Platforms::detail::StringList instrumentList(&instruments);
    Platforms::detail::StringList fieldList(&m_fields);
    if (!instruments.empty()) {
        realtime->subscribeList(this, u"", u"", u"", &instrumentList, &fieldList);
    }
    IVelaChainManager* chains = m_platform.chainManager();
    for (const std::string& chain : m_settings.chains) {
        // Held by pointer, so a follower's address stays the same when the vector grows; the chain
        // manager is given that address.
        m_followers.push_back(std::make_unique<ChainFollower>(*this, chain));
    }
    for (const auto& follower : m_followers) {
        if (IChainElementsObserver* observer = chains->addChainClient(follower.get())) {
            // Kept in the follower so that close() can find it and release it.
            follower->setChainElementsObserver(observer);
        }
        const std::u16string chain = Platforms::detail::widenUtf8(follower->name());
        chains->openChain(follower.get(), this, u"", chain.c_str(), 0, -1);
    }
}

// A second call finds m_closed and returns. The flag goes up only after the clients are withdrawn,
// so what is delivered during the withdrawal still reaches the recording.
void Recorder::Impl::close() {
    {
        const std::lock_guard lock(m_mutex);
        if (m_closed) {
            return;
        }
    }
    // Withdrawn first, out of the lock: a delivery running now may still write.
    IVelaChainManager* chains = m_platform.chainManager();
    for (const auto& follower : m_followers) {
        chains->removeChainClient(follower.get());
        if (IChainElementsObserver* observer = follower->getChainElementsObserver()) {
            observer->release();
        }
    }
    m_platform.realtime(kFullTick)->removeClient(this);
    if (m_aggregator != nullptr) {
        m_aggregator->release();
        m_aggregator = nullptr;
    }
    const std::lock_guard lock(m_mutex);
    // Set before the writer closes, under the same lock, so that write() cannot add to a closed
    // writer. If the writer's close() throws, a later call still returns at the top and does not
    // withdraw the clients again.
    m_closed = true;
    m_writer->close();
    m_stats.blocks = m_writer->blocks();
    m_stats.bytesWritten = m_writer->bytesWritten();
}

// Takes the writer's queue mutex while holding m_mutex. The writer's thread does not take m_mutex,
// so the two cannot wait for each other. The block count covers blocks already written, not the
// one being filled.
RecorderStats Recorder::Impl::stats() const {
    const std::lock_guard lock(m_mutex);
    RecorderStats out = m_stats;
    out.blocks = m_writer->blocks();
    out.bytesWritten = m_writer->bytesWritten();
    return out;
}

// The first failure stays in m_stats.error and ends the recording; later records are dropped
// without a word. Callers raise their counters before coming here, so those count what was heard,
// not what was stored. The add may wait for room in the writer's queue, and the delivery thread
// then waits with it, mutex held.
void Recorder::Impl::write(norvane::wire::Recorded& record) {
    if (m_closed || !m_stats.error.empty()) {
        return;
    }
    record.set_at_ms(m_settings.clock());
    try {
        m_writer->add(record);
    } catch (const std::exception& e) {
        // Said by stats() and close(); the platform's thread is not the place to throw.
        m_stats.error = e.what();
    }
}

// Say the start asks for A, B and chain C: the set holds three keys, and whichever is erased last
// leaves it empty and writes the settled record. Later calls erase nothing, so it is written once.
// Members that join through a chain are not in the set and do not delay it.
void Recorder::Impl::answered(const std::string& key) {
    if (m_unanswered.erase(key) == 1 && m_unanswered.empty()) {
        norvane::wire::Recorded record;
        record.set_settled(true);
        write(record);
    }
}

void Recorder::Impl::update(const char16_t* instrument, ListPairFieldValueAccessor* fields) {
    const std::string name = utf8(instrument);
    const std::lock_guard lock(m_mutex);
    norvane::wire::Recorded& record = m_record;
    const bool first = m_heard.insert(name).second;
    google::protobuf::RepeatedPtrField<norvane::wire::Field>* out = nullptr;
    if (first) {
        // The record is reused, so the last tick's fields must be cleared. Image and delta share a
        // oneof, and taking one discards the other.
        record.mutable_image()->Clear();
        record.mutable_image()->set_instrument(name);
        out = record.mutable_image()->mutable_fields();
        ++m_stats.images;
    } else {
        record.mutable_delta()->Clear();
        record.mutable_delta()->set_instrument(name);
        out = record.mutable_delta()->mutable_fields();
        ++m_stats.deltas;
    }
    // A null or empty list still gives a record, with a name and no fields.
    if (fields != nullptr && fields->moveFirst()) {
        do {
            Platforms::FieldValue value;
            value.name = utf8(fields->getFieldName());
            value.formatted = Platforms::detail::toUtf8(fields->getFormattedValue());
            value.raw = fields->getRawValue();
            Nats::wire::toWire(value, *out->Add());
        } while (fields->moveNext());
    }
    write(record);
    // Comes after the write, so that the settled record follows the image that completed the
    // start.
    answered(name);
}

// The map is a cursor: the current instrument has to be read before moving to the next list. The
// mutex is taken by update() for each instrument, not for the batch, and must not be held here.
void Recorder::Impl::updateMulti(MapInstrumentToFieldValueAccessor* map) {
    for (ListPairFieldValueAccessor* fields = map->getFirstFieldList(); fields != nullptr;
         fields = map->getNextFieldList()) {
        update(map->getCurrentInstrument(), fields);
    }
}

// Before the first image, an OK is neither recorded nor counted as an answer, while any other
// status is both. After the image every status is recorded, an OK included, since it may end a
// stale spell.
void Recorder::Impl::status(const char16_t* instrument, std::int32_t status) {
    const std::string name = utf8(instrument);
    const std::lock_guard lock(m_mutex);
    const bool first = m_heard.count(name) == 0;
    // The OK that answers the subscription is the recorder's own, not the market's: a replay's
    // subscribers hear their own.
    if (status != Platforms::detail::kStatusOk || !first) {
        norvane::wire::Recorded record;
        record.mutable_status()->set_instrument(name);
        record.mutable_status()->set_status(status);
        ++m_stats.statuses;
        write(record);
    }
    // An OK is answered by the image that follows it; any other first word is the answer.
    if (status != Platforms::detail::kStatusOk && first) {
        answered(name);
    }
}

// The change is written before the new member is subscribed, so a member first asked for here has
// its image after the change that brought it in.
void Recorder::Impl::chainChanged(const std::string& chain, norvane::wire::ChainChange::Op op,
                                  int position, const std::string& instrument) {
    {
        const std::lock_guard lock(m_mutex);
        norvane::wire::Recorded record;
        norvane::wire::ChainChange& change = *record.mutable_change();
        change.set_chain(chain);
        change.set_op(op);
        change.set_position(position);
        change.set_instrument(instrument);
        ++m_stats.chainChanges;
        write(record);
        // The insert under the lock settles who subscribes when two chains bring the same
        // instrument. The block then ends, so that follow() calls the platform without the mutex.
        if (instrument.empty() || !m_subscribed.insert(instrument).second || m_closed) {
            return;
        }
    }
    follow(instrument);
}

// A member that joined is recorded from now on (its image first), as a host's view of the chain
// would subscribe it.
void Recorder::Impl::follow(const std::string& instrument) {
    const std::u16string name = Platforms::detail::widenUtf8(instrument);
    Platforms::detail::StringList fieldList(&m_fields);
    m_platform.realtime(kFullTick)->subscribeSingle(this, u"", u"", u"", name.c_str(), &fieldList);
}

Recorder::Recorder(Platforms::Platform& platform, RecorderSettings settings)
    : m_impl(std::make_unique<Impl>(platform, std::move(settings))) {}

// A failure is swallowed here, so a caller who needs to know whether the recording is complete
// must call close() first.
Recorder::~Recorder() {
    try {
        m_impl->close();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): close() tells a caller
    }
}

// A failure while closing comes straight out of the first call. One kept earlier by write() is
// thrown from the statistics, and again on each further call.
void Recorder::close() {
    m_impl->close();
    if (const RecorderStats s = m_impl->stats(); !s.error.empty()) {
        throw std::runtime_error(s.error);
    }
}

RecorderStats Recorder::stats() const {
    return m_impl->stats();
}

}  // namespace Norvane::Replay
