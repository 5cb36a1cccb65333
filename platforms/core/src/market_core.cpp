// The core's registry, subscriptions, chain views, clock and delivery.
//
// All state is guarded by one mutex. Work for clients is queued as jobs while the mutex is held
// and run with the mutex released, one at a time, so a client may call the services back from
// inside a notification.
#include "market_core.h"

#include <algorithm>

#include "jobs.h"
#include "services.h"

namespace Norvane::Platforms::detail {

namespace {
constexpr int kMaxCatchUpSteps = 8;
}  // namespace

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
    if (m_config.tickStep.count() <= 0) {
        m_config.tickStep = std::chrono::milliseconds{10};
    }
    m_fieldNames.reserve(kMaxFields);
    for (const std::string& service : m_config.services) {
        m_services.push_back(widen(service));
    }
    for (std::size_t rate = 0; rate < kRateCount; ++rate) {
        m_serviceObjects[rate] =
            std::make_unique<RealtimeService>(*this, static_cast<std::int32_t>(rate));
    }
    m_chainService = std::make_unique<ChainService>(*this);
}

MarketCore::~MarketCore() {
    stop();
}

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
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    m_clockWake.notify_all();
    for (std::thread* thread : {&m_clock, &m_thread}) {
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        }
    }
}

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

int MarketCore::ensureField(const std::string& name) {
    const std::u16string wname = widen(name);
    if (const int existing = fieldIndex(wname); existing >= 0) {
        return existing;
    }
    if (m_fieldNames.size() >= kMaxFields) {
        return -1;  // the registry never grows: field entries point into it
    }
    m_fieldNames.push_back(wname);
    const int index = static_cast<int>(m_fieldNames.size() - 1);
    m_fieldIndex.emplace(wname, index);
    return index;
}

const std::u16string& MarketCore::fieldName(int field) const {
    return m_fieldNames[static_cast<std::size_t>(field)];
}

int MarketCore::instrumentIndex(const std::u16string& name) const {
    auto it = m_instrumentIndex.find(name);
    return it == m_instrumentIndex.end() ? -1 : it->second;
}

int MarketCore::addInstrument(Instrument instrument) {
    instrument.fields.resize(kMaxFields);
    const auto index = static_cast<int>(m_instruments.size());
    m_instrumentIndex.emplace(instrument.wname, index);
    m_instruments.push_back(std::move(instrument));
    return index;
}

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
    return std::find(m_services.begin(), m_services.end(), name) != m_services.end() ||
           m_source.onUnknownService(*this, name);
}

void MarketCore::setServices(const std::vector<std::string>& services) {
    m_services.clear();
    for (const std::string& service : services) {
        m_services.push_back(widen(service));
    }
}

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
    record->id = m_nextId++;
    record->client = client;
    record->rate = rate;
    // A client that still holds an aggregator keeps its state when it comes back.
    if (auto it = m_aggregatorStates.find(client); it != m_aggregatorStates.end()) {
        record->state = it->second.lock();
    }
    if (!record->state) {
        record->state = std::make_shared<AggregatorState>();
        record->state->active = true;
    }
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
        record.state->active = false;
    }
    m_aggregatorStates[client] = record.state;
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

void MarketCore::waitWhileDelivering(const void* client, std::unique_lock<std::mutex>& lock) {
    // From inside the delivery itself there is nothing to wait for: it is this very call's caller.
    m_finished.wait(lock, [&] {
        return !m_delivering || (m_deliveryRealtime != client && m_deliveryChain != client) ||
               m_deliveryThread == std::this_thread::get_id();
    });
}

void MarketCore::release(int index, int refs) {
    Instrument& in = instrument(index);
    const bool held = in.subscribers > 0;
    in.subscribers -= refs;
    if (held && in.subscribers <= 0) {
        m_source.onUnwanted(*this, index);
    }
}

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
    const std::uint64_t id = (*it)->id;
    dropSubscriptions(**it);
    m_realtime.erase(it);
    std::erase_if(m_jobs, [&](const Job& job) {
        return (!isChainJob(job.kind) && job.target == id) || job.realtimeClient == client;
    });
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
    std::erase_if(m_jobs, [&](const Job& job) { return isChainJob(job.kind) && job.target == id; });
    waitWhileDelivering(chainClient, lock);
    return true;
}

// --- realtime subscriptions ---

std::uint64_t MarketCore::presentMask(const Instrument& instrument) const {
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < m_fieldNames.size(); ++i) {
        if (instrument.fields[i].present) {
            mask |= 1ULL << i;
        }
    }
    return mask;
}

FieldEntries MarketCore::entries(const Instrument& instrument, std::uint64_t mask) const {
    FieldEntries out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < m_fieldNames.size(); ++i) {
        count += (mask & (1ULL << i)) != 0 && instrument.fields[i].present ? 1 : 0;
    }
    out.reserve(count);
    for (std::size_t i = 0; i < m_fieldNames.size(); ++i) {
        const FieldSlot& slot = instrument.fields[i];
        if ((mask & (1ULL << i)) != 0 && slot.present) {
            out.push_back(FieldEntry{&m_fieldNames[i], slot.formatted, slot.raw});
        }
    }
    return out;
}

void MarketCore::queue(Job job) {
    m_jobs.push_back(std::move(job));
}

void MarketCore::wake() {
    if (m_config.mode == Mode::Live && !m_jobs.empty()) {
        m_wake.notify_all();
    }
}

void MarketCore::queueStatus(std::uint64_t target, const std::u16string& instrument,
                             std::int32_t status) {
    Job job{JobKind::Status, target};
    job.first = instrument;
    job.number = status;
    queue(std::move(job));
}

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
    record.waitingUpdates += batch->size();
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
        if (sub == record.subs.end() || in.noPermission || in.stale ||
            in.presence != Presence::Known) {
            continue;
        }
        batch->push_back(BatchEntry{&in.wname, entries(in, sub->second.mask)});
    }
    queueBatch(record, std::move(batch));
}

void MarketCore::statusOnSubscribe(RealtimeRecord& record, int index, std::vector<int>& images) {
    const Instrument& in = instrument(index);
    if (in.presence == Presence::Pending) {
        return;  // told when the source answers
    }
    if (in.presence == Presence::Unknown) {
        queueStatus(record.id, in.wname, kStatusClosed);
    } else if (in.noPermission) {
        queueStatus(record.id, in.wname, kStatusNoPermission);
    } else if (in.stale || m_stale) {
        queueStatus(record.id, in.wname, kStatusStale);
    } else {
        queueStatus(record.id, in.wname, kStatusOk);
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
    RealtimeRecord& record = registerRealtime(rate, client);
    if (!knownService(service)) {
        Job job{JobKind::Error, record.id};
        job.number = static_cast<std::int32_t>(ErrorCode::UnknownService);
        job.first = u"Unknown service: " + std::u16string(service);
        queue(std::move(job));
        wake();
        return false;
    }
    std::uint64_t mask = 0;
    for (const std::u16string& field : fields) {
        int index = fieldIndex(field);
        if (index < 0) {
            index = m_source.onUnknownField(*this, field);
        }
        if (index < 0) {
            Job job{JobKind::Error, record.id};
            job.number = static_cast<std::int32_t>(ErrorCode::UnknownField);
            job.first = u"Unknown field: " + field;
            queue(std::move(job));
        } else {
            mask |= 1ULL << static_cast<unsigned>(index);
        }
    }
    if (asList) {
        // A sorting client learns the list's instruments before their data.
        Job job{JobKind::ListSyms, record.id};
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
        Subscription& sub = record.subs[index];
        sub.mask |= mask;
        ++sub.refs;
        if (++instrument(index).subscribers == 1) {
            m_source.onWanted(*this, index);
        }
        statusOnSubscribe(record, index, images);
    }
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
    auto sub = record->subs.find(index);
    if (sub == record->subs.end()) {
        return false;
    }
    release(index, 1);
    if (--sub->second.refs <= 0) {
        record->subs.erase(sub);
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
        return;
    }
    const bool wasPaused = record->paused;
    record->paused = false;
    if (wasPaused && !m_stale) {
        // Resume delivers a fresh image of everything the client holds.
        std::vector<int> all;
        for (const auto& [index, sub] : record->subs) {
            all.push_back(index);
        }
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
    if (in.noPermission || in.presence != Presence::Known) {
        return nullptr;
    }
    std::uint64_t mask = presentMask(in);
    if (RealtimeRecord* record = findRealtime(rate, client)) {
        if (auto sub = record->subs.find(index); sub != record->subs.end()) {
            mask = sub->second.mask;
        }
    }
    return new OwnedFieldList(entries(in, mask), m_liveFieldLists);
}

// --- chains ---

void MarketCore::queueChainStatus(const ChainRecord& record, bool isChain, int position,
                                  std::int32_t status) {
    Job job{JobKind::ChainStatus, record.id};
    job.flag = isChain;
    job.number = position;
    job.number2 = status;
    queue(std::move(job));
}

void MarketCore::openView(ChainRecord& record, ChainView& view) {
    view.opened = true;
    const Chain& target = chain(view.chain);
    if (view.begin >= static_cast<int>(target.members.size())) {
        queueChainStatus(record, true, view.begin, kChainEmpty);
        return;
    }
    if (!record.paused) {
        syncView(record, view);
        queueChainStatus(record, true, static_cast<int>(view.seen.size()), kChainComplete);
    }
}

bool MarketCore::openChain(IVelaChainManagerClient* chainClient, IVelaRealtimeClient* client,
                           const char16_t* service, const char16_t* name, int begin, int count) {
    if (chainClient == nullptr) {
        return false;
    }
    const std::lock_guard lock(m_mutex);
    ChainRecord& record = registerChain(chainClient);
    if (!knownService(service)) {
        Job job{JobKind::ChainClientError, record.id};
        job.realtimeClient = client;
        job.number = static_cast<std::int32_t>(ErrorCode::UnknownService);
        job.first = u"Unknown service: " + std::u16string(service);
        queue(std::move(job));
        wake();
        return false;
    }
    const std::u16string wname = name != nullptr ? name : u"";
    int index = chainIndex(wname);
    if (index < 0) {
        index = m_source.onUnknownChain(*this, wname);
    }
    if (index < 0 || chain(index).presence == Presence::Unknown) {
        const std::int32_t status =
            index >= 0 ? chain(index).rejection
                       : (instrumentIndex(wname) >= 0 ? kChainNotAChain : kChainBeginNotFound);
        queueChainStatus(record, false, 0, status);
        wake();
        return false;
    }
    record.views.push_back(ChainView{index, client, std::max(0, begin), count, {}, false});
    if (chain(index).presence == Presence::Known) {
        openView(record, record.views.back());
    }
    wake();
    return true;
}

void MarketCore::pauseChainClient(IVelaChainManagerClient* chainClient, bool pause) {
    const std::lock_guard lock(m_mutex);
    ChainRecord* record = findChain(chainClient);
    if (record == nullptr) {
        return;
    }
    const bool wasPaused = record->paused;
    record->paused = pause;
    if (wasPaused && !pause) {
        // What changed meanwhile reaches the client now.
        for (ChainView& view : record->views) {
            if (view.opened) {
                syncView(*record, view);
            }
        }
    }
    wake();
}

void MarketCore::syncView(ChainRecord& record, ChainView& view) {
    if (view.chain < 0) {
        return;
    }
    std::vector<int> desired = viewMembers(chain(view.chain).members, view.begin, view.count);
    for (const ViewChange& change : viewChanges(view.seen, desired, view.begin)) {
        static constexpr JobKind kKinds[] = {JobKind::ChainAdd, JobKind::ChainChange,
                                             JobKind::ChainRemove};
        Job job{kKinds[static_cast<int>(change.kind)], record.id};
        job.number = change.position;
        if (change.oldMember >= 0) {
            job.first = instrument(change.oldMember).wname;
        }
        if (change.newMember >= 0) {
            job.second = instrument(change.newMember).wname;
        }
        queue(std::move(job));
    }
    view.seen = std::move(desired);
}

void MarketCore::syncChain(int index) {
    for (const auto& record : m_chainClients) {
        if (record->paused) {
            continue;
        }
        for (ChainView& view : record->views) {
            if (view.chain == index && view.opened) {
                syncView(*record, view);
            }
        }
    }
}

bool MarketCore::editChain(int index, int op, int position, int member) {
    if (index < 0) {
        return false;
    }
    std::vector<int>& members = chain(index).members;
    const auto size = static_cast<int>(members.size());
    if (op == 0 && member >= 0 && position >= 0 && position <= size) {
        members.insert(members.begin() + position, member);
    } else if (op == 1 && member >= 0 && position >= 0 && position < size) {
        members[static_cast<std::size_t>(position)] = member;
    } else if (op == 2 && position >= 0 && position < size) {
        members.erase(members.begin() + position);
    } else {
        return false;
    }
    syncChain(index);
    return true;
}

void MarketCore::sendChainNotice(int index, ChainNotice kind, int position,
                                 const std::u16string& first, const std::u16string& second,
                                 bool flag, std::int32_t status) {
    static constexpr JobKind kKinds[] = {JobKind::ChainAdd, JobKind::ChainChange,
                                         JobKind::ChainRemove, JobKind::ChainStatus};
    if (index < 0) {
        return;
    }
    for (const auto& record : m_chainClients) {
        for (const ChainView& view : record->views) {
            if (view.chain != index) {
                continue;
            }
            Job job{kKinds[static_cast<int>(kind)], record->id};
            job.first = first;
            job.second = second;
            job.number = position;
            job.number2 = status;
            job.flag = flag;
            queue(std::move(job));
        }
    }
}

void MarketCore::resolveChain(int index) {
    Chain& target = chain(index);
    target.presence = Presence::Known;
    for (const auto& record : m_chainClients) {
        for (ChainView& view : record->views) {
            if (view.chain == index && !view.opened) {
                openView(*record, view);
            }
        }
    }
}

void MarketCore::rejectChain(int index, std::int32_t status) {
    Chain& target = chain(index);
    target.presence = Presence::Unknown;
    target.rejection = status;
    for (const auto& record : m_chainClients) {
        for (ChainView& view : record->views) {
            if (view.chain == index && !view.opened) {
                queueChainStatus(*record, false, 0, status);
                view.chain = -1;
                view.opened = true;
            }
        }
    }
}

// --- changes from the source ---

void MarketCore::markDirty(int index, std::uint64_t mask) {
    for (const auto& record : m_realtime) {
        auto sub = record->subs.find(index);
        if (sub == record->subs.end()) {
            continue;
        }
        const std::uint64_t wanted = mask & sub->second.mask;
        if (wanted == 0) {
            continue;
        }
        record->dirty.add(index, wanted);
    }
}

void MarketCore::setFields(int index, const std::vector<FieldValue>& fields, Delivery delivery) {
    Instrument& in = instrument(index);
    FieldEntries delivered;
    std::uint64_t mask = 0;
    for (const FieldValue& field : fields) {
        const int f = ensureField(field.name);
        if (f < 0) {
            continue;
        }
        FieldSlot& slot = in.fields[static_cast<std::size_t>(f)];
        slot.raw = field.raw;
        slot.formatted = widenUtf8(field.formatted);
        slot.present = true;
        mask |= 1ULL << static_cast<unsigned>(f);
        if (delivery == Delivery::Exact) {  // a Delta sends the image's own entries
            delivered.push_back(
                FieldEntry{&m_fieldNames[static_cast<std::size_t>(f)], slot.formatted, field.raw});
        }
    }
    if (delivery == Delivery::Tick) {
        markDirty(index, mask);
        return;
    }
    if (delivery == Delivery::Exact || delivery == Delivery::Delta) {
        for (const auto& record : m_realtime) {
            auto sub = record->subs.find(index);
            if (sub == record->subs.end()) {
                continue;
            }
            if (delivery == Delivery::Delta) {
                const std::uint64_t wanted = mask & sub->second.mask;
                if (wanted == 0 || in.noPermission || in.stale || in.presence != Presence::Known) {
                    continue;
                }
                const bool behind = record->waitingUpdates >= kMaxWaitingUpdates;
                if (behind && record->rate == kFullTick) {
                    ++m_stats.conflated;
                }
                // Already waiting for the next delivery (an image taken like a tick): this delta
                // joins it, so the client hears the newest value once, after what came before.
                const bool waiting = record->dirty.has(index);
                if (record->rate != kFullTick || behind || waiting) {
                    record->dirty.add(index, wanted);
                    continue;
                }
                if (record->paused || !record->state->active || m_stale) {
                    continue;
                }
                auto batch = std::make_shared<Batch>();
                batch->push_back(BatchEntry{&in.wname, entries(in, wanted)});
                queueBatch(*record, std::move(batch));
                continue;
            }
            auto batch = std::make_shared<Batch>();
            batch->push_back(BatchEntry{&in.wname, delivered});
            queueBatch(*record, std::move(batch));
        }
    }
}

void MarketCore::sendImage(int index) {
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) != record->subs.end() && !record->paused && !m_stale) {
            queueImages(*record, {index});
        }
    }
}

void MarketCore::sendStatus(int index, std::int32_t status) {
    const Instrument& in = instrument(index);
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) != record->subs.end()) {
            queueStatus(record->id, in.wname, status);
        }
    }
}

void MarketCore::sendError(std::int32_t code, const std::u16string& description) {
    for (const auto& record : m_realtime) {
        Job job{JobKind::Error, record->id};
        job.number = code;
        job.first = description;
        queue(std::move(job));
    }
}

void MarketCore::setStale(bool stale) {
    if (m_stale == stale) {
        return;
    }
    m_stale = stale;
    for (const auto& record : m_realtime) {
        std::vector<int> held;
        for (const auto& [index, sub] : record->subs) {
            held.push_back(index);
        }
        std::sort(held.begin(), held.end());
        for (const int index : held) {
            const Instrument& in = instrument(index);
            if (!in.noPermission && !in.stale && in.presence == Presence::Known) {
                queueStatus(record->id, in.wname, stale ? kStatusStale : kStatusOk);
            }
        }
        record->dirty.clear();
        if (!stale && !record->paused) {
            queueImages(*record, held);
        }
    }
}

void MarketCore::revokePermission(int index) {
    instrument(index).noPermission = true;
    sendStatus(index, kStatusNoPermission);
}

void MarketCore::resolveInstrument(int index) {
    Instrument& in = instrument(index);
    if (in.presence == Presence::Known) {
        return;
    }
    in.presence = Presence::Known;
    for (const auto& record : m_realtime) {
        if (record->subs.find(index) == record->subs.end()) {
            continue;
        }
        std::vector<int> images;
        statusOnSubscribe(*record, index, images);
        if (!record->paused) {
            queueImages(*record, images);
        }
    }
}

void MarketCore::rejectInstrument(int index) {
    Instrument& in = instrument(index);
    if (in.presence == Presence::Unknown) {
        return;
    }
    in.presence = Presence::Unknown;
    sendStatus(index, kStatusClosed);
}

// --- clock and delivery ---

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

void MarketCore::runJobs(std::unique_lock<std::mutex>& lock) {
    if (insideDelivery()) {
        return;  // the outer delivery loop takes these
    }
    while (!m_jobs.empty() && !m_stop) {
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        IVelaRealtimeClient* realtime = nullptr;
        IVelaChainManagerClient* chainClient = nullptr;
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
            if (isDataJob(job.kind) && (*it)->waitingUpdates > 0) {
                --(*it)->waitingUpdates;
            }
            if (isDataJob(job.kind) && ((*it)->paused || !(*it)->state->active || m_stale)) {
                continue;
            }
            realtime = (*it)->client;
            if (isDataJob(job.kind)) {
                m_stats.fieldUpdates += job.batch->size();
            }
        }
        ++m_stats.notifications;
        m_delivering = true;
        m_deliveryRealtime = realtime;
        m_deliveryChain = chainClient;
        m_deliveryThread = std::this_thread::get_id();
        lock.unlock();
        try {
            execute(job, realtime, chainClient);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a client's fault stays with the client
        }
        std::shared_ptr<Batch> payload = std::move(job.batch);
        job = Job{};
        lock.lock();
        if (payload && m_clock.joinable()) {
            m_delivered.push_back(std::move(payload));
        } else if (payload) {
            lock.unlock();
            payload.reset();  // the payload goes before the mutex is taken again
            lock.lock();
        }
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
            stepOnce();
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
