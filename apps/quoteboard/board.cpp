#include "board.h"

#include <algorithm>

namespace Norvane::QuoteBoard {

std::string narrow(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::u16string widen(const std::string& text) {
    return {text.begin(), text.end()};
}

void Board::reset(std::vector<std::u16string> initialRows) {
    m_rows = std::move(initialRows);
    m_consistent = true;
}

void Board::applyChanges(const DS::ChangeItemList& changes) {
    for (const DS::ChangeItem& item : changes) {
        const auto index = static_cast<std::size_t>(item.Index);
        const std::u16string name = item.strInstrument.value_or(u"");
        switch (item.Action) {
            case DS::ActionType::ADD_ITEM:
                if (item.Index >= 0 && index <= m_rows.size()) {
                    m_rows.insert(m_rows.begin() + item.Index, name);
                } else {
                    m_consistent = false;
                }
                break;
            case DS::ActionType::REMOVE_ITEM:
                if (item.Index >= 0 && index < m_rows.size()) {
                    m_rows.erase(m_rows.begin() + item.Index);
                } else {
                    m_consistent = false;
                }
                break;
            case DS::ActionType::CHANGE_ITEM:
                if (item.Index >= 0 && index < m_rows.size()) {
                    m_rows[index] = name;
                } else {
                    m_consistent = false;
                }
                break;
        }
    }
}

void Board::apply(const Event& event, Clock::time_point now) {
    m_recent.push_back(now);
    if (const auto* change = std::get_if<DS::MultiChangeEventArgs>(&event)) {
        applyChanges(*change->MultiChangeList);
    } else if (const auto* update = std::get_if<DS::MultiUpdateEventArgs>(&event)) {
        for (const auto& [instrument, fields] : *update->SYMsAndFieldsAndValues) {
            auto& cells = m_cells[instrument.value_or(u"")];
            for (const auto& [description, value] : fields) {
                Cell& cell = cells[narrow(description.FieldName.value_or(u""))];
                const std::string text = narrow(value.FormattedValue.value_or(u""));
                const double* fresh = std::get_if<double>(&value.RawValue);
                const std::int64_t* count = std::get_if<std::int64_t>(&value.RawValue);
                const double next = fresh != nullptr   ? *fresh
                                    : count != nullptr ? static_cast<double>(*count)
                                                       : 0;
                const double before = std::strtod(cell.text.c_str(), nullptr);
                if (!cell.text.empty() && text != cell.text &&
                    (fresh != nullptr || count != nullptr)) {
                    cell.direction = next > before ? 1 : next < before ? -1 : 0;
                    cell.changedAt = now;
                }
                cell.text = text;
            }
        }
    } else if (const auto* status = std::get_if<DS::StatusEventArgs>(&event)) {
        m_statuses[status->Instrument.value_or(u"")] = status->Status;
    } else if (const auto* chain = std::get_if<DS::ChainStatusEventArgs>(&event)) {
        m_chainStatus = chainStatusName(chain->Status);
    } else if (const auto* error = std::get_if<DS::GenericMessageErrorEventArgs>(&event)) {
        m_lastError = narrow(error->Description.value_or(u""));
    }
}

const Cell& Board::cell(const std::u16string& instrument, const std::string& field) const {
    static const Cell kEmpty;
    auto row = m_cells.find(instrument);
    if (row == m_cells.end()) {
        return kEmpty;
    }
    auto it = row->second.find(field);
    return it == row->second.end() ? kEmpty : it->second;
}

std::map<std::string, int> Board::statusCounts() const {
    std::map<std::string, int> counts;
    for (const auto& [instrument, status] : m_statuses) {
        ++counts[statusName(status)];
    }
    return counts;
}

double Board::eventsPerSecond(Clock::time_point now) {
    while (!m_recent.empty() && now - m_recent.front() > std::chrono::seconds(1)) {
        m_recent.pop_front();
    }
    return static_cast<double>(m_recent.size());
}

std::string statusName(DS::SymStatus status) {
    switch (status) {
        case DS::SymStatus::PENDING:
            return "PENDING";
        case DS::SymStatus::OK:
            return "OK";
        case DS::SymStatus::STALE:
            return "STALE";
        case DS::SymStatus::INFO:
            return "INFO";
        case DS::SymStatus::CLOSED:
            return "CLOSED";
        case DS::SymStatus::DELAYED:
            return "DELAYED";
        case DS::SymStatus::NOPERMISSION:
            return "NOPERMISSION";
        case DS::SymStatus::OPENED_SUBSCRIPTION_LIMIT_EXCEEDED:
            return "LIMIT_EXCEEDED";
    }
    return "STATUS " + std::to_string(static_cast<int>(status));
}

std::string chainStatusName(DS::ChainStatus status) {
    switch (status) {
        case DS::ChainStatus::OK:
            return "OK";
        case DS::ChainStatus::EMPTY:
            return "EMPTY";
        case DS::ChainStatus::NOT_A_CHAIN:
            return "NOT_A_CHAIN";
        case DS::ChainStatus::CHAIN_ERROR:
            return "CHAIN_ERROR";
        case DS::ChainStatus::BEGIN_NOT_FOUND:
            return "NOT_FOUND";
        case DS::ChainStatus::END_NOT_FOUND:
            return "END_NOT_FOUND";
        case DS::ChainStatus::CLOSE:
            return "CLOSE";
        case DS::ChainStatus::COMPLETE:
            return "COMPLETE";
        case DS::ChainStatus::NOPERMISSION:
            return "NOPERMISSION";
        case DS::ChainStatus::STALE:
            return "STALE";
        case DS::ChainStatus::OPENED_SUBSCRIPTION_LIMIT_EXCEEDED:
            return "LIMIT_EXCEEDED";
    }
    return "STATUS " + std::to_string(static_cast<int>(status));
}

}  // namespace Norvane::QuoteBoard
