// A stable merge sort that stays inside its range and finishes whatever the comparator answers:
// the sort comparator is no consistent order for mixed kinds or unordered prices, and the
// standard library's sorts are undefined for such a comparator.
#pragma once

#include <cstddef>
#include <vector>

namespace Norvane::Data::DataStreaming {

template <class T, class Less>
void SafeStableSort(std::vector<T>& items, Less less) {
    const std::size_t n = items.size();
    if (n < 2) {
        return;
    }
    std::vector<T> buffer(n);
    std::vector<T>* from = &items;
    std::vector<T>* to = &buffer;
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = lo + width < n ? lo + width : n;
            const std::size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            std::size_t i = lo;
            std::size_t j = mid;
            std::size_t k = lo;
            while (i < mid && j < hi) {
                // Take from the right only when it strictly orders first: equal items keep order.
                if (less((*from)[j], (*from)[i])) {
                    (*to)[k++] = (*from)[j++];
                } else {
                    (*to)[k++] = (*from)[i++];
                }
            }
            while (i < mid) {
                (*to)[k++] = (*from)[i++];
            }
            while (j < hi) {
                (*to)[k++] = (*from)[j++];
            }
        }
        std::swap(from, to);
    }
    if (from != &items) {
        items.swap(buffer);
    }
}

}  // namespace Norvane::Data::DataStreaming
