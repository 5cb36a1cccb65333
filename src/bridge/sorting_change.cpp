// The client's sorting operations on a running subscription: its record of the members, the new
// engine filled from it with the service's current values, and the records that turn the host's
// copy of the window into the new one.
#include <algorithm>
#include <map>
#include <vector>

#include "bridge/realtime_client.h"
#include "delivery/host_calls.h"
#include "delivery/log_internal.h"
#include "delivery/raise.h"
#include "marshal/field_values.h"
#include "sortfilter/sort_and_filter.h"

namespace Norvane::Data::DataStreaming {

void RealtimeClient::noteListSyms(const WStringList& listSyms) {
    const std::lock_guard lock(m_notificationMutex);
    m_listsUnannounced.push_back(listSyms);
    auto index = static_cast<std::int32_t>(m_members.size());
    for (const WString& name : listSyms) {
        m_members.assign(index++, name);
    }
}

std::shared_ptr<SortAndFilter> RealtimeClient::makeEngine(const WString& sortedField,
                                                          SortingDirection sortDirection,
                                                          std::int32_t numberDisplayedInstruments) {
    return std::make_shared<SortAndFilter>(sortedField,
                                           sortDirection != SortingDirection::DESCENDING,
                                           numberDisplayedInstruments, this);
}

std::vector<WStringList> RealtimeClient::listsNotInEngine() const {
    std::vector<WStringList> pending = m_listsUnannounced;
    for (const WStringList& filled : m_listsFilledAhead) {
        if (auto it = std::find(pending.begin(), pending.end(), filled); it != pending.end()) {
            pending.erase(it);
        }
    }
    return pending;
}

std::vector<WString> RealtimeClient::hostRows(const SortAndFilter* engine) const {
    std::vector<WString> rows;
    if (engine != nullptr) {
        const std::size_t n = engine->windowSize();
        const auto all = engine->elements();
        rows.reserve(n);
        for (std::size_t j = 0; j < n; ++j) {
            rows.push_back(all[j]->sInstrument);
        }
        // A list the service has not announced to the engine yet is already in the host's copy:
        // its instruments will join the end of the order without events, so the host holds them
        // where the window has room.
        const std::int32_t limit = engine->displayedInstruments();
        for (const WStringList& list : listsNotInEngine()) {
            for (const WString& name : list) {
                if (limit != -1 && (limit <= 0 || rows.size() >= static_cast<std::size_t>(limit))) {
                    return rows;
                }
                rows.push_back(name);
            }
        }
        return rows;
    }
    rows.reserve(m_members.size());
    for (const auto& [index, name] : m_members.ordered()) {
        rows.push_back(name);
    }
    return rows;
}

RealtimeClient::CurrentImages::~CurrentImages() {
    for (auto& [name, image] : byInstrument) {
        if (image != nullptr) {
            image->release();
        }
    }
}

ListPairFieldValueAccessor* RealtimeClient::CurrentImages::find(const WString& name) const {
    auto it = byInstrument.find(name);
    return it == byInstrument.end() ? nullptr : it->second;
}

void RealtimeClient::fillEngine(SortAndFilter& engine, CurrentImages& images) {
    // One image per instrument, however many positions show it, kept until the window's fields
    // are raised: the host sees the very values the order was made from, even while the market
    // moves on (a paused subscription's view changed, or a live one on a busy machine).
    std::map<WString, std::unique_ptr<FormatAndRawFieldValueDS>, std::less<>> values;
    std::vector<SortAndFilter::Seed> seeds;
    seeds.reserve(m_members.size());
    // The joining member's instrument has no subscription yet unless another position holds it.
    const WString* joining = nullptr;
    if (const WString* joiner = m_members.find(m_joiningPosition)) {
        joining = joiner;
        for (const auto& [index, name] : m_members.ordered()) {
            if (index != m_joiningPosition && name == *joiner) {
                joining = nullptr;
                break;
            }
        }
    }
    for (const auto& [index, name] : m_members.ordered()) {
        auto [it, inserted] = values.try_emplace(name);
        if (inserted && !stopped() && (joining == nullptr || name != *joining)) {
            ListPairFieldValueAccessor* current =
                Get_VelaRealtime(m_nUpdateRate)->getCurrentFields(this, name.c_str(), true);
            if (current != nullptr) {
                images.byInstrument.emplace(name, current);
                auto value = std::make_unique<FormatAndRawFieldValueDS>();
                if (FindFieldValue(current, engine.sortField(), *value)) {
                    it->second = std::move(value);
                }
            }
        }
        seeds.push_back({name, index, it->second.get()});
    }
    engine.fill(seeds);
}

void RealtimeClient::raiseTransition(const std::vector<WString>& previous,
                                     const std::vector<WString>& next,
                                     const CurrentImages* images) {
    auto changes = std::make_shared<ChangeItemList>();
    const std::size_t common = std::min(previous.size(), next.size());
    for (std::size_t j = 0; j < common; ++j) {
        if (previous[j] != next[j]) {
            ChangeItem& item = changes->emplace_back();
            item.Action = ActionType::CHANGE_ITEM;
            item.strInstrument = next[j];
            item.strPreviousInstrument = previous[j];
            item.Index = static_cast<std::int32_t>(j);
        }
    }
    for (std::size_t j = common; j < next.size(); ++j) {
        ChangeItem& item = changes->emplace_back();
        item.Action = ActionType::ADD_ITEM;
        item.strInstrument = next[j];
        item.Index = static_cast<std::int32_t>(j);
    }
    for (std::size_t j = previous.size(); j-- > common;) {
        ChangeItem& item = changes->emplace_back();
        item.Action = ActionType::REMOVE_ITEM;
        item.strInstrument = previous[j];
        item.Index = static_cast<std::int32_t>(j);
    }
    if (!changes->empty() && hasHandlers(m_multiChangeItemCallBack)) {
        raise(m_multiChangeItemCallBack, MultiChangeEventArgs(std::move(changes)));
    }
    if (!hasHandlers(m_multiUpdateCallBack)) {
        return;
    }
    auto updates = std::make_shared<MultiFieldValueList>();
    updates->reserve(next.size());
    for (const WString& name : next) {
        if (stopped()) {
            return;
        }
        ListPairFieldValueAccessor* kept = images != nullptr ? images->find(name) : nullptr;
        ListPairFieldValueAccessor* current =
            kept != nullptr
                ? kept
                : Get_VelaRealtime(m_nUpdateRate)->getCurrentFields(this, name.c_str(), true);
        if (current == nullptr) {
            continue;
        }
        InstrumentFields& entry = updates->emplace_back();
        entry.first = name;
        ListWithRawData_Accessor2CLI(current, entry.second);
        if (kept == nullptr) {
            current->release();
        }
    }
    if (!updates->empty()) {
        raise(m_multiUpdateCallBack, MultiUpdateEventArgs(std::move(updates)));
    }
}

void RealtimeClient::setSortingAndFilter(const WString& sortedField, SortingDirection sortDirection,
                                         std::int32_t numberDisplayedInstruments) {
    const HostCallsHeldBack heldBack;
    const std::lock_guard notifications(m_notificationMutex);
    if (perPositionMode()) {
        // Members shown per position keep their positions: a subscription with field lists per
        // position is never sorted, so the updates go on as they are.
        logEvent(LogLevel::Warning, &m_eventSender, "sort",
                 "a chain with field lists per position cannot be sorted: the sorting is left as "
                 "it is");
        return;
    }
    std::shared_ptr<SortAndFilter> previous = sorter();
    const bool running = !m_members.empty() && !stopped();
    const std::vector<WString> before = running ? hostRows(previous.get()) : std::vector<WString>{};
    {
        // The previous engine goes first.
        const std::lock_guard lock(m_sorterMutex);
        setSorter(nullptr);
    }
    if (previous != nullptr) {
        // A notification in progress on this thread (the handler calling us) still holds it.
        previous->retire();
        previous.reset();
    }
    std::shared_ptr<SortAndFilter> engine =
        makeEngine(sortedField, sortDirection, numberDisplayedInstruments);
    CurrentImages images;
    if (running) {
        fillEngine(*engine, images);
        // The engine holds these already: their announcement must not enter them again.
        m_listsFilledAhead = m_listsUnannounced;
    }
    {
        const std::lock_guard lock(m_sorterMutex);
        setSorter(engine);
    }
    if (running) {
        raiseTransition(before, hostRows(engine.get()), &images);
    }
}

void RealtimeClient::resetSortingAndFilter() {
    const HostCallsHeldBack heldBack;
    const std::lock_guard notifications(m_notificationMutex);
    std::shared_ptr<SortAndFilter> previous;
    {
        const std::lock_guard lock(m_sorterMutex);
        previous = m_pSortAndFilter;
        setSorter(nullptr);
    }
    if (previous == nullptr) {
        return;
    }
    previous->retire();
    if (m_members.empty() || stopped()) {
        return;
    }
    const std::vector<WString> before = hostRows(previous.get());
    previous.reset();
    raiseTransition(before, hostRows(nullptr), nullptr);
}

}  // namespace Norvane::Data::DataStreaming
