// The realtime client: the service's notifications of updates, statuses and errors turned into the
// host's events (through the sort engine when one is set), and the service subscriptions it makes.
#include "bridge/realtime_client.h"

#include <algorithm>
#include <vector>

#include "delivery/raise.h"
#include "marshal/field_values.h"
#include "notification_body.h"
#include "sortfilter/sort_and_filter.h"

namespace Norvane::Data::DataStreaming {

// The other constructors all end in this one, directly or through one another, and a callback that
// a caller leaves out stays an empty handler list. The field lists start as an empty object rather
// than null, because the setters copy the current lists and subscribeMember reads through the
// pointer unchecked.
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

// With no multi-update handler set, init leaves the aggregator's multi-symbol mode alone and
// updateMulti returns before it touches a record.
RealtimeClient::RealtimeClient(
    HandlerList<UpdateEventArgs> updateCallBack, HandlerList<StatusEventArgs> statusCallBack,
    HandlerList<GenericMessageErrorEventArgs> genericMessageErrorCallBack, std::int32_t updateRate,
    DataStreamChannel& eventSender)
    : RealtimeClient({.update = std::move(updateCallBack),
                      .status = std::move(statusCallBack),
                      .genericMessageError = std::move(genericMessageErrorCallBack)},
                     updateRate, eventSender) {}

// Here the single-update list is the empty one: update returns early, and init switches the
// aggregator to multi-symbol mode if the host gave a handler.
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

// The delegated constructor finishes first, so the engine is built on a client whose handlers,
// rate and channel are already set. Should building the engine throw, the language runs the
// destructor, since a delegated constructor has completed.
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
    // setSorter takes no lock itself; its caller must hold m_sorterMutex.
    const std::lock_guard lock(m_sorterMutex);
    setSorter(makeEngine(sortedField, sortDirection, numberDisplayedInstruments));
}

// A client that was never passed to init, or that a service gave no object, holds null pointers
// here and skips those releases. Clearing the engine only drops this client's reference to it.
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
    // Stopping comes before the mark: once the mark is set, a notification that leaves on another
    // thread may delete the client, so no member can be used after it unless the old state was 0.
    client->stopEvents();
    // With a notification in flight (this thread's own, or one entering on another), the last
    // of them deletes it.
    if (client->m_state.fetch_or(kDestroyAsked, std::memory_order_acq_rel) == 0) {
        // The old state was 0, so no scope is counted and none will do the deletion. With one
        // notification in flight the old state is kInFlightOne instead; this branch is skipped,
        // and that scope's fetch_sub then sees kInFlightOne | kDestroyAsked and deletes the
        // client.
        delete client;
    }
}

// Either service may return null. The client then goes on without that object, and putActive,
// isActive and the multi-symbol calls cope with the missing aggregator.
void RealtimeClient::init(bool bInitAlsoChain) {
    m_pRealtimeAggregator = Get_VelaRealtime(m_nUpdateRate)->addClient(this);
    if (m_pRealtimeAggregator != nullptr) {
        if (hasHandlers(m_multiUpdateCallBack)) {
            // Set before activation, so that the aggregator is already in multi-symbol mode when
            // it becomes active.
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

// Copy and replace: the published FieldLists is never edited, so a subscription that already took
// the old pointer goes on reading an unchanged object. The copy carries over the per-position
// settings.
void RealtimeClient::setListFields(const WStringList& listFields) {
    auto next = std::make_shared<FieldLists>(*fieldLists());
    next->common = listFields;
    const std::lock_guard lock(m_fieldsMutex);
    m_fieldLists = std::move(next);
}

void RealtimeClient::setListFieldsPerSym(const WStringListList& listFieldsPerSym,
                                         std::int32_t nBeginRepetitionIndex,
                                         std::int32_t nRepetitionElements) {
    // Starting from the current lists keeps the common fields, which apply again when a later call
    // passes a repetition count of 0 or less.
    auto next = std::make_shared<FieldLists>(*fieldLists());
    next->perSym = listFieldsPerSym;
    next->beginRepetitionIndex = nBeginRepetitionIndex;
    next->repetitionElements = nRepetitionElements;
    const std::lock_guard lock(m_fieldsMutex);
    // Mirrors the test subscribeMember makes on repetitionElements, so that perPositionMode can
    // answer without the lock. Keep the two conditions the same.
    m_perPosition.store(nRepetitionElements > 0, std::memory_order_release);
    m_fieldLists = std::move(next);
}

// Holds the lock just long enough to copy the pointer; the caller's copy keeps that version alive
// after a setter has published the next one.
std::shared_ptr<const RealtimeClient::FieldLists> RealtimeClient::fieldLists() const {
    const std::lock_guard lock(m_fieldsMutex);
    return m_fieldLists;
}

// The one place that writes the engine pointer and its flag, which keeps them in step. Call it
// with m_sorterMutex held. A notification that took its own reference through sorter() keeps the
// old engine alive past the replacement.
void RealtimeClient::setSorter(std::shared_ptr<SortAndFilter> engine) {
    m_pSortAndFilter = std::move(engine);
    m_sorting.store(m_pSortAndFilter != nullptr, std::memory_order_release);
}

std::shared_ptr<SortAndFilter> RealtimeClient::sorter() const {
    const std::lock_guard lock(m_sorterMutex);
    return m_pSortAndFilter;
}

// Reads the flag and not the pointer, so it needs no lock. The answer may be out of date by the
// next line; code that uses the engine takes it through sorter() and tests that for null.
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
    // The body is a single macro argument, and braces do not protect commas: one outside
    // parentheses, as in a template with two arguments, would split it and fail to compile.
    NORVANE_NOTIFICATION_BODY({
        if (!hasHandlers(m_updateCallBack) || stopped()) {
            // Leaves the whole method, not just the block; the scope's destructor still unlocks
            // the mutex and lowers the in-flight count.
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
                // The inner block ends the fill before the list is tested for emptiness and handed
                // to the host.
                MultiRecordFill fill(records);
                engine->updateSortAndFilter(pMap, fill, m_multiChangeItemCallBack, m_eventSender);
            }
            // A handler of its change records may have replaced the engine: its window's fields
            // are not the host's any more.
            if (!records.list->empty() && !engine->retired()) {
                raise(m_multiUpdateCallBack, MultiUpdateEventArgs(records.list));
            }
            // With an engine present the plain copy below must not run, or the host would get the
            // unsorted records as well.
            return;
        }
        {
            MultiRecordFill fill(records);
            for (ListPairFieldValueAccessor* fields = pMap->getFirstFieldList(); fields != nullptr;
                 fields = pMap->getNextFieldList()) {
                InstrumentFields& entry = fill.next();
                // The map works as a cursor: getCurrentInstrument belongs to the field list
                // fetched last, so read it before getNextFieldList moves on.
                AssignText(entry.first, pMap->getCurrentInstrument());
                ListWithRawData_Accessor2CLI(fields, entry.second);
            }
        }
        raise(m_multiUpdateCallBack, MultiUpdateEventArgs(records.list));
    })
}

// The status number reaches the host unchanged through the cast; a value without an enumerator is
// passed on, not dropped.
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

// Matches an announced list against two records of earlier lists, by full equality, order
// included: A, B does not match B, A. Each announcement uses up at most one entry in each. If
// m_listsFilledAhead holds A, B twice, the first two such announcements stop here and the third
// reaches the engine.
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
            // The list is moved away here, so both searches above have to come first.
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

// Wraps a single change in a list of one, since the host's change event carries a list; front() is
// valid because the list is created with one element.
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
    // Declared before the lock so that it ends after it: host log calls held back meanwhile run
    // once the mutex is free.
    const HostCallsHeldBack heldBack;
    // Waits for a notification running on another thread to return. When a handler withdraws its
    // own client, this thread already holds the mutex, so the mutex has to allow its owner to lock
    // it again.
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
    // Keep this reference until the service call returns: the views below point into the lists,
    // which a setter may replace meanwhile.
    const std::shared_ptr<const FieldLists> lists = fieldLists();
    IVelaRealtime* realtime = Get_VelaRealtime(m_nUpdateRate);
    // The test also keeps the modulo from dividing by zero. With 3 repetition elements, position 7
    // gives 7 % 3 = 1 and uses perSym[1]; position 5 gives 2, which selects nothing if only two
    // lists were set.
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

// Once the client is stopped this does nothing, so the remaining members are left to the client's
// own withdrawal.
void RealtimeClient::unsubscribeMember(const char16_t* lpwInstrument, bool bReplaced) {
    if (stopped()) {
        return;
    }
    Get_VelaRealtime(m_nUpdateRate)
        ->unsubscribeSingle(this, lpwInstrument != nullptr ? lpwInstrument : u"", bReplaced);
}

// Per-position mode rules sharing out because the fields then depend on the place: with 2
// repetition elements, one instrument at positions 0 and 1 is subscribed with perSym[0] and with
// perSym[1].
bool RealtimeClient::sharesSubscriptions() const {
    return !perPositionMode() && m_sorting.load(std::memory_order_acquire);
}

#undef NORVANE_NOTIFICATION_BODY

}  // namespace Norvane::Data::DataStreaming
