/*
 * Computes the slice of a chain's membership that one view shows, and the edits that turn the
 * slice a client last saw into the wanted one.
 */
#include "core/chain_view.h"

#include <algorithm>

namespace Norvane::Platforms::detail {

void viewMembers(const std::vector<int>& members, int begin, int count, std::vector<int>& out) {
    const auto size = static_cast<int>(members.size());
    const int first = std::clamp(begin, 0, size);
    // Comparing against what remains keeps first + count from overflowing: size 5, begin 3, count
    // 10 ends at 5.
    const int end = count < 0 || count >= size - first ? size : first + count;
    out.assign(members.begin() + first, members.begin() + end);
}

void viewChanges(const std::vector<int>& seen, const std::vector<int>& desired, int begin,
                 std::vector<ViewChange>& out) {
    out.clear();
    const std::size_t common = std::min(seen.size(), desired.size());
    for (std::size_t p = 0; p < common; ++p) {
        if (seen[p] != desired[p]) {
            out.push_back(
                {ViewChangeKind::Change, begin + static_cast<int>(p), seen[p], desired[p]});
        }
    }
    for (std::size_t p = common; p < desired.size(); ++p) {
        out.push_back({ViewChangeKind::Add, begin + static_cast<int>(p), -1, desired[p]});
    }
    // Removal runs from the tail, so earlier positions stay valid as the client's list shrinks.
    for (std::size_t p = seen.size(); p-- > common;) {
        out.push_back({ViewChangeKind::Remove, begin + static_cast<int>(p), seen[p], -1});
    }
}

}  // namespace Norvane::Platforms::detail
