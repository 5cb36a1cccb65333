// SortedWindow: the host's copy of a sorted window (or of a plain chain), kept from the
// OnMultiChange and OnMultiUpdate records by the library's rule, with the latest value of each
// field of each row and the tick direction of its last change. A record that does not fit the
// copy is reported (to the log hook and by consistent()) and left out, instead of corrupting it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvane/enums.h"
#include "norvane/export.h"
#include "norvane/records.h"

namespace Norvane::Data::DataStreaming {

// Not thread-safe: apply the records on one thread at a time (the handler's, or the host's
// thread that dispatches an EventQueue), and read the copy there.
class NORVANE_EXPORT SortedWindow {
  public:
    struct Cell {
        FieldValue value;
        // For prices and integers, how the last change moved the value; NO_TICK at first and for
        // other kinds.
        TickValue tick = TickValue::NO_TICK;
    };
    struct Row {
        std::u16string instrument;
        // In the order the fields first arrived.
        std::vector<std::pair<std::u16string, Cell>> fields;
        // The field's cell, or null before it arrived.
        const Cell* field(std::u16string_view name) const;
    };

    // Empty, as for a sorted chain; a sorted list starts with the first n instruments of Syms.
    SortedWindow() = default;
    explicit SortedWindow(std::vector<std::u16string> initialRows);
    void reset(std::vector<std::u16string> initialRows = {});

    // ADD_ITEM inserts at Index, REMOVE_ITEM erases Index, CHANGE_ITEM replaces the instrument at
    // Index, in list order. Returns false when a record named a position the copy does not have,
    // or a row other than the one there; that record is left out.
    bool apply(const MultiChangeEventArgs& e);
    bool apply(const ChangeItemList& changes);
    // Stores each field's latest value in the rows of its instrument. Returns false when an
    // instrument is not in the copy (counted, not stored).
    bool apply(const MultiUpdateEventArgs& e);

    const std::vector<Row>& rows() const { return m_rows; }
    // The first row of the instrument, or null.
    const Row* find(std::u16string_view instrument) const;
    const std::vector<std::u16string>& instruments() const { return m_instruments; }
    std::size_t size() const { return m_rows.size(); }
    bool contains(std::u16string_view instrument) const;
    // False once a change record did not fit.
    bool consistent() const { return m_misfits == 0; }
    std::size_t misfits() const { return m_misfits; }
    std::size_t updatesOutside() const { return m_updatesOutside; }

  private:
    using RowIndex =
        std::unordered_map<std::u16string, std::vector<std::size_t>, NameHash, std::equal_to<>>;

    bool applyOne(const ChangeItem& item);
    void misfit(const ChangeItem& item, const char* why);
    // The rows of each instrument; made again after change records moved the rows.
    const RowIndex& index() const;

    std::vector<Row> m_rows;
    std::vector<std::u16string> m_instruments;
    std::size_t m_misfits = 0;
    std::size_t m_updatesOutside = 0;
    mutable RowIndex m_rowsOf;
    mutable bool m_indexStale = true;
};

}  // namespace Norvane::Data::DataStreaming
