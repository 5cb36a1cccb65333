// The engine's members entering, renamed and leaving: a member is linked to its instrument's
// value (shared by every member of that instrument), placed at the end until the next re-sort, and
// the window records that an addition, a change of instrument or a removal makes are raised here.
#include <algorithm>
#include <limits>

#include "engine_internal.h"

namespace Norvane::Data::DataStreaming {

namespace {

// An addition or removal record, written over whatever the pooled entry held before.
void setChange(ChangeItem& item, ActionType action, const WString& instrument, std::int32_t index) {
    item.Action = action;
    item.strInstrument = instrument;
    item.strPreviousInstrument.reset();
    item.Index = index;
}

}  // namespace

void SortAndFilter::unlinkValue(SortingElement* element) {
    ValueMap::value_type* entry = element->pValueEntry;
    if (entry == nullptr) {
        entry = m_valueIndex.find(element->sInstrument, NameHash{}(element->sInstrument));
    }
    element->pValueEntry = nullptr;
    if (entry != nullptr) {
        if (std::erase(entry->second.members, element) != 0) {
            countMembers(entry->second, 1, false);
        }
        // No member shows it any more, so the service no longer updates it: kept, it would
        // place the instrument by a stale value the day it joins again. It joins unknown, as it
        // would a fresh engine, and is placed when its image arrives.
        if (entry->second.members.empty()) {
            m_valueIndex.erase(NameHash{}(entry->first), entry);
            m_mapInstToValue.erase(m_mapInstToValue.find(entry->first));
        }
    }
}

FormatAndRawFieldValueDS* SortAndFilter::linkValue(const WString& sInst, SortingElement* element,
                                                   bool& known, ValueMap::value_type* entry) {
    ValueMap::value_type* found = entry;
    known = true;
    if (found == nullptr) {
        const std::size_t hash = NameHash{}(sInst);
        found = m_valueIndex.find(sInst, hash);
        if (found == nullptr) {
            known = false;
            found = &*m_mapInstToValue.try_emplace(sInst).first;
            m_valueIndex.insert(hash, found);
        }
    }
    found->second.members.push_back(element);
    countMembers(found->second, 1, true);
    element->pValueEntry = found;
    return &found->second.value;
}

bool SortAndFilter::enterMember(const WString& sInst, std::int32_t indexOriginal) {
    auto element = std::make_unique<SortingElement>();
    element->sInstrument = sInst;
    element->nIndexOriginal = indexOriginal;
    bool known = false;
    element->pFieldValue = linkValue(sInst, element.get(), known);
    markMoved(element.get());
    // At the end of the order until the next re-sort places it.
    element->key = pendingKey();
    m_vectSortedElements.pushBack(element->key, element.get());
    m_mapIndexToElement.assign(indexOriginal, std::move(element));
    return known;
}

void SortAndFilter::fill(const std::vector<Seed>& seeds) {
    for (const Seed& seed : seeds) {
        const bool known = enterMember(seed.sInstrument, seed.nIndexOriginal);
        if (!known && seed.pValue != nullptr) {
            ValueEntry& entry = m_mapInstToValue.find(seed.sInstrument)->second;
            assignValue(entry, seed.pValue->m_sFormattedValue.c_str(), seed.pValue->m_rawValue);
        }
    }
    reorder();
    m_bSorted = true;
}

void SortAndFilter::removeEarlierAt(
    std::int32_t indexOriginal, const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
    const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
    DataStreamChannel& eventSender) {
    // An index already taken: the earlier member leaves first, told as its removal would be.
    if (const SortingElement* earlier = memberAt(indexOriginal); earlier != nullptr) {
        const WString earlierName = earlier->sInstrument;
        removeMember(earlierName, indexOriginal, multiUpdateCallBack, multiChangeItemCallBack,
                     eventSender);
    }
}

void SortAndFilter::addInternalListSyms(
    IDSStringListAccessor* pListSYMs, const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
    const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
    DataStreamChannel& eventSender) {
    if (pListSYMs == nullptr) {
        return;
    }
    auto index = static_cast<std::int32_t>(m_vectSortedElements.size());
    for (const char16_t* text = pListSYMs->getHead(); text != nullptr;
         text = pListSYMs->getNext()) {
        removeEarlierAt(index, multiUpdateCallBack, multiChangeItemCallBack, eventSender);
        enterMember(WString(text), index);
        ++index;
    }
}

void SortAndFilter::addItemForSF(const WString& sInst, std::int32_t indexOriginal,
                                 const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
                                 const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                                 DataStreamChannel& eventSender) {
    removeEarlierAt(indexOriginal, multiUpdateCallBack, multiChangeItemCallBack, eventSender);
    const auto k = static_cast<std::int32_t>(m_vectSortedElements.size());
    const bool known = enterMember(sInst, indexOriginal);
    if ((k < m_nbDispInstruments || m_nbDispInstruments == -1) &&
        hasHandlers(multiChangeItemCallBack)) {
        const RecordPool<ChangeItemList>::Taken changes = m_changeRecords->take();
        {
            RecordFill<ChangeItemList> fill(changes);
            setChange(fill.next(), ActionType::ADD_ITEM, sInst, k);
        }
        raise(multiChangeItemCallBack, eventSender, MultiChangeEventArgs(changes.list));
    }
    if (known && !m_retired) {
        const RecordPool<MultiFieldValueList>::Taken updates = m_updateRecords->take();
        {
            MultiRecordFill fill(updates);
            sort(nullptr, fill, multiChangeItemCallBack, eventSender);
        }
        raise(multiUpdateCallBack, eventSender, MultiUpdateEventArgs(updates.list));
    }
}

bool SortAndFilter::changeItemForSF(
    const WString& sOldInst, const WString& sNewInst, std::int32_t indexOriginal,
    const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
    const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
    DataStreamChannel& eventSender) {
    (void)sOldInst;  // the member's own name is what the host saw; it is taken from the window
    std::unique_ptr<SortingElement>* member = m_mapIndexToElement.find(indexOriginal);
    if (member == nullptr) {
        return false;
    }
    // A chain that shifts gives each position the instrument of the next one: its entry is the
    // next member's, found without a look-up of the name (on a chain of many thousands, the
    // index's slot, the entry and its name are three cache misses; the next member is read by
    // the next change anyway).
    ValueMap::value_type* entry = nullptr;
    if (indexOriginal < std::numeric_limits<std::int32_t>::max()) {
        const std::unique_ptr<SortingElement>* next = m_mapIndexToElement.find(indexOriginal + 1);
        if (next != nullptr && (*next)->pValueEntry != nullptr &&
            (*next)->sInstrument == sNewInst) {
            entry = (*next)->pValueEntry;
        }
    }
    if (entry == nullptr) {
        // Looked up after the window is kept and the old one let go: its slot is fetched now.
        fetchAhead(m_valueIndex.slotFor(NameHash{}(sNewInst)));
    }
    // The window as the host knows it, before the member carries its new instrument. Only the
    // renamed member's name changes below: that one is copied, if the window shows it.
    SortingElement& element = **member;
    Window previous = std::move(m_windowBefore);
    snapshotWindow(previous);
    WString shownName;
    for (WindowSlot& slot : previous) {
        if (slot.element == &element) {
            shownName = *slot.pInstrument;
            slot.pInstrument = &shownName;
        }
    }
    unlinkValue(&element);
    element.sInstrument = sNewInst;
    bool known = false;
    element.pFieldValue = linkValue(sNewInst, &element, known, entry);
    markMoved(&element);
    const RecordPool<MultiFieldValueList>::Taken updates = m_updateRecords->take();
    {
        MultiRecordFill fill(updates);
        sortAgainst(previous, nullptr, fill, multiChangeItemCallBack, eventSender);
    }
    m_windowBefore = std::move(previous);  // its storage, for the next snapshot
    raise(multiUpdateCallBack, eventSender, MultiUpdateEventArgs(updates.list));
    return true;
}

void SortAndFilter::removeItemForSF(
    const WString& sInst, std::int32_t indexOriginal,
    const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
    const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
    DataStreamChannel& eventSender) {
    removeMember(sInst, indexOriginal, multiUpdateCallBack, multiChangeItemCallBack, eventSender);
}

void SortAndFilter::removeMember(const WString& sInst, std::int32_t indexOriginal,
                                 const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
                                 const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                                 DataStreamChannel& eventSender) {
    std::unique_ptr<SortingElement>* stored = m_mapIndexToElement.find(indexOriginal);
    if (stored == nullptr) {
        return;
    }
    SortingElement* member = stored->get();
    if (member->sInstrument != sInst) {
        // Not the member's current name: it stays, and nothing is raised.
        return;
    }
    const auto p = static_cast<std::int32_t>(m_vectSortedElements.positionOf(member));
    m_vectSortedElements.erase(member);
    // The member leaves both the array and the map before any handler runs.
    std::unique_ptr<SortingElement> released = std::move(*stored);
    m_mapIndexToElement.erase(indexOriginal);
    unlinkValue(released.get());
    if (released->bMoved) {
        std::erase(m_moved, released.get());
    }

    const std::int32_t n = m_nbDispInstruments;
    if (n != -1 && p >= n) {
        return;
    }
    const bool entersWindow = n != -1 && m_vectSortedElements.size() >= static_cast<std::size_t>(n);
    const SortingElement* entering =
        entersWindow ? elementAt(static_cast<std::size_t>(n) - 1) : nullptr;
    const RecordPool<ChangeItemList>::Taken changes = m_changeRecords->take();
    {
        RecordFill<ChangeItemList> fill(changes);
        setChange(fill.next(), ActionType::REMOVE_ITEM, sInst, p);
        if (entering != nullptr) {
            setChange(fill.next(), ActionType::ADD_ITEM, entering->sInstrument, n - 1);
        }
    }
    if (entering == nullptr) {
        raise(multiChangeItemCallBack, eventSender, MultiChangeEventArgs(changes.list));
        return;
    }
    // The entering member's name is copied before a handler runs: it may change the engine.
    const WString enteringName = entering->sInstrument;
    raise(multiChangeItemCallBack, eventSender, MultiChangeEventArgs(changes.list));
    const RecordPool<MultiFieldValueList>::Taken updates = m_updateRecords->take();
    bool found = false;
    {
        MultiRecordFill fill(updates);
        found = appendCurrentFields(enteringName, fill);
    }
    if (found) {
        raise(multiUpdateCallBack, eventSender, MultiUpdateEventArgs(updates.list));
    }
}

}  // namespace Norvane::Data::DataStreaming
