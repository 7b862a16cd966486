// Texts and numbers shared by the self-test programs (soundvet, framevet): values quoted in
// messages, fixed-point figures and percentiles.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shown/shown.h"

namespace vet {

// A value between double quotes with backslash escapes (the file names and arguments of the
// messages are escaped the same way).
inline std::string quoted(std::string_view s) { return shown::quoted(s); }

// Fixed point with `decimals` digits; NaN, inf and -inf by name.
inline std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", v, decimals);
}

// The element at index round(q x (n - 1)) of the sorted values (halves away from zero, at
// most n - 1); NaN for none.
inline double pct(std::vector<double> values, double q) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const double at = std::round(q * static_cast<double>(values.size() - 1));
    const size_t i = at > 0 ? static_cast<size_t>(at) : 0;
    return values[std::min(i, values.size() - 1)];
}

}  // namespace vet
