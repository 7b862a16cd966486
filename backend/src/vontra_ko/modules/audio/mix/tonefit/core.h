#pragma once
// The corrective EQ's numbers without Python: the cookbook biquads of the three band kinds
// and their magnitude response, and the statistics of a band level curve (exact means,
// three-band smoothing, region means, the low-mid centroid, stepped correction gains).
//
// Arithmetic that Python would refuse (an overflowing power, a division by zero, a domain
// error, a non-finite response) throws ArithmeticFault naming the Python error it stands for;
// the binding raises that error.
#include <exception>
#include <optional>
#include <span>
#include <vector>

namespace vontra::tonefit {

enum class Kind { peaking, lowshelf, highshelf };

enum class Fault {
    pow_overflow,           // OverflowError(ERANGE) of float ** float
    float_zero_division,    // ZeroDivisionError("float division by zero")
    complex_zero_division,  // ZeroDivisionError("complex division by zero")
    math_domain,            // ValueError("math domain error")
    math_range,             // OverflowError("math range error")
    abs_overflow,           // OverflowError("absolute value too large")
    fsum_overflow,          // OverflowError("intermediate overflow in fsum")
    fsum_inf_minus_inf,     // ValueError("-inf + inf in fsum")
    int_of_infinity,        // OverflowError("cannot convert float infinity to integer")
    int_of_nan,             // ValueError("cannot convert float NaN to integer")
};

struct ArithmeticFault : std::exception {
    explicit ArithmeticFault(Fault f) : fault(f) {}
    const char* what() const noexcept override { return "tonefit arithmetic fault"; }
    Fault fault;
};

// Band level curve entry: a level in dB, or none for an unmeasured band.
using Level = std::optional<double>;

inline constexpr double kDefaultSampleRateHz = 48000.0;
inline constexpr int kMinBlocks = 60;
inline constexpr double kReliableLowHz = 100.0, kReliableHighHz = 6300.0;
inline constexpr double kMaxMissingFraction = 0.5;
inline constexpr int kSmoothingBands = 3;
inline constexpr double kCentroidLowHz = 100.0, kCentroidHighHz = 400.0;
inline constexpr double kCenterLowHz = 140.0, kCenterHighHz = 320.0;
inline constexpr double kGainStepDb = 0.5;
inline constexpr double kDefaultStrength = 0.7, kDefaultMaxCutDb = 6.0, kDefaultMaxBoostDb = 4.0;
inline constexpr double kConfidenceSpreadDb = 4.0, kWeakStrengthFactor = 0.5;
inline constexpr double kCorrectionThresholdDb = 1.5;
inline constexpr double kLowMidLowHz = 125.0, kLowMidHighHz = 315.0;
inline constexpr double kHighLowHz = 2500.0, kHighHighHz = 6300.0;
inline constexpr double kDeepLowHz = 63.0, kDeepHighHz = 100.0;
inline constexpr double kDeepCutThresholdDb = 3.0;
inline constexpr double kLowMidQ = 1.0, kHighShelfFreqHz = 3000.0, kLowShelfFreqHz = 90.0;

// Numerator b and denominator a of one band, not normalised by a0.
struct Biquad {
    double b0, b1, b2, a0, a1, a2;
};

// The cookbook coefficients of a band with a nonzero gain at the sample rate `sr`: `q` is read
// for peaking bands only, `shelf_slope` (S) for shelves only. The caller has checked the
// ranges (0 < freq < sr / 2, q > 0).
Biquad coefficients(Kind kind, double freq, double gain_db, double q, double shelf_slope, double sr);

// 20 log10 |H(e^-jw)| at f Hz, with Python's complex quotient and modulus, so a Python
// statement of the same formula gives the same bits.
double response_db(const Biquad& c, double f, double sr);

// The exact mean of the present values; none when no value is present.
std::optional<double> mean(std::span<const Level> values);

// Each present entry replaced by the mean of itself and its present neighbours (one on each
// side, the window cut at the ends); missing entries stay missing.
std::vector<Level> smooth(std::span<const Level> curve);

// The mean of the present entries whose centre lies in [lo, hi]; centres and entries are
// paired up to the shorter of the two.
std::optional<double> region_mean(std::span<const double> centers, std::span<const Level> curve, double lo,
                                  double hi);

// The weighted geometric mean of the 100-400 Hz centres, each weighing by its level on the
// side of the excess, clamped to 140-320 Hz. A zero total weight is a float division by zero.
double centroid(std::span<const double> centers, std::span<const Level> curve, double excess);

// The band gain against `excess` in 0.5 dB steps (ties to even), between the cut and boost
// limits taken down to whole steps.
double correction_gain(double excess, double strength, double max_cut_db, double max_boost_db);

// The exact sum of xs rounded once (the residual's sum of band responses).
double exact_sum(std::span<const double> xs);

// The median of finite values: the middle one, or the mean of the two middle ones. xs not empty.
double median(std::span<const double> xs);

}  // namespace vontra::tonefit
