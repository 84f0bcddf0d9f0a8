#pragma once
// The stable sort that puts an object's members in key order, for the value
// tree and both value readers.

#include <algorithm>
#include <cstddef>
#include <utility>

namespace json::detail {

// Sorts the n elements from `first` stably by `less`: small runs (nearly every
// object) by insertion, without a buffer; longer ones by std::stable_sort.
template <class T, class Less>
inline void stable_sort_short(T* first, std::size_t n, Less less) {
    if (n > 16) {
        std::stable_sort(first, first + n, less);
        return;
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (!less(first[i], first[i - 1])) continue;
        T x = std::move(first[i]);
        std::size_t j = i;
        do {
            first[j] = std::move(first[j - 1]);
            --j;
        } while (j > 0 && less(x, first[j - 1]));
        first[j] = std::move(x);
    }
}

}  // namespace json::detail
