/*
 * Turns per-window scores and levels into time spans, and an audio file into block levels. Control
 * scores aligned by control_values can be set against the scores in candidates, whose flags have
 * the form find_moments takes; that groups them into runs and lets Runs cut each run where its
 * dominant class changes. find_windows is a separate path that works on loudness, medians and beat
 * times. LevelScan streams a file in overlapping blocks: each read_next moves to the next block,
 * and its other methods describe the current one. Times must be ascending throughout, because
 * lookups are binary searches.
 */
#include "core.h"

#include "pykit/pairwise.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vontra::harvest {

namespace {

// Index of the first element not below x, probing as Python's bisect_left does.
std::size_t bisect_left(std::span<const double> a, double x) {
    // Returns a.size() when every element is below x, so callers must bound the result:
    // control_values clamps it and has_beat tests it. For {1, 2, 2, 3} and x = 2 the result is 1.
    std::size_t lo = 0, hi = a.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (a[mid] < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

constexpr double kShortestMoment = 2.25;
constexpr double kCutGainPerWindow = 0.08;
constexpr double kLowConfidence = 0.4;
constexpr double kLowConfidenceLength = 12.0;
// Hits 4 and 6 share a run across the missing window 5, while hits 4 and 7 do not.
constexpr std::size_t kBridge = 2;  // largest step between two hits of one run

// The cutting and emitting of the runs of one call.
class Runs {
public:
    // The times are only viewed and must outlive this object; the hits are owned. Parts are given
    // as positions in hits_, not as window indices, and time() translates between them.
    Runs(std::span<const double> t, double d, const ClassRows& rows, std::vector<std::size_t> hits)
        : t_(t), d_(d), rows_(rows), hits_(std::move(hits)) {}

    // Cuts the run hits_[lo, hi) and emits its parts, left before right.
    void run(std::size_t lo, std::size_t hi) {
        // An explicit stack in place of recursion. It ends because a cut leaves at least two hits
        // on either side, so both parts are smaller than the whole.
        std::vector<std::pair<std::size_t, std::size_t>> pending{{lo, hi}};
        while (!pending.empty()) {
            const auto [a, b] = pending.back();
            pending.pop_back();
            const std::size_t split = cut(a, b);
            // 0 means the part is finished, whether it was emitted or dropped.
            if (split == 0) continue;
            pending.emplace_back(a + split, b);  // the right part after the left one
            pending.emplace_back(a, a + split);
        }
    }

    // Filled in time order, since left parts are handled before right ones and runs arrive in
    // order.
    std::vector<Moment> found;

private:
    double time(std::size_t h) const { return t_[hits_[h]]; }

    // The per-kind sums over hits_[a, a + j) (from the front) and over hits_[a + j, a + n)
    // (from the back) for j = 0..n: a part's sums without the other part's values, so a
    // score that is not a number spoils only the means that hold it.
    void sums(std::size_t a, std::size_t n) {
        // Only the hits are summed, so a bridged window between two hits adds nothing to the
        // means. Scores 1, 2, 4 give front sums 0, 1, 3, 7 and back sums 7, 6, 4, 0.
        for (int r = 0; r < 3; ++r) {
            front_[r].assign(n + 1, 0.0);
            back_[r].assign(n + 1, 0.0);
            for (std::size_t j = 0; j < n; ++j) front_[r][j + 1] = front_[r][j] + rows_[r][hits_[a + j]];
            for (std::size_t j = n; j-- > 0;) back_[r][j] = rows_[r][hits_[a + j]] + back_[r][j + 1];
        }
    }

    // Row means over the first `count` positions of the part (front) or its last ones.
    std::array<double, 3> front_means(std::size_t count) const {
        // Valid only after sums() for the same part, and `count` must be at least 1.
        std::array<double, 3> m{};
        for (int r = 0; r < 3; ++r) m[r] = front_[r][count] / static_cast<double>(count);
        return m;
    }
    std::array<double, 3> back_means(std::size_t from, std::size_t n) const {
        std::array<double, 3> m{};
        for (int r = 0; r < 3; ++r) m[r] = back_[r][from] / static_cast<double>(n - from);
        return m;
    }

    // Takes a window index, unlike time(), which takes a position in hits_.
    int column_kind(std::size_t position) const {
        return highest_of({rows_[0][position], rows_[1][position], rows_[2][position]});
    }

    // Examines the run part hits_[a, b): emits it whole (returns 0), drops it (0), or
    // returns the number of positions of its left part when it is to be cut.
    std::size_t cut(std::size_t a, std::size_t b) {
        const std::size_t n = b - a;
        const std::size_t first = a, last = b - 1;
        // Windows have length, so the last one's duration counts: with a duration of 1, hits at 0,
        // 0.5, 1 and 1.5 span 2.5 and stay, while the first three span 2 and are dropped. Written
        // as a negated >= so that a time that is not a number is dropped too.
        if (!((time(last) - time(first)) + d_ >= kShortestMoment)) return 0;
        sums(a, n);
        const std::array<double, 3> whole = front_means(n);
        // The score total if the part keeps one class; a cut has to beat it.
        const double base = whole[highest_of(whole)] * static_cast<double>(n);
        std::size_t split_at = 0;
        // The required gain grows with the part: 10 hits need more than 0.8 in total.
        double best_gain = kCutGainPerWindow * static_cast<double>(n);
        for (std::size_t c = 2; c + 2 <= n; ++c) {
            const std::size_t left_last = a + c - 1, right_first = a + c;
            // Both sides must be long enough to be emitted, so a cut never leaves a remainder that
            // is lost for its length.
            if (time(left_last) + d_ - time(first) < kShortestMoment ||
                time(last) + d_ - time(right_first) < kShortestMoment)
                continue;
            const std::array<double, 3> left = front_means(c), right = back_means(c, n);
            const int left_kind = highest_of(left), right_kind = highest_of(right);
            if (left_kind == right_kind) continue;
            // Five hits scoring 0.9 and 0.1 for two classes, then five scoring 0.2 and 0.8, have
            // base 5.5. A cut in the middle gains 4.5 + 4.0 - 5.5 = 3.0, above the required 0.8.
            const double gain = left[left_kind] * static_cast<double>(c) +
                                right[right_kind] * static_cast<double>(n - c) - base;
            const bool gap_changes_class = hits_[right_first] == hits_[left_last] + 2 &&
                                           column_kind(hits_[left_last]) != column_kind(hits_[right_first]);
            // A one-window gap with different classes on its two sides is accepted without the
            // required gain, but only while no cut is chosen. It sets best_gain to its own gain,
            // which later positions then have to beat.
            if (gain > best_gain || (gap_changes_class && split_at == 0)) {
                split_at = c;
                best_gain = gain;
            }
        }
        if (split_at == 0) emit(first, last, whole);
        return split_at;
    }

    void emit(std::size_t first, std::size_t last, const std::array<double, 3>& averages) {
        const double begin = time(first), end = time(last) + d_;
        // Checked again because (last + d) - first can round differently from the (last - first) +
        // d tested in cut().
        if (end - begin < kShortestMoment) return;
        const int best = highest_of(averages);
        const double confidence = averages[best];
        // A mean of 0.35 is dropped at length 8 and kept at length 12.
        if (confidence < kLowConfidence && end - begin < kLowConfidenceLength) return;
        found.push_back(Moment{begin, end, best, confidence});
    }

    std::span<const double> t_;
    double d_;
    ClassRows rows_;
    std::vector<std::size_t> hits_;
    // Scratch space refilled by each sums() call; it describes only the part examined last.
    std::array<std::vector<double>, 3> front_, back_;
};

}  // namespace

int highest_of(const std::array<double, 3>& values) {
    // Equal values go to the lower index, so results do not depend on chance order among ties.
    int best = 0;
    for (int r = 1; r < 3; ++r)
        if (values[r] > values[best]) best = r;
    return best;
}

// Each control time needs a value at the same index. Without control times the result is all
// zeros, one per window.
std::vector<double> control_values(std::span<const double> times, double duration,
                                   std::span<const double> ctrl_times, std::span<const double> values) {
    std::vector<double> aligned(times.size(), 0.0);
    if (ctrl_times.empty()) return aligned;
    const std::size_t m = ctrl_times.size();
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        const std::size_t k = std::min(bisect_left(ctrl_times, t), m - 1);
        const std::size_t p = k == 0 ? 0 : k - 1;
        // The nearest control time is one of the two neighbours of the insertion point, and the
        // earlier wins a tie. For control times 0, 1, 2, a duration of 1 and t = 1.4, index 1 is
        // taken at distance 0.4; t = 2.8 is 0.8 from the last one, over half the duration, and
        // gets 1.0.
        const std::size_t nearest = std::abs(ctrl_times[p] - t) <= std::abs(ctrl_times[k] - t) ? p : k;
        aligned[i] = std::abs(ctrl_times[nearest] - t) > duration / 2 ? 1.0 : values[nearest];
    }
    return aligned;
}

std::vector<std::uint8_t> candidates(std::span<const double> crowd, std::span<const double> singing,
                                     double threshold, std::span<const double> ctrl_crowd,
                                     std::span<const double> ctrl_singing) {
    // One non-empty control switches the margins on for both classes, so both controls must then
    // have an entry for every window. Zeros from control_values count as a control as well.
    const bool controlled = !ctrl_crowd.empty() || !ctrl_singing.empty();
    std::vector<std::uint8_t> flags(crowd.size(), 0);
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        bool crowd_candidate = crowd[i] >= threshold;
        bool singing_candidate = singing[i] >= threshold;
        if (controlled) {
            crowd_candidate = crowd_candidate && crowd[i] - ctrl_crowd[i] >= kCrowdControlMargin;
            singing_candidate = singing_candidate && singing[i] - ctrl_singing[i] >= kSingingControlMargin;
        }
        flags[i] = crowd_candidate || singing_candidate;
    }
    return flags;
}

std::vector<Moment> find_moments(std::span<const double> times, double duration,
                                 std::span<const std::uint8_t> candidate, const ClassRows& rows) {
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < candidate.size(); ++i)
        if (candidate[i]) hits.push_back(i);
    const std::size_t n = times.size(), count = hits.size();
    // Takes a copy of the hits, because the loop below still reads its own.
    Runs runs(times, duration, rows, hits);
    if (count == 0) return {};
    std::size_t start = 0;  // index into hits of the run's first hit
    // Runs one step past the last hit so that the final run is closed too. Hits 3, 4, 6, 9 are
    // handed over as the position ranges [0, 3) and [3, 4).
    for (std::size_t h = 1; h <= count; ++h) {
        // The closing position N + 2 always ends the last run.
        const bool goes_on = h < count && hits[h] <= hits[h - 1] + kBridge && hits[h] < n;
        if (goes_on) continue;
        runs.run(start, h);
        start = h;
    }
    // A member is not moved implicitly on return; without std::move the whole list would be
    // copied.
    return std::move(runs.found);
}

bool has_beat(std::span<const double> beats, double t0, double t1) {
    if (beats.empty()) return false;
    // The first beat at or after t0 decides alone. The interval is half open, so a beat exactly at
    // t1 belongs to a later window.
    const std::size_t i = bisect_left(beats, t0);
    return i < beats.size() && beats[i] < t1;
}

WindowFinding find_windows(std::span<const double> crowd, const std::optional<std::span<const double>>& primary,
                           std::span<const double> beats, std::optional<double> crowd_median,
                           std::optional<double> primary_median, const WindowParams& params) {
    WindowFinding out;
    // Without a crowd median there is no threshold, and the loop then counts nothing and returns
    // no windows.
    if (crowd_median) out.loud_threshold = *crowd_median + params.crowd_loud_margin_db;
    // Only windows present in both level lists are judged when a primary is given.
    const std::size_t n = primary ? std::min(crowd.size(), primary->size()) : crowd.size();
    std::vector<std::uint8_t> candidate(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double t0 = static_cast<double>(i) * params.hop_sec;
        const double t1 = t0 + params.win_sec;
        // Strictly above: with a median of -40 and a margin of 6, a level of exactly -34 is not
        // loud.
        if (!out.loud_threshold || crowd[i] <= *out.loud_threshold) continue;
        ++out.loud_windows;
        const bool no_beat = !has_beat(beats, t0, t1);
        if (no_beat) ++out.loud_in_music_gaps;
        // A primary median may be given only together with the primary levels, which are read
        // here. With it, a quiet primary or a missing beat is enough; without it, only the missing
        // beat counts.
        if (primary_median) {
            const bool primary_quiet = (*primary)[i] < *primary_median - params.primary_quiet_margin_db;
            candidate[i] = primary_quiet || no_beat;
        } else {
            candidate[i] = no_beat;
        }
    }
    auto mean = [](std::span<const double> values, std::size_t i, std::size_t j) {
        double s = 0.0;
        for (std::size_t k = i; k <= j; ++k) s += values[k];
        return s / static_cast<double>(j - i + 1);
    };
    for (std::size_t i = 0; i < n;) {
        if (!candidate[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < n && candidate[j + 1]) ++j;
        const double start = static_cast<double>(i) * params.hop_sec;
        // The end includes the last window's full length: with hop 1 and window 2, candidates 3 to
        // 5 span 3 to 7.
        const double end = static_cast<double>(j) * params.hop_sec + params.win_sec;
        if (end - start >= params.min_sec) {
            CrowdWindow w{start, end, mean(crowd, i, j), std::nullopt};
            if (primary) w.primary_db = mean(*primary, i, j);
            out.windows.push_back(w);
        }
        i = j + 1;
    }
    return out;
}

// Members are initialised in the order the class declares them, so reader_ must be declared ahead
// of declared_ and channels_, which read its header. At least one channel is assumed, as append()
// divides by the count.
LevelScan::LevelScan(dsp::AudioReader reader, std::int64_t win, std::int64_t hop)
    : reader_(std::move(reader)),
      win_(win),
      hop_(hop),
      declared_(reader_.header().frames),
      channels_(std::max(reader_.header().channels, 1)) {}

bool LevelScan::read_next() {
    const std::int64_t k = next_block_;
    // A further block exists only if the previous one stopped short of the declared end. With
    // window 4, hop 2 and 9 frames, the blocks are 0-4, 2-6, 4-8 and the partial 6-9.
    const bool exists = k == 0 ? declared_ > 0 : (k - 1) * hop_ + win_ < declared_;
    if (!exists) return false;
    const std::int64_t start = k * hop_;
    const std::int64_t end = std::min(start + win_, declared_);
    // Old frames are dropped by moving offset_, which is cheap; read_to_ bounds the move when the
    // file ended before its declared length.
    const std::int64_t drop = std::min(start, read_to_) - buffered_from_;
    if (drop > 0) {
        offset_ += static_cast<std::size_t>(drop);
        buffered_from_ += drop;
    }
    if (end > read_to_ && !exhausted_) append(end - read_to_);
    // A file shorter than declared gives short or empty blocks, still announced with true;
    // long_enough() tells them apart.
    block_frames_ = std::max<std::int64_t>(std::min(end, read_to_) - start, 0);
    ++next_block_;
    return true;
}

void LevelScan::append(std::int64_t frames) {
    // Compact once the dropped frames exceed a few windows: each frame moves rarely.
    if (offset_ > static_cast<std::size_t>(4 * win_)) {
        squares_.erase(squares_.begin(), squares_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    const auto want = static_cast<std::size_t>(frames);
    const auto c = static_cast<std::size_t>(channels_);
    chunk_.resize(want * c);
    const std::size_t got = reader_.read_double(chunk_.data(), want);
    // Fewer frames than asked for means the data has ended, and no further read is tried.
    if (got < want) exhausted_ = true;
    const std::size_t before = squares_.size();
    squares_.resize(before + got);
    for (std::size_t f = 0; f < got; ++f) {
        const double* x = chunk_.data() + f * c;
        double s = x[0];
        for (std::size_t ch = 1; ch < c; ++ch) s += x[ch];
        // Channels are averaged before squaring: 0.5 and -0.1 give 0.2, stored as 0.04. Keeping
        // squares saves redoing this for each overlapping block.
        const double mono = s / static_cast<double>(c);
        squares_[before + f] = mono * mono;
    }
    read_to_ += static_cast<std::int64_t>(got);
}

bool LevelScan::long_enough() const {
    // Exactly half a window is still enough: 2 frames of 4 pass, 1 does not.
    return !(static_cast<double>(block_frames_) < static_cast<double>(win_) * 0.5);
}

std::span<const double> LevelScan::block_squares() const {
    // A view into the buffer, valid only until the next read_next(), which may move or reallocate
    // it.
    return {squares_.data() + offset_, static_cast<std::size_t>(block_frames_)};
}

double LevelScan::level(double rms_floor) const {
    const std::span<const double> squares = block_squares();
    const double rms = std::sqrt(pykit::buffered_mean(squares.data(), squares.size()));
    // The floor keeps silence finite: a floor of 0.00001 gives -100 instead of minus infinity, and
    // an rms of 0.1 gives -20. It must be positive.
    return 20.0 * std::log10(rms_floor > rms ? rms_floor : rms);
}

}  // namespace vontra::harvest
