// vontra_ko.modules.corvane.beatgrid_engine.light: the light beat detector.
//
// Decodes a recording to mono at 22050 Hz, computes the onset envelope, the sub-bass flux
// and the low-band envelope on one frame grid (light_core, GIL released), tracks beats on
// the mixed envelope with the tempo curve of the service layer's tempo module, picks
// downbeats by low-band energy and builds the service layer's EngineResult. Service-layer
// names are module globals read at call time; cancellation is polled between stages.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/iterator.h"
#include "pykit/module.h"
#include "pykit/npstats.h"
#include "pykit/pyops.h"
#include "pykit/threads.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Subtracted from beat and downbeat times at the end of detect_array. kBiasMs reports the same
// shift with its sign, in milliseconds, so the two must change together: 0.024 s against -24.0 ms.
constexpr double kBiasS = 0.024;
constexpr double kBiasMs = -24.0;
constexpr double kBandsRateHz = 10.0;
constexpr double kSubBeta = 1.5;
constexpr double kTightness = 2000.0;
// 1024 samples, about 46 ms. Below this detect_array returns an empty result without analysing
// anything; at exactly this length the grid has 1024 / 128 + 1 = 9 frames.
constexpr std::int64_t kMinSamples = light::kHop * 8;
constexpr double kMaxFramesPerBeat = 1073741824.0;  // 2**30

// Python objects looked up once, when the module is initialised, and shared by the functions below
// through py(). NB_MODULE has to create and fill this before an entry point runs.
struct State {
    nb::object numpy, path_type, pathlike;
};

State& py() {
    return pykit::state<State>();
}

// ---- arrays -----------------------------------------------------------------------

nb::object numpy_attr(const char* name) {
    return py().numpy.attr(name);
}

std::string dtype_kind(nb::handle array) {
    return nb::cast<std::string>(array.attr("dtype").attr("kind"));
}
bool is_float32(nb::handle array) {
    return nb::cast<std::string>(array.attr("dtype").attr("name")) == "float32";
}
std::size_t ndim(nb::handle array) {
    return nb::cast<std::size_t>(array.attr("ndim"));
}

// The span borrows the view's memory, so the view has to stay alive for as long as the span is in
// use.
template <class T>
std::span<const T> span_of(const pykit::ArrayView<T>& v) {
    return {v.data(), v.size()};
}

nb::object empty_float64() {
    return numpy_attr("zeros")(0, "float64");
}

// ---- signals: what the onset and band analyses accept -----------------------------

// The largest sample magnitude analysed: a full-scale tone of it gives a power spectrum of at
// most (1024 * 1e16)^2 ~ 1.05e38 per frame, still below the single-precision limit (3.4e38),
// so no envelope can overflow into NaN. Real audio is many orders of magnitude smaller.
constexpr double kMaxSample = 1e16;
constexpr const char* kOutOfRangeText = "Audio buffer holds samples of magnitude above 1e16, beyond what the "
                                        "analysis can represent";

// A signal as the analyses read it: float32 (float16 widened) or float64, one-dimensional
// and finite; anything else is refused with the analysis library's own texts.
struct Signal {
    // Owns the converted samples; the views that with_signal makes read from it.
    nb::object array;
    // Must agree with the dtype of `array`, since with_signal picks the element type from this
    // flag alone.
    bool single = true;
    std::size_t size = 0;
};

// Calls fn with a span of float or of double, so fn has to be generic and compile for both. The
// view is local to the branch: a span kept after fn returns would outlive it.
template <class Fn>
void with_signal(const Signal& s, Fn&& fn) {
    if (s.single) {
        auto v = nb::cast<pykit::ArrayView<float>>(s.array);
        fn(span_of(v));
    } else {
        auto v = nb::cast<pykit::ArrayView<double>>(s.array);
        fn(span_of(v));
    }
}

Signal audio(nb::handle y) {
    // Asking for the length first makes an object without one, such as a bare number, fail with
    // Python's own error before any conversion is tried.
    if (PyObject_Length(y.ptr()) < 0) throw nb::python_error();
    Signal s;
    // Converted without naming a dtype, so that the checks below see the caller's own type and
    // integer input is refused instead of being turned into floats.
    nb::object arr = pykit::asarray(y);
    if (dtype_kind(arr) != "f") pykit::raise(PyExc_ValueError, "Audio data must be floating-point");
    if (ndim(arr) != 1) {
        const std::string shape = nb::cast<std::string>(nb::str(arr.attr("shape")));
        pykit::raise(PyExc_ValueError, ("Audio data must be one-dimensional, given y.shape=" + shape).c_str());
    }
    const std::string name = nb::cast<std::string>(arr.attr("dtype").attr("name"));
    s.single = name == "float32" || name == "float16";
    // The sample checks below read this converted array, not the input. A wider float that becomes
    // infinite in float64 is therefore refused as not finite.
    s.array = pykit::asarray(arr, s.single ? "float32" : "float64");
    s.size = nb::cast<std::size_t>(s.array.attr("size"));
    // Both flags start true, so an empty signal passes. The scan stops at the first NaN or
    // infinity but goes on past an oversized sample, which lets the "not finite" error win when a
    // buffer holds both.
    bool finite = true, bounded = true;
    with_signal(s, [&](auto samples) {
        // The lock is held again when this lambda returns, which the raise calls after it depend
        // on.
        nb::gil_scoped_release unlocked;
        for (const auto v : samples) {
            if (!std::isfinite(v)) {
                finite = false;
                break;
            }
            bounded = bounded && std::abs(v) <= kMaxSample;
        }
    });
    if (!finite) pykit::raise(PyExc_ValueError, "Audio buffer is not finite everywhere");
    if (!bounded) pykit::raise(PyExc_ValueError, kOutOfRangeText);
    return s;
}

nb::object onset_envelope(nb::handle y) {
    const Signal s = audio(y);
    // Sized before the call because the core writes into the span it is given. One second, 22050
    // samples, gives 22050 / 128 + 1 = 173 values, and an empty signal still gives one.
    std::vector<float> out(static_cast<std::size_t>(light::frame_count(s.size)));
    const std::size_t threads = light::worker_threads(light::frame_count(s.size));
    with_signal(s, [&](auto samples) {
        pykit::without_gil(PyExc_SystemError, [&] { light::onset_envelope(samples, std::span<float>(out), threads); });
    });
    return pykit::to_numpy(std::move(out));
}

// Handed to normalise_bands as its percentile callback and run there with the GIL released, so it
// must keep to raw numbers and touch no Python object.
double percentile95(std::span<const double> x) {
    return pykit::np_percentile<double>(x, 95.0);
}

// Works in two passes: band_energies fills one double per frame for each band, then
// normalise_bands turns the pair into the two float32 curves. detect_array runs the same second
// pass on energies it gets from the combined transform.
nb::object sub_flux_and_low(nb::handle y) {
    const Signal s = audio(y);
    const auto frames = static_cast<std::size_t>(light::frame_count(s.size));
    std::vector<float> flux(frames), low(frames);
    const std::size_t threads = light::worker_threads(light::frame_count(s.size));
    with_signal(s, [&](auto samples) {
        pykit::without_gil(PyExc_SystemError, [&] {
            // Local to the lambda, so the double-precision buffers are gone before the results are
            // handed to numpy.
            std::vector<double> e_sub(frames), e_low(frames);
            light::band_energies(samples, std::span<double>(e_sub), std::span<double>(e_low), threads);
            light::normalise_bands(e_sub, e_low, flux, low, percentile95);
        });
    });
    return nb::make_tuple(pykit::to_numpy(std::move(flux)), pykit::to_numpy(std::move(low)));
}

// ---- chunks and decoding ------------------------------------------------------------

nb::object chunk_sequence(nb::handle n_frames) {
    // Position of one iteration. It sits behind a shared pointer, so copies of the callable
    // advance the same walk instead of each restarting from frame 0.
    struct Walk {
        nb::object n_frames;
        bool started = false;
        std::int64_t n = 0, s = 0;
    };
    auto walk = std::make_shared<Walk>();
    walk->n_frames = nb::borrow(n_frames);
    return pykit::make_lazy_iterator([walk]() -> nb::object {
        if (!walk->started) {
            // The count is converted on the first step, not when _chunks is called, so a bad
            // n_frames raises at the first next(). Clamping to half the int64 range leaves room
            // for the addition to `s` below without overflow.
            walk->n = pykit::index_clamped(walk->n_frames, INT64_MAX / 2);
            walk->n_frames = nb::none();
            walk->started = true;
        }
        // A null object is returned once no core is left; a count of zero or less gives it on the
        // first step. With 200000 frames the cores start at 0 and 103359, and the next start,
        // 206718, ends the walk.
        if (walk->s >= walk->n) return nb::object();
        const light::Chunk c = light::chunk_at(walk->s, walk->n);
        walk->s += light::kChunkFrames;
        return nb::make_tuple(nb::int_(c.s), nb::int_(c.a), nb::int_(c.b));
    });
}

// Collects the paths, decodes each to 22050 Hz and joins the signals in the order given. The rate
// is returned beside the samples, ready for detect_array.
nb::object decode(nb::handle paths) {
    nb::object service = pykit::import_attr("vontra_ko.modules.corvane", "beatgrid");
    nb::list files;
    // A string is itself iterable, so a single path has to be recognised first or it would be
    // walked character by character.
    if (PyUnicode_Check(paths.ptr()) || PyObject_IsInstance(paths.ptr(), py().pathlike.ptr()) == 1) {
        files.append(paths);
    } else {
        for (nb::handle p : paths) files.append(p);
    }
    nb::list signals;
    for (nb::handle p : files) {
        nb::object decoded = pykit::call_kw(service.attr("decode_to_mono"), nb::make_tuple(py().path_type(p)),
                                            {{"target_sr", nb::int_(light::kRate)}});
        // Just the first item of what decode_to_mono returns is kept, as float32.
        signals.append(numpy_attr("asarray")(decoded[0], "float32"));
    }
    // A single recording skips the joining copy. An empty iterable of paths reaches numpy's
    // concatenate with an empty list, which raises ValueError.
    nb::object y = signals.size() == 1 ? nb::object(signals[0]) : numpy_attr("concatenate")(signals);
    return nb::make_tuple(y, nb::int_(light::kRate));
}

// ---- beat tracking ------------------------------------------------------------------

std::string text_of(nb::handle obj) {
    return nb::cast<std::string>(nb::str(obj));
}

// The tracker takes one element type for both inputs, so the two arrays are brought to K here.
// `xs` and `fs` own the memory that is read while the GIL is released.
template <class K>
std::vector<std::int64_t> run_tracker(nb::handle x_arr, nb::handle fpb_arr) {
    nb::object xs = pykit::asarray(x_arr, pykit::numpy_dtype<K>);
    nb::object fs = pykit::asarray(fpb_arr, pykit::numpy_dtype<K>);
    auto x = nb::cast<pykit::ArrayView<K>>(xs);
    auto f = nb::cast<pykit::ArrayView<K>>(fs);
    std::vector<std::int64_t> frames;
    pykit::without_gil(PyExc_SystemError,
                       [&] { frames = light::track_beats<K>(span_of(x), span_of(f), kTightness); });
    return frames;
}

// x = mix / (std(mix, ddof=1) + tiny), in mix's precision.
template <class T>
nb::object normalised_onsets(nb::handle mix) {
    auto v = nb::cast<pykit::ArrayView<T>>(mix);
    std::vector<T> x(v.size());
    // min() of a floating type is its smallest positive normal value, not its most negative one.
    // It keeps the divisor above zero when the curve is constant and its deviation is 0.
    const T norm = pykit::np_std<T>(span_of(v), 1) + std::numeric_limits<T>::min();
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = v.data()[i] / norm;
    return pykit::to_numpy(std::move(x));
}

// Frames per beat of every tempo, rounded half to even in T; `usable` turns false when one
// of them is not finite or lies outside [1, kMaxFramesPerBeat].
template <class T>
nb::object frames_per_beat(nb::handle bpm, bool& usable) {
    auto b = nb::cast<pykit::ArrayView<T>>(bpm);
    std::vector<T> f(b.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        // 10335.9375 is 60 * 22050 / 128, the frames in a minute, and is exact in float as well as
        // double. 120 bpm gives 86.13, so 86 frames; 128 bpm gives 80.75, so 81.
        f[i] = std::nearbyint(static_cast<T>(10335.9375) / b.data()[i]);
        // Can turn `usable` false but not back to true, so the caller must pass it in as true. At
        // 30000 bpm the quotient 0.34 rounds to 0 and fails the lower bound; an infinite tempo
        // also gives 0, and a NaN fails isfinite.
        usable = usable && std::isfinite(f[i]) && f[i] >= static_cast<T>(1) && f[i] <= kMaxFramesPerBeat;
    }
    return pykit::to_numpy(std::move(f));
}

// The product with the hop is formed in integers, leaving the division as the one rounding step:
// frame 86 is 11008 / 22050 = 0.49923 s.
nb::object frames_to_times(const std::vector<std::int64_t>& frames) {
    std::vector<double> t(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        t[i] = static_cast<double>(frames[i] * light::kHop) / static_cast<double>(light::kRate);
    return pykit::to_numpy(std::move(t));
}

// Checks the two curves, turns tempo into whole frames per beat, scales the onsets by their
// deviation, runs the tracker and converts its frames to seconds. The order of the checks decides
// which error a caller sees when several things are wrong.
nb::object dp_beats(nb::handle mix_in, nb::handle curve) {
    nb::object mix = pykit::asarray(mix_in);
    // An empty or all-zero curve has no beats and returns before the shape and tempo checks, so
    // with silence even a bad tempo curve raises nothing. NaN counts as non-zero and goes on.
    if (!pykit::truthy(mix.attr("any")())) return empty_float64();
    if (ndim(mix) != 1) pykit::raise(PyExc_ValueError, "the onset envelope must be one-dimensional");
    const bool mix32 = is_float32(mix);
    // Every other dtype, float16 and integers included, is worked on in double.
    if (!mix32) mix = pykit::asarray(mix, "float64");
    const auto n = nb::cast<std::size_t>(mix.attr("size"));

    // Lets a plain number serve as the tempo: it becomes an array of one value that holds for the
    // whole curve.
    nb::object bpm = numpy_attr("atleast_1d")(curve);
    // A NaN tempo passes this test, because comparing it gives false; frames_per_beat catches it
    // below.
    if (pykit::truthy(numpy_attr("any")(bpm.attr("__le__")(0))))
        pykit::raise(PyExc_ValueError, ("bpm=" + text_of(bpm) + " must be strictly positive").c_str());
    if (ndim(bpm) != 1 || (nb::cast<std::size_t>(bpm.attr("size")) != 1 && nb::cast<std::size_t>(bpm.attr("size")) != n))
        pykit::raise(PyExc_ValueError, ("Invalid bpm shape=" + text_of(bpm.attr("shape")) +
                                        " does not match onset envelope shape=" + text_of(mix.attr("shape")))
                                           .c_str());
    const bool bpm32 = is_float32(bpm);
    if (!bpm32) bpm = pykit::asarray(bpm, "float64");

    // Frames per beat, rounded half to even in the tempo's precision. A tempo that is not
    // finite, or so fast or so slow that a beat spans no frame or an unbounded number of
    // frames, cannot be tracked.
    bool usable = true;
    nb::object fpb = bpm32 ? frames_per_beat<float>(bpm, usable) : frames_per_beat<double>(bpm, usable);
    if (!usable)
        pykit::raise(PyExc_ValueError,
                     ("bpm=" + text_of(bpm) + " must be finite and give at least one frame per beat").c_str());

    nb::object x = mix32 ? normalised_onsets<float>(mix) : normalised_onsets<double>(mix);
    // Single precision needs both inputs in float32. A float32 onset curve with a float64 tempo is
    // scaled in float above and then widened, so its scores are computed in double.
    const auto frames = mix32 && bpm32 ? run_tracker<float>(x, fpb) : run_tracker<double>(x, fpb);
    return frames_to_times(frames);
}

// ---- refinement and downbeats -------------------------------------------------------

// round(t * FPS) half to even, or nothing when the product is not a bounded number.
bool beat_frame(double t, std::int64_t& frame) {
    const double p = std::nearbyint(t * light::kFps);
    // Written as a negated comparison so that NaN is rejected along with huge values. The bound
    // keeps the cast within int64 and leaves refine_beats room to add its radius: 4.0e18 plus at
    // most about 2.3e18 stays below 9.2e18.
    if (!(std::abs(p) < 4.0e18)) return false;
    frame = static_cast<std::int64_t>(p);
    return true;
}

// Moves each beat on its own to the strongest envelope frame near it, then by a fraction of a
// frame. The beats don't see each other, so two close ones may end up on the same peak.
nb::object refine_beats(nb::handle beats_in, nb::handle env_in, nb::handle radius_in) {
    auto beats = pykit::as_array<double>(beats_in);
    auto env = pykit::as_array<double>(env_in);
    if (env.ndim() != 1) pykit::raise(PyExc_ValueError, "the envelope must be one-dimensional");
    const std::int64_t radius = pykit::index_clamped(radius_in, INT64_MAX / 4);
    const auto len = static_cast<std::int64_t>(env.size());
    const double* e = env.data();
    std::vector<double> out(beats.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = beats.data()[i];
        std::int64_t f = 0;
        out[i] = t;
        if (!beat_frame(t, f)) continue;  // a time beyond any frame keeps its value
        // The window stays one frame away from both ends because the parabola reads e[j - 1] and
        // e[j + 1]. With 100 frames, beat frame 99 and radius 3, it runs from 96 to 98.
        const std::int64_t lo = std::max<std::int64_t>(1, f - radius);
        const std::int64_t hi = std::min<std::int64_t>(f + radius, len - 2);
        // Reached with an envelope of fewer than three frames, a beat too far past the end, or a
        // radius of -1. The beat then keeps its time.
        if (hi < lo) continue;
        const auto window = std::span<const double>(e + lo, static_cast<std::size_t>(hi - lo + 1));
        const auto j = lo + static_cast<std::int64_t>(pykit::np_argmax<double>(window));
        const double y0 = e[j - 1], y1 = e[j], y2 = e[j + 1];
        // Second difference of the three points, used to place the vertex of the parabola through
        // them. For 1, 3, 2 it is -3 and d is 0.5 * (1 - 2) / -3 = 0.17, towards the higher
        // neighbour. Three equal values give 0, so the test below avoids the division and d stays
        // 0.
        const double den = y0 - 2.0 * y1 + y2;
        double d = std::abs(den) > 1e-12 ? 0.5 * (y0 - y2) / den : 0.0;
        // When the greatest value lies at the window's edge, a neighbour outside may be higher
        // still and the vertex can fall far away. The clamp holds the result within half a frame
        // of j.
        d = std::max(-0.5, std::min(0.5, d));
        out[i] = (static_cast<double>(j) + d) / light::kFps;
    }
    return pykit::to_numpy(std::move(out));
}

// The first greatest of four phase scores (a NaN score wins at once, as numpy's argmax).
template <class T>
std::size_t best_phase(std::span<const T> acc) {
    // Beat k belongs to phase k % 4, and each phase is scored by the sum of its energies, not the
    // mean. With six beats, phases 0 and 1 add up two values while 2 and 3 have one each.
    T scores[4];
    std::vector<T> picked;
    for (std::size_t p = 0; p < 4; ++p) {
        picked.clear();
        for (std::size_t k = p; k < acc.size(); k += 4) picked.push_back(acc[k]);
        scores[p] = pykit::np_sum<T>(picked);
    }
    return pykit::np_argmax<T>(std::span<const T>(scores, 4));
}

// For each beat, takes the greatest envelope value among five frames centred on it. `frames_prod`
// holds beat times multiplied by the frame rate, not yet rounded. `env` must have at least five
// values, which downbeats() checks before coming here.
template <class T>
std::vector<T> beat_energies(std::span<const double> frames_prod, std::span<const T> env) {
    const auto len = static_cast<std::int64_t>(env.size());
    std::vector<T> acc(frames_prod.size());
    for (std::size_t i = 0; i < acc.size(); ++i) {
        const double p = std::nearbyint(frames_prod[i]);
        std::int64_t f;
        // The centre is limited to [2, len - 3] so that f - 2 and f + 2 stay inside the envelope.
        // With 100 frames a beat at 99 is centred on 97 and reads 95 to 99. The comparisons are
        // made in double, so NaN and huge values never reach the cast.
        if (std::isnan(p) || p <= 2.0)
            f = 2;
        else if (p >= static_cast<double>(len - 3))
            f = len - 3;
        else
            f = static_cast<std::int64_t>(p);
        T m = env[f - 2];
        for (std::int64_t k = f - 1; k <= f + 2; ++k) {
            const T v = env[k];
            m = (m >= v || std::isnan(m)) ? m : v;  // numpy's maximum: NaN wins
        }
        acc[i] = m;
    }
    return acc;
}

// Returns values of `times` unchanged. detect_array depends on this, as it looks downbeats up by
// exact value.
template <class T>
std::vector<double> pick_downbeats(std::span<const double> times, std::span<const double> prod,
                                   std::span<const T> env, bool per_run) {
    const std::vector<T> acc = beat_energies<T>(prod, env);
    const std::size_t n = acc.size();
    std::vector<double> out;
    if (!per_run) {
        // One phase serves the whole stretch, so the downbeats are four beats apart from first to
        // last.
        const std::size_t ph = best_phase<T>(acc);
        for (std::size_t k = ph; k < n; k += 4) out.push_back(times[k]);
        return out;
    }
    // Each run of 32 beats, eight bars of four, picks its own phase, so the bar count may shift at
    // a run boundary: phase 3 followed by phase 0 makes beats 31 and 32 both downbeats.
    for (std::size_t s = 0; s < n; s += 32) {
        const std::size_t end = std::min(s + 32, n);
        // A remainder of fewer than four beats can't fill all four phases and yields no downbeat.
        // With 66 beats, the last two are left out.
        if (end - s < 4) break;
        const std::size_t ph = best_phase<T>(std::span<const T>(acc.data() + s, end - s));
        for (std::size_t k = s + ph; k < end; k += 4) out.push_back(times[k]);
    }
    return out;
}

nb::object downbeats(nb::handle beats, nb::handle low_env, bool per_run) {
    const Py_ssize_t n_beats = PyObject_Length(beats.ptr());
    if (n_beats < 0) throw nb::python_error();
    const Py_ssize_t n_env = PyObject_Length(low_env.ptr());
    if (n_env < 0) throw nb::python_error();
    // Fewer than five envelope frames can't hold the window that beat_energies reads, so this
    // check must stay ahead of the calls below.
    if (n_beats == 0 || n_env < 5) return empty_float64();
    // The multiplication is done by the beats object in its own dtype and widened afterwards. It
    // needs an array: a plain Python list times a float raises TypeError.
    nb::object prod_obj = pykit::checked(PyNumber_Multiply(beats.ptr(), nb::float_(light::kFps).ptr()));
    auto prod = pykit::as_array<double>(prod_obj);
    auto times = pykit::as_array<double>(beats);
    nb::object env = pykit::asarray(low_env);
    std::vector<double> out;
    // A float32 envelope is summed and compared in float, any other in double; near ties between
    // phases can depend on this precision.
    if (is_float32(env)) {
        auto v = nb::cast<pykit::ArrayView<float>>(env);
        out = pick_downbeats<float>(span_of(times), span_of(prod), span_of(v), per_run);
    } else {
        auto v = pykit::as_array<double>(env);
        out = pick_downbeats<double>(span_of(times), span_of(prod), span_of(v), per_run);
    }
    return pykit::to_numpy(std::move(out));
}

// ---- the pipeline -------------------------------------------------------------------

void checkpoint(nb::handle self, nb::handle cancel) {
    // None stands for a run that can't be cancelled, so the token's is_set is called just when
    // there is a token.
    if (cancel.is_none()) return;
    if (!pykit::truthy(cancel.attr("is_set")())) return;
    nb::object frontend = pykit::module_global(self, "frontend");
    pykit::raise(frontend.attr("AnalysisCancelled")("Cook cancelled"));
}

// Both exits of detect_array build their result here, so the empty and the full result carry the
// same fields. The detector text is also published as DETECTOR in NB_MODULE, and the two literals
// have to be kept in step.
nb::object engine_result(nb::handle self, nb::object beats, nb::object downbeats, nb::object duration,
                         nb::object tempo_curve, nb::object regions, nb::object blocks, nb::object bands,
                         nb::object confidence) {
    return pykit::call_kw(pykit::module_global(self, "EngineResult"), nb::make_tuple(),
                          {{"beats", beats},
                           {"downbeats", downbeats},
                           {pykit::fields::duration_seconds, duration},
                           {"tempo_curve", tempo_curve},
                           {"regions", regions},
                           {"blocks", blocks},
                           {"bands", bands},
                           {"bias_ms", nb::float_(kBiasMs)},
                           {"profile", nb::str("light")},
                           {"confidence", confidence},
                           {"detector", nb::str("librosa-2.0")}});
}

// The mixed onset curve: env / (std(env) + 1e-9) + 1.5 * sub / (std(sub) + 1e-9) in float32.
nb::object mixed_curve(nb::handle env_arr, nb::handle sub_arr) {
    auto env = nb::cast<pykit::ArrayView<float>>(env_arr);
    auto sub = nb::cast<pykit::ArrayView<float>>(sub_arr);
    // The loop below indexes both curves with one counter, so unequal lengths would read past the
    // end of the shorter.
    if (env.size() != sub.size())
        pykit::raise(PyExc_ValueError, "the onset envelope and the sub-bass flux differ in length");
    // The small term keeps the divisor above zero for a flat curve. Silence then gives 0 / 1e-9 =
    // 0 in each frame, and dp_beats answers an all-zero mix with no beats.
    const auto env_norm = static_cast<float>(static_cast<double>(pykit::np_std<float>(span_of(env))) + 1e-9);
    const auto sub_norm = static_cast<float>(static_cast<double>(pykit::np_std<float>(span_of(sub))) + 1e-9);
    const auto beta = static_cast<float>(kSubBeta);
    std::vector<float> mix(env.size());
    for (std::size_t i = 0; i < mix.size(); ++i)
        mix[i] = env.data()[i] / env_norm + (beta * sub.data()[i]) / sub_norm;
    return pykit::to_numpy(std::move(mix));
}

// `y` is taken over: the entry points hand their only reference to the samples, so that
// they are freed once the band envelopes are made.
nb::object detect_array(nb::handle self, nb::object y, nb::handle sr, nb::handle cancel, nb::handle window_in) {
    // Runs the stages in order: envelopes, bands, tempo, tracking, confidence regions, downbeats,
    // and at the end the shift by kBiasS. `window` changes two of them: the beats are refined onto
    // the envelope, and one bar phase is used for all beats.
    const Py_ssize_t n_samples = PyObject_Length(y.ptr());
    if (n_samples < 0) throw nb::python_error();
    // `sr` is used just for this division. The analysis itself assumes 22050 Hz, so another rate
    // changes the reported duration and not the frame grid.
    nb::object duration = pykit::checked(PyNumber_TrueDivide(nb::int_(n_samples).ptr(), sr.ptr()));
    // Too short to track, but the duration is still reported. This exit comes before audio(), so a
    // short input isn't checked for type or finiteness.
    if (n_samples < kMinSamples) {
        nb::object bands = pykit::module_global(self, "make_bands")(numpy_attr("zeros")(nb::make_tuple(0, 3), "float32"),
                                                                    nb::float_(kBandsRateHz));
        return engine_result(self, nb::list(), nb::list(), duration, nb::list(), nb::list(), nb::list(), bands,
                             nb::float_(0.0));
    }
    const bool window = pykit::truthy(window_in);

    checkpoint(self, cancel);
    // One transform per frame serves the onset envelope and the band energies; the two
    // envelopes are the ones onset_envelope and sub_flux_and_low give, bit for bit.
    nb::object env, sub, low;
    // Declared outside the block below because the energies are needed again after the next
    // cancellation check, while the converted signal is not.
    std::vector<double> e_sub, e_low;
    {
        const Signal s = audio(y);
        const std::int64_t frames = light::frame_count(s.size);
        std::vector<float> onset(static_cast<std::size_t>(frames));
        e_sub.resize(onset.size());
        e_low.resize(onset.size());
        const std::size_t threads = light::worker_threads(frames);
        with_signal(s, [&](auto samples) {
            pykit::without_gil(PyExc_SystemError, [&] {
                light::onset_and_band_energies(samples, std::span<float>(onset), std::span<double>(e_sub),
                                               std::span<double>(e_low), threads);
            });
        });
        env = pykit::to_numpy(std::move(onset));
    }
    checkpoint(self, cancel);
    {
        std::vector<float> flux(e_sub.size()), low_env(e_sub.size());
        pykit::without_gil(PyExc_SystemError, [&] {
            light::normalise_bands(e_sub, e_low, flux, low_env, percentile95);
        });
        e_sub = {};
        e_low = {};
        sub = pykit::to_numpy(std::move(flux));
        low = pykit::to_numpy(std::move(low_env));
    }
    checkpoint(self, cancel);
    // Takes the caller's samples, not the converted copy, which is why `y` has to live until this
    // call is done. The hop is 1 / 10 s, matching the rate passed to make_bands later.
    nb::object bands_arr = pykit::call_kw(pykit::module_global(self, "frontend").attr("band_envelopes"),
                                          nb::make_tuple(y), {{"hop_s", nb::float_(1.0 / kBandsRateHz)}});
    y = nb::object();  // the samples are not read again
    checkpoint(self, cancel);
    // The tempo is estimated from the onset envelope alone; the sub-bass flux joins in the mix
    // that the beats are tracked on.
    nb::object curve = pykit::module_global(self, "tempo").attr("tempo_curve_acf")(env, nb::int_(light::kRate),
                                                                                   nb::int_(light::kHop));
    nb::object mix = mixed_curve(env, sub);
    checkpoint(self, cancel);
    nb::object raw_beats = dp_beats(mix, curve);
    mix = nb::object();
    checkpoint(self, cancel);

    nb::object fps = nb::float_(light::kFps);
    // The regions are scored on the beats as tracked, before refinement and bias, once against the
    // onsets and once against the sub-bass flux. The merged list feeds both the result and its
    // confidence.
    nb::object r_env = pykit::module_global(self, "region_confidence")(raw_beats, env, fps);
    nb::object r_sub = pykit::module_global(self, "region_confidence")(raw_beats, sub, fps);
    nb::object regs = pykit::module_global(self, "merge_regions_max")(r_env, r_sub);
    nb::object raw_down = downbeats(raw_beats, low, !window);

    // The tracked beats and the downbeats are copied into vectors because both are rewritten
    // below.
    auto tracked = pykit::as_array<double>(raw_beats);
    std::vector<double> times(tracked.data(), tracked.data() + tracked.size());
    auto down_view = pykit::as_array<double>(raw_down);
    std::vector<double> down(down_view.data(), down_view.data() + down_view.size());
    if (window && !times.empty()) {
        // Refined beats keep the tracker's overall phase: they move together so that their
        // mean is the tracked beats' mean; each downbeat follows its tracked beat.
        auto refined_view = pykit::as_array<double>(refine_beats(raw_beats, env, nb::int_(3)));
        std::vector<double> refined(refined_view.data(), refined_view.data() + refined_view.size());
        std::vector<double> diff(times.size());
        // Example: beats at 1.0 and 2.0 refined to 1.01 and 2.03 differ by -0.01 and -0.03. The
        // mean, -0.02, is added to both, giving 0.99 and 2.01, whose mean is again 1.5.
        for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = times[i] - refined[i];
        const double shift = pykit::np_mean<double>(diff);
        for (double& r : refined) r += shift;
        // Keyed by exact double. That works because the downbeats are unmodified copies of tracked
        // beats; a value changed on the way would make at() throw. The map must be filled before
        // `times` is replaced by the refined beats.
        std::map<double, std::size_t> position;
        for (std::size_t i = 0; i < times.size(); ++i) position[times[i]] = i;
        for (double& d : down) d = refined[position.at(d)];
        times = std::move(refined);
    }

    // The Python list, the set and the vector all receive the same shifted values: one for the
    // result, one to match downbeats, one for the tempo curve.
    nb::list beats, downbeat_list;
    std::set<double> beat_set;
    std::vector<double> kept;
    for (double t : times)
        if (t - kBiasS >= 0.0) {
            // A beat that the bias would move before the start is dropped: 0.010 would become
            // -0.014, while 0.500 becomes 0.476.
            kept.push_back(t - kBiasS);
            beat_set.insert(t - kBiasS);
            beats.append(nb::float_(t - kBiasS));
        }
    // The same subtraction on the same double gives the same bits, so the lookup is exact. It
    // drops a downbeat whose beat was dropped above and keeps the downbeats a subset of the beats.
    for (double d : down)
        if (beat_set.count(d - kBiasS)) downbeat_list.append(nb::float_(d - kBiasS));

    // The reported tempo curve is derived from the final, shifted beats; it is not the `curve`
    // that guided the tracker.
    nb::object tempo_curve =
        pykit::module_global(self, "tempo").attr("tempo_curve_from_beats")(pykit::to_numpy(std::move(kept)), duration);
    nb::object blocks = pykit::call_kw(pykit::module_global(self, "blocks_from_downbeats"),
                                       nb::make_tuple(downbeat_list), {{"bars", nb::int_(16)}});
    nb::object bands = pykit::call_kw(pykit::module_global(self, "make_bands"), nb::make_tuple(bands_arr),
                                      {{"rate_hz", nb::float_(kBandsRateHz)}});
    nb::object confidence = pykit::module_global(self, "confidence_from_regions")(regs);
    return engine_result(self, beats, downbeat_list, duration, tempo_curve, regs, blocks, bands, confidence);
}

}  // namespace

NB_MODULE(light, m) {
    m.doc() = "The light beat detector.\n\n"
              "Onset and low-band envelopes, dynamic-programming beats, downbeats by low-band energy, and the\n"
              "beat-grid result of a recording or a window.";
    // The state has to exist before py() can be used on the next lines.
    pykit::make_state<State>();
    py().numpy = nb::module_::import_("numpy");
    py().path_type = nb::module_::import_("pathlib").attr("Path");
    py().pathlike = nb::module_::import_("os").attr("PathLike");

    // These attributes publish the constants to Python. The functions in this module read the C++
    // constants, so assigning to an attribute doesn't change the analysis.
    m.attr("SR") = nb::int_(light::kRate);
    m.attr("HOP") = nb::int_(light::kHop);
    m.attr("FPS") = nb::float_(light::kFps);
    m.attr("CHUNK_S") = nb::float_(600.0);
    m.attr("OVERLAP_S") = nb::float_(20.0);
    // The frame counts are the two durations above times 172.265625, cut to whole frames:
    // 103359.375 becomes 103359 and 3445.3125 becomes 3445.
    m.attr("CHUNK_FR") = nb::int_(light::kChunkFrames);
    m.attr("OVER_FR") = nb::int_(light::kOverlapFrames);
    // Bins are 22050 / 2048 = 10.77 Hz apart, so 35 to 100 Hz covers bins 4 (43.1 Hz) to 9 (96.9
    // Hz). In the same way, 13 (140.0 Hz) is the last bin below the 150 Hz of LOW_FMAX.
    m.attr("SUB_FMIN") = nb::float_(35.0);
    m.attr("SUB_FMAX") = nb::float_(100.0);
    m.attr("SUB_NFFT") = nb::int_(light::kFftSize);
    m.attr("LOW_FMAX") = nb::float_(150.0);
    m.attr("SUB_BETA") = nb::float_(kSubBeta);
    m.attr("SUB_FLOOR_FRAC") = nb::float_(0.1);
    m.attr("TIGHTNESS") = nb::float_(kTightness);
    m.attr("BIAS_S") = nb::float_(kBiasS);
    m.attr("BIAS_MS") = nb::float_(kBiasMs);
    m.attr("DETECTOR") = nb::str("librosa-2.0");
    m.attr("BANDS_RATE_HZ") = nb::float_(kBandsRateHz);

    // The names bound here and in the next two calls are the ones that checkpoint, engine_result
    // and detect_array fetch with module_global. A further service name used there has to be added
    // to these lists.
    pykit::bind_names(m, "vontra_ko.modules.corvane.beatgrid_engine", {"frontend", "tempo"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.beatgrid_engine.regions",
                      {"blocks_from_downbeats", "confidence_from_regions", "merge_regions_max", "region_confidence"});
    pykit::bind_names(m, "vontra_ko.modules.corvane.beatgrid_engine.result", {"EngineResult", "make_bands"});

    // A handle that owns no reference; the functions below capture it to reach the module's
    // globals.
    nb::handle self = m;
    m.def("_decode", &decode, "paths"_a.none(),
          nb::sig("def _decode(paths: str | os.PathLike[str] | collections.abc.Iterable[str | os.PathLike[str]]) "
                  "-> tuple[numpy.typing.NDArray[numpy.float32], int]"),
          "Decodes one recording, or several joined end to end, to one mono float32 signal at 22050 Hz.");
    m.def("_chunks", &chunk_sequence, "n_frames"_a.none(),
          nb::sig("def _chunks(n_frames: int) -> collections.abc.Iterator[tuple[int, int, int]]"),
          "The chunks (core start, first frame seen, end of frames seen) of a frame grid, produced lazily.");
    m.def("onset_envelope", &onset_envelope, "y"_a,
          nb::sig("def onset_envelope(y: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]"),
          "Onset strength of a 22050 Hz signal on the light frame grid, chunk by chunk.\n\n"
          "Raises ValueError when y is not a one-dimensional floating-point array, or holds a sample\n"
          "that is not finite or of magnitude above 1e16.");
    m.def("sub_flux_and_low", &sub_flux_and_low, "y"_a,
          nb::sig("def sub_flux_and_low(y: numpy.typing.ArrayLike) -> "
                  "tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]"),
          "Sub-bass flux and low-band envelope of a 22050 Hz signal on the light frame grid.\n\n"
          "Raises ValueError when y is not a one-dimensional floating-point array, or holds a sample\n"
          "that is not finite or of magnitude above 1e16.");
    m.def("dp_beats", &dp_beats, "mix"_a, "curve"_a,
          nb::sig("def dp_beats(mix: numpy.typing.ArrayLike, curve: numpy.typing.ArrayLike) -> "
                  "numpy.typing.NDArray[numpy.float64]"),
          "Beat times in seconds tracked on an onset curve following a tempo curve in bpm.\n\n"
          "Raises ValueError, for an onset curve with any non-zero value, when the curve is not\n"
          "one-dimensional, when a tempo is not above zero, is not finite or gives a beat no frame or\n"
          "an unbounded number of frames, or when the tempo curve is neither one value nor one\n"
          "per frame of the onset curve.");
    m.def(
        "heuristic_downbeats", [](nb::handle beats, nb::handle low_env) { return downbeats(beats, low_env, true); },
        "beats"_a, "low_env"_a,
        nb::sig("def heuristic_downbeats(beats: numpy.typing.NDArray[numpy.float64], "
                "low_env: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
        "Downbeats among the beats: the bar phase of most low-band energy, chosen per 32 beats.");
    m.def(
        "detect_light",
        [self](nb::handle paths) {
            nb::object decoded = decode(paths);
            nb::object y = decoded[0], sr = decoded[1];
            // The tuple still refers to the samples. Dropping it leaves `y` as the reference that
            // detect_array takes over, so its release there can free them.
            decoded = nb::object();
            return detect_array(self, std::move(y), sr, nb::none(), nb::bool_(false));
        },
        "paths"_a,
        nb::sig("def detect_light(paths: str | os.PathLike[str] | collections.abc.Iterable[str | os.PathLike[str]]) "
                "-> vontra_ko.modules.corvane.beatgrid_engine.result.EngineResult"),
        "Beat grid of a whole recording (one file, or several joined end to end).");
    m.def(
        "window_downbeats", [](nb::handle beats, nb::handle low_env) { return downbeats(beats, low_env, false); },
        "beats"_a, "low_env"_a,
        nb::sig("def window_downbeats(beats: numpy.typing.NDArray[numpy.float64], "
                "low_env: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
        "Downbeats among the beats: one bar phase of most low-band energy for all of them.");
    m.def("refine_beats", &refine_beats, "beats"_a, "env"_a, "radius"_a = 3,
          nb::sig("def refine_beats(beats: numpy.typing.ArrayLike, env: numpy.typing.ArrayLike, radius: int = 3) -> "
                  "numpy.typing.NDArray[numpy.float64]"),
          "Beat times moved onto the envelope's peak within `radius` frames, with a sub-frame parabola.\n\n"
          "Raises ValueError when the envelope is not one-dimensional.");
    m.def(
        "detect_light_window",
        [self](nb::handle path, nb::handle start_sec, nb::handle duration_sec, nb::handle cancel) {
            // The token goes to the reader as well as to detect_array.
            nb::object y = pykit::call_kw(pykit::module_global(self, "frontend").attr("read_cook_window"),
                                          nb::make_tuple(path, nb::int_(light::kRate)),
                                          {{"start_sec", nb::borrow(start_sec)},
                                           {"duration_sec", nb::borrow(duration_sec)},
                                           {"cancel", nb::borrow(cancel)}});
            // start_sec isn't passed on, so the times in the result count from the first sample
            // that was read, not from the start of the recording.
            return detect_array(self, std::move(y), nb::int_(light::kRate), cancel, nb::bool_(true));
        },
        "path"_a, nb::kw_only(), "start_sec"_a, "duration_sec"_a, "cancel"_a.none() = nb::none(),
        nb::sig("def detect_light_window(path: str | os.PathLike[str], *, start_sec: float, duration_sec: float, "
                "cancel: typing.Any | None = None) -> vontra_ko.modules.corvane.beatgrid_engine.result.EngineResult"),
        "Beat grid of a window of a recording; cancellable between stages.");
    m.def(
        "_checkpoint", [self](nb::handle cancel) { checkpoint(self, cancel); }, "cancel"_a.none(),
        nb::sig("def _checkpoint(cancel: typing.Any | None) -> None"),
        "Raises AnalysisCancelled(\"Cook cancelled\") when the token is set.");
    m.def(
        "_detect_array",
        [self](nb::handle y, nb::handle sr, nb::handle cancel, nb::handle window) {
            // The caller keeps its own reference to `y`, so these samples outlive the release
            // inside detect_array.
            return detect_array(self, nb::borrow(y), sr, cancel, window);
        },
        "y"_a, "sr"_a, nb::kw_only(), "cancel"_a.none() = nb::none(), "window"_a.none() = false,
        nb::sig("def _detect_array(y: numpy.typing.ArrayLike, sr: int, *, cancel: typing.Any | None = None, "
                "window: bool = False) -> vontra_ko.modules.corvane.beatgrid_engine.result.EngineResult"),
        "The detection pipeline over mono samples at 22050 Hz.");
}
