// Number and text forms of soundvet's report lines.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bin/vet_cli.h"

namespace soundvet {

using vet::fixed;

// Fixed point, always signed; NaN and the infinities by name.
inline std::string signed_fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
    return fmt::format("{:+.{}f}", v, decimals);
}

// Code points of a text (bytes that begin one).
inline size_t code_points(std::string_view s) {
    size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    return n;
}

}  // namespace soundvet
