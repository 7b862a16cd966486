#include "pykit/sorting.h"

#include <cmath>

namespace pykit {

std::vector<std::size_t> sorted_order(std::span<const double> keys, bool reverse) {
    if (std::none_of(keys.begin(), keys.end(), [](double k) { return std::isnan(k); }))
        return sorted_order_by(
            keys.size(), [&](std::size_t i) { return keys[i]; }, reverse);
    nb::gil_scoped_acquire gil;
    nb::list key_objects, order;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        key_objects.append(nb::float_(keys[i]));
        order.append(nb::int_(i));
    }
    sort_list(order, key_objects.attr("__getitem__"), reverse);
    std::vector<std::size_t> result;
    result.reserve(keys.size());
    for (nb::handle i : order) result.push_back(nb::cast<std::size_t>(i));
    return result;
}

void sort_list(nb::handle list, nb::handle key, bool reverse) {
    list.attr("sort")(nb::arg("key") = key, nb::arg("reverse") = reverse);
}

}  // namespace pykit
