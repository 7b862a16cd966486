#pragma once
// audiscrub_core: the numbers behind the crowd-microphone cleaner, free of Python.
//
// Sample arrays are C-contiguous, time on the first axis: a multichannel signal is
// rows x channels, sample (i, c) at data[i * channels + c]. Element types are float or
// double (the binding hands over the caller's float32 or a float64 form of anything else).
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace audiscrub {

// A read-only rows x channels block of samples.
template <class T>
struct Frame2 {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t channels = 1;
    T at(std::size_t i, std::size_t c) const { return data[i * channels + c]; }
};

// A precondition that the caller's arguments break (the binding raises it as ValueError).
struct InvalidInput : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// ---- feed delay --------------------------------------------------------------------------------

// The analysis window [start, end) of the delay estimate: at most four seconds from one
// second before the loudest whole second of `ref` (the first of equal ones).
template <class T>
std::pair<std::size_t, std::size_t> lag_window(std::span<const T> ref, std::size_t mic_rows, std::int64_t sr);

// Samples by which the microphone (channel mean) trails the feed: the lag of the largest
// |cross-correlation| within +-int(0.3 sr), the most negative lag on equal magnitudes.
// Throws InvalidInput for an empty window.
template <class T>
std::int64_t lag_samples(Frame2<T> mic, std::span<const T> ref, std::int64_t sr);

// ---- echo canceller ----------------------------------------------------------------------------

// Block length of the canceller: max(64, round(0.032 sr)), ties to even.
std::size_t aec_block_length(std::int64_t sr);

struct AecResult {
    std::vector<float> out;  // rows x channels
    std::int64_t resets = 0;
};

// The partitioned-block frequency-domain adaptive filter (25 partitions of one block) over
// every whole block of `d` with `x` as reference; blocks whose residual is more than
// `divergence_db` louder than the microphone reset the filter and go out unchanged, as do
// the rows after the last whole block. `x` holds at least (rows / n) * n samples.
template <class T>
AecResult aec(Frame2<T> d, std::span<const T> x, std::int64_t sr, double divergence_db);

// ---- band gains ------------------------------------------------------------------------------

// A delay group: frames lo ... hi, inclusive.
struct Group {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
};

// Prefix sums over frames of a frames x width power array, in double, with a leading zero
// row: (frames + 1) x width.
template <class T>
std::vector<double> prefix_sums(const T* power, std::size_t frames, std::size_t width);

// One group's regressor from the prefix sums: frames x width single-precision sums of the
// power over frames t - hi ... t - lo (nothing before frame 0).
void regressor(const std::vector<double>& cumulative, std::size_t frames, std::size_t width, Group group,
               float* out);

// Non-negative least squares min |A g - b| subject to g >= 0 (Lawson-Hanson active set on a
// QR-reduced system). `A` is column-major m x n. Returns false when it does not converge
// within `max_iterations` (inner and outer steps counted together).
bool nnls(const double* A, std::size_t m, std::size_t n, const double* b, std::vector<double>& g,
          int max_iterations = 300);

// The median as numpy computes it (NaN anywhere gives NaN; even counts: mean of the middles);
// reorders `values`.
double median(std::span<double> values);

struct GainFit {
    std::vector<float> gains;  // segments x bands x groups
    std::size_t segments = 0;
    std::int64_t step = 0;
};

// Segment-wise non-negative band gains: `rb` holds the groups' regressors of the reference
// power (groups x frames x bands, single precision), `pe` the power to explain (frames x
// bands). `groups` is not empty. A band whose powers in a fit window are not all finite
// keeps gains 0 there, as do short windows, silent references and unconverged fits.
GainFit fit_gains(const double* pe, const float* rb, std::size_t frames, std::size_t bands,
                  std::span<const Group> groups, double fps, int nnls_limit = 300);

// Segment length and window of the fit for a frame rate: step = max(1, round(5 fps)),
// window = max(round(10 fps), nreg + 6), ties to even.
std::pair<std::int64_t, std::int64_t> fit_geometry(double fps, std::size_t nreg);

// The fit window [a, b) of segment s (b - a may be <= 0).
std::pair<std::int64_t, std::int64_t> fit_window(std::int64_t s, std::int64_t step, std::int64_t window,
                                                 std::int64_t ctx, std::int64_t frames);

// 3-point moving average along each row (edge values repeated), as
// scipy.ndimage.uniform_filter1d(size=3, axis=1) computes it: a running sum in double,
// divided by 3 and stored in T.
template <class T>
void moving_average3_rows(const T* in, std::size_t rows, std::size_t cols, T* out);

// Smoothed gain before the floor: the row-averaged gain, then per bin a recursion that
// follows falls at 0.75 and rises at 0.25 (in double, stored in T). rows >= 1.
template <class T>
std::vector<T> smooth_gain(const T* gain, std::size_t rows, std::size_t cols);

// ---- post-filter ------------------------------------------------------------------------------

// 3 x 3 moving average (edge values repeated) as scipy.ndimage.uniform_filter(size=3) computes
// it: along the rows' axis (frames) into a single-precision intermediate, then along each
// row. `out` may be `in`.
void moving_average3x3(const float* in, std::size_t rows, std::size_t cols, float* out);

struct PostfilterResult {
    std::vector<float> out;  // rows x channels
    double smooth_var = 0.0;
    double unsmoothed_var = 0.0;
};

// The spectral post-filter of the canceller's residual `e` with the mono reference `x` (as
// long as `e`): band gains of the reference's delayed power fitted per segment, a
// decision-directed Wiener gain, floored, held at 1 from 150 to 500 Hz, smoothed, applied to
// every channel, and weighted overlap-add. `edges` are the band edges in Hz, `group_ms` the
// delays in ms that bound the delay groups. Throws InvalidInput when no band lies below the
// Nyquist frequency or the delays give no group.
PostfilterResult postfilter(Frame2<float> e, std::span<const float> x, std::int64_t sr,
                            std::span<const double> edges, std::span<const std::int64_t> group_ms);

// ---- the whole cleaning ----------------------------------------------------------------------

// The blocks of `span` rows whose residual is more than `limit` times louder (in mean power)
// than the microphone, or not finite: those rows of `residual` take the microphone's. Returns
// how many there were.
std::int64_t replace_diverged_blocks(Frame2<float> d, float* residual, std::size_t span, double limit);

// Whether `bad` unprocessed blocks among floor(rows / span) whole ones refuse the cleaning
// outright: more than a tenth of them, and more than one.
bool too_many_to_clean(std::size_t rows, std::size_t span, std::int64_t bad);
// The verdict on a cleaned result: nullptr when usable (at most a hundredth of the blocks, or
// one, unprocessed, and at least 0.1 dB of music removed), else "diverged" or "low_gain".
const char* verdict(std::size_t rows, std::size_t span, std::int64_t bad, double removed_db);

struct CleanSettings {
    double max_late_s = 0.05;
    double causal_margin_s = 0.05;
    double divergence_db = 6.0;
    std::vector<double> edges;
    std::vector<std::int64_t> group_ms;
};

struct CleanOutcome {
    const char* refused = nullptr;  // "reference_late" or "diverged" when refused, else nullptr
    double delay_ms = 0.0;
    std::int64_t resets = 0;
    std::vector<float> cleaned;  // rows x channels
    double variance = 0.0, raw_variance = 0.0, removed_db = 0.0;
    bool ok = false;
    const char* reason = nullptr;
};

// The cleaning after the feed checks: delay, causal margin, canceller, divergence check,
// post-filter, removal measurement and grading. The rows after the residual's end (the
// margin) take the microphone's own samples. `removal_start` is the first row measured.
CleanOutcome clean(Frame2<float> d, std::span<const float> x, std::int64_t sr, std::size_t removal_start,
                   const CleanSettings& settings);

// ---- removal measurement -----------------------------------------------------------------------

// dB of 1-6 kHz energy taken out of the microphone on its music-only seconds from sample
// `start` on; 0.0 when nothing qualifies. `cleaned` and `ref` reach every measured second.
template <class T>
double music_only_removal_db(Frame2<T> mic, Frame2<T> cleaned, std::span<const T> ref, std::int64_t sr,
                             std::size_t start);

}  // namespace audiscrub
