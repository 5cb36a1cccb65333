// The comparator of the sort engine and the re-sort that keeps the members in its order: every
// member whose value changed, that joined or whose instrument changed is taken out and put back
// where a stable sort of all members would put it.
//
// The order kept is the full stable sort's. For values compared by value (prices, integers,
// dates, times) each member carries a SortKey: its class and value encoded so that they compare
// inline, and, among equal values, a stamp that keeps their previous order. A member that moves
// from an old value to a new one stood, in the previous order, either before all members of its
// new value (it came from a value ordered before it) or after all of them: a stable sort keeps
// it so, so it gets a stamp below or above every stamp handed out. For texts the comparator is a
// total order (equal texts go by index): the key holds the text's first bytes, and texts that
// agree on them are placed by the comparator itself. While
// the kinds are mixed the comparator need not be an order at all, and everything is stably
// sorted, as the reference does, and once more after the kinds agree again.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "sortfilter/sort_and_filter.h"
#include "stable_sort.h"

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

// Unsigned order is the order of the values: the sign bit flipped for positive numbers, all bits
// for negative ones; both zeros alike.
std::uint64_t orderedBits(double value) {
    if (value == 0) {
        value = 0;
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & (1ULL << 63U)) != 0 ? ~bits : bits | (1ULL << 63U);
}

std::uint32_t orderedBits(std::int32_t value) {
    return static_cast<std::uint32_t>(value) ^ 0x80000000U;
}

// Classes of SortKey in the final order: a value not arrived sorts by its empty text, first in
// ascending order and last in descending order; empties go after values in both directions;
// members not placed yet stand at the end until the next re-sort places them.
constexpr std::uint8_t kPending = 3;

}  // namespace

std::uint64_t SortAndFilter::comparisons() {
    return tComparisons;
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
        return byEmptiness(x.m_text == nullptr, y.m_text == nullptr,
                           [&] { return textRule(compareBytes(x.m_text, y.m_text)); });
    }
    if (ORRA_Enum x, y; both(a, b, x, y)) {
        return byEmptiness(x.m_text == nullptr, y.m_text == nullptr,
                           [&] { return textRule(compareBytes(x.m_text, y.m_text)); });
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

bool SortAndFilter::before(const SortingElement* a, const SortingElement* b) const {
    // The descending order is the full sort's: the descending comparator seen from the end.
    return m_bSortDir ? SortFunction(a, b, true) : SortFunction(b, a, false);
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

bool SortAndFilter::textsNow() const {
    return std::any_of(m_membersOfKind.begin() + 5, m_membersOfKind.end(),
                       [](std::size_t members) { return members != 0; });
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
    if (entry.kind != 0 && entry.kind != 8 && entry.value.m_sFormattedValue.empty()) {
        apply(m_blankTypedMembers);
    }
}

void SortAndFilter::assignValue(ValueEntry& entry, const char16_t* formatted,
                                const ORRA_Value& raw) {
    countMembers(entry, entry.members.size(), false);
    entry.value.assign(formatted, raw);
    entry.kind = kindOf(entry.value);
    countMembers(entry, entry.members.size(), true);
}

namespace {

// A text's first eight bytes, big-endian, padded with zeros: unsigned order is the order of the
// bytes, a shorter text first. Texts that agree on these are told apart by the comparator.
template <class Value>
void text8(const char* text, SortKey& key, Value&& value, std::uint8_t empty) {
    if (text == nullptr) {
        key.cls = empty;
        return;
    }
    std::uint64_t prefix = 0;
    std::size_t i = 0;
    for (; i < 8 && text[i] != 0; ++i) {
        prefix = (prefix << 8U) | static_cast<unsigned char>(text[i]);
    }
    if (i != 0) {
        prefix <<= 8U * (8 - i);  // a shift by 64 for the empty text would be undefined
    }
    value(prefix, 0);
}

}  // namespace

SortKey SortAndFilter::keyOf(const SortingElement& element) const {
    SortKey key;
    key.tie = element.nIndexOriginal;
    const bool ascending = m_bSortDir;
    const std::uint8_t absent = ascending ? 0 : 2;
    const std::uint8_t present = ascending ? 1 : 0;
    const std::uint8_t empty = ascending ? 2 : 1;
    const ORRA_Value& raw = element.pFieldValue->m_rawValue;
    auto value = [&](std::uint64_t primary, std::uint32_t secondary) {
        key.cls = present;
        key.primary = ascending ? primary : ~primary;
        key.secondary = ascending ? secondary : ~secondary;
    };
    if (ORRA_Price x; ORRA_ValueMgr<ORRA_Price>::getValue(raw, x)) {
        if (x.getEmpty() || std::isnan(x.getValue())) {
            key.cls = empty;
        } else {
            value(orderedBits(x.getValue()), 0);
        }
    } else if (ORRA_Int y; ORRA_ValueMgr<ORRA_Int>::getValue(raw, y)) {
        if (y.getEmpty()) {
            key.cls = empty;
        } else {
            value(static_cast<std::uint64_t>(y.getValue()) ^ (1ULL << 63U), 0);
        }
    } else if (ORRA_Date d; ORRA_ValueMgr<ORRA_Date>::getValue(raw, d)) {
        if (d.isEmpty()) {
            key.cls = empty;
        } else {
            value((static_cast<std::uint64_t>(orderedBits(d.getYear())) << 32U) |
                      orderedBits(d.getMonth()),
                  orderedBits(d.getDay()));
        }
    } else if (ORRA_Time t; ORRA_ValueMgr<ORRA_Time>::getValue(raw, t)) {
        if (t.isEmpty()) {
            key.cls = empty;
        } else {
            value((static_cast<std::uint64_t>(orderedBits(t.getHour())) << 32U) |
                      orderedBits(t.getMinute()),
                  orderedBits(t.getSecond()));
        }
    } else if (ORRA_charlen_t c; ORRA_ValueMgr<ORRA_charlen_t>::getValue(raw, c)) {
        text8(c.m_text, key, value, empty);
    } else if (ORRA_Enum e; ORRA_ValueMgr<ORRA_Enum>::getValue(raw, e)) {
        text8(e.m_text, key, value, empty);
    } else if (const char* t = nullptr; ORRA_ValueMgr<const char*>::getValue(raw, t)) {
        text8(t, key, value, empty);
    } else if (const WString& shown = element.pFieldValue->m_sFormattedValue; !shown.empty()) {
        // No kind, but a text: compared by its 16-bit units.
        std::uint64_t prefix = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            prefix = (prefix << 16U) | (i < shown.size() ? shown[i] : 0U);
        }
        value(prefix, 0);
    } else {
        key.cls = absent;  // not arrived
    }
    return key;
}

SortKey SortAndFilter::pendingKey() {
    SortKey key;
    key.cls = kPending;
    key.tie = ++m_pendingStamp;
    return key;
}

bool SortAndFilter::reordersIncrementally() const {
    // Most moved: one stable sort of everything beats placing each (and sizes the blocks).
    return m_method == ResortMethod::Incremental && !mixedKinds() && !m_orderSuspect &&
           textsNow() == m_textKeys && 2 * m_moved.size() <= m_vectSortedElements.size();
}

void SortAndFilter::reorder() {
    const bool mixed = mixedKinds();
    const bool texts = textsNow();
    if (m_method == ResortMethod::FullStableSort) {
        reorderFlat();
    } else if (!reordersIncrementally()) {
        reorderFully(texts, mixed);
    } else {
        reorderIncrementally();
    }
    m_orderSuspect = mixed;
    m_movingPrepared = false;
    for (SortingElement* element : m_moved) {
        element->bMoved = false;
    }
    m_moved.clear();
}

void SortAndFilter::stableSort(std::vector<SortingElement*>& all) const {
    if (m_bSortDir) {
        SafeStableSort(all, &SortAndFilter::SortFunctionAscending);
    } else {
        // Sorted as seen from the last position with the descending comparator.
        std::reverse(all.begin(), all.end());
        SafeStableSort(all, &SortAndFilter::SortFunctionDescending);
        std::reverse(all.begin(), all.end());
    }
}

void SortAndFilter::reorderFlat() {
    std::vector<SortingElement*> all = m_vectSortedElements.toVector();
    stableSort(all);
    std::vector<Members::Entry> entries;
    entries.reserve(all.size());
    for (SortingElement* element : all) {
        entries.push_back({element->key, element});
    }
    m_vectSortedElements.assign(entries);
}

void SortAndFilter::reorderFully(bool texts, bool mixed) {
    std::vector<Members::Entry>& entries = m_entriesScratch;
    entries.clear();
    entries.reserve(m_vectSortedElements.size());
    const std::uint8_t present = m_bSortDir ? 1 : 0;
    if (!texts && !mixed) {
        // Numbers of one kind: the keys order as the comparator does, equal numbers staying in
        // their present order (the stable sort's rule) and the rest going by index (the
        // comparator's). One sort of the inline keys, no typed value decoded per comparison.
        std::int64_t position = 0;
        m_vectSortedElements.forEach([&](const Members::Entry& entry) {
            SortKey key = keyOf(*entry.element);
            if (key.cls == present) {
                key.tie = position;
            }
            ++position;
            entries.push_back({key, entry.element});
            return true;
        });
        std::sort(entries.begin(), entries.end(),
                  [](const Members::Entry& a, const Members::Entry& b) { return a.key < b.key; });
    } else {
        std::vector<SortingElement*> all = m_vectSortedElements.toVector();
        stableSort(all);
        for (SortingElement* element : all) {
            entries.push_back({keyOf(*element), element});
        }
    }
    // The order is now the comparator's: the stamps of equal numbers count up along it (equal
    // texts go by index).
    std::int64_t stamp = 0;
    for (Members::Entry& entry : entries) {
        if (!texts && entry.key.cls == present) {
            entry.key.tie = ++stamp;
        }
        entry.element->key = entry.key;
    }
    m_highStamp = stamp;
    m_lowStamp = 0;
    m_textKeys = texts;
    // Blocks of about a quarter of sqrt(N): a move shifts one block, a split shifts the list of
    // blocks, and neither grows much with N.
    const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(entries.size())));
    m_vectSortedElements.setBlockSize(std::clamp<std::size_t>(root / 4, 16, 512));
    m_vectSortedElements.assign(entries);
}

void SortAndFilter::prepareMoving() {
    std::vector<Moving>& moving = m_movingScratch;
    moving.clear();
    moving.reserve(m_moved.size());
    for (SortingElement* element : m_moved) {
        moving.push_back({element, element->key, keyOf(*element)});
    }
    m_movingPrepared = true;
}

void SortAndFilter::reorderIncrementally() {
    if (!m_movingPrepared) {
        prepareMoving();
    }
    std::vector<Moving>& moving = m_movingScratch;
    for (const Moving& m : moving) {
        if (m.element->pBlock != nullptr) {
            m_vectSortedElements.erase(m.element, !m_textKeys);
        }
    }
    // In their previous order: each is placed among equals by where it stood.
    if (moving.size() > 1) {
        std::sort(moving.begin(), moving.end(),
                  [](const Moving& a, const Moving& b) { return a.previous < b.previous; });
    }
    const std::uint8_t present = m_bSortDir ? 1 : 0;
    // They go before every equal value, in previous order.
    std::vector<SortingElement*>& first = m_firstScratch;
    first.clear();
    for (const Moving& m : moving) {
        SortKey key = m.fresh;
        if (!m_textKeys && key.cls == present) {
            const int from = m.previous.cls == kPending ? 1 : compareValue(m.previous, key);
            if (from == 0) {
                key.tie = m.previous.tie;  // the same value: it keeps its place among equals
            } else if (from > 0) {
                key.tie = ++m_highStamp;  // it stood after all of them
            } else {
                first.push_back(m.element);
            }
        }
        m.element->key = key;
    }
    for (auto it = first.rbegin(); it != first.rend(); ++it) {
        (*it)->key.tie = --m_lowStamp;  // it stood before all of them
    }
    for (const Moving& m : moving) {
        const SortKey& key = m.element->key;
        if (m_textKeys) {
            // Texts that agree on their first bytes go by the comparator, a total order for them.
            m_vectSortedElements.insert(key, m.element, [&](const Members::Entry& e) {
                ++tComparisons;
                const int value = compareValue(e.key, key);
                if (value != 0) {
                    return value < 0;
                }
                return key.cls == present ? before(e.element, m.element) : e.key.tie < key.tie;
            });
        } else {
            m_vectSortedElements.insert(key, m.element, [&](const Members::Entry& e) {
                ++tComparisons;
                return e.key < key;
            });
        }
    }
}

}  // namespace Norvane::Data::DataStreaming
