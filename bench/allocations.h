// Heap allocations counted by the benchmark binary's own operator new.
#pragma once

#include <cstdint>

namespace Norvane::Bench {

// Allocations made so far by every thread of the process.
std::uint64_t allocations();

}  // namespace Norvane::Bench
