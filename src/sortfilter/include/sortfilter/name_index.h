// NameIndex: an open-addressed index of entries by name, over entries kept (and owned) elsewhere.
// The sort engine reads an update's instruments through it: one probe in a flat array of hashes
// finds a name, where the buckets of a node-based map cost two or three cache misses per name on
// a chain of many thousands of members.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace Norvane::Data::DataStreaming {

// Entry is a map's node value: entry->first is its name. Entries must not move while indexed.
template <class Entry>
class NameIndex {
  public:
    Entry* find(std::u16string_view name, std::size_t hash) const {
        if (m_slots.empty()) {
            return nullptr;
        }
        for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
            const Slot& slot = m_slots[i];
            if (slot.entry == nullptr) {
                return nullptr;
            }
            if (slot.hash == hash && slot.entry->first == name) {
                return slot.entry;
            }
        }
    }

    // Where a search for hash begins, to fetch ahead of it.
    const void* slotFor(std::size_t hash) const {
        return m_slots.empty() ? nullptr : &m_slots[hash & mask()];
    }
    // The first entry of that hash, most likely the name's own: the caller checks the name.
    Entry* firstWithHash(std::size_t hash) const {
        if (m_slots.empty()) {
            return nullptr;
        }
        for (std::size_t i = hash & mask(); m_slots[i].entry != nullptr; i = (i + 1) & mask()) {
            if (m_slots[i].hash == hash) {
                return m_slots[i].entry;
            }
        }
        return nullptr;
    }

    // entry's name is not indexed yet.
    void insert(std::size_t hash, Entry* entry) {
        if (2 * (m_count + 1) > m_slots.size()) {
            grow();
        }
        place(Slot{hash, entry});
        ++m_count;
    }

    void erase(std::size_t hash, const Entry* entry) {
        if (m_slots.empty()) {
            return;
        }
        std::size_t i = hash & mask();
        while (m_slots[i].entry != entry) {
            if (m_slots[i].entry == nullptr) {
                return;
            }
            i = (i + 1) & mask();
        }
        m_slots[i] = Slot{};
        --m_count;
        // Later entries of the probe run move up into the hole unless their home lies after it,
        // so that no search stops short of them.
        for (std::size_t j = (i + 1) & mask(); m_slots[j].entry != nullptr; j = (j + 1) & mask()) {
            const std::size_t home = m_slots[j].hash & mask();
            const bool homeInHoleToHere =
                i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!homeInHoleToHere) {
                m_slots[i] = m_slots[j];
                m_slots[j] = Slot{};
                i = j;
            }
        }
    }

    void clear() {
        m_slots.clear();
        m_count = 0;
    }
    std::size_t size() const { return m_count; }

  private:
    struct Slot {
        std::size_t hash = 0;
        Entry* entry = nullptr;
    };

    std::size_t mask() const { return m_slots.size() - 1; }

    void place(Slot slot) {
        std::size_t i = slot.hash & mask();
        while (m_slots[i].entry != nullptr) {
            i = (i + 1) & mask();
        }
        m_slots[i] = slot;
    }

    // At most half full, a power of two in size.
    void grow() {
        std::vector<Slot> old = std::move(m_slots);
        m_slots.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
        for (const Slot& slot : old) {
            if (slot.entry != nullptr) {
                place(slot);
            }
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
};

}  // namespace Norvane::Data::DataStreaming
