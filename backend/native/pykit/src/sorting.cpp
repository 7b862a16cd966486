/*
 * Computes the index order that sorts a span of doubles, and sorts Python lists in place through
 * their own sort method.
 */
#include "pykit/sorting.h"

#include "pykit/listsort.h"

#include <cmath>

namespace pykit {

std::vector<std::size_t> sorted_order(std::span<const double> keys, bool reverse) {
    // With a NaN among the keys, < is no longer a consistent order and the result depends on which
    // pairs get compared, so such keys take the list sort.
    if (std::none_of(keys.begin(), keys.end(), [](double k) { return std::isnan(k); }))
        return sorted_order_by(
            keys.size(), [&](std::size_t i) { return keys[i]; }, reverse);
    return list_sorted_order(
        keys.size(), [&](std::size_t i, std::size_t j) { return keys[i] < keys[j]; }, reverse);
}

void sort_list(nb::handle list, nb::handle key, bool reverse) {
    list.attr("sort")(nb::arg("key") = key, nb::arg("reverse") = reverse);
}

}  // namespace pykit
