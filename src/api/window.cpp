// The host's window copy: change records applied by position, updates by instrument.
#include "norvane/window.h"

#include <algorithm>

#include "delivery/log_internal.h"
#include "norvane/printing.h"

namespace Norvane::Data::DataStreaming {

namespace {

// Compares only values held as the same type, double or 64-bit integer; a mixed pair or any other
// type gives NO_TICK. From 10.0 to 10.5 is TICK_UP.
TickValue tickOf(const RawFieldValue& before, const RawFieldValue& after) {
    auto compare = [](auto a, auto b) {
        return a < b ? TickValue::TICK_UP : (b < a ? TickValue::TICK_DOWN : TickValue::UNCHANGED);
    };
    if (const auto* a = std::get_if<double>(&before)) {
        if (const auto* b = std::get_if<double>(&after)) {
            return compare(*a, *b);
        }
    }
    if (const auto* a = std::get_if<std::int64_t>(&before)) {
        if (const auto* b = std::get_if<std::int64_t>(&after)) {
            return compare(*a, *b);
        }
    }
    return TickValue::NO_TICK;
}

}  // namespace

// Returns a pointer into the row's own storage, so it must not be kept across a later apply or
// reset.
const SortedWindow::Cell* SortedWindow::Row::field(std::u16string_view name) const {
    for (const auto& [field, cell] : fields) {
        if (field == name) {
            return &cell;
        }
    }
    return nullptr;
}

SortedWindow::SortedWindow(std::vector<std::u16string> initialRows) {
    reset(std::move(initialRows));
}

// Starts over with one row without fields per instrument and both counters at zero. m_rows and
// m_instruments run in parallel: the same index means the same row in both, and every later change
// must keep it so.
void SortedWindow::reset(std::vector<std::u16string> initialRows) {
    m_rows.clear();
    m_instruments = std::move(initialRows);
    for (const std::u16string& instrument : m_instruments) {
        m_rows.push_back(Row{instrument, {}});
    }
    m_misfits = 0;
    m_updatesOutside = 0;
    m_indexStale = true;
}

// Rebuilt on the first look-up after a change, so a run of change records costs one rebuild at
// most. Rows A, B, A give A the positions 0 and 2, in ascending order, and B the position 1.
const SortedWindow::RowIndex& SortedWindow::index() const {
    if (m_indexStale) {
        m_rowsOf.clear();
        for (std::size_t j = 0; j < m_instruments.size(); ++j) {
            m_rowsOf[m_instruments[j]].push_back(j);
        }
        m_indexStale = false;
    }
    return m_rowsOf;
}

bool SortedWindow::contains(std::u16string_view instrument) const {
    return index().find(instrument) != index().end();
}

const SortedWindow::Row* SortedWindow::find(std::u16string_view instrument) const {
    auto it = index().find(instrument);
    // With an instrument at several positions, the topmost row is returned.
    return it == index().end() ? nullptr : &m_rows[it->second.front()];
}

void SortedWindow::misfit(const ChangeItem& item, const char* why) {
    ++m_misfits;
    logEvent(LogLevel::Warning, nullptr, "window",
             "a change record does not fit the window copy of " + std::to_string(m_rows.size()) +
                 " rows (" + why + "): " + ToString(item));
}

bool SortedWindow::applyOne(const ChangeItem& item) {
    // Set before any check, so a refused record merely costs a needless rebuild.
    m_indexStale = true;
    const std::u16string name = item.strInstrument.value_or(u"");
    // A negative Index turns into a huge number here, which is why each case tests item.Index
    // itself as well.
    const auto index = static_cast<std::size_t>(item.Index);
    const auto at = [&](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };
    switch (item.Action) {
        case ActionType::ADD_ITEM:
            // An index equal to the row count is allowed and appends; the other two actions need
            // an existing row.
            if (item.Index < 0 || index > m_rows.size()) {
                misfit(item, "no such position");
                return false;
            }
            m_rows.insert(m_rows.begin() + at(index), Row{name, {}});
            m_instruments.insert(m_instruments.begin() + at(index), name);
            return true;
        case ActionType::REMOVE_ITEM:
            // The name must match too, so that a copy out of step with the records does not lose
            // the wrong row.
            if (item.Index < 0 || index >= m_rows.size() || m_instruments[index] != name) {
                misfit(item, "no such row");
                return false;
            }
            m_rows.erase(m_rows.begin() + at(index));
            m_instruments.erase(m_instruments.begin() + at(index));
            return true;
        case ActionType::CHANGE_ITEM:
            // The row is checked against the instrument being replaced, with an absent name
            // counting as empty.
            if (item.Index < 0 || index >= m_rows.size() ||
                m_instruments[index] != item.strPreviousInstrument.value_or(u"")) {
                misfit(item, "no such row");
                return false;
            }
            // The new row starts without fields: values and ticks of the previous instrument must
            // not show under the new name.
            m_rows[index] = Row{name, {}};
            m_instruments[index] = name;
            return true;
    }
    // Reached only by an action value outside the three cases, since each of them returns.
    misfit(item, "unknown action");
    return false;
}

bool SortedWindow::apply(const ChangeItemList& changes) {
    bool fitted = true;
    for (const ChangeItem& item : changes) {
        // applyOne stands first so that && cannot skip it: after a misfit the remaining records
        // are still applied, and the result stays false.
        fitted = applyOne(item) && fitted;
    }
    return fitted;
}

bool SortedWindow::apply(const MultiChangeEventArgs& e) {
    // A missing list counts as nothing to do, hence as fitting.
    return e.MultiChangeList == nullptr || apply(*e.MultiChangeList);
}

bool SortedWindow::apply(const MultiUpdateEventArgs& e) {
    if (e.SYMsAndFieldsAndValues == nullptr) {
        return true;
    }
    bool inside = true;
    for (const auto& [instrument, list] : *e.SYMsAndFieldsAndValues) {
        // Updates change no row's instrument, so the index stays valid through the whole loop.
        const auto rows = index().find(instrument ? std::u16string_view(*instrument) : u"");
        if (rows == index().end()) {
            // Counts instruments, not events: one event with two unknown instruments adds two. The
            // others in it are still applied.
            ++m_updatesOutside;
            inside = false;
            continue;
        }
        // An instrument shown at several positions gets the values in each of its rows.
        for (const std::size_t j : rows->second) {
            Row& row = m_rows[j];
            for (const auto& [description, value] : list) {
                const std::u16string_view field =
                    description.FieldName ? std::u16string_view(*description.FieldName) : u"";
                auto cell = std::find_if(row.fields.begin(), row.fields.end(),
                                         [&](const auto& held) { return held.first == field; });
                if (cell == row.fields.end()) {
                    // A first value has nothing to be compared with, so it carries no tick.
                    row.fields.emplace_back(std::u16string(field), Cell{value, TickValue::NO_TICK});
                } else {
                    const TickValue tick = tickOf(cell->second.value.RawValue, value.RawValue);
                    // An equal value keeps the last direction: 10.0, 10.5, 10.5 still shows
                    // TICK_UP. NO_TICK does overwrite it, for instance when the value's type
                    // changes.
                    if (tick != TickValue::UNCHANGED) {
                        cell->second.tick = tick;
                    }
                    // Must follow tickOf, which needs the old value.
                    cell->second.value = value;
                }
            }
        }
    }
    return inside;
}

}  // namespace Norvane::Data::DataStreaming
