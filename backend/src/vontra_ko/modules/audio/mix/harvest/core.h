#pragma once
// The crowd detectors of the harvest module, without Python: crowd moments from
// sound-class scores, crowd windows from level series, and the block-wise level scan of
// one audio file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/audio_file.h"

namespace vontra::harvest {

// ---- crowd moments from class scores ---------------------------------------------------------

// Least margins by which an ambience window must beat its control window, per class group.
inline constexpr double kCrowdControlMargin = 0.099999;
inline constexpr double kSingingControlMargin = 0.199999;

// The control value of every ambience window (times `times`, window length `duration`):
// the score `values` of the nearest control window (times `ctrl_times`, ascending; the
// earlier one on a tie), or 1.0 when that one lies more than half an ambience window away.
// Without control windows every value is 0.0.
std::vector<double> control_values(std::span<const double> times, double duration,
                                   std::span<const double> ctrl_times, std::span<const double> values);

// Candidate flags: a window is a crowd candidate when its crowd score reaches `threshold`
// (and, with a control, beats the control value by kCrowdControlMargin), a singing
// candidate likewise; a candidate is either. Control spans are empty without a control.
std::vector<std::uint8_t> candidates(std::span<const double> crowd, std::span<const double> singing,
                                     double threshold, std::span<const double> ctrl_crowd,
                                     std::span<const double> ctrl_singing);

// One found moment, unrounded: first window's time, last window's time plus the window
// length, the kind (0 cheer, 1 singing, 2 applause) and its mean score.
struct Moment {
    double begin;
    double end;
    int kind;
    double confidence;
};

// The scores of the three kinds, one row each (cheer, singing, applause), N columns.
using ClassRows = std::array<std::span<const double>, 3>;

// Joins candidate windows into runs (one missing window bridged), cuts runs whose dominant
// kind changes and keeps the parts that are long and confident enough, in time order.
std::vector<Moment> find_moments(std::span<const double> times, double duration,
                                 std::span<const std::uint8_t> candidate, const ClassRows& rows);

// The first index holding the largest of three values, replaced only on a strict
// greater-than (as Python's max(): a leading NaN stays, a later one never wins).
int highest_of(const std::array<double, 3>& values);

// ---- crowd windows from levels ---------------------------------------------------------------

struct WindowParams {
    double min_sec;
    double win_sec;
    double hop_sec;
    double primary_quiet_margin_db;
    double crowd_loud_margin_db;
};

struct CrowdWindow {
    double start_sec;
    double end_sec;
    double crowd_db;                    // mean of the crowd levels of its analysis windows
    std::optional<double> primary_db;   // the same over the primary levels, when given
};

struct WindowFinding {
    std::vector<CrowdWindow> windows;
    std::optional<double> loud_threshold;
    long long loud_windows = 0;
    long long loud_in_music_gaps = 0;
};

// Whether some beat b of the ascending `beats` lies in [t0, t1): a binary search for the
// first beat not below t0 (bisect_left's probes), then one comparison.
bool has_beat(std::span<const double> beats, double t0, double t1);

// Marks the loud analysis windows that fall in a music gap or where the primary is quiet,
// and joins runs of them into windows of at least `min_sec`. `crowd_median` and
// `primary_median` are the series' reference medians (none for an empty series); `primary`
// is absent when no primary series was given; `beats` is sorted, empty without a grid.
WindowFinding find_windows(std::span<const double> crowd, const std::optional<std::span<const double>>& primary,
                           std::span<const double> beats, std::optional<double> crowd_median,
                           std::optional<double> primary_median, const WindowParams& params);

// ---- level scan ------------------------------------------------------------------------------

// The level scan of one opened file, block by block: block k begins at frame k x hop and
// holds up to `win` frames (overlapping blocks), read front to back with each frame read
// once. A block's level is 20 log10 of the RMS of its channel means (numpy's mean of their
// squares), floored.
class LevelScan {
public:
    // `hop` and `win` must satisfy 1 <= hop <= win.
    LevelScan(dsp::AudioReader reader, std::int64_t win, std::int64_t hop);

    // Reads the next block; false when the file has no further block.
    bool read_next();

    // Whether the block just read holds at least half a window of frames; a shorter one
    // yields no level and ends the scan.
    bool long_enough() const;

    // The squared channel means of the block just read, one per frame.
    std::span<const double> block_squares() const;

    // The level of the block just read, in dB, its RMS floored at `rms_floor`.
    double level(double rms_floor) const;

private:
    void append(std::int64_t frames);

    dsp::AudioReader reader_;
    std::int64_t win_;
    std::int64_t hop_;
    std::int64_t declared_;          // the header's frame count
    int channels_;
    std::int64_t next_block_ = 0;
    std::int64_t buffered_from_ = 0; // frame index of squares_[offset_]
    std::int64_t read_to_ = 0;       // frames read so far
    std::int64_t block_frames_ = 0;
    bool exhausted_ = false;         // the data ended before the declared length
    std::size_t offset_ = 0;
    std::vector<double> squares_;    // squared channel means, frames [buffered_from_, read_to_)
    std::vector<double> chunk_;      // one read, interleaved
};

}  // namespace vontra::harvest
