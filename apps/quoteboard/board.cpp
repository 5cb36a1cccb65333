/*
 * Keeps what a quote board shows of one subscription: the sorted window, the cells that moved,
 * statuses and recent errors. reset() clears it all for a new subscription, apply() then takes one
 * event at a time and updates the part its type concerns, and the other methods answer from that
 * state. Times come from the caller, so apply() and eventsPerSecond() must be given the same
 * clock.
 */
#include "board.h"

#include <algorithm>

namespace Norvane::QuoteBoard {

void Board::reset(std::vector<std::u16string> initialRows) {
    // A new subscription: nothing of the previous one's statuses or errors is shown any more.
    m_window.reset(std::move(initialRows));
    m_movedAt.clear();
    m_statuses.clear();
    m_chainStatus = "-";
    m_chainNotFound = false;
    m_chainSize = 0;
    m_errors.clear();
    m_recent.clear();
}

std::size_t Board::rowsWithoutValues() const {
    // A row whose instrument is in trouble is left out, even though it has no values either.
    return static_cast<std::size_t>(std::count_if(
        m_window.rows().begin(), m_window.rows().end(), [this](const DS::SortedWindow::Row& row) {
            return row.fields.empty() && !troubleOf(row.instrument);
        }));
}

void Board::apply(const Event& event, Clock::time_point now) {
    m_recent.push_back(now);
    if (const auto* change = std::get_if<DS::MultiChangeEventArgs>(&event)) {
        m_window.apply(*change);
    } else if (const auto* update = std::get_if<DS::MultiUpdateEventArgs>(&event)) {
        // What moved: a text that changed with a tick up or down flashes.
        std::vector<std::pair<std::u16string, std::u16string>> before;
        for (const auto& [instrument, fields] : *update->SYMsAndFieldsAndValues) {
            for (const auto& [description, value] : fields) {
                before.emplace_back(instrument.value_or(u""), description.FieldName.value_or(u""));
            }
        }
        // The old texts have to be copied before the window takes the update, which replaces them.
        std::vector<std::string> oldTexts;
        for (const auto& [instrument, field] : before) {
            oldTexts.push_back(cell(instrument, DS::ToUtf8(field)).text);
        }
        m_window.apply(*update);
        for (std::size_t i = 0; i < before.size(); ++i) {
            const Cell now_ = cell(before[i].first, DS::ToUtf8(before[i].second));
            // "1.10" to "1.12" with a tick up flashes; a first value, an unchanged text or a tick
            // of 0 does not.
            if (!oldTexts[i].empty() && now_.text != oldTexts[i] && now_.direction != 0) {
                m_movedAt[before[i]] = now;
            }
        }
    } else if (const auto* status = std::get_if<DS::StatusEventArgs>(&event)) {
        m_statuses[status->Instrument.value_or(u"")] = status->Status;
    } else if (const auto* chain = std::get_if<DS::ChainStatusEventArgs>(&event)) {
        m_chainStatus = DS::ToString(chain->Status);
        if (chain->Status == DS::ChainStatus::COMPLETE) {
            // A negative index counts as 0, since the cast would turn it into a huge size.
            m_chainSize = static_cast<std::size_t>(std::max(0, chain->Index));
        }
        // Worked out anew at each chain status, so a later one can clear it.
        m_chainNotFound = !chain->IsChain && (chain->Status == DS::ChainStatus::BEGIN_NOT_FOUND ||
                                              chain->Status == DS::ChainStatus::NOT_A_CHAIN);
    } else if (const auto* error = std::get_if<DS::GenericMessageErrorEventArgs>(&event)) {
        m_errors.push_back(DS::ToUtf8(error->Description));
        while (m_errors.size() > kErrorsKept) {
            m_errors.pop_front();
        }
    }
}

Cell Board::cell(const std::u16string& instrument, const std::string& field) const {
    Cell out;
    const std::u16string name = DS::FromUtf8(field);
    if (const DS::SortedWindow::Row* row = m_window.find(instrument)) {
        if (const DS::SortedWindow::Cell* held = row->field(name)) {
            out.text = DS::ToUtf8(held->value.FormattedValue);
            out.direction = held->tick == DS::TickValue::TICK_UP     ? 1
                            : held->tick == DS::TickValue::TICK_DOWN ? -1
                                                                     : 0;
        }
    }
    // Looked up apart from the row, so the time is kept while the row changes place.
    if (auto moved = m_movedAt.find({instrument, name}); moved != m_movedAt.end()) {
        out.changedAt = moved->second;
    }
    return out;
}

std::optional<DS::SymStatus> Board::statusOf(const std::u16string& instrument) const {
    auto it = m_statuses.find(instrument);
    return it == m_statuses.end() ? std::nullopt : std::optional(it->second);
}

std::map<std::string, int> Board::statusCounts() const {
    std::map<std::string, int> counts;
    for (const auto& [instrument, status] : m_statuses) {
        ++counts[DS::ToString(status)];
    }
    return counts;
}

double Board::eventsPerSecond(Clock::time_point now) {
    // Relies on times arriving in order. With events at 0.0, 0.4 and 1.2 s, asking at 1.3 s drops
    // the first and gives 2.
    while (!m_recent.empty() && now - m_recent.front() > std::chrono::seconds(1)) {
        m_recent.pop_front();
    }
    return static_cast<double>(m_recent.size());
}

}  // namespace Norvane::QuoteBoard
