// OrderedMembers: the engine's members in their sorted order, as a sequence of blocks of a few
// hundred entries, each entry carrying the member's sort key inline. Finding where a member goes
// costs a binary search over the blocks' last entries and one inside a block; taking it out or
// putting it in moves at most one block's entries, so a move costs O(log N + B) instead of the
// O(N) of one flat array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Norvane::Data::DataStreaming {

// Where a member stands in the final order of its engine's direction, when its value is of a
// kind compared by value: its class (before the others, the values, the empties, the members
// not placed yet), its value encoded so that unsigned order is the final order, and what orders
// equal values (a stamp for equal numbers, whose order is their previous one; the index for the
// rest).
struct SortKey {
    // Widest first: 24 bytes, so that a block's entries move in fewer cache lines.
    std::uint64_t primary = 0;
    std::int64_t tie = 0;
    std::uint32_t secondary = 0;
    std::uint8_t cls = 0;

    // Three-way, on everything but the tie.
    friend int compareValue(const SortKey& a, const SortKey& b) {
        if (a.cls != b.cls) {
            return a.cls < b.cls ? -1 : 1;
        }
        if (a.primary != b.primary) {
            return a.primary < b.primary ? -1 : 1;
        }
        if (a.secondary != b.secondary) {
            return a.secondary < b.secondary ? -1 : 1;
        }
        return 0;
    }
    friend bool operator<(const SortKey& a, const SortKey& b) {
        const int value = compareValue(a, b);
        return value != 0 ? value < 0 : a.tie < b.tie;
    }
};

template <class Element>
class OrderedMembers {
  public:
    struct Entry {
        SortKey key;
        Element* element;
    };
    struct Block {
        std::vector<Entry> entries;
        std::size_t index = 0;  // in m_blocks
    };

    // Blocks split above twice this size; 0 keeps one block (a flat array).
    explicit OrderedMembers(std::size_t blockSize) : m_blockSize(blockSize) {}

    // For the blocks made from now on (assign makes all of them anew); not for a flat array.
    void setBlockSize(std::size_t blockSize) {
        if (m_blockSize != 0 && blockSize != 0) {
            m_blockSize = blockSize;
        }
    }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    // Visits the entries in order, from the first, while visit returns true.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const auto& block : m_blocks) {
            for (const Entry& entry : block->entries) {
                if (!visit(entry)) {
                    return;
                }
            }
        }
    }
    std::vector<Element*> toVector() const {
        std::vector<Element*> out;
        out.reserve(m_size);
        forEach([&](const Entry& entry) {
            out.push_back(entry.element);
            return true;
        });
        return out;
    }

    // Appends after everything, without a search.
    void pushBack(const SortKey& key, Element* element) {
        if (m_blocks.empty() || full(*m_blocks.back())) {
            addBlock(m_blocks.size());
        }
        Block& block = *m_blocks.back();
        block.entries.push_back({key, element});
        element->pBlock = &block;
        m_last[block.index] = block.entries.back();
        ++m_size;
    }

    // Inserts before the first entry e for which goesBefore(e) is false; goesBefore must be true
    // for a prefix of the order and false after it.
    template <class GoesBefore>
    void insert(const SortKey& key, Element* element, GoesBefore&& goesBefore) {
        if (m_blocks.empty()) {
            pushBack(key, element);
            return;
        }
        // The first block whose last entry does not go before: the entry goes inside it.
        std::size_t lo = 0;
        std::size_t hi = m_blocks.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (goesBefore(m_last[mid])) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo == m_blocks.size()) {
            pushBack(key, element);
            return;
        }
        Block& block = *m_blocks[lo];
        auto at = std::partition_point(block.entries.begin(), block.entries.end(), goesBefore);
        block.entries.insert(at, Entry{key, element});
        element->pBlock = &block;
        ++m_size;
        m_last[block.index] = block.entries.back();
        if (m_blockSize != 0 && block.entries.size() > 2 * m_blockSize) {
            split(block);
        }
    }

    // Takes the member out, found through the block it knows. With keysInOrder (the entries'
    // keys are in the order of their operator<, and the member's entry holds its key) it is found
    // by a binary search of its block, else by a walk of it.
    void erase(Element* element, bool keysInOrder = false) {
        Block& block = *element->pBlock;
        auto it = block.entries.end();
        if (keysInOrder) {
            it = std::partition_point(block.entries.begin(), block.entries.end(),
                                      [&](const Entry& entry) { return entry.key < element->key; });
            if (it != block.entries.end() && it->element != element) {
                it = block.entries.end();
            }
        }
        if (it == block.entries.end()) {
            it = std::find_if(block.entries.begin(), block.entries.end(),
                              [&](const Entry& entry) { return entry.element == element; });
        }
        block.entries.erase(it);
        element->pBlock = nullptr;
        --m_size;
        if (block.entries.empty()) {
            removeBlock(block.index);
            return;
        }
        m_last[block.index] = block.entries.back();
        if (m_blockSize != 0 && block.entries.size() < m_blockSize / 4 && m_blocks.size() > 1) {
            mergeAround(block.index);
        }
    }

    // The entry at position, which is below size().
    const Entry& at(std::size_t position) const {
        for (const auto& block : m_blocks) {
            if (position < block->entries.size()) {
                return block->entries[position];
            }
            position -= block->entries.size();
        }
        return m_blocks.back()->entries.back();
    }
    // Whether the member stands among the first n positions; looks at no more than those.
    bool withinFirst(const Element* element, std::size_t n) const {
        const Block& block = *element->pBlock;
        for (std::size_t i = 0; i < block.index; ++i) {
            const std::size_t size = m_blocks[i]->entries.size();
            if (size >= n) {
                return false;
            }
            n -= size;
        }
        const std::size_t look = std::min(n, block.entries.size());
        for (std::size_t i = 0; i < look; ++i) {
            if (block.entries[i].element == element) {
                return true;
            }
        }
        return false;
    }

    // Where the member stands now, counted from 0: the sizes of the blocks before it, then its
    // place in its block.
    std::size_t positionOf(const Element* element) const {
        std::size_t position = 0;
        const Block& block = *element->pBlock;
        for (std::size_t i = 0; i < block.index; ++i) {
            position += m_blocks[i]->entries.size();
        }
        const auto it = std::find_if(block.entries.begin(), block.entries.end(),
                                     [&](const Entry& entry) { return entry.element == element; });
        return position + static_cast<std::size_t>(it - block.entries.begin());
    }

    // Replaces everything with the entries in the given order, in the blocks it had (a full
    // re-sort on every update of a large chain would otherwise allocate every block anew).
    void assign(const std::vector<Entry>& entries) {
        for (auto& block : m_blocks) {
            block->entries.clear();
            m_spareBlocks.push_back(std::move(block));
        }
        m_blocks.clear();
        m_last.clear();
        m_size = 0;
        for (const Entry& entry : entries) {
            pushBack(entry.key, entry.element);
        }
    }

    void clear() {
        for (const auto& block : m_blocks) {
            for (const Entry& entry : block->entries) {
                entry.element->pBlock = nullptr;
            }
        }
        m_blocks.clear();
        m_spareBlocks.clear();
        m_last.clear();
        m_size = 0;
    }

  private:
    bool full(const Block& block) const {
        return m_blockSize != 0 && block.entries.size() >= 2 * m_blockSize;
    }
    // What a block holds before it splits, and the entry that splits it; none for a flat array.
    std::size_t capacity() const { return m_blockSize != 0 ? 2 * m_blockSize + 1 : 0; }
    void addBlock(std::size_t at) {
        if (m_spareBlocks.empty()) {
            // Several at once: a block's entries are a large allocation, which glibc's malloc
            // starts by consolidating every small chunk freed since the last one (a chain
            // shifting frees several per position), so one of them pays for the whole batch.
            // No more than a quarter of the blocks in use: a small chain keeps its memory.
            const std::size_t made =
                m_blockSize != 0 ? std::clamp<std::size_t>(m_blocks.size() / 4, 1, sparesKept() / 2)
                                 : 1;
            for (std::size_t i = 0; i < made; ++i) {
                m_spareBlocks.push_back(std::make_unique<Block>());
                m_spareBlocks.back()->entries.reserve(capacity());
            }
        }
        std::unique_ptr<Block> block = std::move(m_spareBlocks.back());
        m_spareBlocks.pop_back();
        block->entries.reserve(capacity());  // a spare from before the blocks grew
        m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(at), std::move(block));
        m_last.insert(m_last.begin() + static_cast<std::ptrdiff_t>(at), Entry{});
        renumberFrom(at);
    }
    void removeBlock(std::size_t at) {
        // Kept for the next split: a chain that shifts splits and merges blocks all the time.
        if (m_spareBlocks.size() < sparesKept()) {
            m_blocks[at]->entries.clear();
            m_spareBlocks.push_back(std::move(m_blocks[at]));
        }
        m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(at));
        m_last.erase(m_last.begin() + static_cast<std::ptrdiff_t>(at));
        renumberFrom(at);
    }
    void renumberFrom(std::size_t at) {
        for (std::size_t i = at; i < m_blocks.size(); ++i) {
            m_blocks[i]->index = i;
        }
    }
    void split(Block& block) {
        const std::size_t at = block.index;
        addBlock(at + 1);
        Block& right = *m_blocks[at + 1];
        Block& left = *m_blocks[at];
        const auto half =
            left.entries.begin() + static_cast<std::ptrdiff_t>(left.entries.size() / 2);
        right.entries.assign(half, left.entries.end());
        left.entries.erase(half, left.entries.end());
        for (const Entry& entry : right.entries) {
            entry.element->pBlock = &right;
        }
        m_last[at] = left.entries.back();
        m_last[at + 1] = right.entries.back();
    }
    // A small block goes into its neighbour when both fit in one.
    void mergeAround(std::size_t at) {
        const std::size_t other = at + 1 < m_blocks.size() ? at + 1 : at - 1;
        const std::size_t left = std::min(at, other);
        Block& a = *m_blocks[left];
        Block& b = *m_blocks[left + 1];
        if (a.entries.size() + b.entries.size() > 2 * m_blockSize) {
            return;
        }
        for (const Entry& entry : b.entries) {
            entry.element->pBlock = &a;
        }
        a.entries.insert(a.entries.end(), b.entries.begin(), b.entries.end());
        m_last[left] = a.entries.back();
        removeBlock(left + 1);
    }

    std::size_t m_blockSize;
    std::vector<std::unique_ptr<Block>> m_blocks;
    // Blocks emptied by assign or taken out, for the blocks made next; a sixteenth of the
    // blocks in use (at least 8) are kept beyond an assign's.
    std::size_t sparesKept() const { return std::max<std::size_t>(8, m_blocks.size() / 16); }
    std::vector<std::unique_ptr<Block>> m_spareBlocks;
    // Each block's last entry, side by side, so that the search over blocks stays in one array.
    std::vector<Entry> m_last;
    std::size_t m_size = 0;
};

}  // namespace Norvane::Data::DataStreaming
