// The host's copy of a chain or of a sorted window, kept from the change records alone, as the
// public header tells hosts to keep it.
#pragma once

#include <string>
#include <vector>

#include "norvane/records.h"

namespace Norvane::Testing {

class WindowMirror {
  public:
    WindowMirror() = default;
    explicit WindowMirror(std::vector<std::u16string> initial) : m_rows(std::move(initial)) {}

    // Applies the records in list order. Returns false when a record names a position the copy
    // does not have, or a previous instrument other than the one there.
    bool apply(const Data::DataStreaming::ChangeItemList& changes) {
        using Data::DataStreaming::ActionType;
        for (const auto& item : changes) {
            const auto index = static_cast<std::size_t>(item.Index);
            const std::u16string name = item.strInstrument.value_or(u"");
            switch (item.Action) {
                case ActionType::ADD_ITEM:
                    if (item.Index < 0 || index > m_rows.size()) {
                        return false;
                    }
                    m_rows.insert(m_rows.begin() + item.Index, name);
                    break;
                case ActionType::REMOVE_ITEM:
                    if (item.Index < 0 || index >= m_rows.size() || m_rows[index] != name) {
                        return false;
                    }
                    m_rows.erase(m_rows.begin() + item.Index);
                    break;
                case ActionType::CHANGE_ITEM:
                    if (item.Index < 0 || index >= m_rows.size() ||
                        m_rows[index] != item.strPreviousInstrument.value_or(u"")) {
                        return false;
                    }
                    m_rows[index] = name;
                    break;
            }
        }
        return true;
    }

    const std::vector<std::u16string>& rows() const { return m_rows; }
    bool contains(const std::u16string& name) const {
        for (const auto& row : m_rows) {
            if (row == name) {
                return true;
            }
        }
        return false;
    }

  private:
    std::vector<std::u16string> m_rows;
};

}  // namespace Norvane::Testing
