#pragma once
// Crowd bed numbers without Python: tile gains, crossfade lengths, the six-decimal rounding
// and number text shared with the mix preview, and the bed envelope as points and as an
// ffmpeg expression. Python's float rules (round(x, 6), format(x, ".6f"), float pow) come
// from the kit's pyfloat functions, which raise Python's own errors.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace beds {

inline constexpr double kBuildupFractions[3] = {0.4, 0.7, 0.9};
inline constexpr double kBuildupGammaDefault = 2.0;
inline constexpr double kRoarSec = 2.5;
inline constexpr double kDecayFractions[3] = {0.35, 0.65, 0.85};
inline constexpr double kTileTargetRmsDb = -23.0;
inline constexpr double kTileGainClampDb = 12.0;
inline constexpr double kXfadeSec = 0.8;
inline constexpr double kXfadeMaxSec = 2.5;
inline constexpr double kXfadeFraction = 0.4;
inline constexpr const char* kXfadeCurve = "qsin";
inline constexpr int kMaxChainTiles = 128;

// Failures the binding raises as Python's ValueError and OverflowError.
struct ValueError : std::runtime_error { using std::runtime_error::runtime_error; };
struct OverflowError : std::runtime_error { using std::runtime_error::runtime_error; };

// round(x, 6).
double r6(double x);
// format(x, ".6f") without trailing zeros and point; "" and "-0" read "0".
std::string num_text(double x);

// The tile gain (dB) that brings a tile of this loudness to the target, within the clamp.
double tile_gain_db(double loudness_db);
// Crossfade (s) between neighbouring tiles: 40 % of the shorter, within 0.8 .. 2.5.
double pair_xfade_sec(double dur_a, double dur_b);
// _r(10 ** (db / 20)); a non-finite db raises ValueError, an overflow OverflowError.
double peak_gain_linear(double peak_gain_db);

using Point = std::pair<double, double>;  // (time s, linear gain)

struct EnvelopeArgs {
    double pre_sec;
    double post_sec;
    double peak_gain_db;
    double buildup_gamma = kBuildupGammaDefault;
    double sustain_sec = kRoarSec;
    bool natural = false;  // decay_shape == "natural"
};

// The envelope's points: rounded, first at 0.0, times strictly increasing.
std::vector<Point> envelope_points(const EnvelopeArgs& a);
// The same envelope as nested if(lt(t,...)) text for ffmpeg's volume filter.
std::string envelope_expr(const EnvelopeArgs& a);

}  // namespace beds
