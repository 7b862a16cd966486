#pragma once
// The exact frame-rate knowledge of the re-sync merge and its choice of nearest witnesses,
// without Python. Rates, ratios and tolerances are exact rationals (GMP); positions are
// float64 seconds.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <gmpxx.h>

namespace keenalign {

// The ten known document rates, in the order that breaks ties: 24000/1001, 24, 25,
// 30000/1001, 30, 48000/1001, 48, 50, 60000/1001, 60.
inline constexpr std::size_t kKnownFpsCount = 10;
const std::array<mpq_class, kKnownFpsCount>& known_fps();

// Slack of every frame-distance test, in frames, and of the relative rate tolerance.
const mpq_class& frame_epsilon();  // 1/10^9
const mpq_class& rate_epsilon();   // 1/10^9

// At most this many witnesses measure one shift.
inline constexpr std::size_t kMaxWitnesses = 5;

// |base - rate| <= |rate| * (1/500 + rate epsilon): near, relative to the second rate.
bool near_rate(const mpq_class& base, const mpq_class& rate);

// One previous result as the rate inference sees it. Only trusted rows carry their
// values: the offset in frames (exact) and the decimal value of the offset in seconds.
struct RateRow {
    bool trusted = false;
    mpq_class frames;
    mpq_class seconds;
};

// A rate found from stored results: one of the known rates (its index) or a rate of its
// own (known == -1).
struct InferredRate {
    int known = -1;
    mpq_class rate;
};

// The rate the rows were written at: the known rate nearest the median ratio of frames to
// seconds over the rows of at least one second and one frame (the median itself when no
// known rate is near it); without such rows, the one known rate that every trusted row
// fits exactly. Absent when neither decides.
std::optional<InferredRate> infer_rate(std::span<const RateRow> rows);

// What the rows say about the current rate `rate` (absent when the caller's rate is not
// usable): whether they were written on its base, and the rate inferred from them.
struct RateFacts {
    bool same_base = false;
    std::optional<InferredRate> inferred;
};
RateFacts assess_rows(std::span<const RateRow> rows, const std::optional<mpq_class>& rate);

// The witnesses nearest to a position. Built once over the witnesses' new positions (all
// finite); nearest(x) lists at most kMaxWitnesses indices ordered by |position - x|
// (float64, as computed), equal distances by index: the head of a stable sort by that
// distance.
class NearestWitnesses {
public:
    explicit NearestWitnesses(std::span<const double> positions);
    std::vector<std::size_t> nearest(double x) const;

private:
    std::vector<double> pos_;         // sorted ascending
    std::vector<std::size_t> index_;  // the witness index of each sorted entry
};

}  // namespace keenalign
