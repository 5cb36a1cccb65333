// Replaces the global allocation functions of the benchmark binary to count allocations.
#include "allocations.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// One counter per thread slot, each on a cache line of its own: one counter that every thread
// of a network row (feed, server client, hosts) adds to would bounce between the cores on every
// allocation, and cost those rows a sixth of their time.
struct alignas(64) Counter {
    std::atomic<std::uint64_t> count{0};
};
constexpr std::size_t kSlots = 64;
std::array<Counter, kSlots> gAllocations;
std::atomic<std::size_t> gNextSlot{0};

void count() {
    thread_local const std::size_t slot = gNextSlot.fetch_add(1) % kSlots;
    gAllocations[slot].count.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
    count();
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    count();
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) {
        return p;
    }
    throw std::bad_alloc();
}
}  // namespace

std::uint64_t Norvane::Bench::allocations() {
    std::uint64_t sum = 0;
    for (const Counter& counter : gAllocations) {
        sum += counter.count.load(std::memory_order_relaxed);
    }
    return sum;
}

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    count();
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    count();
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
