// Command-line texts and numbers shared by the self-test programs (soundvet, framevet): option
// values read as numbers, values quoted in messages, fixed-point figures and percentiles.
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

// Decimal digits after at most one "+", within 64 bits.
inline std::optional<uint64_t> unsigned_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return {};
    return v;
}

// Decimal syntax with exponents, inf, infinity and nan in any case (not nan(...), hexadecimal
// or blanks), after at most one "+".
inline std::optional<double> decimal_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.find('(') != std::string_view::npos) return {};
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return {};
    return v;
}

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
