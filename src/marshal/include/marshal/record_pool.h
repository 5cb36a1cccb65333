// The storage of the lists inside the host's records, used again: RecordPool hands out a list
// whose last holder has dropped it, with its entries' strings and lists still allocated, and
// RecordFill overwrites such a list in place. In steady state an update then allocates nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace Norvane::Data::DataStreaming {

// A list comes back only from the shared pointer's deleter, that is once no host and no queue
// holds the record any more: a record a host keeps is never touched again. Records may outlive
// the pool's owner (they keep the pool alive) and be dropped on any thread.
template <class List>
class RecordPool : public std::enable_shared_from_this<RecordPool<List>> {
    struct Slot {
        List list;
        // Entries the list gave up when it last shrank, kept with their storage.
        List spare;
    };

  public:
    struct Taken {
        std::shared_ptr<List> list;
        List* spare;
    };

    static std::shared_ptr<RecordPool> make() {
        return std::shared_ptr<RecordPool>(new RecordPool);
    }

    ~RecordPool() {
        for (Slot* slot : m_slots) {
            delete slot;
        }
        for (void* block : m_blocks) {
            ::operator delete(block);
        }
    }
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // A list as its last holder left it, for a RecordFill to overwrite; its spare entries
    // belong to whoever holds the list until it is given to the host.
    Taken take() {
        Slot* slot = nullptr;
        {
            const std::lock_guard lock(m_mutex);
            if (!m_slots.empty()) {
                slot = m_slots.back();
                m_slots.pop_back();
            }
        }
        if (slot == nullptr) {
            slot = new Slot;
        }
        auto self = this->shared_from_this();
        // The control block comes from the pool too. Should it throw, the deleter gives the
        // slot back.
        std::shared_ptr<List> list(&slot->list, GiveBack{self, slot}, BlockAllocator<List>{self});
        return Taken{std::move(list), &slot->spare};
    }

  private:
    // Lists kept beyond that are freed: a host that held many records at once does not leave
    // them all allocated.
    static constexpr std::size_t kKept = 4;
    // Control blocks of the shared pointers, which hold a deleter and an allocator.
    static constexpr std::size_t kBlockBytes = 128;
    static constexpr std::size_t kKeptBlocks = 8;

    RecordPool() {
        m_slots.reserve(kKept);
        m_blocks.reserve(kKeptBlocks);
    }

    struct GiveBack {
        std::shared_ptr<RecordPool> pool;
        Slot* slot;
        void operator()(List* /*list*/) const noexcept { pool->give(slot); }
    };

    template <class T>
    struct BlockAllocator {
        using value_type = T;
        template <class U>
        struct rebind {
            using other = BlockAllocator<U>;
        };

        explicit BlockAllocator(std::shared_ptr<RecordPool> owner) : pool(std::move(owner)) {}
        template <class U>
        BlockAllocator(const BlockAllocator<U>& other)  // NOLINT(google-explicit-constructor)
            : pool(other.pool) {}

        T* allocate(std::size_t n) {
            return fits(n) ? static_cast<T*>(pool->takeBlock()) : std::allocator<T>().allocate(n);
        }
        void deallocate(T* p, std::size_t n) noexcept {
            if (fits(n)) {
                pool->giveBlock(p);
            } else {
                std::allocator<T>().deallocate(p, n);
            }
        }
        static constexpr bool fits(std::size_t n) {
            return n == 1 && sizeof(T) <= kBlockBytes &&
                   alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
        }
        template <class U>
        friend bool operator==(const BlockAllocator& a, const BlockAllocator<U>& b) {
            return a.pool == b.pool;
        }

        std::shared_ptr<RecordPool> pool;
    };

    void give(Slot* slot) noexcept {
        {
            const std::lock_guard lock(m_mutex);
            if (m_slots.size() < kKept) {
                m_slots.push_back(slot);  // reserved: no allocation
                return;
            }
        }
        delete slot;
    }

    void* takeBlock() {
        {
            const std::lock_guard lock(m_mutex);
            if (!m_blocks.empty()) {
                void* block = m_blocks.back();
                m_blocks.pop_back();
                return block;
            }
        }
        return ::operator new(kBlockBytes);
    }

    void giveBlock(void* block) noexcept {
        {
            const std::lock_guard lock(m_mutex);
            if (m_blocks.size() < kKeptBlocks) {
                m_blocks.push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

    std::mutex m_mutex;
    std::vector<Slot*> m_slots;
    std::vector<void*> m_blocks;
};

// Writes a list entry by entry over what it held, so that each entry's strings and lists keep
// their storage. What was not written is moved to the spare entries (or dropped without them)
// when the fill finishes or ends.
template <class List>
class RecordFill {
  public:
    using Entry = typename List::value_type;

    // Overwrites a pooled list from its first entry.
    explicit RecordFill(const typename RecordPool<List>::Taken& taken)
        : m_list(*taken.list), m_spare(taken.spare) {}
    // Appends after what list holds, and keeps that.
    explicit RecordFill(List& list) : m_list(list), m_spare(nullptr), m_used(list.size()) {}
    ~RecordFill() { finish(); }
    RecordFill(const RecordFill&) = delete;
    RecordFill& operator=(const RecordFill&) = delete;

    // The next entry, holding whatever it held before: the caller sets every part of it.
    Entry& next() {
        if (m_used < m_list.size()) {
            return m_list[m_used++];
        }
        if (m_spare != nullptr && !m_spare->empty()) {
            m_list.push_back(std::move(m_spare->back()));
            m_spare->pop_back();
        } else {
            m_list.emplace_back();
        }
        ++m_used;
        return m_list.back();
    }

    // Ends the list at what was written.
    void finish() {
        if (m_used >= m_list.size()) {
            return;
        }
        // Last first, so that a list growing again takes them back in their order.
        if (m_spare != nullptr) {
            for (std::size_t i = m_list.size(); i-- > m_used;) {
                m_spare->push_back(std::move(m_list[i]));
            }
        }
        m_list.erase(m_list.begin() + static_cast<std::ptrdiff_t>(m_used), m_list.end());
    }

  private:
    List& m_list;
    List* m_spare;
    std::size_t m_used = 0;
};

}  // namespace Norvane::Data::DataStreaming
