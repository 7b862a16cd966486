/*
 * Converts frame numbers at rational frame rates to session samples and CMTime values, and checks
 * clipclocks that map an output frame range onto source frames. Public methods validate the rate
 * once and then use the _of_valid helpers, which skip that check. Clipclock::validate() is the
 * base for frame_at() and check_sample_wire(), which rely on its proof that both ends convert.
 * Products that could overflow are checked or widened to 128 bits, and failures come back as
 * FrameError values.
 */
#include "engine/frames.h"

#include <limits>
#include <numeric>

namespace engine {
namespace {

using i128 = __int128;

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

constexpr FrameError kNotPositive{"frame rate must be positive"};
constexpr FrameError kNotReduced{"frame rate must be reduced"};
constexpr FrameError kTimescale{"frame rate exceeds CMTime timescale"};
constexpr FrameError kTooFast{"frame rate cannot distinguish every frame on the sample grid"};
constexpr FrameError kSampleOverflow{"frame sample overflow"};
constexpr FrameError kInvalidTime{"invalid source CMTime"};
constexpr FrameError kOffGrid{"source CMTime is not on the frame grid"};
constexpr FrameError kFrameOverflow{"source frame overflow"};
constexpr FrameError kNegativeFrame{"source frame must be nonnegative"};
constexpr FrameError kCmOverflow{"source CMTime overflow"};
constexpr FrameError kCmTimescaleOverflow{"source CMTime timescale overflow"};
constexpr FrameError kVersion{"unsupported clipclock version"};
constexpr FrameError kRangeOverflow{"frame range overflow"};
constexpr FrameError kEmptyRange{"empty or reversed frame range"};
constexpr FrameError kSourceRangeOverflow{"source frame range overflow"};
constexpr FrameError kSampleRangeOverflow{"sample range overflow"};
constexpr FrameError kNoSampleInterval{"frame range has no sample interval"};
constexpr FrameError kWireDisagrees{"clipclock disagrees with sample wire"};

// p / num rounded half to even, for num >= 1. Floor division first: C++ truncates towards
// zero, so step down when the remainder is negative. For a negative q the low bit still
// tells odd from even. Neither step can leave the type's range.
template <class Int>
Int divide_half_even(Int p, Int num) {
    Int q = p / num;
    Int rem = p - q * num;
    if (rem < 0) {
        q -= 1;
        rem += num;
    }
    // Comparing the remainder with its complement avoids doubling it, which could overflow. For -7
    // / 2 the quotient is stepped from -3 to -4 with remainder 1; that ties with 1, and as -4 is
    // even it stays.
    const Int up = num - rem;
    if (rem > up || (rem == up && (q & 1) != 0)) q += 1;
    return q;
}

// sample() of a rate already validated.
Result<int64_t, FrameError> sample_of_valid(const FrameRate& r, int64_t n) {
    // Most products fit 64 bits; 64-bit division is much cheaper than 128-bit division.
    int64_t a;
    int64_t p64;
    if (!__builtin_mul_overflow(n, kSessionRate, &a) && !__builtin_mul_overflow(a, r.denominator, &p64)) {
        // Frame 1 at 30000/1001 gives 48048000 / 30000: quotient 1601, remainder 18000 against
        // 12000, so sample 1602.
        return divide_half_even(p64, r.numerator);
    }
    // |n * 48000| < 2^79 always fits; the product with the denominator can reach 2^142.
    i128 p;
    if (__builtin_mul_overflow(static_cast<i128>(n) * kSessionRate, static_cast<i128>(r.denominator), &p)) {
        return Err(kSampleOverflow);
    }
    const i128 q = divide_half_even(p, static_cast<i128>(r.numerator));
    // The 128-bit quotient is checked before narrowing, as the cast would otherwise silently
    // change the value.
    if (q < kI64Min || q > kI64Max) return Err(kSampleOverflow);
    return static_cast<int64_t>(q);
}

// cm_parts() of a frame whose rate is already validated.
Result<CmParts, FrameError> cm_parts_of_valid(const SourceFrame& f) {
    if (f.index < 0) return Err(kNegativeFrame);
    int64_t value;
    // The time is index x denominator over numerator: frame 10 at 30000/1001 becomes 10010 /
    // 30000.
    if (__builtin_mul_overflow(f.index, f.frame_rate.denominator, &value)) return Err(kCmOverflow);
    if (f.frame_rate.numerator > kI32Max) return Err(kCmTimescaleOverflow);
    return CmParts{value, static_cast<int32_t>(f.frame_rate.numerator)};
}

// The frame must be a valid CMTime and have a session sample.
Result<void, FrameError> check_source_frame(const FrameRate& r, int64_t index) {
    // The CMTime test runs first, so a negative index is reported as such before any sample is
    // worked out.
    if (auto cm = cm_parts_of_valid(SourceFrame{index, r}); !cm) return Err(cm.error());
    if (auto s = sample_of_valid(r, index); !s) return Err(s.error());
    return {};
}

// A half-open range: s1 is the first sample after the clip, and length is s1 - s0.
struct SampleSpan {
    int64_t s0;
    int64_t s1;
    int64_t length;
};

// Samples of out_f0 and out_f1 and the length between them, for a validated rate.
Result<SampleSpan, FrameError> sample_span(const Clipclock& c) {
    auto s0 = sample_of_valid(c.frame_rate, c.out_f0);
    if (!s0) return Err(s0.error());
    auto s1 = sample_of_valid(c.frame_rate, c.out_f1);
    if (!s1) return Err(s1.error());
    int64_t length;
    if (__builtin_sub_overflow(*s1, *s0, &length)) return Err(kSampleRangeOverflow);
    return SampleSpan{*s0, *s1, length};
}

}  // namespace

Result<void, FrameError> FrameRate::validate() const {
    if (numerator < 1 || denominator < 1) return Err(kNotPositive);
    // Reduced form gives each rate a single spelling: 30/1 passes, 60/2 does not.
    if (std::gcd(numerator, denominator) != 1) return Err(kNotReduced);
    if (numerator >= (int64_t{1} << 31)) return Err(kTimescale);
    // A frame must last at least one sample: 48000/1 passes, 48001/1 does not. Neighbouring frames
    // then round to different samples, since a step of exactly one lands on whole samples and a
    // longer one cannot round two frames together. The product is widened because a large
    // denominator would overflow 64 bits.
    if (static_cast<i128>(denominator) * kSessionRate < numerator) return Err(kTooFast);
    return {};
}

Result<int64_t, FrameError> FrameRate::sample(int64_t n) const {
    if (auto v = validate(); !v) return Err(v.error());
    return sample_of_valid(*this, n);
}

Result<SourceFrame, FrameError> FrameRate::frame_from_time(int64_t value, int32_t timescale) const {
    if (auto v = validate(); !v) return Err(v.error());
    if (value < 0 || timescale < 1) return Err(kInvalidTime);
    // Cross-multiplying keeps the test exact. At 30000/1001 the time 2002 / 60000 gives 60060000
    // on both sides, hence frame 1 with no remainder; any remainder means the time falls between
    // frames.
    const i128 n = static_cast<i128>(value) * numerator;
    const i128 d = static_cast<i128>(timescale) * denominator;
    if (n % d != 0) return Err(kOffGrid);
    const i128 q = n / d;
    if (q > kI64Max) return Err(kFrameOverflow);
    const SourceFrame frame{static_cast<int64_t>(q), *this};
    // The frame must also convert back, as index x denominator may not fit 64 bits even when the
    // index does.
    if (auto cm = cm_parts_of_valid(frame); !cm) return Err(cm.error());
    return frame;
}

Result<CmParts, FrameError> SourceFrame::cm_parts() const {
    if (auto v = frame_rate.validate(); !v) return Err(v.error());
    return cm_parts_of_valid(*this);
}

// Goes through cm_parts() first, so a negative index fails here although FrameRate::sample()
// accepts one.
Result<int64_t, FrameError> SourceFrame::samples() const {
    if (auto cm = cm_parts(); !cm) return Err(cm.error());
    return sample_of_valid(frame_rate, index);
}

Result<void, FrameError> Clipclock::validate() const {
    if (version != 1) return Err(kVersion);
    if (auto v = frame_rate.validate(); !v) return Err(v.error());
    int64_t span;
    // Output frames may be negative, so even the subtraction can overflow.
    if (__builtin_sub_overflow(out_f1, out_f0, &span)) return Err(kRangeOverflow);
    if (span < 1) return Err(kEmptyRange);
    if (auto s = check_source_frame(frame_rate, source_in_frame); !s) return s;
    int64_t end;
    if (__builtin_add_overflow(source_in_frame, span, &end)) return Err(kSourceRangeOverflow);
    // The exclusive source end is checked like the start. Both conversions grow with the index, so
    // the frames in between are valid too.
    if (auto s = check_source_frame(frame_rate, end); !s) return s;
    auto samples = sample_span(*this);
    if (!samples) return Err(samples.error());
    if (samples->length < 1) return Err(kNoSampleInterval);
    return {};
}

Result<std::optional<SourceFrame>, FrameError> Clipclock::frame_at(int64_t position) const {
    using Found = std::optional<SourceFrame>;
    if (auto v = validate(); !v) return Err(v.error());
    // validate() proved both ends have samples; the bisection needs no further checks of the
    // rate, and every frame between the ends has a sample too.
    auto span = sample_span(*this);
    if (!span) return Err(span.error());
    // A position outside the clip is an empty result, not an error; s1 itself is already outside.
    if (position < span->s0 || position >= span->s1) return Found{};
    int64_t lo = out_f0;
    int64_t hi = out_f1;
    // Throughout, lo starts at or before the position and hi after it, so the loop ends with lo as
    // the frame being played. At 30000/1001 with output frames 0 to 4, source start 100 and
    // position 3203, frame 2 starts at 3203 and becomes lo, frame 3 at 4805 becomes hi, and the
    // result is source frame 102.
    while (hi - lo >= 2) {
        const int64_t mid = lo + (hi - lo) / 2;
        auto s = sample_of_valid(frame_rate, mid);
        if (!s) return Err(s.error());
        if (*s > position) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    int64_t index;
    if (__builtin_add_overflow(source_in_frame, lo - out_f0, &index)) return Err(kFrameOverflow);
    return Found{SourceFrame{index, frame_rate}};
}

Result<void, FrameError> Clipclock::check_sample_wire(int64_t start_sample, int64_t length_samples,
                                                      int64_t src_offset_sample) const {
    if (auto v = validate(); !v) return v;
    auto span = sample_span(*this);
    if (!span) return Err(span.error());
    auto s_in = sample_of_valid(frame_rate, source_in_frame);
    if (!s_in) return Err(s_in.error());
    // The match is exact, with no tolerance. The length is the difference of two rounded ends, not
    // a rounded duration: at 30000/1001 frames 1 to 2 give 3203 - 1602 = 1601, while frames 0 to 1
    // give 1602.
    if (span->s0 != start_sample || span->length != length_samples || *s_in != src_offset_sample) {
        return Err(kWireDisagrees);
    }
    return {};
}

std::ostream& operator<<(std::ostream& os, const FrameRate& r) {
    return os << "FrameRate { numerator: " << r.numerator << ", denominator: " << r.denominator << " }";
}

std::ostream& operator<<(std::ostream& os, const SourceFrame& f) {
    return os << "SourceFrame { index: " << f.index << ", frame_rate: " << f.frame_rate << " }";
}

}  // namespace engine
