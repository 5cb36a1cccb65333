// PositionMap: what a chain or list holds at each position, ordered by position, found by a
// position in one step. A chain's positions run from 0 without gaps, and a chain that shifts
// touches every one of them in turn: a tree's walk costs a dozen dependent loads (cache misses on
// a chain of many thousands of members) where an array index costs one. The tree stays, for the
// order and for positions far past the others (a faulty or hostile source may name any).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace Norvane::Data::DataStreaming {

template <class Value>
class PositionMap {
  public:
    using Map = std::map<std::int32_t, Value>;

    Value* find(std::int32_t position) {
        if (indexed(position)) {
            return m_index[static_cast<std::size_t>(position)];
        }
        auto it = m_map.find(position);
        return it == m_map.end() ? nullptr : &it->second;
    }
    const Value* find(std::int32_t position) const {
        return const_cast<PositionMap*>(this)->find(position);
    }

    // Puts value at position, in place of what was there.
    Value& assign(std::int32_t position, Value value) {
        auto [it, inserted] = m_map.insert_or_assign(position, std::move(value));
        if (inserted) {
            indexNew(position, &it->second);
        }
        return it->second;
    }

    void erase(std::int32_t position) {
        if (m_map.erase(position) == 0) {
            return;
        }
        if (indexed(position)) {
            m_index[static_cast<std::size_t>(position)] = nullptr;
        }
    }

    void clear() {
        m_map.clear();
        m_index.clear();
    }

    // In the order of the positions.
    const Map& ordered() const { return m_map; }
    std::size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }

  private:
    bool indexed(std::int32_t position) const {
        return position >= 0 && static_cast<std::size_t>(position) < m_index.size();
    }
    // Positions up to about twice the count are indexed: a chain's, however it grew, and never
    // an array sized by one stray position.
    void indexNew(std::int32_t position, Value* value) {
        if (position < 0) {
            return;
        }
        const auto at = static_cast<std::size_t>(position);
        if (at >= m_index.size()) {
            if (at >= 2 * m_map.size() + kAlwaysIndexed) {
                return;
            }
            grow(std::max(at + 1, 2 * m_index.size()));
        }
        m_index[at] = value;
    }
    // The positions the index takes over were in the tree alone until now.
    void grow(std::size_t size) {
        const std::size_t from = m_index.size();
        m_index.resize(size, nullptr);
        for (auto it = m_map.lower_bound(static_cast<std::int32_t>(from));
             it != m_map.end() && static_cast<std::size_t>(it->first) < size; ++it) {
            m_index[static_cast<std::size_t>(it->first)] = &it->second;
        }
    }

    static constexpr std::size_t kAlwaysIndexed = 64;
    Map m_map;
    // For each position below its size, the tree's value there or null when none is.
    std::vector<Value*> m_index;
};

}  // namespace Norvane::Data::DataStreaming
