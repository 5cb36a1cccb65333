// Runs the benchmarks, then prints the short table of what they measured.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "summary.h"

namespace Norvane::Bench {
namespace {

// Cells belong to columns by position only; nothing ties a row's length to the number of columns,
// so the printing copes with both shorter and longer rows.
struct Section {
    std::vector<std::string> columns;
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;  // in first-set order
};

// Guards gSections; report() and printSummary() both hold it throughout.
std::mutex gMutex;
// A vector rather than a map, so that the tables come out in the order they were first reported.
// Lookups are linear, which is fine for a handful of sections.
std::vector<std::pair<std::string, Section>> gSections;

}  // namespace

// The first call for a section fixes its columns, and later calls' columns are ignored. A known
// key has its cells replaced, so when the library repeats a benchmark with more iterations the
// last run stands.
void report(const std::string& section, const std::vector<std::string>& columns,
            const std::string& key, const std::vector<std::string>& cells) {
    const std::lock_guard lock(gMutex);
    auto it = std::find_if(gSections.begin(), gSections.end(),
                           [&](const auto& s) { return s.first == section; });
    if (it == gSections.end()) {
        gSections.push_back({section, Section{columns, {}}});
        // The append may have moved the vector's storage, so the iterator is taken afresh.
        it = std::prev(gSections.end());
    }
    auto& rows = it->second.rows;
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == key; });
    if (row == rows.end()) {
        rows.emplace_back(key, cells);
    } else {
        row->second = cells;
    }
}

std::string figure(double value) {
    char text[32];
    const double magnitude = std::fabs(value);
    if (magnitude < 0.005) {
        return "0";
    }
    // The limits sit at 999.5 because three digits would round 999.6 to 1e+03; scaled first, it
    // prints as 1k. The sign is kept, as only the magnitude is compared.
    if (magnitude >= 999.5e3) {
        std::snprintf(text, sizeof text, "%.3gM", value / 1e6);
    } else if (magnitude >= 999.5) {
        std::snprintf(text, sizeof text, "%.3gk", value / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.3g", value);
    }
    return text;
}

void printSummary() {
    const std::lock_guard lock(gMutex);
    std::printf("\nSummary (%u hardware threads)\n", std::thread::hardware_concurrency());
    for (const auto& [name, section] : gSections) {
        std::vector<std::size_t> widths;
        for (const std::string& column : section.columns) {
            widths.push_back(column.size());
        }
        for (const auto& [key, cells] : section.rows) {
            for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
                widths[i] = std::max(widths[i], cells[i].size());
            }
        }
        std::printf("\n%s\n", name.c_str());
        auto line = [&](const std::vector<std::string>& cells) {
            std::string out = "|";
            for (std::size_t i = 0; i < widths.size(); ++i) {
                // A missing cell prints as blanks. The widths were taken over these same cells, so
                // the padding length cannot go below zero.
                const std::string cell = i < cells.size() ? cells[i] : "";
                out += " " + cell + std::string(widths[i] - cell.size(), ' ') + " |";
            }
            std::printf("%s\n", out.c_str());
        };
        line(section.columns);
        std::string rule = "|";
        for (const std::size_t width : widths) {
            // Two more than the width, for the space on either side of a cell.
            rule += std::string(width + 2, '-') + "|";
        }
        std::printf("%s\n", rule.c_str());
        for (const auto& [key, cells] : section.rows) {
            line(cells);
        }
    }
}

}  // namespace Norvane::Bench

namespace Norvane::Bench {
int checkSortAlternatives();
}

int main(int argc, char** argv) {
    // Looked at before the benchmark library sees the arguments; the check's result becomes the
    // exit code and no benchmark runs.
    if (argc > 1 && std::string(argv[1]) == "--check") {
        return Norvane::Bench::checkSortAlternatives();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Comes last because the tables are filled while the benchmarks run.
    Norvane::Bench::printSummary();
    return 0;
}
