// vontra_ko.modules.corvane.creeptest: clock drift between two recordings of one sound.
//
// The Python face of the windowed delay measurement (creeptest_core) and the drift line fitted
// through it: argument checks with the module's Italian messages, numpy conversion, the
// result lists and the DriftEstimate record. The measurement runs with the GIL released.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core.h"
#include "pykit/arrays.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/npstats.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/text.h"
#include "pykit/theilsen.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The core calls this through a plain function pointer with the GIL released, on helper threads
// too, so it must stay free of Python calls.
double numpy_mean(std::span<const double> x) {
    return pykit::np_mean<double>(x);
}

// The samples of one signal: numpy.asarray(x, dtype=float64), read in place.
struct Samples {
    explicit Samples(nb::handle x) : array(pykit::asarray(x, "float64")) {
        // The view is cast from the stored array, and span() points into the view's memory, so a
        // Samples must outlive each span taken from it.
        view = nb::cast<pykit::ArrayView<double>>(array);
    }
    bool mono() const { return view.ndim() == 1; }
    // Walks size() consecutive samples and stops at the first NaN or infinity. local_delays tests
    // both shapes first, so there this only runs on one-dimensional input.
    bool finite() const {
        const double* p = view.data();
        for (std::size_t i = 0, n = view.size(); i < n; ++i)
            if (!std::isfinite(p[i])) return false;
        return true;
    }
    std::span<const double> span() const { return {view.data(), view.size()}; }

    nb::object array;
    pykit::ArrayView<double> view;
};

// round(x) of a float product: half to even, with Python's error for an infinite one.
double rounded_count(double product) {
    // Two finite factors can still overflow, such as 1e200 * 1e200, so checked parameters do not
    // rule this out.
    if (std::isinf(product)) pykit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return std::nearbyint(product);
}

// x / sr with Python's arithmetic for an int or float rate; any other rate type divides
// through its own operator.
class Rate {
public:
    explicit Rate(nb::handle sr) : sr_(sr) {
        // An int subclass such as bool counts as an int here. A type that is neither float nor int
        // leaves kind_ at other and value_ at 0, so value_ must not be divided by in that case.
        if (PyFloat_Check(sr.ptr())) {
            value_ = PyFloat_AsDouble(sr.ptr());
            kind_ = Kind::real;
        } else if (PyLong_Check(sr.ptr())) {
            value_ = PyLong_AsDouble(sr.ptr());  // finite: the parameter check passed
            // -1.0 is also PyLong_AsDouble's error result, so the pending exception decides
            // whether it is a failure.
            if (value_ == -1.0 && PyErr_Occurred()) throw nb::python_error();
            // Above 2^53 a double can no longer hold each integer, so those rates divide as exact
            // rationals in index_over.
            kind_ = std::abs(value_) <= 9007199254740992.0 ? Kind::small_int : Kind::big_int;
        }
    }
    double value() const { return value_; }

    // sample index / sr: int / int is correctly rounded, as is the division of two doubles
    // when both integers are exact doubles.
    nb::object index_over(std::int64_t index) const {
        switch (kind_) {
            case Kind::real:
            case Kind::small_int:
                return nb::float_(static_cast<double>(index) / value_);
            case Kind::big_int:
                return nb::float_(pykit::to_double(mpq_class(mpz_class(index), pykit::to_mpz(sr_))));
            default:
                return pykit::checked(PyNumber_TrueDivide(nb::int_(index).ptr(), sr_.ptr()));
        }
    }
    // float / sr: the rate is converted to float first, as Python does for an int.
    nb::object float_over(double x) const {
        if (kind_ != Kind::other) return nb::float_(x / value_);
        return pykit::checked(PyNumber_TrueDivide(nb::float_(x).ptr(), sr_.ptr()));
    }

private:
    enum class Kind { other, real, small_int, big_int };
    // A borrowed handle: the rate object has to outlive this Rate.
    nb::handle sr_;
    Kind kind_ = Kind::other;
    double value_ = 0.0;
};

// Checks the parameters, then the signals, then the sizes, so a call with several faults reports
// the first in that order. Seconds become samples for the measurement, and the accepted windows
// come back as two parallel lists in seconds with the number of windows laid out.
nb::object local_delays(nb::handle self, nb::handle ref, nb::handle other, nb::handle sr,
                        nb::handle window_sec, nb::handle hop_sec, nb::handle max_lag_sec,
                        nb::handle refine_core) {
    const struct {
        const char* name;
        nb::handle value;
        bool zero_allowed;
    } params[] = {{"sr", sr, false},
                  {"window_sec", window_sec, false},
                  {"hop_sec", hop_sec, false},
                  {"max_lag_sec", max_lag_sec, true}};
    const nb::int_ zero(0);
    for (const auto& p : params) {
        // The finiteness test comes first and short-circuits, so the comparisons only see finite
        // values. Zero is allowed just for max_lag_sec, where it restricts the search to lag 0.
        const bool bad = !pykit::is_finite(p.value) || pykit::compare(p.value, zero, Py_LT) ||
                         (!p.zero_allowed && pykit::compare(p.value, zero, Py_EQ));
        if (bad) pykit::raise(PyExc_ValueError, (std::string("Parametro non valido: ") + p.name).c_str());
    }
    const Samples a(ref), b(other);
    if (!a.mono() || !b.mono() || !a.finite() || !b.finite())
        pykit::raise(PyExc_ValueError, "Servono array mono con campioni finiti");

    const double rate = pykit::to_double(sr);
    creeptest::Layout layout;
    // At 48000 samples per second, 20 s gives 960000; a product of 1000.5 rounds to the even 1000.
    layout.window = rounded_count(pykit::to_double(window_sec) * rate);
    layout.hop = rounded_count(pykit::to_double(hop_sec) * rate);
    layout.max_lag = rounded_count(pykit::to_double(max_lag_sec) * rate);
    // measure relies on both limits: the core is clamped between 32 and the window, and
    // window_count divides by the hop.
    if (layout.window < 32 || layout.hop < 1) pykit::raise(PyExc_ValueError, "Finestra o passo troppo corti");
    const bool refine = pykit::truthy(refine_core);
    // Without refinement core stays 0 and measure returns the coarse lags.
    if (refine) layout.core = rounded_count(rate);  // round(sr)

    creeptest::Thresholds thresholds;
    // Looked up in the module on each call, so a caller that rebinds the attribute changes the
    // next measurement.
    thresholds.min_peak_to_rms = pykit::to_double(pykit::module_global(self, "MIN_PEAK_TO_RMS"));
    thresholds.min_peak_to_sidelobe = pykit::to_double(pykit::module_global(self, "MIN_PEAK_TO_SIDELOBE"));

    creeptest::Measurement result;
    {
        // The arrays behind a and b are held by this function for the whole unlocked stretch;
        // nothing inside the block may create or touch a Python object.
        nb::gil_scoped_release unlocked;
        result = creeptest::measure(a.span(), b.span(), layout, refine, thresholds, numpy_mean);
    }
    const Rate per(sr);
    nb::list times, delays;
    for (const auto& e : result.entries) {
        // A centre of 480000 at a rate of 48000 gives 10.0 s and a lag of 24 gives 0.0005 s.
        // Refused windows leave no entry, so the lists can be shorter than attempted.
        times.append(per.index_over(e.center));
        delays.append(per.float_over(e.lag));
    }
    return nb::make_tuple(times, delays, nb::int_(result.attempted));
}

// Measures one pair of whole stretches; max_lag and the result are in samples, so no rate is
// involved.
nb::object delay(nb::handle self, nb::handle ref, nb::handle other, nb::handle max_lag) {
    const Samples a(ref), b(other);
    creeptest::Thresholds thresholds;
    thresholds.min_peak_to_rms = pykit::to_double(pykit::module_global(self, "MIN_PEAK_TO_RMS"));
    thresholds.min_peak_to_sidelobe = pykit::to_double(pykit::module_global(self, "MIN_PEAK_TO_SIDELOBE"));
    const double limit = pykit::to_double(max_lag);
    std::optional<double> lag;
    {
        nb::gil_scoped_release unlocked;
        lag = creeptest::delay(a.span(), b.span(), limit, thresholds, numpy_mean);
    }
    return lag ? nb::object(nb::float_(*lag)) : nb::none();
}

std::vector<double> float_values(nb::handle seq) {
    std::vector<double> out;
    for (nb::handle item : seq) out.push_back(pykit::to_double(item));
    return out;
}

// The Theil-Sen slope of delays against times, as scipy.stats.theilslopes computes it, then
// numpy's median intercept and residual (in milliseconds).
struct Fit {
    double slope, intercept, residual_ms;
};

Fit fit_line(const std::vector<double>& t, const std::vector<double>& d) {
    const pykit::TheilSenLine line = pykit::theil_sen(t, d);
    // The residual comes in the unit of d, here seconds, so 0.0005 becomes 0.5 ms.
    return Fit{line.slope, line.intercept, line.residual * 1000};
}

// Gets its windows by calling local_delays through the module, which also does the argument
// checks, then fits a line through the delays. refine_core is not passed, so its default applies.
nb::object estimate_drift(nb::handle self, nb::handle ref, nb::handle other, nb::handle sr,
                          nb::handle window_sec, nb::handle hop_sec, nb::handle max_lag_sec) {
    nb::object measured =
        pykit::call_kw(pykit::module_global(self, "local_delays"), nb::make_tuple(ref, other, sr),
                       {{"window_sec", nb::borrow(window_sec)},
                        {"hop_sec", nb::borrow(hop_sec)},
                        {"max_lag_sec", nb::borrow(max_lag_sec)}});
    auto [times, delays, attempted] = pykit::unpack<3>(measured);
    const Py_ssize_t len_ref = PyObject_Length(ref.ptr());
    // PyObject_Length returns -1 with an exception set, which has to be thrown before n is
    // computed or it would win the minimum.
    if (len_ref < 0) throw nb::python_error();
    const Py_ssize_t len_other = PyObject_Length(other.ptr());
    if (len_other < 0) throw nb::python_error();
    const Py_ssize_t n = std::min(len_ref, len_other);
    const Py_ssize_t used = PyObject_Length(times.ptr());
    if (used < 0) throw nb::python_error();
    nb::object record = pykit::module_global(self, "DriftEstimate");
    // Below three delays no line is fitted; attempted and used still tell the caller how many
    // windows were tried and how many passed.
    if (used < 3) return record(nb::none(), nb::none(), nb::none(), nb::none(), attempted, nb::int_(used));

    const std::vector<double> t = float_values(times), d = float_values(delays);
    if (t.size() != d.size()) pykit::raise(PyExc_ValueError, "all the input array dimensions must match");
    const Fit fit = fit_line(t, d);
    const double rate = pykit::to_double(sr);
    // The line is read at the end of the common length. With a slope of 0.00002, n = 48000000 and
    // a rate of 48000, that is 1000 s and adds 0.02 s to the intercept.
    const double end = fit.intercept + (fit.slope * static_cast<double>(n)) / rate;
    // The slope is seconds of delay per second, so 0.00002 is reported as 20 parts per million.
    return record(nb::float_(fit.slope * 1000000), nb::float_(fit.intercept), nb::float_(end),
                  nb::float_(fit.residual_ms), attempted, nb::int_(used));
}

}  // namespace

NB_MODULE(creeptest, m) {
    m.doc() =
        "Clock drift between two recordings of one sound.\n\n"
        "Delays measured window by window (whitened cross-correlation with a sub-sample correction) and a\n"
        "robust drift line in parts per million.";
    // Both constants live as module attributes because local_delays and _delay read them back from
    // the module at run time.
    m.attr("MIN_PEAK_TO_RMS") = 8.0;
    m.attr("MIN_PEAK_TO_SIDELOBE") = 2.0;

    pykit::Record estimate(m, "DriftEstimate",
                           "Drift of one recording against another.\n\n"
                           "Parts per million, the fitted delay at the start and end of their common length, the "
                           "median\n"
                           "residual, and the windows laid out and used (the four numbers are None below three "
                           "usable\n"
                           "windows).");
    estimate.field("ppm", "float | None")
        .field("offset_start_sec", "float | None")
        .field("offset_end_sec", "float | None")
        .field("residual_ms", "float | None")
        .field("n_windows", "int")
        .field("n_used", "int");
    estimate.make({.frozen = true});

    // A borrowed handle: the functions below capture it by value without owning a reference to the
    // module that holds them.
    nb::handle self = m;
    // The .none() marks let None through nanobind's argument check, so the code in local_delays
    // decides what becomes of it.
    m.def(
        "local_delays",
        [self](nb::handle ref, nb::handle other, nb::handle sr, nb::handle window_sec, nb::handle hop_sec,
               nb::handle max_lag_sec, nb::handle refine_core) {
            return local_delays(self, ref, other, sr, window_sec, hop_sec, max_lag_sec, refine_core);
        },
        "ref"_a.none(), "other"_a.none(), "sr"_a.none(), nb::kw_only(), "window_sec"_a.none() = 20.0,
        "hop_sec"_a.none() = 60.0, "max_lag_sec"_a.none() = 2.0, "refine_core"_a.none() = true,
        nb::sig("def local_delays(ref: numpy.typing.ArrayLike, other: numpy.typing.ArrayLike, sr: float, *, "
                "window_sec: float = 20.0, hop_sec: float = 60.0, max_lag_sec: float = 2.0, "
                "refine_core: bool = True) -> tuple[list[float], list[float], int]"),
        "Seconds by which `other` lags `ref`, window by window.\n\n"
        "(window centres in seconds, delays in seconds, windows laid out). With refine_core, each delay\n"
        "is refined on a one-second core.\n"
        "Raises ValueError when sr, window_sec or hop_sec is not a positive finite number, when\n"
        "max_lag_sec is negative or not finite, when either signal is not mono with finite samples,\n"
        "or when a window comes to fewer than 32 samples or the hop to less than one.");
    m.def(
        "estimate_drift",
        [self](nb::handle ref, nb::handle other, nb::handle sr, nb::handle window_sec, nb::handle hop_sec,
               nb::handle max_lag_sec) {
            return estimate_drift(self, ref, other, sr, window_sec, hop_sec, max_lag_sec);
        },
        "ref"_a.none(), "other"_a.none(), "sr"_a.none(), nb::kw_only(), "window_sec"_a.none() = 20.0,
        "hop_sec"_a.none() = 60.0, "max_lag_sec"_a.none() = 2.0,
        nb::sig(
            "def estimate_drift(ref: numpy.typing.ArrayLike, other: numpy.typing.ArrayLike, sr: float, *, "
            "window_sec: float = 20.0, hop_sec: float = 60.0, max_lag_sec: float = 2.0) -> DriftEstimate"),
        "The drift of `other` against `ref`.\n\n"
        "A Theil-Sen line through the local delays, in parts per million, with its offsets at the start\n"
        "and end of the common length and its median residual.\n"
        "Raises ValueError when sr, window_sec or hop_sec is not a positive finite number, when\n"
        "max_lag_sec is negative or not finite, when either signal is not mono with finite samples,\n"
        "or when a window comes to fewer than 32 samples or the hop to less than one.");
    m.def(
        "_delay",
        [self](nb::handle ref, nb::handle other, nb::handle max_lag) {
            return delay(self, ref, other, max_lag);
        },
        "ref"_a.none(), "other"_a.none(), "max_lag"_a.none(),
        nb::sig("def _delay(ref: numpy.typing.NDArray[numpy.float64], other: "
                "numpy.typing.NDArray[numpy.float64], "
                "max_lag: int) -> float | None"),
        "Lag of `other` behind `ref` in samples, searched up to `max_lag` samples, or None when the "
        "match is not trustworthy.");
}
