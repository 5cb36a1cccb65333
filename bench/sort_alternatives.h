// What a good engineer would write instead of the sort engine, behind the same interface and on
// the same work: the update accessor walked the same way, the instrument found in a hashed map,
// the display text and raw value stored, the window compared with the previous one into
// ChangeItems, the window's fields converted. Two orders: a std::set keyed like the engine
// (value, then a stamp that keeps equal values in their previous order, or the index for texts),
// each member holding its own position in the set so that taking it out costs no comparison; and
// a threshold top-N: the window in a small sorted vector, the rest in such a set, and a member
// outside the window whose new value does not beat the window's last entry only repositioned in
// the rest, after one comparison against that threshold. Both give the engine's windows and
// records exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "marshal/field_values.h"
#include "norvane/handler.h"
#include "zentmgr.h"

namespace Norvane::Bench {

namespace DS = Data::DataStreaming;

enum class AlternativeOrder { Set, ThresholdTopN };

class SortAlternative {
  public:
    SortAlternative(AlternativeOrder order, bool ascending, std::int32_t window,
                    IVelaRealtimeClient* owner, std::int32_t rate);
    ~SortAlternative();
    SortAlternative(const SortAlternative&) = delete;
    SortAlternative& operator=(const SortAlternative&) = delete;

    // The list subscription's members, in order, without values.
    void addMembers(const std::vector<std::u16string>& names);
    void updateSortAndFilter(MapInstrumentToFieldValueAccessor* pMap, DS::MultiFieldValueList& out,
                             const DS::HandlerList<DS::MultiChangeEventArgs>& changes,
                             DS::DataStreamChannel& sender);
    std::vector<std::u16string> window() const;
    static std::uint64_t comparisons();

    struct Member;
    struct Key {
        std::uint8_t cls = 0;
        std::uint64_t primary = 0;
        std::string text;  // texts compare here, by their bytes
        std::int64_t tie = 0;
        bool byText = false;  // equal texts go by index, equal numbers by stamp
        friend int compareValue(const Key& a, const Key& b);
        friend bool operator<(const Key& a, const Key& b);
    };

  private:
    struct ByKey {
        bool operator()(const Member* a, const Member* b) const;
    };
    using Ordered = std::set<Member*, ByKey>;
    Key keyOf(const DS::FormatAndRawFieldValueDS& value, std::int32_t index) const;
    void place(std::vector<Member*>& moved);
    void insertOrdered(Member* member);
    void eraseOrdered(Member* member);
    void intoRest(Member* member);
    Member* takeBestOfRest();
    // The window's members, into out (cleared first).
    void windowMembers(std::vector<Member*>& out) const;

    AlternativeOrder m_order;
    bool m_ascending;
    std::size_t m_window;
    IVelaRealtimeClient* m_owner;
    std::int32_t m_rate;
    std::unordered_map<std::u16string, std::unique_ptr<Member>> m_members;
    Ordered m_all;               // Set: everything; ThresholdTopN: the rest
    std::vector<Member*> m_top;  // ThresholdTopN: the window, in order
    std::int64_t m_high = 0;
    std::int64_t m_low = 0;
    // Kept between updates so that an update allocates nothing of its own: the members moved by
    // the update being read, and the window before it.
    std::vector<Member*> m_moved;
    std::vector<Member*> m_previous;
    std::vector<Member*> m_now;
    std::uint64_t m_stamp = 0;
};

}  // namespace Norvane::Bench
