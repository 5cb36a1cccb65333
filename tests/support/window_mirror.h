// The host's copy of a chain or of a sorted window, kept from the change records alone, as the
// public header tells hosts to keep it: the library's own SortedWindow.
#pragma once

#include <string>
#include <vector>

#include "norvane/window.h"

namespace Norvane::Testing {

class WindowMirror {
  public:
    WindowMirror() = default;
    explicit WindowMirror(std::vector<std::u16string> initial) : m_window(std::move(initial)) {}

    // Applies the records in list order. Returns false when a record names a position the copy
    // does not have, or a previous instrument other than the one there.
    bool apply(const Data::DataStreaming::ChangeItemList& changes) {
        return m_window.apply(changes);
    }

    const std::vector<std::u16string>& rows() const { return m_window.instruments(); }
    bool contains(const std::u16string& name) const { return m_window.contains(name); }

  private:
    Data::DataStreaming::SortedWindow m_window;
};

}  // namespace Norvane::Testing
