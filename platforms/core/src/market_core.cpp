// The core's tables, its registry of clients and their realtime subscriptions. Chains, changes
// from the source, and the clock and delivery are in files of their own.
//
// All state is guarded by one mutex. Work for clients is queued as jobs while the mutex is held
// and run with the mutex released, one at a time, so a client may call the services back from
// inside a notification.
#include "core/market_core.h"

#include <algorithm>

#include "jobs.h"
#include "services.h"

namespace Norvane::Platforms::detail {

// Each byte becomes one UTF-16 unit with no UTF-8 decoding, so the input has to be ASCII.
std::u16string widen(const std::string& ascii) {
    return {ascii.begin(), ascii.end()};
}

std::string narrow(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

MarketCore::MarketCore(CoreConfig config, MarketSource& source)
    : m_config(std::move(config)), m_source(source) {
    // A zero or negative step becomes 10 ms, so interval() can hand tickStep out as a positive
    // fallback.
    if (m_config.tickStep.count() <= 0) {
        m_config.tickStep = std::chrono::milliseconds{10};
    }
    // Room for all names is taken once. ensureField() stops at kMaxFields, so no push_back moves
    // the names and the pointers that entriesInto() stores stay good.
    m_fieldNames.reserve(kMaxFields);
    for (const std::string& service : m_config.services) {
        m_services.push_back(widen(service));
    }
    // One object for each rate, placed at the index equal to its rate, which is how service()
    // finds it.
    for (std::size_t rate = 0; rate < kRateCount; ++rate) {
        m_serviceObjects[rate] =
            std::make_unique<RealtimeService>(*this, static_cast<std::int32_t>(rate));
    }
    m_chainService = std::make_unique<ChainService>(*this);
}

// The threads use this object's members, so they are stopped before the members go.
MarketCore::~MarketCore() {
    stop();
}

// Starts the two threads in Live mode only. A second call, or one after stop(), does nothing.
void MarketCore::start() {
    const std::lock_guard lock(m_mutex);
    if (m_config.mode == Mode::Live && !m_started && !m_stop) {
        m_started = true;
        m_thread = std::thread([this] { deliveryLoop(); });
        m_clock = std::thread([this] { clockLoop(); });
    }
}

void MarketCore::stop() {
    {
        const std::lock_guard lock(m_mutex);
        // Set under the mutex, so a thread that checks the flag under it and then waits can't miss
        // the change between the two.
        m_stop = true;
        m_jobs.clear();
        // The count is also raised when a client is removed or paused. Release order makes the
        // writes before it visible to an acquire load that sees the new value.
        m_deliveryRules.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    m_clockWake.notify_all();
    // Joined with the mutex released: a thread that needs the mutex to finish would otherwise
    // never end.
    for (std::thread* thread : {&m_clock, &m_thread}) {
        // The joinable test lets stop() run again, as it does from the destructor after an
        // explicit call. The id test keeps a thread from joining itself.
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        }
    }
}

// An index outside the table falls back to rate 0, so -1 gives the same object as 0 and the result
// is never null. The core keeps ownership.
IVelaRealtime* MarketCore::service(std::int32_t rate) {
    const std::size_t index = rate >= 0 && rate < static_cast<std::int32_t>(kRateCount)
                                  ? static_cast<std::size_t>(rate)
                                  : 0;
    return m_serviceObjects[index].get();
}

IVelaChainManager* MarketCore::chainService() {
    return m_chainService.get();
}

// --- tables ---

int MarketCore::fieldIndex(const std::u16string& name) const {
    auto it = m_fieldIndex.find(name);
    return it == m_fieldIndex.end() ? -1 : it->second;
}

// The UTF-8 map is a shortcut in front of the wide one. A name known only in wide form gets its
// shortcut added here, so the next call converts nothing. Once the registry is full, new names
// give -1 while known ones still resolve.
int MarketCore::ensureField(const std::string& name) {
    if (const auto found = m_fieldIndexUtf8.find(name); found != m_fieldIndexUtf8.end()) {
        return found->second;
    }
    const std::u16string wname = widen(name);
    int index = fieldIndex(wname);
    if (index < 0) {
        if (m_fieldNames.size() >= kMaxFields) {
            return -1;  // the registry never grows: field entries point into it
        }
        m_fieldNames.push_back(wname);
        index = static_cast<int>(m_fieldNames.size() - 1);
        m_fieldIndex.emplace(wname, index);
    }
    m_fieldIndexUtf8.emplace(name, index);
    return index;
}

// There is no range check: the -1 of a failed lookup must not be passed in.
const std::u16string& MarketCore::fieldName(int field) const {
    return m_fieldNames[static_cast<std::size_t>(field)];
}

int MarketCore::instrumentIndex(const std::u16string& name) const {
    auto it = m_instrumentIndex.find(name);
    return it == m_instrumentIndex.end() ? -1 : it->second;
}

int MarketCore::instrumentIndexUtf8(std::string_view name) const {
    auto it = m_instrumentIndexUtf8.find(name);
    return it == m_instrumentIndexUtf8.end() ? -1 : it->second;
}

// The index is the position the instrument is about to take, and both maps are filled before the
// move empties the name. Batches point at an instrument's wname, so an instrument must keep its
// address while jobs may refer to it. With a name already present, emplace leaves the lookups on
// the earlier index.
int MarketCore::addInstrument(Instrument instrument) {
    const auto index = static_cast<int>(m_instruments.size());
    m_instrumentIndex.emplace(instrument.wname, index);
    m_instrumentIndexUtf8.emplace(toUtf8(instrument.wname), index);
    m_instruments.push_back(std::move(instrument));
    return index;
}

// A linear search; the first chain with the name wins, and -1 means none.
int MarketCore::chainIndex(const std::u16string& name) const {
    for (std::size_t i = 0; i < m_chains.size(); ++i) {
        if (m_chains[i].wname == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int MarketCore::addChain(Chain chain) {
    m_chains.push_back(std::move(chain));
    return static_cast<int>(m_chains.size() - 1);
}

bool MarketCore::knownService(const char16_t* service) {
    if (service == nullptr || *service == u'\0') {
        return true;  // chain members follow their chain's service
    }
    const std::u16string name(service);
    // The source is asked only when the list has no match, and its answer then decides.
    return std::find(m_services.begin(), m_services.end(), name) != m_services.end() ||
           m_source.onUnknownService(*this, name);
}

// Replaces the whole list rather than adding to it. It takes no lock itself, while subscribe()
// reads the list under the mutex.
void MarketCore::setServices(const std::vector<std::string>& services) {
    m_services.clear();
    for (const std::string& service : services) {
        m_services.push_back(widen(service));
    }
}

// Rates 0, 1 and 2 run from the low to the high setting; any other rate gets the tick step.
std::chrono::milliseconds MarketCore::interval(std::int32_t rate) const {
    switch (rate) {
        case 0:
            return m_config.lowInterval;
        case 1:
            return m_config.mediumInterval;
        case 2:
            return m_config.highInterval;
        default:
            return m_config.tickStep;
    }
}

// --- registry ---

RealtimeRecord* MarketCore::findRealtime(std::int32_t rate, IVelaRealtimeClient* client) {
    // Client and rate together are the key, so one client registered at two rates has two records.
    for (const auto& record : m_realtime) {
        if (record->client == client && record->rate == rate) {
            return record.get();
        }
    }
    return nullptr;
}

RealtimeRecord& MarketCore::registerRealtime(std::int32_t rate, IVelaRealtimeClient* client) {
    if (RealtimeRecord* existing = findRealtime(rate, client)) {
        return *existing;
    }
    auto record = std::make_unique<RealtimeRecord>();
    // Realtime and chain records draw on the same counter and an id is not handed out again. A job
    // aimed at a removed record therefore can't reach a later one, even if the new client has the
    // same address.
    record->id = m_nextId++;
    record->client = client;
    record->rate = rate;
    // A client that still holds an aggregator keeps its state when it comes back.
    if (auto it = m_aggregatorStates.find(client); it != m_aggregatorStates.end()) {
        record->state = it->second.lock();
    }
    // Reached when the client never had an aggregator or its state is gone. Such a client starts
    // active, so one that only subscribes needs no activation.
    if (!record->state) {
        record->state = std::make_shared<AggregatorState>();
        record->state->active = true;
    }
    // The records are held by pointer, so references to them survive growth of the list.
    m_realtime.push_back(std::move(record));
    return *m_realtime.back();
}

ChainRecord* MarketCore::findChain(IVelaChainManagerClient* client) {
    for (const auto& record : m_chainClients) {
        if (record->client == client) {
            return record.get();
        }
    }
    return nullptr;
}

ChainRecord& MarketCore::registerChain(IVelaChainManagerClient* client) {
    if (ChainRecord* existing = findChain(client)) {
        return *existing;
    }
    auto record = std::make_unique<ChainRecord>();
    record->id = m_nextId++;
    record->client = client;
    if (auto it = m_observerStates.find(client); it != m_observerStates.end()) {
        record->active = it->second.lock();
    }
    if (!record->active) {
        // Unlike a client added through addClient(), a new chain client starts active, and
        // addChainClient() leaves that as it is.
        record->active = std::make_shared<std::atomic<bool>>(true);
    }
    m_chainClients.push_back(std::move(record));
    return *m_chainClients.back();
}

IRealtimeAggregator* MarketCore::addClient(std::int32_t rate, IVelaRealtimeClient* client) {
    if (client == nullptr) {
        return nullptr;
    }
    const std::lock_guard lock(m_mutex);
    RealtimeRecord& record = registerRealtime(rate, client);
    // A registration through addClient starts inactive; the client activates it.
    if (m_aggregatorStates.find(client) == m_aggregatorStates.end() ||
        m_aggregatorStates[client].expired()) {
        // Skipped while the state of an earlier addClient() is alive, so a repeated call doesn't
        // switch off a client that is already active. The test has to come before the map entry is
        // replaced below.
        record.state->active = false;
    }
    // The key is the client alone, so its records at different rates can share one state, and
    // activating it counts for them together.
    m_aggregatorStates[client] = record.state;
    // The caller gets a new object on each call, tied to the shared state rather than to the
    // record.
    return new Aggregator(record.state, m_liveAggregators);
}

IChainElementsObserver* MarketCore::addChainClient(IVelaChainManagerClient* chainClient) {
    if (chainClient == nullptr) {
        return nullptr;
    }
    const std::lock_guard lock(m_mutex);
    ChainRecord& record = registerChain(chainClient);
    m_observerStates[chainClient] = record.active;
    return new Observer(record.active, m_liveObservers);
}

// Called after the record and its jobs are gone, so what remains is a call already running. Both
// pointers are compared because one job can concern a realtime and a chain client. The wait gives
// up the mutex, so callers must not rely on iterators or state read before it.
void MarketCore::waitWhileDelivering(const void* client, std::unique_lock<CoreMutex>& lock) {
    // From inside the delivery itself there is nothing to wait for: it is this very call's caller.
    m_finished.wait(lock, [&] {
        return !m_delivering || (m_deliveryRealtime != client && m_deliveryChain != client) ||
               m_deliveryThread == std::this_thread::get_id();
    });
}

// Subscribers are counted in references over all clients. The source hears onUnwanted() only on
// the step from held to not held: with 3 references, releasing 2 leaves 1 and tells nothing, and
// releasing the last one tells it.
void MarketCore::release(int index, int refs) {
    Instrument& in = instrument(index);
    const bool held = in.subscribers > 0;
    in.subscribers -= refs;
    if (held && in.subscribers <= 0) {
        m_source.onUnwanted(*this, index);
    }
}

// Gives back all references of each subscription at once. The map is cleared only after the loop,
// so release() must not lead to a change of this record's subscriptions.
void MarketCore::dropSubscriptions(RealtimeRecord& record) {
    for (const auto& [index, sub] : record.subs) {
        release(index, sub.refs);
    }
    record.subs.clear();
}

bool MarketCore::removeClient(std::int32_t rate, IVelaRealtimeClient* client) {
    std::unique_lock lock(m_mutex);
    auto it = std::find_if(m_realtime.begin(), m_realtime.end(), [&](const auto& record) {
        return record->client == client && record->rate == rate;
    });
    if (it == m_realtime.end()) {
        return false;
    }
    // Copied first, because erasing the record destroys it and the job filter below still needs
    // the id.
    const std::uint64_t id = (*it)->id;
    dropSubscriptions(**it);
    m_realtime.erase(it);
    m_deliveryRules.fetch_add(1, std::memory_order_release);
    // Also drops chain errors addressed to this client by pointer: they carry a chain record's id
    // as target, so the id test alone would leave a call to a client that is gone.
    std::erase_if(m_jobs, [&](const Job& job) {
        return (!isChainJob(job.kind) && job.target == id) || job.realtimeClient == client;
    });
    // Last, when no queued job can start a new call. Once it returns, no call to the client is
    // running, except one that this thread is itself inside.
    waitWhileDelivering(client, lock);
    return true;
}

bool MarketCore::removeChainClient(IVelaChainManagerClient* chainClient) {
    std::unique_lock lock(m_mutex);
    auto it = std::find_if(m_chainClients.begin(), m_chainClients.end(),
                           [&](const auto& record) { return record->client == chainClient; });
    if (it == m_chainClients.end()) {
        return false;
    }
    const std::uint64_t id = (*it)->id;
    m_chainClients.erase(it);
    // The kind is tested along with the id, so only notifications for the chain side are dropped.
    std::erase_if(m_jobs, [&](const Job& job) { return isChainJob(job.kind) && job.target == id; });
    waitWhileDelivering(chainClient, lock);
    return true;
}

// --- realtime subscriptions ---

std::uint64_t MarketCore::presentMask(const Instrument& instrument) const {
    std::uint64_t mask = 0;
    // An instrument may hold fewer slots than there are registered fields, so only the part common
    // to both is read.
    const std::size_t held = std::min(m_fieldNames.size(), instrument.fields.size());
    for (std::size_t i = 0; i < held; ++i) {
        if (instrument.fields[i].present) {
            // Bit i stands for field i: fields 0 and 2 present give 5.
            mask |= 1ULL << i;
        }
    }
    return mask;
}

FieldEntries MarketCore::entries(const Instrument& instrument, std::uint64_t mask) const {
    FieldEntries out;
    entriesInto(instrument, mask, out);
    return out;
}

void MarketCore::entriesInto(const Instrument& instrument, std::uint64_t mask,
                             FieldEntries& out) const {
    const std::size_t held = std::min(m_fieldNames.size(), instrument.fields.size());
    std::size_t count = 0;
    // Counting first lets the list be sized once. Entries already in a reused list are kept and
    // overwritten rather than built anew.
    for (std::size_t i = 0; i < held; ++i) {
        count += (mask & (1ULL << i)) != 0 && instrument.fields[i].present ? 1 : 0;
    }
    out.resize(count);
    std::size_t n = 0;
    for (std::size_t i = 0; i < held; ++i) {
        const FieldSlot& slot = instrument.fields[i];
        // A field must be both asked for and present. With mask 5 and field 2 absent, one entry
        // comes out, for field 0; an absent field is left out, not sent as empty.
        if ((mask & (1ULL << i)) != 0 && slot.present) {
            FieldEntry& entry = out[n++];
            entry.name = &m_fieldNames[i];
            entry.formatted.assign(slot.formatted);
            entry.raw = slot.raw;
        }
    }
}

namespace {
// Enough for the deltas in flight to a few busy clients; more would only hold memory.
constexpr std::size_t kSpareBatches = 256;
}  // namespace

std::shared_ptr<Batch> MarketCore::oneEntryBatch(const Instrument& instrument, std::uint64_t mask) {
    std::shared_ptr<Batch> batch;
    if (!m_spareBatches.empty()) {
        batch = std::move(m_spareBatches.back());
        m_spareBatches.pop_back();
    } else {
        batch = std::make_shared<Batch>();
    }
    // Resized, not cleared: a reused batch keeps its first entry and that entry's field list,
    // which is what makes the reuse worthwhile. A batch that held several entries shrinks to one.
    batch->resize(1);
    BatchEntry& entry = batch->front();
    // The name is pointed at, not copied, so the batch depends on the instrument staying in place.
    entry.instrument = &instrument.wname;
    entriesInto(instrument, mask, entry.fields);
    return batch;
}

void MarketCore::recycle(std::shared_ptr<Batch>& batch) {
    if (!batch) {
        return;
    }
    // Held elsewhere too, it is not ours to reuse: it goes when its last holder lets go.
    if (batch.use_count() == 1 && m_spareBatches.size() < kSpareBatches) {
        m_spareBatches.push_back(std::move(batch));
    } else if (m_clock.joinable()) {
        // With a clock thread the reference is parked instead of being dropped here. When neither
        // branch applies, the caller's pointer is left as it was.
        m_delivered.push_back(std::move(batch));
    }
}

// Only appends; the caller holds the mutex and calls wake() once its jobs are queued.
void MarketCore::queue(Job job) {
    m_jobs.push_back(std::move(job));
}

// Only Live mode starts a delivery thread, so in other modes there is none to notify.
void MarketCore::wake() {
    if (m_config.mode == Mode::Live && !m_jobs.empty()) {
        m_wake.notify_all();
    }
}

void MarketCore::queueStatus(std::uint64_t target, const std::u16string& instrument,
                             std::int32_t status) {
    Job job{JobKind::Status, target};
    // The name is copied because it may be a caller's local string, as for an instrument nobody
    // knows.
    job.first = instrument;
    job.number = status;
    queue(std::move(job));
}

// Takes over the batch, which must not be in use elsewhere since its entries may be moved out.
// Three entries make one job for a multi client and three jobs for another; waitingUpdates grows
// by the number of jobs, so by 1 or by 3.
void MarketCore::queueBatch(RealtimeRecord& record, std::shared_ptr<Batch> batch) {
    if (batch->empty()) {
        return;
    }
    if (record.state->multi) {
        Job job{JobKind::Multi, record.id};
        job.batch = std::move(batch);
        queue(std::move(job));
        ++record.waitingUpdates;
        return;
    }
    // Read before the batch is moved into a job below.
    record.waitingUpdates += batch->size();
    if (batch->size() == 1) {  // a delta's own batch: no second one made for it
        Job job{JobKind::Update, record.id};
        job.batch = std::move(batch);
        queue(std::move(job));
        return;
    }
    for (BatchEntry& entry : *batch) {
        Job job{JobKind::Update, record.id};
        job.batch = std::make_shared<Batch>();
        job.batch->push_back(std::move(entry));
        queue(std::move(job));
    }
}

void MarketCore::queueImages(RealtimeRecord& record, const std::vector<int>& instruments) {
    auto batch = std::make_shared<Batch>();
    for (const int index : instruments) {
        const Instrument& in = instrument(index);
        auto sub = record.subs.find(index);
        // Checked again here because the resume path passes everything the client holds, including
        // instruments that have no valid data to show.
        if (sub == record.subs.end() || in.noPermission || in.stale ||
            in.presence != Presence::Known) {
            continue;
        }
        // The mask is the subscription's whole one, so a second subscribe() with new fields brings
        // an image with the earlier fields too.
        batch->push_back(BatchEntry{&in.wname, entries(in, sub->second.mask)});
    }
    queueBatch(record, std::move(batch));
}

void MarketCore::statusOnSubscribe(RealtimeRecord& record, int index, std::vector<int>& images) {
    const Instrument& in = instrument(index);
    if (in.presence == Presence::Pending) {
        return;  // told when the source answers
    }
    // The order of the tests ranks the reasons: an unknown instrument is closed whatever else is
    // set, and missing permission hides staleness.
    if (in.presence == Presence::Unknown) {
        queueStatus(record.id, in.wname, kStatusClosed);
    } else if (in.noPermission) {
        queueStatus(record.id, in.wname, kStatusNoPermission);
    } else if (in.stale || m_stale) {
        queueStatus(record.id, in.wname, kStatusStale);
    } else {
        queueStatus(record.id, in.wname, kStatusOk);
        // Only collected here, so subscribe() can send the statuses first and then the images as
        // one batch.
        images.push_back(index);
    }
}

bool MarketCore::subscribe(std::int32_t rate, IVelaRealtimeClient* client, const char16_t* service,
                           std::vector<std::u16string> instruments,
                           std::vector<std::u16string> fields, bool asList) {
    if (client == nullptr) {
        return false;
    }
    const std::lock_guard lock(m_mutex);
    // Subscribing registers the client if needed, and the record stays even when the service is
    // refused below.
    RealtimeRecord& record = registerRealtime(rate, client);
    if (!knownService(service)) {
        Job job{JobKind::Error, record.id};
        job.number = static_cast<std::int32_t>(ErrorCode::UnknownService);
        // The service can't be null here, as knownService() accepts null.
        job.first = u"Unknown service: " + std::u16string(service);
        queue(std::move(job));
        wake();
        return false;
    }
    std::uint64_t mask = 0;
    for (const std::u16string& field : fields) {
        int index = fieldIndex(field);
        if (index < 0) {
            // The source gets a chance to supply the field before it counts as unknown.
            index = m_source.onUnknownField(*this, field);
        }
        if (index < 0) {
            // One unknown field costs an error notification but doesn't stop the others.
            Job job{JobKind::Error, record.id};
            job.number = static_cast<std::int32_t>(ErrorCode::UnknownField);
            job.first = u"Unknown field: " + field;
            queue(std::move(job));
        } else {
            // Fields 0 and 3 give 1 + 8 = 9. The mask has 64 bits, so a field index has to stay
            // below 64.
            mask |= 1ULL << static_cast<unsigned>(index);
        }
    }
    if (asList) {
        // A sorting client learns the list's instruments before their data.
        Job job{JobKind::ListSyms, record.id};
        // A copy, since the names are still needed in the loop below.
        job.list = std::make_shared<std::vector<std::u16string>>(instruments);
        queue(std::move(job));
    }
    std::vector<int> images;
    for (const std::u16string& name : instruments) {
        int index = instrumentIndex(name);
        if (index < 0) {
            index = m_source.onUnknownInstrument(*this, name);
        }
        if (index < 0) {
            queueStatus(record.id, name, kStatusClosed);
            continue;
        }
        // Created on first use. Subscribing again widens the mask and adds a reference, so it
        // takes as many unsubscribes to end it.
        Subscription& sub = record.subs[index];
        sub.mask |= mask;
        ++sub.refs;
        // True only for the first reference from any client. The source is told before the status
        // is decided, so a change it makes to the instrument during the call is taken into
        // account.
        if (++instrument(index).subscribers == 1) {
            m_source.onWanted(*this, index);
        }
        statusOnSubscribe(record, index, images);
    }
    // A paused client still gets its statuses; the images wait until it resumes.
    if (!record.paused) {
        queueImages(record, images);
    }
    wake();
    return true;
}

bool MarketCore::unsubscribeSingle(std::int32_t rate, IVelaRealtimeClient* client,
                                   const char16_t* name) {
    const std::lock_guard lock(m_mutex);
    RealtimeRecord* record = findRealtime(rate, client);
    if (record == nullptr || name == nullptr) {
        return false;
    }
    const int index = instrumentIndex(name);
    // An unknown name gives -1, which is never a key here, so it ends as not subscribed.
    auto sub = record->subs.find(index);
    if (sub == record->subs.end()) {
        return false;
    }
    release(index, 1);
    // With two references the first call leaves the subscription and its full mask in place;
    // fields are not taken away one subscribe at a time.
    if (--sub->second.refs <= 0) {
        record->subs.erase(sub);
        // No pending change may outlive the subscription it belongs to.
        record->dirty.erase(index);
    }
    return true;
}

void MarketCore::pauseClient(std::int32_t rate, IVelaRealtimeClient* client, bool pause) {
    const std::lock_guard lock(m_mutex);
    RealtimeRecord* record = findRealtime(rate, client);
    if (record == nullptr) {
        return;
    }
    record->dirty.clear();
    if (pause) {
        record->paused = true;
        m_deliveryRules.fetch_add(1, std::memory_order_release);
        return;
    }
    const bool wasPaused = record->paused;
    record->paused = false;
    // Resuming a client that wasn't paused sends no images, and neither does resuming while the
    // source as a whole is stale.
    if (wasPaused && !m_stale) {
        // Resume delivers a fresh image of everything the client holds.
        std::vector<int> all;
        for (const auto& [index, sub] : record->subs) {
            all.push_back(index);
        }
        // Sorted by index, so the order of the images doesn't depend on how the map iterates.
        std::sort(all.begin(), all.end());
        queueImages(*record, all);
    }
    wake();
}

ListPairFieldValueAccessor* MarketCore::currentFields(std::int32_t rate,
                                                      IVelaRealtimeClient* client,
                                                      const char16_t* name) {
    const std::lock_guard lock(m_mutex);
    const int index = name != nullptr ? instrumentIndex(name) : -1;
    if (index < 0) {
        return nullptr;
    }
    const Instrument& in = instrument(index);
    // Staleness isn't tested: the last known values are still returned.
    if (in.noPermission || in.presence != Presence::Known) {
        return nullptr;
    }
    // A client without a subscription to the instrument sees all present fields, a subscribed one
    // only those it asked for.
    std::uint64_t mask = presentMask(in);
    if (RealtimeRecord* record = findRealtime(rate, client)) {
        if (auto sub = record->subs.find(index); sub != record->subs.end()) {
            mask = sub->second.mask;
        }
    }
    // A new list on each call, built while the mutex is held.
    return new OwnedFieldList(entries(in, mask), m_liveFieldLists);
}

}  // namespace Norvane::Platforms::detail
