// vontra_ko.modules.corvane.beatgrid_engine.downbeat: downbeats of a beat grid.
//
// Samples frame-wise activation scores at the beats, decodes the bar position of every
// beat with a four-state Viterbi, and lays the bar phase again around the beats where the
// drop detector finds strict drops. The numeric work is downbeat_core; the drop detector
// is looked up in its module at every call.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/npstats.h"
#include "pykit/pyops.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kNotSubset = "downbeats non è sottoinsieme esatto di beats";
constexpr const char* kBadShape =
    "down_prob_at_beats e beat_prob_at_beats devono avere la lunghezza di beats";
constexpr const char* kBadEpsilon = "epsilon deve essere un numero in [0, 0.5)";
// The %s is filled by the logger with the exception passed in correct_phase.
constexpr const char* kNoPhaseCues =
    "beatgrid: indizi audio della fase non disponibili (%s); conservo i downbeat Viterbi";
constexpr const char* kDropsModule = "vontra_ko.modules.corvane.beatgrid_engine.drops";

// Python objects shared by the functions below. They are filled while the module is initialised,
// before any bound function can run.
struct State {
    nb::object numpy, strict;
};

State& py() {
    return pykit::state<State>();
}

nb::object empty_float64() {
    return py().numpy.attr("zeros")(0, "float64");
}

// Picks the beat times at the given indices, which must be below the vector's size since nothing
// checks them here. Copying stored values instead of computing times keeps each result exactly
// equal to a beat, which the subset test in correct_phase depends on.
nb::object take(const pykit::Float64Vector& from, const std::vector<std::size_t>& indices) {
    std::vector<double> out;
    out.reserve(indices.size());
    for (std::size_t i : indices) out.push_back(from.values()[i]);
    return pykit::to_numpy(std::move(out));
}

// ---- activations ----------------------------------------------------------------------

nb::object sigmoid(nb::handle x_in) {
    nb::object x = py().numpy.attr("asarray")(x_in);
    nb::object dtype_name = x.attr("dtype").attr("name");
    if (PyUnicode_CompareWithASCIIString(dtype_name.ptr(), "float64") != 0) {
        // Other element types keep their own arithmetic: the same two branches in numpy.
        nb::object np = py().numpy;
        nb::object pos = pykit::checked(PyObject_RichCompare(x.ptr(), nb::int_(0).ptr(), Py_GE));
        // Negating the mask, rather than testing x < 0, puts NaN in the second branch. The two
        // masks then cover every element, which matters because empty_like leaves its memory
        // uninitialised.
        nb::object neg = np.attr("logical_not")(pos);
        nb::object out = np.attr("empty_like")(x);
        nb::object one = nb::int_(1);
        nb::object e_pos = np.attr("exp")(np.attr("negative")(x[pos]));
        out[pos] = np.attr("divide")(one, np.attr("add")(one, e_pos));
        nb::object ex = np.attr("exp")(x[neg]);
        out[neg] = np.attr("divide")(ex, np.attr("add")(one, ex));
        return out;
    }
    // The core works on one flat run of doubles, so the input is flattened here and the result
    // gets the original shape back at the end.
    nb::object flat = pykit::asarray(x.attr("ravel")(), "float64");
    auto view = nb::cast<pykit::ArrayView<double>>(flat);
    std::vector<double> out(view.size());
    {
        // Only the raw view and the C++ vector are touched while the GIL is released; flat stays
        // in scope and keeps the viewed memory alive.
        nb::gil_scoped_release nogil;
        downbeat::sigmoid({view.data(), view.size()}, out);
    }
    return pykit::to_numpy(std::move(out)).attr("reshape")(x.attr("shape"));
}

nb::object probs_at_beats(nb::handle beats_in, nb::handle logits, nb::handle fps_in, nb::handle radius_in) {
    pykit::Float64Vector beats = pykit::float64_vector(beats_in, "beats");
    if (beats.size() == 0) return empty_float64();
    const Py_ssize_t frames = PyObject_Length(logits.ptr());
    if (frames < 0) throw nb::python_error();
    // An activation without frames gives one zero per beat, not an empty array. Returning here
    // also keeps an empty prob away from the core, which cannot index it.
    if (frames == 0) return py().numpy.attr("zeros")(beats.size(), "float64");
    pykit::Float64Vector prob =
        pykit::float64_vector(sigmoid(pykit::float64_vector(logits, "logits").array), "logits");
    const double fps = pykit::to_double(fps_in);
    // The radius bounds a counted loop: it must be an integer; past the activation's
    // length it widens nothing more.
    const std::int64_t radius = pykit::index_clamped(radius_in, static_cast<std::int64_t>(prob.size()));
    std::vector<double> out;
    {
        nb::gil_scoped_release nogil;
        out = downbeat::probs_at_beats(beats.values(), prob.values(), fps, radius);
    }
    return pykit::to_numpy(std::move(out));
}

// ---- bar positions --------------------------------------------------------------------

nb::object viterbi(nb::handle beats_in, nb::handle down_in, nb::handle beat_in, nb::handle epsilon_in) {
    pykit::Float64Vector beats = pykit::float64_vector(beats_in, "beats");
    const std::size_t n = beats.size();
    if (n == 0) return empty_float64();
    nb::object down = pykit::asarray(down_in, "float64");
    nb::object beat = pykit::asarray(beat_in, "float64");
    // The core takes its length from the first array and reads the second at the same indices, so
    // both sizes must equal n. The dimension test also refuses shapes such as (n, 1), whose size
    // alone would pass.
    auto is_per_beat = [n](nb::handle arr) {
        return nb::cast<std::size_t>(arr.attr("ndim")) == 1 && nb::cast<std::size_t>(arr.attr("size")) == n;
    };
    if (!is_per_beat(down) || !is_per_beat(beat)) pykit::raise(PyExc_ValueError, kBadShape);
    // An advance of probability 1 - 2 epsilon needs 0 <= epsilon < 0.5; anything else
    // decodes nonsense from NaN scores.
    const double epsilon = pykit::to_double(epsilon_in);
    // Writing the range as a negated conjunction also refuses NaN, for which both comparisons are
    // false.
    if (!(epsilon >= 0.0 && epsilon < 0.5)) pykit::raise(PyExc_ValueError, kBadEpsilon);
    auto p = nb::cast<pykit::ArrayView<double>>(down);
    auto w = nb::cast<pykit::ArrayView<double>>(beat);
    std::vector<std::size_t> chosen;
    {
        nb::gil_scoped_release nogil;
        chosen = downbeat::viterbi_downbeats({p.data(), n}, {w.data(), n}, epsilon);
    }
    return take(beats, chosen);
}

// ---- phase correction -----------------------------------------------------------------

nb::object copy_of(const pykit::Float64Vector& a) {
    // The copy gives callers an array of their own, so changing the result does not alter the
    // downbeats array it came from.
    return a.array.attr("copy")();
}

// Maps the downbeats to beat indices, turns strict drops that fall on other beats into anchors,
// and has relay_phase rebuild the bars around them. Where there is nothing to correct with, or the
// detector fails in an ordinary way, the result is a copy of the given downbeats.
nb::object correct_phase(nb::handle self, nb::handle beats_in, nb::handle downbeats_in, nb::handle bands) {
    // The lookup stands outside the try block below, so an error raised here reaches the caller
    // instead of becoming the warning.
    nb::object detect_drops = pykit::import_attr(kDropsModule, "detect_drops");
    pykit::Float64Vector beats = pykit::float64_vector(beats_in, "beats");
    pykit::Float64Vector downbeats = pykit::float64_vector(downbeats_in, "downbeats");
    const std::size_t n = beats.size();
    // 33 beats is the size of one full relay_phase window: 16 on each side of the anchor plus the
    // anchor itself.
    if (n < 33 || downbeats.size() == 0) return copy_of(downbeats);
    // A missing "low" entry is treated like an empty one and ends the correction without an error.
    const Py_ssize_t low_frames = PyObject_Length(bands.attr("get")("low", nb::list()).ptr());
    if (low_frames < 0) throw nb::python_error();
    if (low_frames == 0) return copy_of(downbeats);

    std::set<std::size_t> original;
    for (double d : downbeats.values()) {
        // The insertion point is the only place an equal beat can start. With beats 0.5 and 1.0, a
        // downbeat at 0.75 lands on index 1, differs from 1.0 and raises; one past the last beat
        // gives n. Repeated downbeats collapse in the set.
        const std::size_t i = downbeat::left_insertion(beats.values(), d);
        if (i >= n || beats.values()[i] != d) pykit::raise(PyExc_ValueError, kNotSubset);
        original.insert(i);
    }

    nb::object candidates;
    try {
        nb::object beat_list = beats.array.attr("tolist")();
        nb::object down_list = downbeats.array.attr("tolist")();
        candidates = detect_drops(bands, beat_list, down_list);
    } catch (nb::python_error& e) {
        // Exceptions that is_ordinary turns down go on to the caller; the others cost only the
        // correction, and the Viterbi downbeats are kept.
        if (!pykit::is_ordinary(e)) throw;
        nb::object exc = nb::borrow(e.value());
        pykit::module_global(self, "logger").attr("warning")(kNoPhaseCues, exc);
        return copy_of(downbeats);
    }

    std::vector<std::size_t> anchors;
    for (nb::handle drop : candidates) {
        if (!pykit::compare(drop.attr("tier"), py().strict, Py_EQ)) continue;
        const double t = pykit::to_double(drop.attr("t_sec"));
        if (std::isnan(t)) continue;  // a drop without a time shows no bar start
        const std::size_t index = downbeat::nearest_beat(beats.values(), t);
        // A drop becomes an anchor only if it contradicts the current grid and lies within 0.1 s
        // of its beat. With a beat at 10.0 and neighbours 0.5 s away, a drop at 10.08 qualifies
        // and one at 10.15 does not. The range test must come first, as it guards the array
        // access.
        if (index >= n || original.count(index) || std::fabs(beats.values()[index] - t) > 0.1) continue;
        anchors.push_back(index);
    }
    if (anchors.empty()) return copy_of(downbeats);
    // relay_phase needs ascending, distinct anchors, and unique removes only adjacent repeats, so
    // the sort comes first. Two drops can share a beat; a repeated anchor a would cut its own
    // window in two at a + 1, leaving fewer intervals for the tempo check.
    std::sort(anchors.begin(), anchors.end());
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    std::set<std::size_t> corrected;
    {
        nb::gil_scoped_release nogil;
        // The lambda captures nothing, so it converts to the plain function pointer relay_phase
        // takes. It is called with the GIL released.
        corrected = downbeat::relay_phase(beats.values(), original, anchors, [](std::span<const double> x) {
            return pykit::np_median<double>(x);
        });
    }
    // The set iterates in ascending order, so the times come out in beat order.
    return take(beats, std::vector<std::size_t>(corrected.begin(), corrected.end()));
}

}  // namespace

NB_MODULE(downbeat, m) {
    m.doc() =
        "Downbeats of a beat grid.\n\n"
        "Activation probabilities at the beats, the bar-position Viterbi, and the bar phase laid again\n"
        "around strict drops.";
    // The state must exist before py() is first used on the next lines.
    pykit::make_state<State>();
    py().numpy = nb::module_::import_("numpy");
    py().strict = nb::str("strict");

    // These attributes are copies for Python code: the decoder uses the C++ constants, so
    // assigning new values here does not change it. EPSILON is also read once below as a default
    // argument, so a later assignment leaves that default as it was.
    m.attr("N_STATES") = nb::int_(downbeat::kStates);
    m.attr("EPSILON") = nb::float_(downbeat::kEpsilon);
    m.attr("PROB_FLOOR") = nb::float_(downbeat::kProbFloor);
    m.attr("logger") = pykit::get_logger(m);

    // A handle owns no reference, so the lambda that captures it does not keep the module alive
    // through its own function.
    nb::handle self = m;
    m.def("_sigmoid", &sigmoid, "x"_a,
          nb::sig(
              "def _sigmoid(x: numpy.typing.NDArray[numpy.float64]) -> numpy.typing.NDArray[numpy.float64]"),
          "The logistic function of every element, without overflow.");
    // With the defaults, each beat sees three frames: its own and one on either side, 0.02 s away.
    m.def("probs_at_beats", &probs_at_beats, "beats"_a, "logits"_a, "fps"_a = 50.0, "radius"_a = 1,
          nb::sig("def probs_at_beats(beats: numpy.typing.ArrayLike, logits: numpy.typing.ArrayLike, "
                  "fps: float = 50.0, radius: int = 1) -> numpy.typing.NDArray[numpy.float64]"),
          "For every beat, the largest logistic probability of the activation frames within `radius` of it.");
    // With no beats nothing else is looked at, None included.
    m.def("viterbi_downbeats", &viterbi, "beats"_a, "down_prob_at_beats"_a.none(), "beat_prob_at_beats"_a.none(),
          "epsilon"_a.none() = m.attr("EPSILON"),
          nb::sig("def viterbi_downbeats(beats: numpy.typing.ArrayLike, down_prob_at_beats: "
                  "numpy.typing.ArrayLike, "
                  "beat_prob_at_beats: numpy.typing.ArrayLike, epsilon: float = 0.02) "
                  "-> numpy.typing.NDArray[numpy.float64]"),
          "The beats decoded as the first of a four-beat bar by the bar-position Viterbi.\n\n"
          "Raises ValueError when either probability array is not one value per beat, or when\n"
          "epsilon is not in [0, 0.5).");
    // The lambda supplies the module itself, which correct_phase needs to find the logger, so
    // Python callers pass just the three data arguments.
    m.def(
        "correct_downbeat_phase",
        [self](nb::handle beats, nb::handle downbeats, nb::handle bands) {
            return correct_phase(self, beats, downbeats, bands);
        },
        "beats"_a, "downbeats"_a, "bands"_a,
        nb::sig(
            "def correct_downbeat_phase(beats: numpy.typing.ArrayLike, downbeats: numpy.typing.ArrayLike, "
            "bands: collections.abc.Mapping[str, typing.Any]) -> numpy.typing.NDArray[numpy.float64]"),
        "The downbeats with the bar phase laid again around the beats where strict drops fall.\n\n"
        "Raises ValueError when a downbeat is not exactly one of the beats (checked once there\n"
        "are at least 33 beats, a downbeat and low-band frames).");
}
