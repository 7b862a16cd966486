// vontra_ko.modules.cuts.pulsepad: the gap-free downbeat grid of a session.
//
// Detected downbeats (missing, spurious, duplicated, unsorted or outside the session) become one
// time per bar from the session start to its end. The grid is the Python-free pulsepad_core;
// this file reads the downbeats and bounds as Python compares them, the six tuning constants
// from the module's own dict at each call, and raises the core's refusals as ValueError.
#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Runs body and turns the core's exceptions into Python ones: a NaN in round() becomes ValueError,
// an infinity OverflowError, and a refused grid ValueError. Any other exception passes through
// untouched. The handlers yield no value, so they rely on pykit::raise leaving by an exception.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const pulsepad::RoundError& e) {
        pykit::raise(e.is_nan ? PyExc_ValueError : PyExc_OverflowError, e.what());
    } catch (const pulsepad::GridRefused& e) {
        pykit::raise(PyExc_ValueError, e.what());
    }
}

// All six values are read even for a call that needs only the two tolerances. Reading them anew
// means that an assignment to the module attribute from Python takes effect at the next call.
pulsepad::Constants constants(nb::handle self) {
    auto read = [&](const char* name) { return pykit::as_double(pykit::module_global(self, name)); };
    pulsepad::Constants k;
    k.gap_factor = read("GAP_FACTOR");
    k.min_bar_sec = read("MIN_BAR_SEC");
    k.max_bar_sec = read("MAX_BAR_SEC");
    k.clean_tol_bar = read("CLEAN_TOL_BAR");
    k.clean_tol_span = read("CLEAN_TOL_SPAN");
    k.tempo_ema = read("TEMPO_EMA");
    return k;
}

// The session bounds, each read as a number the first time a downbeat is compared with it:
// `session_start <= t and t <= session_end`.
class Window {
public:
    // The handles are borrowed, so a Window must not outlive the call whose arguments it was
    // given.
    Window(nb::handle start, nb::handle end) : start_obj_(start), end_obj_(end) {}

    // The end is read only once some downbeat has reached the start, so an unusable end goes
    // unnoticed while every downbeat lies before the start. A NaN downbeat fails the comparisons
    // and is dropped, which keeps the core's rule that its input holds no NaN.
    bool holds(double t) {
        if (!start_) start_ = pykit::as_double(start_obj_);
        if (!(*start_ <= t)) return false;
        if (!end_) end_ = pykit::as_double(end_obj_);
        return t <= *end_;
    }
    // The fallback stands for a bound that was never read. In that case no downbeat was kept, and
    // the core returns the empty list before it looks at the bounds.
    double start() const { return start_.value_or(0.0); }
    double end() const { return end_.value_or(0.0); }

private:
    nb::handle start_obj_, end_obj_;
    std::optional<double> start_, end_;
};

nb::list fill_downbeat_gaps(nb::handle self, nb::handle downbeats, nb::handle session_start, nb::handle session_end) {
    Window window(session_start, session_end);
    std::vector<double> certi;
    auto take = [&](double t) {
        if (window.holds(t)) certi.push_back(t);
    };
    // A float64 buffer gives its doubles directly, without a Python object for each downbeat;
    // lists, tuples and other iterables convert item by item. Each path filters through take in
    // input order.
    if (auto buffer = pykit::float64_buffer(downbeats)) {
        for (double t : *buffer) take(t);
    } else if (PyList_CheckExact(downbeats.ptr()) || PyTuple_CheckExact(downbeats.ptr())) {
        nb::object seq = nb::borrow(downbeats);
        // The size is read again on each pass because converting an item can run Python code that
        // changes the list's length.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
            take(pykit::as_double(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
    } else {
        pykit::for_each(downbeats, [&](nb::handle t) { take(pykit::as_double(t)); });
    }
    // Read after the downbeats are consumed, so an error in a downbeat or bound is raised before
    // one in a tuning constant.
    const pulsepad::Constants k = constants(self);
    const std::vector<double> grid = guarded(
        [&] { return pulsepad::fill_downbeat_gaps(std::move(certi), window.start(), window.end(), k); });
    // PyList_New leaves its slots null, so the list must be filled before Python code can see it.
    // PyList_SET_ITEM takes over the reference, hence the release(). If creating a float fails,
    // the destructor of out frees the partly filled list.
    nb::list out = nb::borrow<nb::list>(pykit::checked(PyList_New(static_cast<Py_ssize_t>(grid.size()))));
    for (std::size_t i = 0; i < grid.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), pykit::checked(PyFloat_FromDouble(grid[i])).release().ptr());
    return out;
}

nb::tuple is_clean(nb::handle self, nb::handle delta, nb::handle bar) {
    const double d = pykit::as_double(delta), b = pykit::as_double(bar);
    const pulsepad::Constants k = constants(self);
    const pulsepad::Clean c = guarded([&] { return pulsepad::is_clean(d, b, k); });
    // The core holds k as a whole double, so the conversion to a Python int loses nothing: a delta
    // of 10.3 with a bar of 1 gives (True, 10).
    return nb::make_tuple(nb::bool_(c.clean), pykit::checked(PyLong_FromDouble(c.k)));
}

}  // namespace

NB_MODULE(pulsepad, m) {
    m.doc() =
        "The session's gap-free downbeat grid.\n\n"
        "Detected downbeats that lie on a steady bar grid at the followed tempo, the gaps between them\n"
        "filled with evenly spaced bars, the grid extended to the session bounds.";
    // The defaults come from the struct's own initialisers. The attribute names set here must
    // match those that constants() looks up.
    const pulsepad::Constants k;
    m.attr("GAP_FACTOR") = k.gap_factor;
    m.attr("MIN_BAR_SEC") = k.min_bar_sec;
    m.attr("MAX_BAR_SEC") = k.max_bar_sec;
    m.attr("CLEAN_TOL_BAR") = k.clean_tol_bar;
    m.attr("CLEAN_TOL_SPAN") = k.clean_tol_span;
    m.attr("TEMPO_EMA") = k.tempo_ema;

    // A borrowed handle, because an owning reference captured in the module's own functions would
    // make the module and the functions keep each other alive.
    nb::handle self = m;
    m.def(
        "fill_downbeat_gaps",
        [self](nb::handle downbeats, nb::handle session_start, nb::handle session_end) {
            return fill_downbeat_gaps(self, downbeats, session_start, session_end);
        },
        "downbeats"_a.none(), "session_start"_a.none(), "session_end"_a.none(),
        nb::sig("def fill_downbeat_gaps(downbeats: collections.abc.Iterable[float], session_start: float, "
                "session_end: float) -> list[float]"),
        "One time per bar from the session start to its end.\n\n"
        "The downbeats that lie on the grid at the followed tempo, evenly spaced bars in their gaps, and\n"
        "the grid extended to both bounds. TypeError for a downbeat or bound that is not a number;\n"
        "ValueError when the grid would reach an infinite bound or hold more than 10^7 bars.");
    m.def(
        "_is_clean", [self](nb::handle delta, nb::handle bar) { return is_clean(self, delta, bar); },
        "delta"_a.none(), "bar"_a.none(), nb::sig("def _is_clean(delta: float, bar: float) -> tuple[bool, int]"),
        "Whether delta spans a whole number k of bars within the tolerance, and k.\n\n"
        "(False, 0) for a bar <= 0 or k < 1. ValueError for a NaN and OverflowError for an infinite\n"
        "number of bars.");
}
