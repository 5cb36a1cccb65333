// The engine's window and its updates: each update's values read ahead and stored, the re-sort they
// call for, and the change and update records that keep the host's copy of the window exact.
#include "sortfilter/sort_and_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "engine_internal.h"
#include "stable_sort.h"

namespace Norvane::Data::DataStreaming {

SortAndFilter::SortAndFilter(const WString& sField, bool bSortDir, std::int32_t nbDispInstruments,
                             SortOwner* pRealtimeClient, ResortMethod method)
    : m_sField(sField),
      m_bSortDir(bSortDir),
      m_nbDispInstruments(nbDispInstruments),
      // The reference keeps one flat array; the incremental engine blocks of a few hundred.
      m_vectSortedElements(method == ResortMethod::Incremental ? 16 : 0),
      m_method(method),
      m_pOwnerClient(pRealtimeClient),
      m_nUpdateRate(pRealtimeClient != nullptr ? pRealtimeClient->updateRate() : 0) {}

SortAndFilter::~SortAndFilter() {
    // The maps own the value objects and members, once each; the array only refers to members.
    m_vectSortedElements.clear();
    m_moved.clear();
    m_valueIndex.clear();
    m_mapInstToValue.clear();
    m_mapIndexToElement.clear();
}

std::size_t SortAndFilter::windowSize() const {
    const std::size_t count = m_vectSortedElements.size();
    if (m_nbDispInstruments == -1) {
        return count;
    }
    if (m_nbDispInstruments <= 0) {
        return 0;
    }
    return std::min(count, static_cast<std::size_t>(m_nbDispInstruments));
}

const FormatAndRawFieldValueDS* SortAndFilter::valueOf(const WString& instrument) const {
    auto it = m_mapInstToValue.find(instrument);
    return it == m_mapInstToValue.end() ? nullptr : &it->second.value;
}

const SortAndFilter::SortingElement* SortAndFilter::memberAt(std::int32_t indexOriginal) const {
    const std::unique_ptr<SortingElement>* member = m_mapIndexToElement.find(indexOriginal);
    return member == nullptr ? nullptr : member->get();
}

void SortAndFilter::snapshotWindow(Window& window) const {
    const std::size_t n = windowSize();
    window.clear();
    window.reserve(n);
    m_vectSortedElements.forEach([&](const Members::Entry& entry) {
        if (window.size() == n) {
            return false;
        }
        window.push_back(
            {entry.element, entry.element->nIndexOriginal, &entry.element->sInstrument});
        return true;
    });
}

const SortAndFilter::SortingElement* SortAndFilter::elementAt(std::size_t position) const {
    const SortingElement* found = nullptr;
    std::size_t at = 0;
    m_vectSortedElements.forEach([&](const Members::Entry& entry) {
        if (at++ == position) {
            found = entry.element;
            return false;
        }
        return true;
    });
    return found;
}

void SortAndFilter::markMoved(SortingElement* element) {
    if (!element->bMoved) {
        element->bMoved = true;
        m_moved.push_back(element);
    }
}

bool SortAndFilter::appendCurrentFields(const WString& sInst, MultiRecordFill& list) {
    // A client a handler has just withdrawn asks the service nothing more.
    if (m_pOwnerClient != nullptr && m_pOwnerClient->eventRoute().stopped()) {
        return false;
    }
    ListPairFieldValueAccessor* current =
        Get_VelaRealtime(m_nUpdateRate)
            ->getCurrentFields(
                m_pOwnerClient != nullptr ? m_pOwnerClient->asRealtimeClient() : nullptr,
                sInst.c_str(), true);
    if (current == nullptr) {
        return false;
    }
    // Released whatever the conversion does.
    const std::unique_ptr<ListPairFieldValueAccessor, void (*)(ListPairFieldValueAccessor*)> held(
        current, [](ListPairFieldValueAccessor* fields) { fields->release(); });
    InstrumentFields& entry = list.next();
    entry.first = sInst;
    ListWithRawData_Accessor2CLI(current, entry.second);
    return true;
}

void SortAndFilter::appendUpdateFields(MapInstrumentToFieldValueAccessor* pMap,
                                       const SortingElement& element, MultiRecordFill& list) {
    // A list without the sort field may come first for an instrument, and was not stamped: the
    // look-up by name then decides, as for any map but the one stamped.
    ListPairFieldValueAccessor* fields = nullptr;
    if (pMap != m_pStampedMap) {
        fields = pMap->findFieldList(element.sInstrument.c_str());
    } else if (element.updateStamp == m_updateStamp) {
        fields = element.updateFields;
    }
    if (fields == nullptr) {
        return;
    }
    // The list was found under the member's name, which is the one reported for it.
    InstrumentFields& entry = list.next();
    entry.first = element.sInstrument;
    ListWithRawData_Accessor2CLI(fields, entry.second);
}

void SortAndFilter::sort(MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
                         MultiRecordFill& listMultiInstrumentsFields,
                         const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                         DataStreamChannel& eventSender) {
    // Nothing is removed or renamed before the comparison: the window's names need no copy.
    Window previous = std::move(m_windowBefore);
    snapshotWindow(previous);
    sortAgainst(previous, pMapMultiInstrument_FieldAndValue, listMultiInstrumentsFields,
                multiChangeItemCallBack, eventSender);
    m_windowBefore = std::move(previous);
}

void SortAndFilter::sortAgainst(const Window& previous, MapInstrumentToFieldValueAccessor* pMap,
                                MultiRecordFill& listMultiInstrumentsFields,
                                const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                                DataStreamChannel& eventSender) {
    reorder();
    const std::size_t n = windowSize();
    RecordPool<ChangeItemList>::Taken changes{};
    std::optional<RecordFill<ChangeItemList>> changeFill;
    std::size_t j = 0;
    m_vectSortedElements.forEach([&](const Members::Entry& entry) {
        if (j == n) {
            return false;
        }
        const SortingElement* cur = entry.element;
        const WindowSlot* prev = j < previous.size() ? &previous[j] : nullptr;
        // An occupant that kept its index but carries another instrument is a change for the
        // host too: the host knows the position by the instrument it last saw there.
        // The same member, its name not copied: nothing to compare (the usual case).
        const bool unchanged =
            prev != nullptr && prev->element == cur && prev->pInstrument == &cur->sInstrument;
        if (prev != nullptr && !unchanged &&
            (prev->nIndexOriginal != cur->nIndexOriginal ||
             *prev->pInstrument != cur->sInstrument)) {
            if (!changeFill) {
                changes = m_changeRecords->take();
                changeFill.emplace(changes);
            }
            ChangeItem& item = changeFill->next();
            item.Action = ActionType::CHANGE_ITEM;
            item.strPreviousInstrument = *prev->pInstrument;
            item.strInstrument = cur->sInstrument;
            item.Index = static_cast<std::int32_t>(j);
            appendCurrentFields(cur->sInstrument, listMultiInstrumentsFields);
        } else if (pMap != nullptr) {
            appendUpdateFields(pMap, *cur, listMultiInstrumentsFields);
        }
        ++j;
        return true;
    });
    if (changeFill) {
        changeFill->finish();
        if (hasHandlers(multiChangeItemCallBack)) {
            raise(multiChangeItemCallBack, eventSender, MultiChangeEventArgs(changes.list));
        }
    }
    m_bSorted = true;
}

void SortAndFilter::fillUpdates(
    MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
    MultiRecordFill& listMultiInstrumentsFields) {
    if (pMapMultiInstrument_FieldAndValue == nullptr) {
        return;
    }
    const std::size_t n = windowSize();
    std::size_t j = 0;
    m_vectSortedElements.forEach([&](const Members::Entry& entry) {
        if (j++ == n) {
            return false;
        }
        appendUpdateFields(pMapMultiInstrument_FieldAndValue, *entry.element,
                           listMultiInstrumentsFields);
        return true;
    });
}

void SortAndFilter::updateSortAndFilter(
    MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
    MultiFieldValueList& listMultiInstrumentsFields,
    const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
    DataStreamChannel& eventSender) {
    MultiRecordFill fill(listMultiInstrumentsFields);
    updateSortAndFilter(pMapMultiInstrument_FieldAndValue, fill, multiChangeItemCallBack,
                        eventSender);
}

void SortAndFilter::updateSortAndFilter(
    MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
    MultiRecordFill& listMultiInstrumentsFields,
    const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
    DataStreamChannel& eventSender) {
    MapInstrumentToFieldValueAccessor* pMap = pMapMultiInstrument_FieldAndValue;
    bool resort = false;
    // Each member the update carries is stamped with its field list, the first one for it, as
    // a look-up by name would find it. The reference looks every window member up by name.
    const bool stamping = m_method == ResortMethod::Incremental;
    m_pStampedMap = stamping ? pMap : nullptr;
    ++m_updateStamp;
    m_stamped.clear();
    m_manyStamped = false;
    // Read ahead in stages: the slot of a list's name, then the entry it leads to, then the
    // entry's name, value and members, then its first member, and the value stored last. Each
    // depends on the one before and is most often a cache miss on a large chain; with several
    // lists in flight the misses overlap instead of queueing. The order of the lists is kept.
    constexpr std::size_t kStep = 4;  // lists between two stages
    constexpr std::size_t kStored = 4 * kStep;
    static_assert(kStored < kAheadRing);  // the list read and the one stored both held
    auto stage = [&](std::size_t t, std::size_t read) {
        if (t >= kStep && t - kStep < read) {
            Ahead& item = m_ahead[(t - kStep) % kAheadRing];
            item.candidate = m_valueIndex.firstWithHash(item.hash);
            if (item.candidate != nullptr) {
                fetchAhead(item.candidate);
                fetchAhead(reinterpret_cast<const char*>(item.candidate) + 64);
            }
        }
        if (t >= 2 * kStep && t - 2 * kStep < read) {
            if (const auto* candidate = m_ahead[(t - 2 * kStep) % kAheadRing].candidate) {
                fetchAhead(candidate->first.data());
                fetchAhead(candidate->second.value.m_sFormattedValue.data());
                fetchAhead(candidate->second.members.data());
            }
        }
        if (t >= 3 * kStep && t - 3 * kStep < read) {
            const auto* candidate = m_ahead[(t - 3 * kStep) % kAheadRing].candidate;
            if (candidate != nullptr && !candidate->second.members.empty()) {
                fetchAhead(candidate->second.members.front());
            }
        }
        if (t >= kStored && t - kStored < read) {
            resort = storeValue(m_ahead[(t - kStored) % kAheadRing], stamping) || resort;
        }
    };
    std::size_t read = 0;
    for (ListPairFieldValueAccessor* fields = pMap->getFirstFieldList(); fields != nullptr;
         fields = pMap->getNextFieldList()) {
        Ahead& item = m_ahead[read % kAheadRing];
        const char16_t* reported = pMap->getCurrentInstrument();
        item.fields = fields;
        item.hasSortField = MoveToField(fields, m_sField);
        item.instrument.assign(reported != nullptr ? reported : u"");
        item.hash = NameHash{}(item.instrument);
        item.candidate = nullptr;
        fetchAhead(m_valueIndex.slotFor(item.hash));
        if (item.hasSortField) {
            // The service's own text and value, read again when the value is stored.
            fetchAhead(fields->getFormattedValue());
            fetchAhead(&fields->getRawValue());
        }
        ++read;
        stage(read - 1, read);
    }
    // The last lists, in order, without the fetches still due (a small update has only these).
    for (std::size_t t = read > kStored ? read - kStored : 0; t < read; ++t) {
        resort = storeValue(m_ahead[t % kAheadRing], stamping) || resort;
    }
    if (resort && !(stamping && windowKeptByMoves())) {
        sort(pMap, listMultiInstrumentsFields, multiChangeItemCallBack, eventSender);
    } else {
        if (resort) {
            reorder();
        }
        if (stamping) {
            appendStampedWindowFields(pMap, listMultiInstrumentsFields);
        } else {
            fillUpdates(pMap, listMultiInstrumentsFields);
        }
    }
    m_pStampedMap = nullptr;
}

bool SortAndFilter::windowKeptByMoves() {
    // Beyond a few, one of them most likely enters the window anyway.
    constexpr std::size_t kChecked = 16;
    if (!m_bSorted || m_moved.size() > kChecked || !reordersIncrementally()) {
        return false;
    }
    prepareMoving();
    const std::size_t n = windowSize();
    if (n == 0) {
        return true;
    }
    if (n >= m_vectSortedElements.size()) {
        return false;  // every member is shown
    }
    // Unmoved, so it and everything before it keep their order; what goes after it by value
    // stays out of the window.
    const SortKey& last = m_vectSortedElements.at(n - 1).key;
    for (const Moving& m : m_movingScratch) {
        if (m.element->pBlock == nullptr || m_vectSortedElements.withinFirst(m.element, n) ||
            compareValue(m.fresh, last) <= 0) {
            return false;
        }
    }
    return true;
}

void SortAndFilter::appendStampedWindowFields(MapInstrumentToFieldValueAccessor* pMap,
                                              MultiRecordFill& list) {
    if (m_manyStamped) {
        fillUpdates(pMap, list);
        return;
    }
    const std::size_t n = windowSize();
    const SortingElement* shown = nullptr;
    for (const SortingElement* element : m_stamped) {
        if (element->pBlock != nullptr && m_vectSortedElements.withinFirst(element, n)) {
            if (shown != nullptr) {
                fillUpdates(pMap, list);  // two or more, appended in window order
                return;
            }
            shown = element;
        }
    }
    if (shown != nullptr) {
        appendUpdateFields(pMap, *shown, list);
    }
}

bool SortAndFilter::storeValue(Ahead& item, bool stamping) {
    ListPairFieldValueAccessor* fields = item.fields;
    // Entered since it was looked for, or another name of the same hash: looked up again.
    ValueMap::value_type* known = item.candidate;
    if (known == nullptr || known->first != item.instrument) {
        known = m_valueIndex.find(item.instrument, item.hash);
    }
    if (!item.hasSortField) {
        // No value, but still the first list for its members, should it come first.
        if (known != nullptr && stamping) {
            stampFirstList(known->second, fields);
        }
        return false;
    }
    const char16_t* formatted = fields->getFormattedValue();
    const std::u16string_view formattedView = formatted != nullptr ? formatted : u"";
    if (known == nullptr) {
        ValueMap::value_type& added = *m_mapInstToValue.try_emplace(item.instrument).first;
        m_valueIndex.insert(item.hash, &added);
        ValueEntry& entry = added.second;
        entry.value.assign(formattedView.data(), fields->getRawValue());
        entry.kind = kindOf(entry.value);
        return true;
    }
    ValueEntry& entry = known->second;
    const bool changed = entry.value.m_sFormattedValue != formattedView;
    assignValue(entry, formatted, fields->getRawValue());
    // Even with the same text the raw value may order otherwise at the next re-sort.
    for (SortingElement* member : entry.members) {
        markMoved(member);
    }
    if (stamping) {
        stampFirstList(entry, fields);
    }
    return changed;
}

void SortAndFilter::stampFirstList(const ValueEntry& entry, ListPairFieldValueAccessor* fields) {
    for (SortingElement* member : entry.members) {
        if (member->updateStamp != m_updateStamp) {
            member->updateStamp = m_updateStamp;
            member->updateFields = fields;
            if (m_stamped.size() < kStampedKept) {
                m_stamped.push_back(member);
            } else {
                m_manyStamped = true;
            }
        }
    }
}

}  // namespace Norvane::Data::DataStreaming
