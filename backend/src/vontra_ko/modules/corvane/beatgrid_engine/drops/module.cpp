// vontra_ko.modules.corvane.beatgrid_engine.drops: the drop detector.
//
// Finds the drops of a recording from its low-band level envelope and its beat and
// downbeat grid: breakdown returns and downbeat slams, thinned to one per eight bars,
// checked against a change of track and moved onto the beat of the strongest rise. The
// numeric work is drops_core (GIL released); this file converts the arguments, builds the
// service layer's Drop records and keeps their identity where callers see it.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/npstats.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/text.h"
#include "pykit/threads.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Python objects looked up once, while the module is imported, and used by the functions below.
// NB_MODULE creates the state and then fills it, so nothing may read a member through py() before
// that.
struct State {
    nb::object numpy, sliding_window_view, sorted, by_score, by_time;
    nb::object strict, loose, slow;
};

State& py() {
    return pykit::state<State>();
}

// Adapts the pykit reductions to the function pointers the core expects; the lambdas capture
// nothing, which is what allows the conversion. The core calls them from inside kernel, where the
// GIL is released, so a replacement must not touch Python objects.
const drops::Numpy& numerics() {
    static const drops::Numpy np{
        [](drops::Values x) { return pykit::np_mean<double>(x); },
        [](drops::Values x) { return pykit::np_median<double>(x); },
        [](drops::Values x, double q) { return pykit::np_percentile<double>(x, q); },
        [](double x) { return pykit::round_ndigits(x, 3); },
    };
    return np;
}

// ---- arguments ----------------------------------------------------------------------

nb::object get_or(nb::handle mapping, const char* key, nb::handle fallback) {
    // The fallback serves only a missing key; for a dict, a stored None comes back as None.
    return mapping.attr("get")(key, fallback);
}

// Hands out the strings held in State instead of making new ones; the default branch covers slow
// and gives every path a return.
nb::object tier_text(drops::Tier tier) {
    switch (tier) {
        case drops::Tier::strict:
            return py().strict;
        case drops::Tier::loose:
            return py().loose;
        default:
            return py().slow;
    }
}

// Builds one Python Drop from a core candidate. The class is asked for through the module on each
// call and not held in State, and the fields go in by keyword, so their order in the class does
// not matter.
nb::object make_drop(nb::handle self, const drops::Candidate& c) {
    return pykit::call_kw(pykit::module_global(self, "Drop"), nb::tuple(),
                          {{"t_sec", nb::float_(c.t_sec)},
                           {"score", nb::float_(c.score)},
                           {"tier", tier_text(c.tier)},
                           {"snapped", nb::bool_(c.snapped)}});
}

// Runs fn with the GIL released and hands back its result. fn may work only on C++ data taken out
// of the Python arguments beforehand. The optional carries the result out of the inner lambda
// without needing a default constructor. Where fn itself returns an optional, as with
// position_target, an empty inner value is still a result.
template <class Fn>
auto kernel(Fn&& fn) {
    std::optional<decltype(fn())> out;
    pykit::without_gil(PyExc_ValueError, [&] { out.emplace(fn()); });
    return std::move(*out);
}

// ---- suppression --------------------------------------------------------------------

// Candidates by score, highest first; each kept unless it lies closer to an already kept
// one than `min_distance` says; the kept records ordered by time.
nb::list nms(nb::handle candidates, const std::function<nb::object(nb::handle, nb::handle)>& min_distance) {
    // sorted is stable even with reverse, so candidates with equal scores keep their input order
    // and the first of them is considered first. The GIL stays held here, as every step works on
    // Python objects.
    nb::object order = pykit::call_kw(py().sorted, nb::make_tuple(candidates),
                                      {{"key", py().by_score}, {"reverse", nb::bool_(true)}});
    nb::list kept;
    for (nb::handle candidate : order) {
        nb::object t = candidate.attr("t_sec");
        bool keep = true;
        // Only kept records suppress others. With a distance of 15 s and times 100, 110 and 115 in
        // falling order of score, 110 is dropped and 115 stays: it is exactly 15 s from 100, and
        // the dropped 110 has no say.
        for (nb::handle other : kept) {
            nb::object u = other.attr("t_sec");
            nb::object gap = pykit::checked(PyNumber_Absolute(pykit::sub(t, u).ptr()));
            // A gap equal to the distance is enough. A NaN gap or distance compares false, which
            // drops the candidate.
            if (!pykit::compare(gap, min_distance(t, u), Py_GE)) {
                keep = false;
                break;
            }
        }
        if (keep) kept.append(candidate);
    }
    return nb::cast<nb::list>(pykit::call_kw(py().sorted, nb::make_tuple(kept), {{"key", py().by_time}}));
}

// ---- stages -------------------------------------------------------------------------

nb::list breakdown_drops(nb::handle self, const std::vector<drops::Candidate>& cands) {
    nb::list out;
    // One record per candidate in the same order; detect_v2 relies on this to match made[i] with
    // stage.passed[i].
    for (const drops::Candidate& c : cands) out.append(make_drop(self, c));
    return out;
}

// Runs the core's breakdown search on Python arguments, without gates or suppression. An absent or
// empty low band, or an envelope shorter than 120 s, gives an empty list before beats and
// downbeats are converted, so their contents go unchecked in those cases.
nb::list breakdown_candidates(nb::handle self, nb::handle bands, nb::handle beats, nb::handle downbeats) {
    pykit::Float64Vector low = pykit::float64_vector(get_or(bands, "low", nb::list()), "low");
    if (low.size() == 0) return nb::list();
    const double rate = pykit::to_double(get_or(bands, "rate_hz", nb::float_(10.0)));
    // Divided as Python floats, so that a rate of 0 raises ZeroDivisionError where C++ would give
    // an infinite hop. A negative rate makes the length negative and leaves through the next test.
    const double hop =
        nb::cast<double>(pykit::checked(PyNumber_TrueDivide(nb::float_(1.0).ptr(), nb::float_(rate).ptr())));
    if (static_cast<double>(low.size()) * hop < drops::kRefShortS) return nb::list();
    pykit::Float64Vector beat_arr = pykit::float64_vector(beats, "beats");
    pykit::Float64Vector down_arr = pykit::float64_vector(downbeats, "downbeats");
    auto cands = kernel([&] {
        return drops::breakdown_candidates(numerics(), low.values(), hop, beat_arr.values(),
                                           down_arr.values());
    });
    return breakdown_drops(self, cands);
}

// The candidate stage: gated breakdown candidates then downbeat slams, suppressed to one
// per eight bars.
nb::list detect_v2(nb::handle self, nb::handle bands, nb::handle beats, nb::handle downbeats) {
    pykit::Float64Vector low = pykit::float64_vector(get_or(bands, "low", nb::list()), "low");
    if (low.size() == 0) return nb::list();
    const double rate = pykit::to_double(get_or(bands, "rate_hz", nb::float_(10.0)));
    // The negated test comes first, so zero, negative and NaN rates give an empty list before the
    // division.
    if (!(rate > 0.0) || static_cast<double>(low.size()) / rate < drops::kRefShortS) return nb::list();
    pykit::Float64Vector down_arr = pykit::float64_vector(downbeats, "downbeats");
    // Beats are converted only after this test, so a silent envelope gives an empty list whatever
    // beats holds. candidate_stage tests the same percentile again because it divides by it.
    if (kernel([&] { return drops::silent(numerics(), low.values()); })) return nb::list();
    pykit::Float64Vector beat_arr = pykit::float64_vector(beats, "beats");
    drops::Stage stage = kernel([&] {
        return drops::candidate_stage(numerics(), low.values(), rate, beat_arr.values(), down_arr.values());
    });
    // This also covers a non-finite envelope, which candidate_stage refuses.
    if (!stage.examined) return nb::list();
    nb::list made = breakdown_drops(self, stage.breakdowns);
    nb::list candidates;
    for (std::size_t i = 0; i < stage.breakdowns.size(); ++i)
        if (stage.passed[i]) candidates.append(made[i]);
    // Slams go in after the breakdowns. As nms sorts stably, a breakdown is considered before a
    // slam of the same score.
    for (const drops::Candidate& c : stage.slams) candidates.append(make_drop(self, c));
    // A bar of 1.875 s gives 15 s. nms takes a callable for the distance; this one ignores both
    // times and answers the same object for each pair.
    nb::object separation = nb::float_(drops::kNmsBars * stage.bar);
    return nms(candidates, [&](nb::handle, nb::handle) { return separation; });
}

// Thins the plain breakdown returns to a fixed distance whatever the tempo; slams and the level
// gate belong to detect_v2 alone.
nb::list detect_v1(nb::handle self, nb::handle bands, nb::handle beats, nb::handle downbeats) {
    nb::list found = breakdown_candidates(self, bands, beats, downbeats);
    nb::object separation = nb::float_(drops::kLegacyNmsS);
    return nms(found, [&](nb::handle, nb::handle) { return separation; });
}

// Applies position_target to one Python drop. Without a target the very same object comes back, so
// identity tells a caller that nothing moved. Otherwise a new Drop takes the beat's time, keeps
// score and tier as they were, and is marked snapped because its time is now a beat of the grid.
nb::object position_drop(nb::handle self, nb::handle drop, const pykit::Float64Vector& low, double rate,
                         const pykit::Float64Vector& beats) {
    const double t = pykit::to_double(drop.attr("t_sec"));
    const auto target =
        kernel([&] { return drops::position_target(numerics(), low.values(), rate, beats.values(), t); });
    if (!target) return nb::borrow(drop);
    return pykit::call_kw(pykit::module_global(self, "Drop"), nb::tuple(),
                          {{"t_sec", nb::float_(beats.values()[*target])},
                           {"score", drop.attr("score")},
                           {"tier", drop.attr("tier")},
                           {"snapped", nb::bool_(true)}});
}

// Runs the whole detection: detect_v2 proposes and thins, the track-change guard rejects, and
// position_drop moves what is left. The guard judges the time that detect_v2 gave, before any
// move. The eight-bar spacing is applied to those earlier times too and is not enforced again
// afterwards.
nb::object detect_drops(nb::handle self, nb::handle bands, nb::handle beats, nb::handle downbeats) {
    nb::list found = detect_v2(self, bands, beats, downbeats);
    if (found.size() == 0) return found;
    // Plain indexing is enough here: without a low band detect_v2 would have returned an empty
    // list.
    pykit::Float64Vector low = pykit::float64_vector(bands["low"], "low");
    const double rate = pykit::to_double(get_or(bands, "rate_hz", nb::float_(10.0)));
    pykit::Float64Vector beat_arr = pykit::float64_vector(beats, "beats");
    nb::list kept;
    for (nb::handle drop : found) {
        const double t = pykit::to_double(drop.attr("t_sec"));
        // A drop is a return of the same track's low end, not the louder start of the next.
        if (!kernel([&] {
                return drops::passes_track_change_guard(numerics(), low.values(), rate, beat_arr.values(), t);
            }))
            continue;
        kept.append(position_drop(self, drop, low, rate, beat_arr));
    }
    // Moves differ from drop to drop, one beat back or up to eight forward, so the order is
    // settled again on the final times.
    return pykit::call_kw(py().sorted, nb::make_tuple(kept), {{"key", py().by_time}});
}

// ---- helpers callers may use on their own -------------------------------------------

nb::object rolling_stat(nb::handle x_in, nb::handle window_in, nb::handle func) {
    // numpy's own mean and median go to the C++ kernels; any other callable is run by Python over
    // windows of the padded values. Both ways pad alike, w / 2 copies in front and the rest
    // behind, so their windows line up.
    pykit::Float64Vector x = pykit::float64_vector(x_in, "x");
    // The clamp is there for Python integers beyond 64 bits; effective_window then cuts the window
    // to the length of the data.
    const std::int64_t window =
        pykit::index_clamped(pykit::checked(PyNumber_Long(window_in.ptr())), INT64_MAX / 4);
    const std::size_t n = x.size();
    if (n == 0) return pykit::to_numpy(std::vector<double>());
    const std::int64_t w = drops::effective_window(window, n);
    // A window of one frame returns a copy of the values, and func is not called.
    if (w == 1) return pykit::to_numpy(std::vector<double>(x.values().begin(), x.values().end()));
    // Matched by identity: np.mean and np.median themselves qualify, while a lambda around them
    // takes the general path below.
    if (func.is(py().numpy.attr("mean")))
        return pykit::to_numpy(kernel([&] { return drops::rolling_mean(numerics(), x.values(), w); }));
    if (func.is(py().numpy.attr("median")))
        return pykit::to_numpy(kernel([&] { return drops::rolling_median(x.values(), w); }));

    // Any other statistic runs on read-only window views, a chunk of windows per call.
    const std::int64_t left = w / 2, right = w - 1 - left;
    nb::object np = py().numpy;
    nb::object padded = np.attr("concatenate")(nb::make_tuple(
        np.attr("full")(left, x.values().front()), x.array, np.attr("full")(right, x.values().back())));
    nb::object out = np.attr("empty")(n, "float64");
    const auto total = static_cast<std::int64_t>(n);
    // Chunks limit how many windows func works on at once. n = 10000 is handled as 0 to 4096, 4096
    // to 8192 and 8192 to 10000.
    for (std::int64_t i0 = 0; i0 < total; i0 += drops::kChunkFrames) {
        const std::int64_t i1 = std::min(i0 + drops::kChunkFrames, total);
        // A run of i1 - i0 windows spans i1 - i0 + w - 1 padded values. For w = 5 the first full
        // chunk reads padded[0:4100] and yields 4096 windows.
        nb::object part = padded[nb::slice(nb::int_(i0), nb::int_(i1 + w - 1), nb::none())];
        nb::object views = py().sliding_window_view(part, w);
        // func sees one window per row and has to reduce the last axis, leaving one number per
        // window for the assignment below.
        nb::object reduced = pykit::call_kw(func, nb::make_tuple(views), {{"axis", nb::int_(-1)}});
        out[nb::slice(nb::int_(i0), nb::int_(i1), nb::none())] = reduced;
    }
    return out;
}

nb::object clip01(nb::handle v) {
    return nb::float_(pykit::np_clip<double>(pykit::to_double(v), 0.0, 1.0));
}

// The arguments become C++ values while the GIL is still held, and only the sum runs without it. A
// NaN start, end or rate makes frame_of throw inside the kernel.
nb::object local_power(nb::handle low_in, nb::handle rate, nb::handle start, nb::handle end) {
    pykit::Float64Vector low = pykit::float64_vector(low_in, "low");
    const double r = pykit::to_double(rate), a = pykit::to_double(start), b = pykit::to_double(end);
    return nb::float_(kernel([&] { return drops::local_power(numerics(), low.values(), r, a, b); }));
}

nb::object beat_jump_db(nb::handle low_in, nb::handle rate, nb::handle beats_in, nb::handle index) {
    pykit::Float64Vector low = pykit::float64_vector(low_in, "low");
    const double r = pykit::to_double(rate);
    pykit::Float64Vector beats = pykit::float64_vector(beats_in, "beats");
    // The clamp leaves room for the index + 1 that the core computes. A negative index does not
    // count from the end; like any index without a neighbour on both sides, it gives minus
    // infinity.
    const std::int64_t i = pykit::index_clamped(index, INT64_MAX / 4);
    return nb::float_(
        kernel([&] { return drops::beat_jump_db(numerics(), low.values(), r, beats.values(), i); }));
}

nb::object local_beat_period(nb::handle beats_in, nb::handle t_in, nb::handle fallback) {
    pykit::Float64Vector beats = pykit::float64_vector(beats_in, "beats");
    const double t = pykit::to_double(t_in);
    const auto period = kernel([&] { return drops::local_beat_period(numerics(), beats.values(), t); });
    // The fallback is handed back as the same object, neither converted nor checked.
    return period ? nb::object(nb::float_(*period)) : nb::borrow(fallback);
}

}  // namespace

NB_MODULE(drops, m) {
    m.doc() =
        "The drop detector.\n\n"
        "Breakdown returns and downbeat slams of a recording's low-band envelope, as Drop records on its\n"
        "beat grid.";
    // Has to come first, since each py() below reaches into this state.
    pykit::make_state<State>();
    py().numpy = nb::module_::import_("numpy");
    py().sliding_window_view = nb::module_::import_("numpy.lib.stride_tricks").attr("sliding_window_view");
    py().sorted = nb::module_::import_("builtins").attr("sorted");
    nb::object attrgetter = nb::module_::import_("operator").attr("attrgetter");
    // These keys read the attributes score and t_sec, so whatever is passed to _nms needs both.
    py().by_score = attrgetter("score");
    py().by_time = attrgetter("t_sec");
    py().strict = nb::str("strict");
    py().loose = nb::str("loose");
    py().slow = nb::str("slow");

    m.attr("DROPS_VERSION") = nb::int_(4);
    // These attributes are copies of the core's constants for Python readers. Assigning to one of
    // them does not change the value the C++ code uses.
    m.attr("ENTER") = nb::float_(drops::kEnter);
    m.attr("EXIT") = nb::float_(drops::kExit);
    m.attr("MIN_BREAK_BEATS") = nb::float_(drops::kMinBreakBeats);
    m.attr("RISE_STRICT_BEATS") = nb::float_(drops::kRiseStrictBeats);
    m.attr("RISE_LOOSE_BEATS") = nb::float_(drops::kRiseLooseBeats);
    m.attr("MAX_RISE_BEATS") = nb::float_(drops::kMaxRiseBeats);
    m.attr("SNAP_MAX_S") = nb::float_(drops::kSnapMaxS);
    m.attr("LEGACY_NMS_S") = nb::float_(drops::kLegacyNmsS);
    m.attr("NMS_BARS") = nb::float_(drops::kNmsBars);
    m.attr("POST_LEVEL_MIN") = nb::float_(drops::kPostLevelMin);
    m.attr("GAP_LEVEL_MIN") = nb::float_(drops::kGapLevelMin);
    m.attr("SLAM1_DB") = nb::float_(drops::kSlam1Db);
    m.attr("SUS8_DB") = nb::float_(drops::kSus8Db);
    m.attr("SLAM_DYNAMIC_FRACTION") = nb::float_(drops::kSlamDynamicFraction);
    m.attr("REF_SHORT_S") = nb::float_(drops::kRefShortS);
    m.attr("REF_LONG_S") = nb::float_(drops::kRefLongS);
    m.attr("REF_FLOOR") = nb::float_(drops::kRefFloor);
    m.attr("SMOOTH_FRAMES") = nb::int_(drops::kSmoothFrames);
    m.attr("POST_BEATS") = nb::float_(drops::kPostBeats);
    m.attr("DEFAULT_BEAT_PERIOD_S") = nb::float_(drops::kDefaultBeatPeriodS);
    m.attr("SHIFT_BASE_MAX_DB") = nb::float_(drops::kShiftBaseMaxDb);
    m.attr("SHIFT_FORWARD_BASE_MAX_DB") = nb::float_(drops::kShiftForwardBaseMaxDb);
    m.attr("SHIFT_JUMP_MIN_DB") = nb::float_(drops::kShiftJumpMinDb);
    m.attr("SHIFT_MARGIN_DB") = nb::float_(drops::kShiftMarginDb);
    m.attr("SHIFT_PREVIOUS_BUILD_DB") = nb::float_(drops::kShiftPreviousBuildDb);
    m.attr("TRACK_CHANGE_MAX_DB") = nb::float_(drops::kTrackChangeMaxDb);
    m.attr("_CHUNK_FRAMES") = nb::int_(drops::kChunkFrames);

    // make_drop and position_drop ask this module for Drop by this name.
    pykit::bind_names(m, "vontra_ko.modules.corvane.beatgrid_engine.result", {"Drop"});

    // A handle owns no reference, so the functions that capture it and are stored in the module do
    // not keep the module alive in a cycle.
    nb::handle self = m;
    constexpr const char* kBandsSig =
        "bands: collections.abc.Mapping[str, typing.Any], "
        "beats: collections.abc.Sequence[float], "
        "downbeats: collections.abc.Sequence[float]";
    const std::string drops_result = "-> list[vontra_ko.modules.corvane.beatgrid_engine.result.Drop]";
    // The joined signature is a temporary string that lives until the end of this statement, so it
    // is valid while m.def runs. The same holds for the definitions below that join theirs.
    m.def(
        "detect_drops",
        [self](nb::handle bands, nb::handle beats, nb::handle downbeats) {
            return detect_drops(self, bands, beats, downbeats);
        },
        "bands"_a, "beats"_a, "downbeats"_a,
        nb::sig(("def detect_drops(" + std::string(kBandsSig) + ") " + drops_result).c_str()),
        "The drops of a recording, sorted by time, from its beat bands and its beat and downbeat times.");
    m.def(
        "_detect_drops_v2",
        [self](nb::handle bands, nb::handle beats, nb::handle downbeats) {
            return detect_v2(self, bands, beats, downbeats);
        },
        "bands"_a, "beats"_a, "downbeats"_a,
        nb::sig(("def _detect_drops_v2(" + std::string(kBandsSig) + ") " + drops_result).c_str()),
        "Drop candidates: level-gated breakdown returns and downbeat slams, one per eight bars.");
    m.def(
        "_detect_drops_v1",
        [self](nb::handle bands, nb::handle beats, nb::handle downbeats) {
            return detect_v1(self, bands, beats, downbeats);
        },
        "bands"_a, "beats"_a, "downbeats"_a,
        nb::sig(("def _detect_drops_v1(" + std::string(kBandsSig) + ") " + drops_result).c_str()),
        "The older candidate stage: breakdown returns at least 30 s apart, without gates.");
    m.def(
        "_breakdown_candidates",
        [self](nb::handle bands, nb::handle beats, nb::handle downbeats) {
            return breakdown_candidates(self, bands, beats, downbeats);
        },
        "bands"_a, "beats"_a, "downbeats"_a,
        nb::sig(("def _breakdown_candidates(" + std::string(kBandsSig) + ") " + drops_result).c_str()),
        "Breakdowns of the low-band envelope that end with the bass coming back, as scored drop candidates.");
    m.def("_rolling_stat", &rolling_stat, "x"_a, "window"_a, "func"_a,
          nb::sig("def _rolling_stat(x: numpy.typing.ArrayLike, window: int, "
                  "func: collections.abc.Callable[..., typing.Any]) -> numpy.typing.NDArray[numpy.float64]"),
          "A centred rolling statistic over `window` frames, the ends extended with the end values.");
    m.def("_clip01", &clip01, "v"_a, nb::sig("def _clip01(v: float) -> float"),
          "The value clamped to [0, 1]; NaN stays NaN.");
    m.def(
        "_nms",
        [](nb::handle candidates, nb::handle min_distance) {
            // min_distance is called with the time of the candidate first and that of the kept
            // drop second, once for each pair compared. Its result is compared as a Python object,
            // without conversion to a C++ double.
            return nms(candidates,
                       [&](nb::handle t, nb::handle u) { return nb::borrow(min_distance)(t, u); });
        },
        "candidates"_a, "min_distance"_a,
        nb::sig("def _nms(candidates: "
                "collections.abc.Sequence[vontra_ko.modules.corvane.beatgrid_engine.result.Drop], "
                "min_distance: collections.abc.Callable[[float, float], float]) "
                "-> list[vontra_ko.modules.corvane.beatgrid_engine.result.Drop]"),
        "The candidates kept by score, none closer to a better one than `min_distance`, ordered by time.");
    // Moves a single drop without the track-change guard, which only detect_drops applies.
    m.def(
        "_position_drop",
        [self](nb::handle drop, nb::handle low, nb::handle rate_hz, nb::handle beats) {
            pykit::Float64Vector low_arr = pykit::float64_vector(low, "low");
            const double rate = pykit::to_double(rate_hz);
            pykit::Float64Vector beat_arr = pykit::float64_vector(beats, "beats");
            return position_drop(self, drop, low_arr, rate, beat_arr);
        },
        "drop"_a, "low"_a, "rate_hz"_a, "beats"_a,
        nb::sig("def _position_drop(drop: vontra_ko.modules.corvane.beatgrid_engine.result.Drop, "
                "low: numpy.typing.ArrayLike, rate_hz: float, beats: numpy.typing.ArrayLike) "
                "-> vontra_ko.modules.corvane.beatgrid_engine.result.Drop"),
        "The drop moved onto the beat with a much stronger rise of the low band, or the drop itself.");
    m.def("_beat_jump_db", &beat_jump_db, "low"_a, "rate_hz"_a, "beats"_a, "index"_a,
          nb::sig(
              "def _beat_jump_db(low: numpy.typing.ArrayLike, rate_hz: float, beats: numpy.typing.ArrayLike, "
              "index: int) -> float"),
          "The rise of the low-band power across one beat in dB; minus infinity when it cannot be measured.");
    m.def("_local_power", &local_power, "low"_a, "rate_hz"_a, "start"_a, "end"_a,
          nb::sig("def _local_power(low: numpy.typing.ArrayLike, rate_hz: float, start: float, end: float) "
                  "-> float"),
          "Mean power of the envelope between two times, plus 1e-10.");
    // The default is read from the module attribute at this point, so DEFAULT_BEAT_PERIOD_S must
    // be set earlier, and later assignments to it have no effect here. The 0.46875 in the
    // signature text is typed by hand and has to follow kDefaultBeatPeriodS.
    m.def("_local_beat_period", &local_beat_period, "beats"_a, "t"_a,
          "default"_a = m.attr("DEFAULT_BEAT_PERIOD_S"),
          nb::sig("def _local_beat_period(beats: numpy.typing.ArrayLike, t: float, default: float = 0.46875) "
                  "-> float"),
          "The median plausible beat interval within 30 s of `t`, or `default`.");
}
