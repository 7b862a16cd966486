// Probe bindings of the kit's sorting helpers.
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <tuple>

#include "probe.h"
#include "pykit/listsort.h"
#include "pykit/sorting.h"

namespace pykit::probe {
namespace {

using Row = std::tuple<double, std::string, bool>;

void bind(nb::module_& m) {
    m.def("sorted_order", [](std::vector<double> keys, bool reverse) { return sorted_order(keys, reverse); });
    // Rows sorted by the whole tuple, or by their text alone (ties stay in input order).
    m.def("sort_rows", [](std::vector<Row> rows, bool by_text, bool reverse) {
        // Only the key differs. Whole rows compare by number, then text, then flag, so the number
        // must not be NaN. By text with reverse, texts a, b, b come out as the first b, the second
        // b, then a.
        if (by_text)
            stable_sort_by_key(
                rows, [](const Row& r) { return std::get<1>(r); }, reverse);
        else
            stable_sort_by_key(
                rows, [](const Row& r) { return r; }, reverse);
        return rows;
    });
    m.def("list_sort_floats", [](std::vector<double> values, bool reverse) {
        // Sorts this call's own copy, hence the return; the sort_list binding below changes the
        // caller's list instead.
        list_sort(values, reverse);
        return values;
    });
    m.def("list_sort_pairs", [](std::vector<std::tuple<double, double>> pairs, bool reverse) {
        list_sort(
            pairs,
            [](const auto& a, const auto& b) {
                // The < of std::tuple would differ from Python's with NaN: for (nan, 1) and (1, 2)
                // it moves on to 1 < 2 and says true, while Python stops at the unequal first
                // items and says False.
                return py_tuple_less(std::get<0>(a), std::get<1>(a), std::get<0>(b), std::get<1>(b));
            },
            reverse);
        return pairs;
    });
    m.def("list_median", [](std::vector<double> values) { return list_median(std::move(values)); });
    m.def(
        "sort_list", [](nb::handle list, nb::handle key, bool reverse) { sort_list(list, key, reverse); },
        nb::arg("list"), nb::arg("key").none(), nb::arg("reverse"));
}

const ProbeRegistrar registrar(bind);

}  // namespace
}  // namespace pykit::probe
