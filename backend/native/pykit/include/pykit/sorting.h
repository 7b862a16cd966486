#pragma once
// Sorting with Python's sorted()/list.sort() results.
//
// With a total order on the keys, any stable sort gives what timsort gives, so C++ keys sort
// with std::stable_sort: tuples compare lexicographically, std::string by UTF-8 bytes (= code
// point order, never the locale), false < true. Floats that may be NaN do not form an order:
// their comparison sequence decides, so those sorts follow Python's own list.sort
// (pykit/listsort.h, which needs no GIL).
#include <algorithm>
#include <cstddef>
#include <numeric>
#include <span>
#include <vector>

#include <nanobind/nanobind.h>

namespace pykit {

namespace nb = nanobind;

// The permutation sorted(range(n), key=key, reverse=reverse) gives: key(i) is computed once
// per item; reverse keeps equal keys in input order, as Python's does. Keys need a total
// order (no NaN).
template <class KeyFn>
std::vector<std::size_t> sorted_order_by(std::size_t n, KeyFn key, bool reverse = false) {
    using Key = decltype(key(std::size_t{}));
    std::vector<Key> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) keys.push_back(key(i));
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (reverse)
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return keys[b] < keys[a]; });
    else
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

// items sorted in place as sorted(items, key=key, reverse=reverse) would order them (keys
// with a total order, computed once per item).
template <class T, class KeyFn>
void stable_sort_by_key(std::vector<T>& items, KeyFn key, bool reverse = false) {
    const std::vector<std::size_t> order = sorted_order_by(
        items.size(), [&](std::size_t i) { return key(items[i]); }, reverse);
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

// The permutation sorted(range(n), key=keys.__getitem__, reverse=reverse) gives for float
// keys: std::stable_sort without NaN, Python's list.sort (listsort.h) with NaN.
std::vector<std::size_t> sorted_order(std::span<const double> keys, bool reverse = false);

// list.sort(key=key, reverse=reverse) on a Python list, in place (GIL held). `key` may be
// None.
void sort_list(nb::handle list, nb::handle key, bool reverse = false);

}  // namespace pykit
