/*
 * Keeps instruments ordered by their LAST value and reports the first m_window of them, either
 * from one ordered set of all members or from a sorted vector of the window with the rest in the
 * set. updateSortAndFilter() reads an update and, if a formatted value changed, has place() lift
 * the moved members out, give them new keys and put them back. It then compares the window before
 * and after, fills the outgoing fields and tells the handlers which positions changed hands.
 * m_members owns the members; the other containers hold bare pointers to them.
 */
#include "sort_alternatives.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Norvane::Bench {

namespace {

// Per thread, so that lists sorted on different threads neither race on the count nor mix their
// figures.
thread_local std::uint64_t tComparisons = 0;

std::uint64_t orderedBits(double value) {
    // -0.0 equals 0 but carries a sign bit; storing plain 0 gives both the same result.
    if (value == 0) {
        value = 0;
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & (1ULL << 63U)) != 0 ? ~bits : bits | (1ULL << 63U);
}

}  // namespace

struct SortAlternative::Member {
    std::u16string name;
    std::int32_t index = 0;
    DS::FormatAndRawFieldValueDS value;
    // Must not change while the member stands in m_all or m_top, since both are ordered by it;
    // place() takes the member out first.
    Key key;
    // Set while the member waits in m_moved, so that it is queued once however many updates touch
    // it. A second entry would make place() erase it twice.
    bool moved = false;
    bool placed = false;
    // Tells eraseOrdered() which container to take the member from; pos may be used only while
    // this is false.
    bool inTop = false;
    // Where it stands in m_all, while it is there.
    Ordered::iterator pos;
    // Its field list in the update being read, while stamp is that update's.
    std::uint64_t stamp = 0;
    ListPairFieldValueAccessor* fields = nullptr;
};

// Leaves out the tie and the counting, so that place() can ask whether a value itself went up,
// down or nowhere.
int compareValue(const SortAlternative::Key& a, const SortAlternative::Key& b) {
    if (a.cls != b.cls) {
        return a.cls < b.cls ? -1 : 1;
    }
    if (a.primary != b.primary) {
        return a.primary < b.primary ? -1 : 1;
    }
    if (!a.byText) {
        return 0;
    }
    const int text = a.text.compare(b.text);
    return text < 0 ? -1 : (text > 0 ? 1 : 0);
}

bool operator<(const SortAlternative::Key& a, const SortAlternative::Key& b) {
    ++tComparisons;
    const int value = compareValue(a, b);
    return value != 0 ? value < 0 : a.tie < b.tie;
}

bool SortAlternative::ByKey::operator()(const Member* a, const Member* b) const {
    return a->key < b->key;
}

// A negative window becomes 0; cast to size_t directly, -1 would turn into a huge count.
SortAlternative::SortAlternative(AlternativeOrder order, bool ascending, std::int32_t window,
                                 IVelaRealtimeClient* owner, std::int32_t rate)
    : m_order(order),
      m_ascending(ascending),
      m_window(static_cast<std::size_t>(std::max(window, 0))),
      m_owner(owner),
      m_rate(rate) {}

SortAlternative::~SortAlternative() = default;

// A running total for the calling thread that is not reset here, so the cost of a step is the
// difference between two readings.
std::uint64_t SortAlternative::comparisons() {
    return tComparisons;
}

// Builds the direction into the key, so one operator< serves both orders. Ascending, cls puts not
// arrived (0) before present (1) before empty (2); descending is the exact reverse, with present
// 0, empty 1 and not arrived 2. The index is only a first tie, which place() replaces for numbers.
SortAlternative::Key SortAlternative::keyOf(const DS::FormatAndRawFieldValueDS& value,
                                            std::int32_t index) const {
    Key key;
    key.tie = index;
    const std::uint8_t present = m_ascending ? 1 : 0;
    const std::uint8_t empty = m_ascending ? 2 : 1;
    if (ORRA_Price p; ORRA_ValueMgr<ORRA_Price>::getValue(value.m_rawValue, p)) {
        key.cls = p.getEmpty() || std::isnan(p.getValue()) ? empty : present;
        key.primary = orderedBits(p.getValue());
    } else if (ORRA_Int i; ORRA_ValueMgr<ORRA_Int>::getValue(value.m_rawValue, i)) {
        key.cls = i.getEmpty() ? empty : present;
        // Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFF...FF
        // and 1 becomes 0x8000...01.
        key.primary = static_cast<std::uint64_t>(i.getValue()) ^ (1ULL << 63U);
    } else if (ORRA_charlen_t t; ORRA_ValueMgr<ORRA_charlen_t>::getValue(value.m_rawValue, t)) {
        key.cls = t.m_text == nullptr ? empty : present;
        key.byText = true;
        if (t.m_text != nullptr) {
            key.text = t.m_text;
            if (!m_ascending) {
                // Descending bytes: each complemented, and a longer text first among prefixes.
                for (char& c : key.text) {
                    c = static_cast<char>(~static_cast<unsigned char>(c));
                }
                // Complemented, "A" is BE and "AB" is BE BD. With FF added, the second byte
                // decides: BD is below FF, so "AB" stands before "A".
                key.text.push_back('\xFF');
            }
        }
        return key;
    } else {
        key.cls = m_ascending ? 0 : 2;  // not arrived
        return key;
    }
    if (key.cls == present && !m_ascending) {
        key.primary = ~key.primary;
    }
    return key;
}

void SortAlternative::addMembers(const std::vector<std::u16string>& names) {
    std::vector<Member*> added;
    for (const std::u16string& name : names) {
        auto member = std::make_unique<Member>();
        member->name = name;
        // Numbering goes on from the members already held, so members without a value stand in the
        // order they were added.
        member->index = static_cast<std::int32_t>(m_members.size());
        added.push_back(member.get());
        m_members.emplace(name, std::move(member));
    }
    place(added);
}

void SortAlternative::intoRest(Member* member) {
    // The set keeps one member per key, so ties have to set equal values apart; otherwise insert()
    // would return another member's position. A set iterator stays valid while others come and go,
    // which lets pos be kept.
    member->pos = m_all.insert(member).first;
    member->inTop = false;
}

SortAlternative::Member* SortAlternative::takeBestOfRest() {
    Member* best = *m_all.begin();
    m_all.erase(m_all.begin());
    return best;
}

void SortAlternative::insertOrdered(Member* member) {
    if (m_order == AlternativeOrder::Set) {
        intoRest(member);
        return;
    }
    // The threshold first: a member that does not beat the window's last entry only takes its
    // place in the rest.
    if (m_top.size() == m_window) {
        // The zero test has to come first, because m_top is then empty and has no back().
        if (m_window == 0 || !(member->key < m_top.back()->key)) {
            intoRest(member);
            return;
        }
        Member* worst = m_top.back();
        m_top.pop_back();
        intoRest(worst);
    } else if (!m_all.empty() && (*m_all.begin())->key < member->key) {
        // The window has room, and the rest holds a better one: that one comes up instead.
        intoRest(member);
        Member* best = takeBestOfRest();
        best->inTop = true;
        m_top.push_back(best);  // the rest's best stands after everything in the window
        return;
    }
    // The upper bound keeps m_top sorted, which the threshold test relies on when it takes back()
    // for the worst entry.
    m_top.insert(std::upper_bound(m_top.begin(), m_top.end(), member, ByKey{}), member);
    member->inTop = true;
}

void SortAlternative::eraseOrdered(Member* member) {
    if (!member->inTop) {
        m_all.erase(member->pos);  // its own position: no comparison
        return;
    }
    m_top.erase(std::find(m_top.begin(), m_top.end(), member));
    member->inTop = false;
    // Refilled at once from the rest, so the window runs short only when the rest is empty and no
    // member outside it is better than one inside.
    if (!m_all.empty()) {
        Member* best = takeBestOfRest();
        best->inTop = true;
        m_top.push_back(best);
    }
}

// Works in separate passes because the containers are ordered by the keys: all moved members are
// taken out under their old keys, then all get new ones, and only then are they put back. Clears
// the list it is given.
void SortAlternative::place(std::vector<Member*>& moved) {
    struct Moving {
        Member* member;
        Key previous;
        bool placed;
    };
    std::vector<Moving> moving;
    moving.reserve(moved.size());
    for (Member* member : moved) {
        moving.push_back({member, member->key, member->placed});
        if (member->placed) {
            eraseOrdered(member);
        }
        member->moved = false;
    }
    // Ties are handed out in this order, so members that arrive at the same value together keep
    // the order they stood in before.
    std::sort(moving.begin(), moving.end(), [](const Moving& a, const Moving& b) {
        if (a.placed != b.placed) {
            return a.placed;  // members not placed yet stood after everything
        }
        return a.placed ? a.previous < b.previous : a.member->index < b.member->index;
    });
    const std::uint8_t present = m_ascending ? 1 : 0;
    std::vector<Member*> first;
    for (Moving& m : moving) {
        Key key = keyOf(m.member->value, m.member->index);
        if (key.cls == present && !key.byText) {
            // Positive means the member comes from further back and lands behind its equals, with
            // a tie above all earlier ones. Negative means it comes from the front and lands
            // before them. Zero keeps its old tie and so its place. A member not placed yet counts
            // as coming from the back.
            const int from = m.placed ? compareValue(m.previous, key) : 1;
            if (from == 0) {
                key.tie = m.previous.tie;
            } else if (from > 0) {
                key.tie = ++m_high;
            } else {
                first.push_back(m.member);
            }
        }
        m.member->key = std::move(key);
    }
    // Runs backwards because each tie is lower than the last: with m_low at 0, A and B moving back
    // together get -2 and -1, so A stays ahead of B.
    for (auto it = first.rbegin(); it != first.rend(); ++it) {
        (*it)->key.tie = --m_low;
    }
    for (const Moving& m : moving) {
        insertOrdered(m.member);
        m.member->placed = true;
    }
    moved.clear();
}

void SortAlternative::windowMembers(std::vector<Member*>& out) const {
    out.clear();
    if (m_order == AlternativeOrder::ThresholdTopN) {
        out.insert(out.end(), m_top.begin(), m_top.end());
        return;
    }
    for (auto it = m_all.begin(); it != m_all.end() && out.size() < m_window; ++it) {
        out.push_back(*it);
    }
}

std::vector<std::u16string> SortAlternative::window() const {
    std::vector<Member*> members;
    windowMembers(members);
    std::vector<std::u16string> out;
    for (const Member* member : members) {
        out.push_back(member->name);
    }
    return out;
}

void SortAlternative::updateSortAndFilter(MapInstrumentToFieldValueAccessor* pMap,
                                          DS::MultiFieldValueList& out,
                                          const DS::HandlerList<DS::MultiChangeEventArgs>& changes,
                                          DS::DataStreamChannel& sender) {
    // Copied before anything moves, as the comparison by position further down needs the old
    // window.
    windowMembers(m_previous);
    bool resort = false;
    // The window's fields are taken from what the update's walk found, not looked up by name,
    // unless a list without the sort field (not walked into) may be the one a look-up finds.
    ++m_stamp;
    bool unstamped = false;
    for (ListPairFieldValueAccessor* fields = pMap->getFirstFieldList(); fields != nullptr;
         fields = pMap->getNextFieldList()) {
        if (!DS::MoveToField(fields, u"LAST")) {
            unstamped = true;
            continue;
        }
        auto it = m_members.find(pMap->getCurrentInstrument());
        if (it == m_members.end()) {
            continue;
        }
        Member& member = *it->second;
        const char16_t* formatted = fields->getFormattedValue();
        // Only a change of the formatted text asks for a re-sort; a raw value that changes under
        // the same text is stored and waits.
        if (member.value.m_sFormattedValue != std::u16string_view(formatted)) {
            resort = true;
        }
        member.value.assign(formatted, fields->getRawValue());
        // If an instrument comes twice in one update, its value is taken from the last list but
        // its fields from the first.
        if (member.stamp != m_stamp) {
            member.stamp = m_stamp;
            member.fields = fields;
        }
        if (!member.moved) {
            member.moved = true;
            m_moved.push_back(&member);
        }
    }
    auto fieldsOf = [&](const Member* member) {
        return unstamped                  ? pMap->findFieldList(member->name.c_str())
               : member->stamp == m_stamp ? member->fields
                                          : nullptr;
    };
    if (!resort) {
        // Nothing moves: the moved members wait, with their new values, for the next re-sort
        // (as the engine's do), and the window's fields go out.
        for (const Member* member : m_previous) {
            if (ListPairFieldValueAccessor* fields = fieldsOf(member)) {
                DS::InstrumentFields& entry = out.emplace_back();
                entry.first = member->name;
                DS::ListWithRawData_Accessor2CLI(fields, entry.second);
            }
        }
        return;
    }
    place(m_moved);
    windowMembers(m_now);
    std::shared_ptr<DS::ChangeItemList> records;
    for (std::size_t j = 0; j < m_now.size(); ++j) {
        const Member* cur = m_now[j];
        // A position with a new occupant gets a change record and that instrument's full current
        // fields, since the update may hold only some of them or none. An unchanged position sends
        // just what the update brought.
        if (j < m_previous.size() && m_previous[j] != cur) {
            if (!records) {
                records = std::make_shared<DS::ChangeItemList>();
            }
            DS::ChangeItem& item = records->emplace_back();
            item.Action = DS::ActionType::CHANGE_ITEM;
            item.strPreviousInstrument = m_previous[j]->name;
            item.strInstrument = cur->name;
            item.Index = static_cast<std::int32_t>(j);
            if (ListPairFieldValueAccessor* current =
                    Get_VelaRealtime(m_rate)->getCurrentFields(m_owner, cur->name.c_str(), true)) {
                DS::InstrumentFields& entry = out.emplace_back();
                entry.first = cur->name;
                DS::ListWithRawData_Accessor2CLI(current, entry.second);
                // The list was obtained here and is released once its contents are copied into the
                // entry.
                current->release();
            }
        } else if (ListPairFieldValueAccessor* fields = fieldsOf(cur)) {
            DS::InstrumentFields& entry = out.emplace_back();
            entry.first = cur->name;
            DS::ListWithRawData_Accessor2CLI(fields, entry.second);
        }
    }
    // Handlers run before this method returns, so they learn of the new occupants before the
    // caller goes on with out. All of them share one set of records.
    if (records && changes) {
        const DS::MultiChangeEventArgs e(records);
        for (const auto& handler : *changes) {
            handler(sender, e);
        }
    }
}

}  // namespace Norvane::Bench
