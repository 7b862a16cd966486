/*
 * Decides in 128-bit integers whether a plan segment can become a span, and converts between
 * seconds and frame numbers. Products of 64-bit frames and rates are formed at double width, so
 * they cannot wrap. A decimal time whose terms still outgrow 128 bits gives none, whereas a frame
 * too large for exact doubles goes through GMP.
 */
#include "core.h"

#include <limits>

namespace shots {

SegmentFault check_segment(std::optional<std::int64_t> previous_end, std::int64_t start, std::int64_t end,
                           std::int64_t source_in, std::int64_t source_frame_count) {
    if (previous_end && start < *previous_end) return SegmentFault::overlaps_previous;
    // The source end in 128 bits: frame numbers near the ends of the 64-bit range still compare exactly.
    const __int128 source_end = static_cast<__int128>(source_in) + (static_cast<__int128>(end) - start);
    if (source_end > source_frame_count) return SegmentFault::exceeds_source;
    return SegmentFault::none;
}

namespace {

using i128 = __int128;

// 10**n for n <= 38.
std::optional<i128> pow10(int n) {
    if (n > 38) return std::nullopt;
    i128 r = 1;
    for (int i = 0; i < n; ++i) r *= 10;
    return r;
}

std::optional<i128> times(i128 a, i128 b) {
    i128 r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

}  // namespace

std::optional<std::int64_t> decimal_frame(bool negative, std::uint64_t digits, int scale,
                                          std::int64_t rate_num, std::int64_t rate_den) {
    const auto power = pow10(scale >= 0 ? scale : -scale);
    if (!power) return std::nullopt;
    auto num = times(static_cast<i128>(digits), rate_num);
    std::optional<i128> den = rate_den;
    if (num && scale >= 0) num = times(*num, *power);
    if (scale < 0) den = times(*den, *power);
    if (!num || !den) return std::nullopt;
    if (negative) *num = -*num;
    // Floor quotient and remainder, then half to even.
    i128 q = *num / *den, r = *num % *den;
    if (r < 0) {
        r += *den;
        --q;
    }
    // Half a second at 25 frames per second is 5 * 10**-1 * 25 = 125 / 10: q = 12, r = 5, a tie,
    // and the even 12 stays. For minus half a second the floor gives q = -13, r = 5, and the odd q
    // moves up to -12.
    const i128 twice = r * 2;  // r < den < 2**126
    if (twice > *den || (twice == *den && (q & 1) != 0)) ++q;
    if (q > std::numeric_limits<std::int64_t>::max() || q < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(q);
}

double frame_seconds(std::int64_t frame, std::int64_t rate_num, std::int64_t rate_den) {
    const i128 num = static_cast<i128>(frame) * rate_den;
    constexpr i128 exact = i128{1} << 53;
    // Whole numbers up to 2**53 are exact doubles, so this single division rounds only once.
    if (num >= -exact && num <= exact && rate_num <= exact)
        return static_cast<double>(static_cast<std::int64_t>(num)) / static_cast<double>(rate_num);
    mpz_class n = static_cast<long>(frame);
    n *= static_cast<long>(rate_den);
    return pykit::nearest_double(n, mpz_class(static_cast<long>(rate_num)));
}

}  // namespace shots
