#include "bridge/realtime_client.h"

#include <algorithm>
#include <vector>

#include "delivery/host_calls.h"
#include "delivery/log_internal.h"
#include "delivery/raise.h"
#include "marshal/field_values.h"
#include "sortfilter/sort_and_filter.h"

namespace Norvane::Data::DataStreaming {

namespace {

void notificationFault(const char* notification, const char* what) {
    logEvent(LogLevel::Error, nullptr, "notification",
             std::string("an exception inside the client's ") + notification +
                 (what != nullptr ? std::string(": ") + what : std::string(": non-standard")));
}

// A null text from the service gives the empty text.
Text textOf(const char16_t* text) {
    return std::u16string(text != nullptr ? text : u"");
}

// A name held for one notification in a string taken from the client's spares, and given back
// with its storage when the notification is done. A notification nested in another (a handler
// that makes the service call back) finds fewer spares and makes its own.
class SpareName {
  public:
    SpareName(std::vector<WString>& spares, std::u16string_view name) : m_spares(spares) {
        spares.reserve(kKept);  // so that giving back never allocates
        if (!spares.empty()) {
            m_name = std::move(spares.back());
            spares.pop_back();
        }
        m_name.assign(name);
    }
    ~SpareName() {
        if (m_spares.size() < m_spares.capacity()) {
            m_spares.push_back(std::move(m_name));
        }
    }
    SpareName(const SpareName&) = delete;
    SpareName& operator=(const SpareName&) = delete;
    const WString& operator*() const { return m_name; }

  private:
    static constexpr std::size_t kKept = 4;
    std::vector<WString>& m_spares;
    WString m_name;
};

}  // namespace

// Entered by every notification: counts it in flight, serialises it with the client's other
// notifications and sorting operations, holds back the host's log hook until the lock is
// released, and deletes the client when it is the last one out of a client marked for
// destruction.
class RealtimeClient::NotificationScope {
  public:
    explicit NotificationScope(RealtimeClient& client) : m_client(client) {
        m_client.m_state.fetch_add(kInFlightOne, std::memory_order_acq_rel);
        m_client.m_notificationMutex.lock();
    }
    ~NotificationScope() {
        m_client.m_notificationMutex.unlock();
        // After this, the client may be gone: only the one that sees the last notification leave
        // a client marked for destruction deletes it.
        if (m_client.m_state.fetch_sub(kInFlightOne, std::memory_order_acq_rel) ==
            (kInFlightOne | kDestroyAsked)) {
            delete &m_client;
        }
    }
    NotificationScope(const NotificationScope&) = delete;
    NotificationScope& operator=(const NotificationScope&) = delete;

  private:
    // First: it ends last, once the lock is released.
    const HostCallsHeldBack m_heldBack;
    RealtimeClient& m_client;
};

// Every notification body runs through this: nothing the library or the host throws reaches the
// service's thread.
#define NORVANE_NOTIFICATION_BODY(body)            \
    NotificationScope scope(*this);                \
    try {                                          \
        body                                       \
    } catch (const std::exception& fault) {        \
        notificationFault(__func__, fault.what()); \
    } catch (...) {                                \
        notificationFault(__func__, nullptr);      \
    }

RealtimeClient::RealtimeClient(CallBacks callBacks, std::int32_t updateRate,
                               DataStreamChannel& eventSender)
    : m_updateCallBack(std::move(callBacks.update)),
      m_multiUpdateCallBack(std::move(callBacks.multiUpdate)),
      m_multiChangeItemCallBack(std::move(callBacks.multiChangeItem)),
      m_statusCallBack(std::move(callBacks.status)),
      m_genericMessageErrorCallBack(std::move(callBacks.genericMessageError)),
      m_isChainCallBack(std::move(callBacks.isChain)),
      m_fieldLists(std::make_shared<const FieldLists>()),
      m_nUpdateRate(updateRate),
      m_eventSender(eventSender) {}

RealtimeClient::RealtimeClient(
    HandlerList<UpdateEventArgs> updateCallBack, HandlerList<StatusEventArgs> statusCallBack,
    HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack, std::int32_t updateRate,
    DataStreamChannel& eventSender)
    : RealtimeClient({.update = std::move(updateCallBack),
                      .status = std::move(statusCallBack),
                      .genericMessageError = std::move(genericMessageErrorCallBack)},
                     updateRate, eventSender) {}

RealtimeClient::RealtimeClient(
    HandlerList<MultiUpdateEventArgs> multiUpdateCallBack,
    HandlerList<StatusEventArgs> statusCallBack,
    HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack, std::int32_t updateRate,
    DataStreamChannel& eventSender)
    : RealtimeClient({.multiUpdate = std::move(multiUpdateCallBack),
                      .status = std::move(statusCallBack),
                      .genericMessageError = std::move(genericMessageErrorCallBack)},
                     updateRate, eventSender) {}

RealtimeClient::RealtimeClient(
    HandlerList<MultiUpdateEventArgs> multiUpdateCallBack,
    HandlerList<MultiChangeEventArgs> multiChangeItemCallBack,
    HandlerList<StatusEventArgs> statusCallBack, HandlerList<ChainStatusEventArgs> isChainCallBack,
    HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack, std::int32_t updateRate,
    DataStreamChannel& eventSender)
    : RealtimeClient({.multiUpdate = std::move(multiUpdateCallBack),
                      .multiChangeItem = std::move(multiChangeItemCallBack),
                      .status = std::move(statusCallBack),
                      .isChain = std::move(isChainCallBack),
                      .genericMessageError = std::move(genericMessageErrorCallBack)},
                     updateRate, eventSender) {}

// The sorted forms: the rate is stored before the engine is built, which copies it.
RealtimeClient::RealtimeClient(
    HandlerList<MultiUpdateEventArgs> multiUpdateCallBack,
    HandlerList<MultiChangeEventArgs> multiChangeItemCallBack,
    HandlerList<StatusEventArgs> statusCallBack,
    HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack,
    const WString& sortedField, SortingDirection sortDirection,
    std::int32_t numberDisplayedInstruments, std::int32_t updateRate,
    DataStreamChannel& eventSender)
    : RealtimeClient(std::move(multiUpdateCallBack), std::move(multiChangeItemCallBack),
                     std::move(statusCallBack), nullptr, std::move(genericMessageErrorCallBack),
                     sortedField, sortDirection, numberDisplayedInstruments, updateRate,
                     eventSender) {}

RealtimeClient::RealtimeClient(
    HandlerList<MultiUpdateEventArgs> multiUpdateCallBack,
    HandlerList<MultiChangeEventArgs> multiChangeItemCallBack,
    HandlerList<StatusEventArgs> statusCallBack, HandlerList<ChainStatusEventArgs> isChainCallBack,
    HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack,
    const WString& sortedField, SortingDirection sortDirection,
    std::int32_t numberDisplayedInstruments, std::int32_t updateRate,
    DataStreamChannel& eventSender)
    : RealtimeClient(std::move(multiUpdateCallBack), std::move(multiChangeItemCallBack),
                     std::move(statusCallBack), std::move(isChainCallBack),
                     std::move(genericMessageErrorCallBack), updateRate, eventSender) {
    const std::lock_guard lock(m_sorterMutex);
    setSorter(makeEngine(sortedField, sortDirection, numberDisplayedInstruments));
}

RealtimeClient::~RealtimeClient() {
    if (m_pRealtimeAggregator != nullptr) {
        m_pRealtimeAggregator->release();
        m_pRealtimeAggregator = nullptr;
    }
    if (m_pChainElementsObserver != nullptr) {
        m_pChainElementsObserver->release();
        m_pChainElementsObserver = nullptr;
    }
    const std::lock_guard lock(m_sorterMutex);
    setSorter(nullptr);
}

void RealtimeClient::destroy(RealtimeClient* client) {
    if (client == nullptr) {
        return;
    }
    client->stopEvents();
    // With a notification in flight (this thread's own, or one entering on another), the last
    // of them deletes it.
    if (client->m_state.fetch_or(kDestroyAsked, std::memory_order_acq_rel) == 0) {
        delete client;
    }
}

void RealtimeClient::init(bool bInitAlsoChain) {
    m_pRealtimeAggregator = Get_VelaRealtime(m_nUpdateRate)->addClient(this);
    if (m_pRealtimeAggregator != nullptr) {
        if (hasHandlers(m_multiUpdateCallBack)) {
            m_pRealtimeAggregator->putUpdateMultiSymMode(true);
        }
        m_pRealtimeAggregator->putActive(true);
    }
    if (bInitAlsoChain) {
        m_pChainElementsObserver = Get_VelaChainManager()->addChainClient(this);
        if (m_pChainElementsObserver != nullptr) {
            m_pChainElementsObserver->putActive(true);
        }
    }
}

void RealtimeClient::setListFields(const WStringList& listFields) {
    auto next = std::make_shared<FieldLists>(*fieldLists());
    next->common = listFields;
    const std::lock_guard lock(m_fieldsMutex);
    m_fieldLists = std::move(next);
}

void RealtimeClient::setListFieldsPerSym(const WStringListList& listFieldsPerSym,
                                         std::int32_t nBeginRepetitionIndex,
                                         std::int32_t nRepetitionElements) {
    auto next = std::make_shared<FieldLists>(*fieldLists());
    next->perSym = listFieldsPerSym;
    next->beginRepetitionIndex = nBeginRepetitionIndex;
    next->repetitionElements = nRepetitionElements;
    const std::lock_guard lock(m_fieldsMutex);
    m_perPosition.store(nRepetitionElements > 0, std::memory_order_release);
    m_fieldLists = std::move(next);
}

std::shared_ptr<const RealtimeClient::FieldLists> RealtimeClient::fieldLists() const {
    const std::lock_guard lock(m_fieldsMutex);
    return m_fieldLists;
}

void RealtimeClient::setSorter(std::shared_ptr<SortAndFilter> engine) {
    m_pSortAndFilter = std::move(engine);
    m_sorting.store(m_pSortAndFilter != nullptr, std::memory_order_release);
}

std::shared_ptr<SortAndFilter> RealtimeClient::sorter() const {
    const std::lock_guard lock(m_sorterMutex);
    return m_pSortAndFilter;
}

bool RealtimeClient::isSorting() {
    return m_sorting.load(std::memory_order_acquire);
}

void RealtimeClient::putActive(bool bActive) {
    if (m_pRealtimeAggregator != nullptr) {
        m_pRealtimeAggregator->putActive(bActive);
    }
}

bool RealtimeClient::isActive() {
    return m_pRealtimeAggregator != nullptr && m_pRealtimeAggregator->isActive();
}

bool RealtimeClient::isUpdateMultiSymMode() {
    return m_pRealtimeAggregator != nullptr && m_pRealtimeAggregator->isUpdateMultiSymMode();
}

void RealtimeClient::putUpdateMultiSymMode(bool bMulti) {
    if (m_pRealtimeAggregator != nullptr) {
        m_pRealtimeAggregator->putUpdateMultiSymMode(bMulti);
    }
}

void RealtimeClient::update(const char16_t* lpwInstrument,
                            ListPairFieldValueAccessor* pListFieldAndValue) {
    NORVANE_NOTIFICATION_BODY({
        if (!hasHandlers(m_updateCallBack) || stopped()) {
            return;
        }
        const RecordPool<FieldValueList>::Taken fields = m_fieldRecords->take();
        ListWithRawData_Accessor2CLI(pListFieldAndValue, *fields.list);
        raise(m_updateCallBack, UpdateEventArgs(textOf(lpwInstrument), fields.list));
    })
}

void RealtimeClient::updateMulti(
    MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue) {
    NORVANE_NOTIFICATION_BODY({
        MapInstrumentToFieldValueAccessor* pMap = pMapMultiInstrument_FieldAndValue;
        if (!hasHandlers(m_multiUpdateCallBack) || pMap == nullptr || pMap->isEmptyMap() ||
            stopped()) {
            return;
        }
        // The records' lists come back once the host drops them; filled in place, their
        // entries' names and field lists keep their storage.
        const RecordPool<MultiFieldValueList>::Taken records = m_multiRecords->take();
        if (const std::shared_ptr<SortAndFilter> engine = sorter()) {
            {
                MultiRecordFill fill(records);
                engine->updateSortAndFilter(pMap, fill, m_multiChangeItemCallBack, m_eventSender);
            }
            // A handler of its change records may have replaced the engine: its window's fields
            // are not the host's any more.
            if (!records.list->empty() && !engine->retired()) {
                raise(m_multiUpdateCallBack, MultiUpdateEventArgs(records.list));
            }
            return;
        }
        {
            MultiRecordFill fill(records);
            for (ListPairFieldValueAccessor* fields = pMap->getFirstFieldList(); fields != nullptr;
                 fields = pMap->getNextFieldList()) {
                InstrumentFields& entry = fill.next();
                AssignText(entry.first, pMap->getCurrentInstrument());
                ListWithRawData_Accessor2CLI(fields, entry.second);
            }
        }
        raise(m_multiUpdateCallBack, MultiUpdateEventArgs(records.list));
    })
}

void RealtimeClient::status(const char16_t* lpwInstrument, std::int32_t status) {
    NORVANE_NOTIFICATION_BODY({
        Text instrument = textOf(lpwInstrument);
        if (!hasHandlers(m_statusCallBack)) {
            return;
        }
        raise(m_statusCallBack,
              StatusEventArgs(std::move(instrument), static_cast<SymStatus>(status)));
    })
}

void RealtimeClient::genericMessageError(std::int32_t errorcode, const char16_t* lpwDescription) {
    NORVANE_NOTIFICATION_BODY({
        Text description = textOf(lpwDescription);
        if (logEnabled(LogLevel::Warning)) {
            logEvent(LogLevel::Warning, &m_eventSender, "service",
                     "the service refused: error " + std::to_string(errorcode) + ", " +
                         ToUtf8(description));
        }
        if (!hasHandlers(m_genericMessageErrorCallBack)) {
            return;
        }
        raise(m_genericMessageErrorCallBack,
              GenericMessageErrorEventArgs(errorcode, std::move(description)));
    })
}

void RealtimeClient::addInternalListSymsForSorting(IDSStringListAccessor* pListSYMs) {
    NORVANE_NOTIFICATION_BODY({
        if (pListSYMs == nullptr) {
            return;
        }
        WStringList announced;
        for (const char16_t* text = pListSYMs->getHead(); text != nullptr;
             text = pListSYMs->getNext()) {
            announced.emplace_back(text);
        }
        if (auto it = std::find(m_listsUnannounced.begin(), m_listsUnannounced.end(), announced);
            it != m_listsUnannounced.end()) {
            m_listsUnannounced.erase(it);
        }
        if (auto it = std::find(m_listsFilledAhead.begin(), m_listsFilledAhead.end(), announced);
            it != m_listsFilledAhead.end()) {
            m_listsFilledAhead.erase(it);
            return;
        }
        if (const std::shared_ptr<SortAndFilter> engine = sorter()) {
            DSStringListAccessor list(std::move(announced));
            engine->addInternalListSyms(&list, m_multiUpdateCallBack, m_multiChangeItemCallBack,
                                        m_eventSender);
        }
    })
}

void RealtimeClient::isChain(bool bIsChain, std::int32_t nPos, std::int32_t nStatus) {
    NORVANE_NOTIFICATION_BODY({
        if (!hasHandlers(m_isChainCallBack)) {
            return;
        }
        raise(m_isChainCallBack,
              ChainStatusEventArgs(bIsChain, nPos, static_cast<ChainStatus>(nStatus)));
    })
}

bool RealtimeClient::perPositionMode() const {
    return m_perPosition.load(std::memory_order_acquire);
}

void RealtimeClient::raiseOneChange(ActionType action, Text instrument, Text previous,
                                    std::int32_t nPos) {
    auto changes = std::make_shared<ChangeItemList>(1);
    ChangeItem& item = changes->front();
    item.Action = action;
    item.strInstrument = std::move(instrument);
    item.strPreviousInstrument = std::move(previous);
    item.Index = nPos;
    raise(m_multiChangeItemCallBack, MultiChangeEventArgs(std::move(changes)));
}

void RealtimeClient::stopEvents() {
    const HostCallsHeldBack heldBack;
    const std::lock_guard lock(m_notificationMutex);
    m_route.stop();
}

void RealtimeClient::subscribeMember(const char16_t* lpwInstrument, std::int32_t nPos) {
    // Called inside a notification, which holds m_notificationMutex: a client withdrawn meanwhile
    // (by a handler of this very notification) subscribes nothing.
    if (stopped()) {
        return;
    }
    const char16_t* instrument = lpwInstrument != nullptr ? lpwInstrument : u"";
    const std::shared_ptr<const FieldLists> lists = fieldLists();
    IVelaRealtime* realtime = Get_VelaRealtime(m_nUpdateRate);
    if (lists->repetitionElements > 0) {
        // A negative position selects no list: the member gets an empty field list.
        const std::int32_t k = nPos % lists->repetitionElements;
        const bool selected = k >= 0 && static_cast<std::size_t>(k) < lists->perSym.size();
        StringListView positionFields(selected ? &lists->perSym[static_cast<std::size_t>(k)]
                                               : nullptr);
        realtime->subscribeSingle(this, u"", u"", u"mp", instrument, &positionFields);
    } else {
        StringListView fields(&lists->common);
        realtime->subscribeSingle(this, u"", u"", u"mp", instrument, &fields);
    }
}

void RealtimeClient::unsubscribeMember(const char16_t* lpwInstrument, bool bReplaced) {
    if (stopped()) {
        return;
    }
    Get_VelaRealtime(m_nUpdateRate)
        ->unsubscribeSingle(this, lpwInstrument != nullptr ? lpwInstrument : u"", bReplaced);
}

bool RealtimeClient::sharesSubscriptions() const {
    return !perPositionMode() && m_sorting.load(std::memory_order_acquire);
}

RealtimeClient::MemberCounts::value_type& RealtimeClient::memberCount(const WString& instrument,
                                                                      std::size_t hash) {
    MemberCounts::value_type* found = m_memberIndex.find(instrument, hash);
    if (found == nullptr) {
        found = &*m_memberCounts.try_emplace(instrument).first;
        m_memberIndex.insert(hash, found);
    }
    m_lastCount = found;
    return *found;
}

void RealtimeClient::forgetMemberCount(MemberCounts::value_type& count) {
    if (m_lastCount == &count) {
        m_lastCount = nullptr;
    }
    m_memberIndex.erase(NameHash{}(count.first), &count);
    m_memberCounts.erase(m_memberCounts.find(count.first));
}

void RealtimeClient::holdMember(const WString& instrument, std::int32_t nPos, std::size_t hash) {
    MemberCount& count = memberCount(instrument, hash).second;
    ++count.positions;
    // A client withdrawn meanwhile (by a handler of this very notification) subscribes nothing.
    if ((sharesSubscriptions() && count.subscriptions > 0) || stopped()) {
        return;
    }
    subscribeMember(instrument.c_str(), nPos);
    ++count.subscriptions;
}

void RealtimeClient::releaseMember(const WString& instrument, bool bReplaced) {
    MemberCounts::value_type* count = m_lastCount;
    if (count == nullptr || count->first != instrument) {
        count = m_memberIndex.find(instrument, NameHash{}(instrument));
    }
    if (count == nullptr || count->second.subscriptions == 0) {
        // Not subscribed through a position here (a form without change handlers): what the
        // service holds for the position goes, as it always did.
        unsubscribeMember(instrument.c_str(), bReplaced);
        if (count != nullptr && --count->second.positions <= 0) {
            forgetMemberCount(*count);
        }
        return;
    }
    const int left = std::max(--count->second.positions, 0);
    // Subscriptions made one per position (before an engine came) go down to one as positions
    // leave; the last position takes the last.
    const int keep = sharesSubscriptions() ? std::min(left, 1) : left;
    for (; count->second.subscriptions > keep; --count->second.subscriptions) {
        unsubscribeMember(instrument.c_str(), bReplaced);
    }
    if (left == 0) {
        forgetMemberCount(*count);
    }
}

void RealtimeClient::refuseChange(const char* notification, const Text& instrument,
                                  std::int32_t nPos, const char* why) const {
    if (logEnabled(LogLevel::Warning)) {
        logEvent(LogLevel::Warning, &m_eventSender, "service",
                 std::string("the chain manager's ") + notification + " of " +
                     ToUtf8(instrument.value_or(u"")) + " at position " + std::to_string(nPos) +
                     " was left out: " + why);
    }
}

// The positions the client's record holds keep their instruments subscribed at the service
// (holdMember, releaseMember): an instrument shown at several positions stays subscribed until
// the last of them lets it go. A notification about a position the record does not hold changes
// no subscription.
void RealtimeClient::add(const char16_t* lpwSYM, std::int32_t nPos) {
    NORVANE_NOTIFICATION_BODY({
        Text name = textOf(lpwSYM);
        if (nPos < 0) {
            refuseChange("addition", name, nPos, "a negative position");
            return;
        }
        const bool sortedPath = sharesSubscriptions();
        WString* held = m_members.find(nPos);
        if (!sortedPath && held == nullptr && !m_members.empty() &&
            nPos > m_members.ordered().rbegin()->first + 1) {
            // Positions run on from the begin index without gaps: the host's copy has no such
            // place to insert at.
            refuseChange("addition", name, nPos, "past the end of the members");
            return;
        }
        if (held != nullptr) {
            // The position's earlier member leaves, as its removal would.
            releaseMember(*held, false);
            *held = *name;
        } else {
            m_members.assign(nPos, *name);
        }
        if (!hasHandlers(m_multiChangeItemCallBack)) {
            return;
        }
        const std::shared_ptr<SortAndFilter> engine = perPositionMode() ? nullptr : sorter();
        {
            const Joining joining(*this, nPos);
            if (engine) {
                engine->addItemForSF(*name, nPos, m_multiUpdateCallBack, m_multiChangeItemCallBack,
                                     m_eventSender);
            } else {
                raiseOneChange(ActionType::ADD_ITEM, name, std::nullopt, nPos);
            }
        }
        holdMember(*name, nPos, NameHash{}(*name));
    })
}

void RealtimeClient::change(const char16_t* /*lpwOldSYM*/, const char16_t* lpwNewSYM,
                            std::int32_t nPos) {
    NORVANE_NOTIFICATION_BODY({
        // A chain that shifts reports a change at every later position: the names are written
        // into spare strings, where two new ones per change would be much of its cost.
        const SpareName newName(m_spareNames, lpwNewSYM != nullptr ? lpwNewSYM : u"");
        // Its count is looked up last, after the old one's and the engine's work: its slot is
        // fetched meanwhile.
        const std::size_t newHash = NameHash{}(*newName);
        __builtin_prefetch(m_memberIndex.slotFor(newHash));
        WString* held = nPos < 0 ? nullptr : m_members.find(nPos);
        if (held == nullptr) {
            refuseChange("change", *newName, nPos, "no member holds that position");
            return;
        }
        // What was subscribed for the position is what goes, whatever name the change gives.
        releaseMember(*held, true);
        const SpareName oldName(m_spareNames, *held);
        held->assign(*newName);
        if (!hasHandlers(m_multiChangeItemCallBack)) {
            return;
        }
        const std::shared_ptr<SortAndFilter> engine = perPositionMode() ? nullptr : sorter();
        {
            const Joining joining(*this, nPos);
            if (engine) {
                engine->changeItemForSF(*oldName, *newName, nPos, m_multiUpdateCallBack,
                                        m_multiChangeItemCallBack, m_eventSender);
            } else {
                raiseOneChange(ActionType::CHANGE_ITEM, *newName, *oldName, nPos);
            }
        }
        holdMember(*newName, nPos, newHash);
    })
}

void RealtimeClient::remove(const char16_t* lpwRemovedSYM, std::int32_t nPos) {
    NORVANE_NOTIFICATION_BODY({
        Text name = textOf(lpwRemovedSYM);
        const WString* held = nPos < 0 ? nullptr : m_members.find(nPos);
        if (held == nullptr || *held != *name) {
            refuseChange("removal", name, nPos, "no such member at that position");
            return;
        }
        releaseMember(*name, false);
        m_members.erase(nPos);
        if (!hasHandlers(m_multiChangeItemCallBack)) {
            return;
        }
        // Per position, the engine never knew the members: the removal is told as it comes.
        const std::shared_ptr<SortAndFilter> engine = perPositionMode() ? nullptr : sorter();
        if (engine) {
            engine->removeItemForSF(*name, nPos, m_multiUpdateCallBack, m_multiChangeItemCallBack,
                                    m_eventSender);
        } else {
            raiseOneChange(ActionType::REMOVE_ITEM, name, std::nullopt, nPos);
        }
    })
}

#undef NORVANE_NOTIFICATION_BODY

}  // namespace Norvane::Data::DataStreaming
