#include "sortfilter/sort_and_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "bridge/raise.h"
#include "bridge/realtime_client.h"
#include "sortfilter/stable_sort.h"

namespace Norvane::Data::DataStreaming {

namespace {

// -1, 0 or 1 as a is before, equal to or after b, by unsigned units; a shorter common prefix first.
template <class Unit>
int compareUnits(const Unit* a, std::size_t aLength, const Unit* b, std::size_t bLength) {
    using U = std::make_unsigned_t<Unit>;
    const std::size_t common = std::min(aLength, bLength);
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<U>(a[i]);
        const auto y = static_cast<U>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (aLength == bLength) {
        return 0;
    }
    return aLength < bLength ? -1 : 1;
}

int compareBytes(const char* a, const char* b) {
    return compareUnits(a, std::strlen(a), b, std::strlen(b));
}

template <class T>
bool both(const ORRA_Value& a, const ORRA_Value& b, T& x, T& y) {
    return ORRA_ValueMgr<T>::getValue(a, x) && ORRA_ValueMgr<T>::getValue(b, y);
}

// (y, m, d) or (h, m, s) in that order; true when the first orders strictly first.
bool lessParts(std::int32_t a1, std::int32_t a2, std::int32_t a3, std::int32_t b1, std::int32_t b2,
               std::int32_t b3) {
    if (a1 != b1) {
        return a1 < b1;
    }
    if (a2 != b2) {
        return a2 < b2;
    }
    return a3 < b3;
}

thread_local std::uint64_t tComparisons = 0;

// Up to this many moved members are found by their address; more, by one pass over the array.
constexpr std::size_t kFindEach = 4;
// How far past the first of its equals a member's old position is looked for.
constexpr std::size_t kEqualsScanned = 16384;

}  // namespace

SortAndFilter::SortAndFilter(const WString& sField, bool bSortDir, std::int32_t nbDispInstruments,
                             RealtimeClient* pRealtimeClient, ResortMethod method)
    : m_sField(sField),
      m_bSortDir(bSortDir),
      m_nbDispInstruments(nbDispInstruments),
      m_method(method),
      m_pOwnerClient(pRealtimeClient),
      m_nUpdateRate(pRealtimeClient != nullptr ? pRealtimeClient->updateRate() : 0) {}

std::uint64_t SortAndFilter::comparisons() {
    return tComparisons;
}

SortAndFilter::~SortAndFilter() {
    // The maps own the value objects and members, once each; the array only refers to members.
    m_vectSortedElements.clear();
    m_moved.clear();
    m_mapInstToValue.clear();
    m_mapIndexToElement.clear();
}

bool SortAndFilter::SortFunction(const SortingElement* pFirst, const SortingElement* pSecond,
                                 bool bAscending) {
    ++tComparisons;
    const bool tie = pFirst->nIndexOriginal < pSecond->nIndexOriginal ? bAscending : !bAscending;
    const FormatAndRawFieldValueDS* first = pFirst->pFieldValue;
    const FormatAndRawFieldValueDS* second = pSecond->pFieldValue;
    if (first == nullptr && second == nullptr) {
        return tie;
    }
    if (first == nullptr) {
        return !bAscending;
    }
    if (second == nullptr) {
        return bAscending;
    }
    const ORRA_Value& a = first->m_rawValue;
    const ORRA_Value& b = second->m_rawValue;

    // Emptiness within one kind: missing values go last in both directions.
    auto byEmptiness = [&](bool aEmpty, bool bEmpty, auto&& lessWhenPresent) {
        if (aEmpty && bEmpty) {
            return tie;
        }
        if (aEmpty) {
            return !bAscending;
        }
        if (bEmpty) {
            return bAscending;
        }
        return lessWhenPresent();
    };
    auto textRule = [&](int comparison) {
        if (comparison < 0) {
            return true;
        }
        return comparison == 0 ? tie : false;
    };

    if (ORRA_Price x, y; both(a, b, x, y)) {
        // A NaN orders against nothing: it sorts as an empty price.
        return byEmptiness(x.getEmpty() || std::isnan(x.getValue()),
                           y.getEmpty() || std::isnan(y.getValue()),
                           [&] { return x.getValue() < y.getValue(); });
    }
    if (ORRA_Int x, y; both(a, b, x, y)) {
        return byEmptiness(x.getEmpty(), y.getEmpty(), [&] { return x.getValue() < y.getValue(); });
    }
    if (ORRA_Date x, y; both(a, b, x, y)) {
        return byEmptiness(x.isEmpty(), y.isEmpty(), [&] {
            return lessParts(x.getYear(), x.getMonth(), x.getDay(), y.getYear(), y.getMonth(),
                             y.getDay());
        });
    }
    if (ORRA_Time x, y; both(a, b, x, y)) {
        return byEmptiness(x.isEmpty(), y.isEmpty(), [&] {
            return lessParts(x.getHour(), x.getMinute(), x.getSecond(), y.getHour(), y.getMinute(),
                             y.getSecond());
        });
    }
    // A null text inside a string with length or an enumeration sorts like an absent text.
    if (ORRA_charlen_t x, y; both(a, b, x, y)) {
        return byEmptiness(x.m_pText == nullptr, y.m_pText == nullptr,
                           [&] { return textRule(compareBytes(x.m_pText, y.m_pText)); });
    }
    if (ORRA_Enum x, y; both(a, b, x, y)) {
        return byEmptiness(x.m_pText == nullptr, y.m_pText == nullptr,
                           [&] { return textRule(compareBytes(x.m_pText, y.m_pText)); });
    }
    if (const char* x = nullptr, *y = nullptr; both(a, b, x, y)) {
        return byEmptiness(x == nullptr, y == nullptr,
                           [&] { return textRule(compareBytes(x, y)); });
    }
    const WString& fa = first->m_sFormattedValue;
    const WString& fb = second->m_sFormattedValue;
    return textRule(compareUnits(fa.data(), fa.size(), fb.data(), fb.size()));
}

bool SortAndFilter::SortFunctionAscending(const SortingElement* pFirst,
                                          const SortingElement* pSecond) {
    return SortFunction(pFirst, pSecond, true);
}

bool SortAndFilter::SortFunctionDescending(const SortingElement* pFirst,
                                           const SortingElement* pSecond) {
    return SortFunction(pFirst, pSecond, false);
}

template <class Args>
void SortAndFilter::raise(const HandlerList<Args>& handlers, DataStreamChannel& sender,
                          const Args& e) const {
    if (m_pOwnerClient != nullptr) {
        m_pOwnerClient->raise(handlers, e);
        return;
    }
    static const std::atomic<bool> kNeverStopped{false};
    raiseEvent(handlers, sender, e, kNeverStopped);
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
    return it == m_mapInstToValue.end() ? nullptr : it->second.value.get();
}

const SortAndFilter::SortingElement* SortAndFilter::memberAt(std::int32_t indexOriginal) const {
    auto it = m_mapIndexToElement.find(indexOriginal);
    return it == m_mapIndexToElement.end() ? nullptr : it->second.get();
}

SortAndFilter::Window SortAndFilter::snapshotWindow() const {
    const std::size_t n = windowSize();
    Window window;
    window.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const SortingElement* element = m_vectSortedElements[j];
        window.push_back({element, element->nIndexOriginal, element->sInstrument});
    }
    return window;
}

void SortAndFilter::reorder() {
    const bool mixed = mixedKinds();
    if (m_method == ResortMethod::Incremental && !mixed && !m_bOrderSuspect) {
        reorderIncrementally();
    } else {
        reorderFully();
    }
    m_bOrderSuspect = mixed;
    for (SortingElement* element : m_moved) {
        element->bMoved = false;
    }
    m_moved.clear();
}

void SortAndFilter::reorderFully() {
    if (m_bSortDir) {
        SafeStableSort(m_vectSortedElements, &SortAndFilter::SortFunctionAscending);
    } else {
        // Sorted as seen from the last position with the descending comparator.
        std::reverse(m_vectSortedElements.begin(), m_vectSortedElements.end());
        SafeStableSort(m_vectSortedElements, &SortAndFilter::SortFunctionDescending);
        std::reverse(m_vectSortedElements.begin(), m_vectSortedElements.end());
    }
}

bool SortAndFilter::mixedKinds() const {
    // A value that has not arrived (no kind, no text) compares by its empty text: before every
    // typed value whose text is not empty, so it stands apart in one consistent block unless a
    // typed value shows an empty text too. Values of two kinds, or an untyped text beside a
    // typed value, compare partly by value and partly by text: no order.
    const auto present = std::count_if(m_membersOfKind.begin() + 1, m_membersOfKind.end(),
                                       [](std::size_t members) { return members != 0; });
    return present > 1 || (m_membersOfKind[0] != 0 && m_blankTypedMembers != 0);
}

std::uint8_t SortAndFilter::kindOf(const FormatAndRawFieldValueDS& value) {
    const ORRA_Value& raw = value.m_rawValue;
    if (ORRA_Price x; ORRA_ValueMgr<ORRA_Price>::getValue(raw, x)) {
        return 1;
    }
    if (ORRA_Int x; ORRA_ValueMgr<ORRA_Int>::getValue(raw, x)) {
        return 2;
    }
    if (ORRA_Date x; ORRA_ValueMgr<ORRA_Date>::getValue(raw, x)) {
        return 3;
    }
    if (ORRA_Time x; ORRA_ValueMgr<ORRA_Time>::getValue(raw, x)) {
        return 4;
    }
    if (ORRA_charlen_t x; ORRA_ValueMgr<ORRA_charlen_t>::getValue(raw, x)) {
        return 5;
    }
    if (ORRA_Enum x; ORRA_ValueMgr<ORRA_Enum>::getValue(raw, x)) {
        return 6;
    }
    if (const char* x = nullptr; ORRA_ValueMgr<const char*>::getValue(raw, x)) {
        return 7;
    }
    return value.m_sFormattedValue.empty() ? 0 : 8;
}

void SortAndFilter::countMembers(const ValueEntry& entry, std::size_t members, bool add) {
    auto apply = [&](std::size_t& count) { count = add ? count + members : count - members; };
    apply(m_membersOfKind[entry.kind]);
    if (entry.kind != 0 && entry.kind != 8 && entry.value->m_sFormattedValue.empty()) {
        apply(m_blankTypedMembers);
    }
}

void SortAndFilter::assignValue(ValueEntry& entry, const char16_t* formatted,
                                const ORRA_Value& raw) {
    countMembers(entry, entry.members.size(), false);
    entry.value->assign(formatted, raw);
    entry.kind = kindOf(*entry.value);
    countMembers(entry, entry.members.size(), true);
}

bool SortAndFilter::before(const SortingElement* a, const SortingElement* b) const {
    // The descending order is the full sort's: the descending comparator seen from the end.
    return m_bSortDir ? SortFunction(a, b, true) : SortFunction(b, a, false);
}

// The members that did not move are still in the order of the last re-sort, among equal values
// too. A stable sort of the whole array leaves them so, and puts each moved member after every
// member that orders strictly first, before every one that orders strictly after, and among
// equal values by its previous position. That position is found by binary search in the rest.
// With a comparator that is no consistent order the positions are forced to rise, so that the
// array stays a permutation of the members.
void SortAndFilter::reorderIncrementally() {
    std::vector<SortingElement*>& all = m_vectSortedElements;
    const std::size_t k = m_moved.size();
    if (k == 0) {
        return;
    }
    // Where the moved members are now, ascending: where they were last seen, when they are
    // still there; else found by their address or, when many are unknown, by their mark.
    std::vector<std::size_t> from;
    from.reserve(k);
    std::vector<const SortingElement*> unknown;
    for (SortingElement* element : m_moved) {
        if (element->nSeenAt < all.size() && all[element->nSeenAt] == element) {
            from.push_back(element->nSeenAt);
        } else {
            unknown.push_back(element);
        }
    }
    if (unknown.size() <= kFindEach) {
        for (const SortingElement* element : unknown) {
            from.push_back(
                static_cast<std::size_t>(std::find(all.begin(), all.end(), element) - all.begin()));
        }
    } else {
        from.clear();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i]->bMoved) {
                from.push_back(i);
            }
        }
    }
    std::sort(from.begin(), from.end());
    // The rest, addressed without building it: rest(i) = all[i + #{j : from[j] - j <= i}].
    std::vector<std::size_t> shift(k);
    for (std::size_t j = 0; j < k; ++j) {
        shift[j] = from[j] - j;
    }
    const std::size_t restSize = all.size() - k;
    auto rest = [&](std::size_t i) {
        const auto skipped = static_cast<std::size_t>(
            std::upper_bound(shift.begin(), shift.end(), i) - shift.begin());
        return all[i + skipped];
    };
    // The moved members in their final order among themselves, each with its rank in the rest
    // before this re-sort.
    struct Moving {
        SortingElement* element;
        std::size_t rank;
    };
    std::vector<Moving> moving;
    moving.reserve(k);
    for (std::size_t j = 0; j < k; ++j) {
        moving.push_back({all[from[j]], shift[j]});
    }
    SafeStableSort(
        moving, [this](const Moving& a, const Moving& b) { return before(a.element, b.element); });
    // The position of each in the rest.
    std::vector<std::size_t> to(k);
    std::size_t floor = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const SortingElement* element = moving[j].element;
        // The first member of the rest that does not order strictly first.
        std::size_t lo = 0;
        std::size_t hi = restSize;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (before(rest(mid), element)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        std::size_t position = lo;
        const std::size_t rank = moving[j].rank;
        if (lo < rank && !before(element, rest(lo))) {
            // Equal values from lo on: after those that were before it, up to its rank.
            std::size_t a = lo + 1;
            std::size_t b = rank;
            while (a < b) {
                const std::size_t mid = a + (b - a) / 2;
                if (before(element, rest(mid))) {
                    b = mid;
                } else {
                    a = mid + 1;
                }
            }
            position = a;
        }
        position = std::max(position, floor);
        to[j] = position;
        floor = position;
    }
    // Only the span up to the last position touched changes, and before the first moved member
    // nothing does: the moved members are closed up to the left, then the rest opens up from the
    // right to take them in, block by block.
    using Offset = std::ptrdiff_t;
    const auto at = [&](std::size_t i) { return all.begin() + static_cast<Offset>(i); };
    const std::size_t end = std::max(from.back(), to.back() + k - 1) + 1;
    std::size_t write = from.front();
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t next = j + 1 < k ? from[j + 1] : end;
        std::copy(at(from[j] + 1), at(next), at(write));
        write += next - (from[j] + 1);
    }
    std::size_t readEnd = end - k;
    std::size_t writeEnd = end;
    for (std::size_t j = k; j-- > 0;) {
        std::copy_backward(at(to[j]), at(readEnd), at(writeEnd));
        writeEnd -= readEnd - to[j];
        all[--writeEnd] = moving[j].element;
        readEnd = to[j];
    }
}

void SortAndFilter::noteWhereItIs(SortingElement* element) {
    // Only an array the last re-sort left in order can be searched; otherwise the next re-sort
    // sorts everything and needs no position.
    if (m_method != ResortMethod::Incremental || m_bOrderSuspect) {
        return;
    }
    // The array is in order but for the members already moved, which may mislead the search:
    // the re-sort checks the position before it trusts it.
    const std::vector<SortingElement*>& all = m_vectSortedElements;
    std::size_t lo = 0;
    std::size_t hi = all.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        // Met on the way. Not compared with itself either: the tie rule for equal texts orders a
        // member before itself in descending order.
        if (all[mid] == element) {
            element->nSeenAt = mid;
            return;
        }
        if (before(all[mid], element)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const std::size_t end = std::min(all.size(), lo + kEqualsScanned);
    const auto found = std::find(all.begin() + static_cast<std::ptrdiff_t>(lo),
                                 all.begin() + static_cast<std::ptrdiff_t>(end), element);
    element->nSeenAt = static_cast<std::size_t>(found - all.begin());
}

void SortAndFilter::markMoved(SortingElement* element) {
    if (!element->bMoved) {
        element->bMoved = true;
        m_moved.push_back(element);
    }
}

void SortAndFilter::unlinkValue(SortingElement* element) {
    if (auto it = m_mapInstToValue.find(element->sInstrument); it != m_mapInstToValue.end()) {
        if (std::erase(it->second.members, element) != 0) {
            countMembers(it->second, 1, false);
        }
    }
}

bool SortAndFilter::appendCurrentFields(const WString& sInst, MultiFieldValueList& list) {
    // A client a handler has just withdrawn asks the service nothing more.
    if (m_pOwnerClient != nullptr && m_pOwnerClient->stopped()) {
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
    InstrumentFields& entry = list.emplace_back();
    entry.first = sInst;
    ListWithRawData_Accessor2CLI(current, entry.second);
    current->release();
    return true;
}

void SortAndFilter::appendUpdateFields(MapInstrumentToFieldValueAccessor* pMap,
                                       const WString& sInst, MultiFieldValueList& list) {
    ListPairFieldValueAccessor* fields = pMap->findFieldList(sInst.c_str());
    if (fields == nullptr) {
        return;
    }
    InstrumentFields& entry = list.emplace_back();
    const char16_t* reported = pMap->getCurrentInstrument();
    entry.first = reported != nullptr ? WString(reported) : sInst;
    ListWithRawData_Accessor2CLI(fields, entry.second);
}

void SortAndFilter::sort(MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
                         MultiFieldValueList& listMultiInstrumentsFields,
                         const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                         DataStreamChannel& eventSender) {
    sortAgainst(snapshotWindow(), pMapMultiInstrument_FieldAndValue, listMultiInstrumentsFields,
                multiChangeItemCallBack, eventSender);
}

void SortAndFilter::sortAgainst(const Window& previous, MapInstrumentToFieldValueAccessor* pMap,
                                MultiFieldValueList& listMultiInstrumentsFields,
                                const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                                DataStreamChannel& eventSender) {
    reorder();
    const std::size_t n = windowSize();
    auto changes = std::make_shared<ChangeItemList>();
    for (std::size_t j = 0; j < n; ++j) {
        const SortingElement* cur = m_vectSortedElements[j];
        const WindowSlot* prev = j < previous.size() ? &previous[j] : nullptr;
        // An occupant that kept its index but carries another instrument is a change for the
        // host too: the host knows the position by the instrument it last saw there.
        if (prev != nullptr && (prev->nIndexOriginal != cur->nIndexOriginal ||
                                prev->sInstrument != cur->sInstrument)) {
            ChangeItem& item = changes->emplace_back();
            item.Action = ActionType::CHANGE_ITEM;
            item.strPreviousInstrument = prev->sInstrument;
            item.strInstrument = cur->sInstrument;
            item.Index = static_cast<std::int32_t>(j);
            appendCurrentFields(cur->sInstrument, listMultiInstrumentsFields);
        } else if (pMap != nullptr) {
            appendUpdateFields(pMap, cur->sInstrument, listMultiInstrumentsFields);
        }
    }
    if (!changes->empty() && hasHandlers(multiChangeItemCallBack)) {
        raise(multiChangeItemCallBack, eventSender, MultiChangeEventArgs(changes));
    }
    m_bSorted = true;
}

void SortAndFilter::fillUpdates(
    MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
    MultiFieldValueList& listMultiInstrumentsFields) {
    if (pMapMultiInstrument_FieldAndValue == nullptr) {
        return;
    }
    const std::size_t n = windowSize();
    for (std::size_t j = 0; j < n; ++j) {
        appendUpdateFields(pMapMultiInstrument_FieldAndValue, m_vectSortedElements[j]->sInstrument,
                           listMultiInstrumentsFields);
    }
}

void SortAndFilter::updateSortAndFilter(
    MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
    MultiFieldValueList& listMultiInstrumentsFields,
    const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
    DataStreamChannel& eventSender) {
    MapInstrumentToFieldValueAccessor* pMap = pMapMultiInstrument_FieldAndValue;
    bool resort = false;
    for (ListPairFieldValueAccessor* fields = pMap->getFirstFieldList(); fields != nullptr;
         fields = pMap->getNextFieldList()) {
        if (!fields->moveFirst()) {
            continue;
        }
        bool found = false;
        do {
            const char16_t* name = fields->getFieldName();
            if (name != nullptr && std::u16string_view(name) == m_sField) {
                found = true;
                break;
            }
        } while (fields->moveNext());
        if (!found) {
            continue;
        }
        const char16_t* reported = pMap->getCurrentInstrument();
        const std::u16string_view instrument = reported != nullptr ? reported : u"";
        const char16_t* formatted = fields->getFormattedValue();
        const std::u16string_view formattedView = formatted != nullptr ? formatted : u"";
        auto it = m_mapInstToValue.find(instrument);
        if (it == m_mapInstToValue.end()) {
            ValueEntry& entry = m_mapInstToValue.try_emplace(WString(instrument)).first->second;
            entry.value = std::make_unique<FormatAndRawFieldValueDS>(WString(formattedView),
                                                                     fields->getRawValue());
            entry.kind = kindOf(*entry.value);
            resort = true;
        } else {
            ValueEntry& entry = it->second;
            if (entry.value->m_sFormattedValue != formattedView) {
                resort = true;
            }
            // Found while the old value still tells where they stand.
            for (SortingElement* member : entry.members) {
                if (!member->bMoved) {
                    noteWhereItIs(member);
                }
            }
            assignValue(entry, formatted, fields->getRawValue());
            // Even with the same text the raw value may order otherwise at the next re-sort.
            for (SortingElement* member : entry.members) {
                markMoved(member);
            }
        }
    }
    if (resort) {
        sort(pMap, listMultiInstrumentsFields, multiChangeItemCallBack, eventSender);
    } else {
        fillUpdates(pMap, listMultiInstrumentsFields);
    }
}

FormatAndRawFieldValueDS* SortAndFilter::linkValue(const WString& sInst, SortingElement* element,
                                                   bool& known) {
    auto [it, inserted] = m_mapInstToValue.try_emplace(sInst);
    known = !inserted;
    if (inserted) {
        it->second.value = std::make_unique<FormatAndRawFieldValueDS>();
    }
    it->second.members.push_back(element);
    countMembers(it->second, 1, true);
    return it->second.value.get();
}

bool SortAndFilter::enterMember(const WString& sInst, std::int32_t indexOriginal) {
    auto element = std::make_unique<SortingElement>();
    element->sInstrument = sInst;
    element->nIndexOriginal = indexOriginal;
    bool known = false;
    element->pFieldValue = linkValue(sInst, element.get(), known);
    markMoved(element.get());
    element->nSeenAt = m_vectSortedElements.size();
    m_vectSortedElements.push_back(element.get());
    m_mapIndexToElement[indexOriginal] = std::move(element);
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
        // An index already taken: the earlier member leaves first, told as its removal would be.
        if (const SortingElement* earlier = memberAt(index); earlier != nullptr) {
            const WString earlierName = earlier->sInstrument;
            removeMember(earlierName, index, multiUpdateCallBack, multiChangeItemCallBack,
                         eventSender);
        }
        enterMember(WString(text), index);
        ++index;
    }
}

void SortAndFilter::addItemForSF(const WString& sInst, std::int32_t indexOriginal,
                                 const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
                                 const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                                 DataStreamChannel& eventSender) {
    // An index already taken: the earlier member leaves first, as its removal would.
    if (const SortingElement* earlier = memberAt(indexOriginal); earlier != nullptr) {
        const WString earlierName = earlier->sInstrument;
        removeMember(earlierName, indexOriginal, multiUpdateCallBack, multiChangeItemCallBack,
                     eventSender);
    }
    const auto k = static_cast<std::int32_t>(m_vectSortedElements.size());
    const bool known = enterMember(sInst, indexOriginal);
    if ((k < m_nbDispInstruments || m_nbDispInstruments == -1) &&
        hasHandlers(multiChangeItemCallBack)) {
        auto changes = std::make_shared<ChangeItemList>(1);
        changes->front().Action = ActionType::ADD_ITEM;
        changes->front().strInstrument = sInst;
        changes->front().Index = k;
        raise(multiChangeItemCallBack, eventSender, MultiChangeEventArgs(changes));
    }
    if (known) {
        auto updates = std::make_shared<MultiFieldValueList>();
        sort(nullptr, *updates, multiChangeItemCallBack, eventSender);
        raise(multiUpdateCallBack, eventSender, MultiUpdateEventArgs(updates));
    }
}

bool SortAndFilter::changeItemForSF(
    const WString& sOldInst, const WString& sNewInst, std::int32_t indexOriginal,
    const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
    const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
    DataStreamChannel& eventSender) {
    (void)sOldInst;  // the member's own name is what the host saw; it is taken from the window
    auto it = m_mapIndexToElement.find(indexOriginal);
    if (it == m_mapIndexToElement.end()) {
        return false;
    }
    // The window as the host knows it, before the member carries its new instrument.
    const Window previous = snapshotWindow();
    SortingElement& element = *it->second;
    unlinkValue(&element);
    element.sInstrument = sNewInst;
    bool known = false;
    element.pFieldValue = linkValue(sNewInst, &element, known);
    markMoved(&element);
    auto updates = std::make_shared<MultiFieldValueList>();
    sortAgainst(previous, nullptr, *updates, multiChangeItemCallBack, eventSender);
    raise(multiUpdateCallBack, eventSender, MultiUpdateEventArgs(updates));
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
    auto stored = m_mapIndexToElement.find(indexOriginal);
    if (stored == m_mapIndexToElement.end()) {
        return;
    }
    auto found = std::find_if(m_vectSortedElements.begin(), m_vectSortedElements.end(),
                              [&](const SortingElement* element) {
                                  return element->nIndexOriginal == indexOriginal &&
                                         element->sInstrument == sInst;
                              });
    if (found == m_vectSortedElements.end()) {
        // Not the member's current name: it stays, and nothing is raised.
        return;
    }
    const auto p = static_cast<std::int32_t>(found - m_vectSortedElements.begin());
    m_vectSortedElements.erase(found);
    // The member leaves both the array and the map before any handler runs.
    std::unique_ptr<SortingElement> released = std::move(stored->second);
    m_mapIndexToElement.erase(stored);
    unlinkValue(released.get());
    if (released->bMoved) {
        std::erase(m_moved, released.get());
    }

    const std::int32_t n = m_nbDispInstruments;
    auto changes = std::make_shared<ChangeItemList>();
    ChangeItem& removal = changes->emplace_back();
    removal.Action = ActionType::REMOVE_ITEM;
    removal.strInstrument = sInst;
    removal.Index = p;
    if (n == -1) {
        raise(multiChangeItemCallBack, eventSender, MultiChangeEventArgs(changes));
        return;
    }
    if (p >= n) {
        return;
    }
    if (m_vectSortedElements.size() >= static_cast<std::size_t>(n)) {
        const WString entering = m_vectSortedElements[static_cast<std::size_t>(n) - 1]->sInstrument;
        ChangeItem& addition = changes->emplace_back();
        addition.Action = ActionType::ADD_ITEM;
        addition.strInstrument = entering;
        addition.Index = n - 1;
        raise(multiChangeItemCallBack, eventSender, MultiChangeEventArgs(changes));
        auto updates = std::make_shared<MultiFieldValueList>();
        if (appendCurrentFields(entering, *updates)) {
            raise(multiUpdateCallBack, eventSender, MultiUpdateEventArgs(updates));
        }
    } else {
        raise(multiChangeItemCallBack, eventSender, MultiChangeEventArgs(changes));
    }
}

}  // namespace Norvane::Data::DataStreaming
