#pragma once
// Timecode arithmetic and the per-device walks of the clockmark module, on plain C++
// values. The Python binding (clockmark.cpp) reads the records, calls these, and builds
// the results.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vontra::clockmark {

// One SMPTE label, fields as written ("01:00:00;02" -> 1, 0, 0, 2, drop).
struct Label {
    int hh = 0, mm = 0, ss = 0, ff = 0;
    bool drop = false;  // ";" before the frames field
};

// Nominal rates below this bound keep every frame count within int64 (86400 * 2^46 < 2^63).
inline constexpr std::int64_t kMaxInt64Nominal = std::int64_t{1} << 46;

// Frames since 00:00:00:00 counted at `nominal` frames per second, with the labels that
// drop-frame timecode skips taken out. Absent when the label does not exist at that rate:
// a field out of range, drop-frame outside the 30 and 60 families, or a skipped
// drop-frame label. Requires 0 <= nominal < kMaxInt64Nominal.
std::optional<std::int64_t> label_frames(const Label& label, std::int64_t nominal);

// Outcome of walking one device's clips in creation-time order.
enum class Walk { free_run, degenerate, pairwise, no_span, cumulative };

struct WalkResult {
    Walk outcome = Walk::free_run;
    // The number the reason quotes: the creation-time span (degenerate, no_span) or the
    // disagreement in seconds (pairwise, cumulative).
    double value = 0.0;
    // Positions (in creation order) of the clips the reason names: the first and last
    // clip (degenerate), the reference and the later clip (pairwise), the first clip
    // (no_span), the first clip and the last checkpoint (cumulative).
    std::size_t first = 0, second = 0;
    // free_run: positions whose epoch may be used, checkpoints in increasing position,
    // then the accepted skipped clips in the order they were skipped.
    std::vector<std::size_t> mapped;
};

// The trust walk over at least two clips sorted by creation time: `creation[i]` and
// `epoch[i]` are the creation time and timecode epoch of the i-th clip, `tol` the
// free-run tolerance in seconds. Clips created less than 1.0 s after the current
// reference are skipped; every other clip becomes the reference and a checkpoint.
WalkResult walk_device(std::span<const double> creation, std::span<const double> epoch, double tol);

// Groups of positions whose values chain together within `tol` (union-find with path
// halving over every pair i < j). Only groups of two or more are returned, each in
// increasing position, ordered by their first position.
std::vector<std::vector<std::size_t>> bias_clusters(std::span<const double> biases, double tol);

}  // namespace vontra::clockmark
