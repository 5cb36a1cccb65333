// SortAndFilter: the engine that keeps the members of a chain or list ordered by one field, shows
// the host a window of the first positions, and keeps the host's copy of that window in step
// through change records and window-only updates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <string_view>
#include <unordered_map>

#include "marshal/field_values.h"
#include "marshal/record_pool.h"
#include "marshal/string_lists.h"
#include "norvane/handler.h"
#include "sortfilter/name_index.h"
#include "sortfilter/ordered_members.h"
#include "sortfilter/position_map.h"
#include "sortfilter/sort_owner.h"
#include "zentmgr.h"

namespace Norvane::Data::DataStreaming {

using MultiRecordFill = RecordFill<MultiFieldValueList>;

// How a re-sort puts the members in order. Both give the order a stable sort of the whole array
// gives; the full sort is the straightforward reference the incremental one is measured and
// checked against. While the members' values are of mixed kinds the comparator need not be an
// order (a typed comparison beside a comparison of texts can make a cycle), so the incremental
// method then sorts everything, and once more after the kinds agree again. Values not arrived
// yet beside values of one kind are no mix, unless one of those shows an empty text.
enum class ResortMethod {
    // Takes out the members whose value changed or that joined since the last re-sort, and
    // places each by one binary search into the rest, which is still in order: about log N
    // inline key comparisons per such member, and at most one block's entries moved.
    Incremental,
    // Stably sorts all members, in one flat array.
    FullStableSort,
};

// Operations run on the thread of the notification that the owning client handles; they never
// overlap (the client holds the engine alive for the notification's whole length).
class SortAndFilter {
    struct ValueEntry;

  public:
    struct SortingElement {
        WString sInstrument;
        // Shared with every member of the same instrument; owned by the engine's value map.
        FormatAndRawFieldValueDS* pFieldValue = nullptr;
        std::int32_t nIndexOriginal = 0;
        // Its value changed, or it joined, since the last re-sort: it may be out of place.
        bool bMoved = false;
        // What it is ordered by, and the block of m_vectSortedElements that holds it.
        SortKey key{};
        OrderedMembers<SortingElement>::Block* pBlock = nullptr;
        // The field list the update being read carries for it, valid while updateStamp is the
        // engine's current one: the window's fields are then taken without a look-up by name.
        std::uint64_t updateStamp = 0;
        ListPairFieldValueAccessor* updateFields = nullptr;
        // The map's entry of its value, so that a member leaving finds it without a look-up.
        std::pair<const WString, ValueEntry>* pValueEntry = nullptr;
    };

    // A member handed to an engine set on a running subscription, with its current sort value.
    struct Seed {
        WString sInstrument;
        std::int32_t nIndexOriginal = 0;
        // The sort field's current value; null when the service has none.
        const FormatAndRawFieldValueDS* pValue = nullptr;
    };

    // No member and no service call yet; copies the owner's update rate.
    SortAndFilter(const WString& sField, bool bSortDir, std::int32_t nbDispInstruments,
                  SortOwner* pRealtimeClient, ResortMethod method = ResortMethod::Incremental);
    virtual ~SortAndFilter();
    SortAndFilter(const SortAndFilter&) = delete;
    SortAndFilter& operator=(const SortAndFilter&) = delete;

    // True when pFirst is placed before pSecond in the comparator's order.
    static bool SortFunction(const SortingElement* pFirst, const SortingElement* pSecond,
                             bool bAscending);
    static bool SortFunctionAscending(const SortingElement* pFirst, const SortingElement* pSecond);
    static bool SortFunctionDescending(const SortingElement* pFirst, const SortingElement* pSecond);
    // Calls of SortFunction on this thread so far; the benchmarks read it.
    static std::uint64_t comparisons();

    // Re-sorts all members and reports the window's changes (raised here); appends the fields of
    // the window's changed and updated occupants to listMultiInstrumentsFields.
    void sort(MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
              MultiRecordFill& listMultiInstrumentsFields,
              const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
              DataStreamChannel& eventSender);
    // Appends the update's field lists of the window's members.
    void fillUpdates(MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
                     MultiRecordFill& listMultiInstrumentsFields);
    // Stores the update's sort values, then re-sorts when one changed, else fills the updates.
    // The fill writes over a pooled list's entries; the plain list is appended to.
    void updateSortAndFilter(MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
                             MultiRecordFill& listMultiInstrumentsFields,
                             const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                             DataStreamChannel& eventSender);
    void updateSortAndFilter(MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue,
                             MultiFieldValueList& listMultiInstrumentsFields,
                             const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                             DataStreamChannel& eventSender);

    // Enters the members with their values and sorts them, raising nothing: the owner tells the
    // host the resulting window itself. For an engine that has no member yet.
    void fill(const std::vector<Seed>& seeds);

    // The instruments of a list subscription join the end of the order without events (the
    // first list is the host's initial window); a member they displace from its index is told
    // as its removal would be.
    void addInternalListSyms(IDSStringListAccessor* pListSYMs,
                             const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
                             const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                             DataStreamChannel& eventSender);
    void addItemForSF(const WString& sInst, std::int32_t indexOriginal,
                      const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
                      const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                      DataStreamChannel& eventSender);
    // False when no member holds indexOriginal: nothing changes, and nothing is to be shown.
    bool changeItemForSF(const WString& sOldInst, const WString& sNewInst,
                         std::int32_t indexOriginal,
                         const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
                         const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                         DataStreamChannel& eventSender);
    void removeItemForSF(const WString& sInst, std::int32_t indexOriginal,
                         const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
                         const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                         DataStreamChannel& eventSender);

    // The owner has put another engine (or none) in its place, possibly from inside a handler
    // this engine's own event called: it raises nothing more, so that no record computed
    // against the window it kept reaches the host after the one that replaced it.
    void retire() { m_retired = true; }
    bool retired() const { return m_retired; }

    // Read access, for the owner and for tests.
    const WString& sortField() const { return m_sField; }
    bool ascending() const { return m_bSortDir; }
    std::int32_t displayedInstruments() const { return m_nbDispInstruments; }
    std::int32_t updateRate() const { return m_nUpdateRate; }
    bool isSorted() const { return m_bSorted; }
    // All members in order, as a copy (O(N)): for tests and for the owner's rare needs.
    std::vector<SortingElement*> elements() const { return m_vectSortedElements.toVector(); }
    std::size_t valueCount() const { return m_mapInstToValue.size(); }
    std::size_t memberCount() const { return m_mapIndexToElement.size(); }
    const FormatAndRawFieldValueDS* valueOf(const WString& instrument) const;
    const SortingElement* memberAt(std::int32_t indexOriginal) const;
    std::size_t windowSize() const;

  private:
    // One window position as the host knows it. The name points at the member's own, which stays
    // while no member is removed or renamed; a caller that does either first copies the names.
    struct WindowSlot {
        const SortingElement* element;
        std::int32_t nIndexOriginal;
        const WString* pInstrument;
    };
    using Window = std::vector<WindowSlot>;

    void snapshotWindow(Window& window) const;
    void sortAgainst(const Window& previous, MapInstrumentToFieldValueAccessor* pMap,
                     MultiRecordFill& listMultiInstrumentsFields,
                     const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                     DataStreamChannel& eventSender);
    using Members = OrderedMembers<SortingElement>;

    void reorder();
    // reorder() will place the moved members one by one (see ResortMethod::Incremental).
    bool reordersIncrementally() const;
    // The moved members stood outside the window and each goes after its last position: the
    // re-sort changes nothing the host sees, so the window needs no snapshot or comparison.
    bool windowKeptByMoves();
    // The update's field lists of the window's members, as fillUpdates appends them, found
    // through the members the update stamped when they are few.
    void appendStampedWindowFields(MapInstrumentToFieldValueAccessor* pMap, MultiRecordFill& list);
    void reorderIncrementally();
    // Sorts everything as a stable sort with the comparator does (by the keys alone while the
    // values are numbers of one kind), then keys every member from the order found.
    void reorderFully(bool texts, bool mixed);
    // The reference: a stable sort of the flat array, nothing else.
    void reorderFlat();
    void stableSort(std::vector<SortingElement*>& all) const;
    // Members whose values are of more than one kind: the comparator may then be no order.
    bool mixedKinds() const;
    // A text kind is present: keys hold text prefixes, and equal prefixes go by the comparator.
    bool textsNow() const;
    SortKey keyOf(const SortingElement& element) const;
    SortKey pendingKey();
    const SortingElement* elementAt(std::size_t position) const;
    // True when a is placed before b in the final order of this engine's direction.
    bool before(const SortingElement* a, const SortingElement* b) const;
    void markMoved(SortingElement* element);
    // Takes element out of its value's members.
    void unlinkValue(SortingElement* element);
    // Returns true when the instrument's value was already known.
    bool enterMember(const WString& sInst, std::int32_t indexOriginal);
    // The member at indexOriginal, if any, leaves as its removal would.
    void removeEarlierAt(std::int32_t indexOriginal,
                         const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
                         const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                         DataStreamChannel& eventSender);
    // The value of sInst, made when unknown, with element entered among its members.
    // entry: the one of sInst if the caller has it, else null (it is looked up).
    FormatAndRawFieldValueDS* linkValue(const WString& sInst, SortingElement* element, bool& known,
                                        std::pair<const WString, ValueEntry>* entry = nullptr);
    bool appendCurrentFields(const WString& sInst, MultiRecordFill& list);
    void appendUpdateFields(MapInstrumentToFieldValueAccessor* pMap, const SortingElement& element,
                            MultiRecordFill& list);
    // Takes the member under indexOriginal out, with the events a removal raises.
    void removeMember(const WString& sInst, std::int32_t indexOriginal,
                      const HandlerList<MultiUpdateEventArgs>& multiUpdateCallBack,
                      const HandlerList<MultiChangeEventArgs>& multiChangeItemCallBack,
                      DataStreamChannel& eventSender);
    template <class Args>
    void raise(const HandlerList<Args>& handlers, DataStreamChannel& sender, const Args& e) const;

    WString m_sField;
    bool m_bSortDir;
    std::int32_t m_nbDispInstruments;
    // The members in order, kept in blocks; elements() gives them as one flat array.
    Members m_vectSortedElements;
    PositionMap<std::unique_ptr<SortingElement>> m_mapIndexToElement;
    // One value per instrument, with the members that show it: a new value moves them all.
    struct ValueEntry {
        // In the map's node, which never moves: the members point at it, and an update reading
        // it costs no load beyond the node's own.
        FormatAndRawFieldValueDS value;
        std::vector<SortingElement*> members;
        std::uint8_t kind = 0;  // of the value, as kindOf gives it
    };
    static std::uint8_t kindOf(const FormatAndRawFieldValueDS& value);
    // Adds or takes away members of the entry's value from the counts per kind.
    void countMembers(const ValueEntry& entry, std::size_t members, bool add);
    // Stores a new value and keeps the members' count per kind.
    void assignValue(ValueEntry& entry, const char16_t* formatted, const ORRA_Value& raw);
    // Hashed and transparent, so that an update's instrument is looked up in one probe without a
    // string made for it.
    using ValueMap = std::unordered_map<WString, ValueEntry, NameHash, std::equal_to<>>;
    ValueMap m_mapInstToValue;
    // The same entries by name, looked up once per field list of an update.
    NameIndex<ValueMap::value_type> m_valueIndex;
    // The field lists of an update being read ahead of the one whose value is stored (see
    // readUpdate), in a ring.
    struct Ahead {
        ListPairFieldValueAccessor* fields = nullptr;
        // Copied: the service's text need not outlast its cursor.
        WString instrument;
        std::size_t hash = 0;
        ValueMap::value_type* candidate = nullptr;
        bool hasSortField = false;
    };
    static constexpr std::size_t kAheadRing = 32;
    std::array<Ahead, kAheadRing> m_ahead;
    // Stores one field list's sort value; true when its text changed or is new.
    bool storeValue(Ahead& item, bool stamping);
    // Gives the entry's members fields as their list in the update being read, unless an
    // earlier list of theirs came first.
    void stampFirstList(const ValueEntry& entry, ListPairFieldValueAccessor* fields);
    // The members with bMoved set, in no order.
    std::vector<SortingElement*> m_moved;
    // Members per kind of their value: 0 not arrived (no kind, no text), 1 price, 2 integer,
    // 3 date, 4 time, 5 string with length, 6 enumeration, 7 text, 8 no kind with a text; and
    // the members of a typed value whose display text is empty.
    static constexpr std::size_t kKinds = 9;
    std::array<std::size_t, kKinds> m_membersOfKind{};
    std::size_t m_blankTypedMembers = 0;
    // The last re-sort ran while the kinds were mixed: the rest may be out of order under the
    // comparator now, so the next re-sort sorts everything.
    bool m_orderSuspect = false;
    // What the keys hold now (see textsNow), and the stamps handed out so far.
    bool m_textKeys = false;
    std::int64_t m_highStamp = 0;
    std::int64_t m_lowStamp = 0;
    std::int64_t m_pendingStamp = 0;
    // The update being read (see SortingElement::updateFields) and its stamp.
    MapInstrumentToFieldValueAccessor* m_pStampedMap = nullptr;
    std::uint64_t m_updateStamp = 0;
    // The members the update being read stamped, while they are few (else m_manyStamped).
    static constexpr std::size_t kStampedKept = 16;
    std::vector<const SortingElement*> m_stamped;
    bool m_manyStamped = false;
    // Kept between re-sorts to spare their allocations: the window before the re-sort of an
    // update, the members being placed with their previous keys, those placed before equals.
    Window m_windowBefore;
    struct Moving {
        SortingElement* element;
        SortKey previous;
        // From its value now; its tie is settled when it is placed.
        SortKey fresh;
    };
    // The moved members with their keys before and after, ready for reorderIncrementally.
    void prepareMoving();
    std::vector<Moving> m_movingScratch;
    bool m_movingPrepared = false;
    std::vector<SortingElement*> m_firstScratch;
    std::vector<Members::Entry> m_entriesScratch;
    // The lists of the records the engine raises itself, used again once the host drops them.
    std::shared_ptr<RecordPool<MultiFieldValueList>> m_updateRecords =
        RecordPool<MultiFieldValueList>::make();
    std::shared_ptr<RecordPool<ChangeItemList>> m_changeRecords =
        RecordPool<ChangeItemList>::make();
    ResortMethod m_method;
    bool m_bSorted = false;
    bool m_retired = false;
    // The owning RealtimeClient, seen through what the engine needs of it; null in tests that
    // drive an engine alone.
    SortOwner* m_pOwnerClient;
    std::int32_t m_nUpdateRate;
};

}  // namespace Norvane::Data::DataStreaming
