// The short table the benchmark binary prints after Google Benchmark's own report: one section
// per benchmark family, one row per configuration, filled by the benchmarks as they run.
#pragma once

#include <string>
#include <vector>

namespace Norvane::Bench {

// Sets the row `key` of `section` (replacing an earlier run's row of the same key). The first
// row set in a section names the columns.
void report(const std::string& section, const std::vector<std::string>& columns,
            const std::string& key, const std::vector<std::string>& cells);
void printSummary();

// A figure with three significant digits and a k/M suffix.
std::string figure(double value);

}  // namespace Norvane::Bench
