// vontra_ko.modules.corvane.creepgauge: the clock relation between a reference and a source,
// measured from raw audio blocks as an exact-rational diagnostic.
//
// Blocks are cut into windows on a hop grid; every window gets an exact identity (its
// sync-timeline centre, its two read intervals and a SHA-256 digest of its samples) and one
// local delay from creeptest.local_delays; the windows with a delay are fitted exactly
// (creepgauge_core). The result is a DriftDiagnostics record: evidence and a fit, never an
// active clock policy.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core.h"
#include "pykit/arrays.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/digest.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/signature.h"
#include "pykit/text.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Objects looked up once at import.
struct State {
    nb::object fraction;  // fractions.Fraction
    nb::object decimal;   // decimal.Decimal
    nb::object ndarray;   // numpy.ndarray
    nb::object fields;    // dataclasses.fields
    // Kept as a tuple so that payload can test for all the record types with one isinstance call.
    // add_records fills it last, once the classes exist.
    nb::object records;   // the module's record types, as a tuple
};
State& state() {
    return pykit::state<State>();
}

// The name goes through str(), so the private bindings may pass an object of another type as the
// name. For example, "hop_sec" with " must be finite" gives "hop_sec must be finite".
[[noreturn]] void value_error(nb::handle name, const char* ending) {
    const std::string message = nb::cast<std::string>(nb::str(name)) + ending;
    pykit::raise(PyExc_ValueError, message.c_str());
}

// `raise ValueError(name + ending) from None` inside the handler of `e`.
[[noreturn]] void value_error_from_none(nb::handle name, const char* ending, const nb::python_error& e) {
    const std::string message = nb::cast<std::string>(nb::str(name)) + ending;
    pykit::raise_from_none(pykit::new_error(PyExc_ValueError, message.c_str()), e);
}

bool is_instance(nb::handle value, nb::handle type) {
    // The result is -1 when the check itself raised, for instance in a custom __instancecheck__;
    // that Python error is passed on instead of being read as true. The type may also be a tuple
    // of types.
    const int r = PyObject_IsInstance(value.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object fraction_of(const mpq_class& q) {
    return pykit::to_fraction(q);
}

// count / rate in lowest terms.
mpq_class per_rate(std::size_t count, const mpz_class& rate) {
    // The two-argument constructor does not reduce, and GMP's rational arithmetic and equality
    // expect reduced operands. 16 samples at 48000 become 1/3000 only after canonicalize, and the
    // window centres used as map keys are built from these values.
    mpq_class q{mpz_class(count), rate};
    q.canonicalize();
    return q;
}

nb::object as_tuple(nb::handle items) {
    return pykit::checked(PySequence_Tuple(items.ptr()));
}

// ---- time values ---------------------------------------------------------------------------

// Decimal exponents are bounded: "1e999999999" would otherwise build a billion-digit
// integer. Reads the exponent after the last e/E (ASCII or any Unicode decimal digits).
constexpr long kMaxExponent = 10000;

// The sign is skipped with the other non-digits, so large negative exponents are refused too:
// "1e-20000" reads 2, 20, 200, 2000, 20000 and returns true at the last digit, while "1e10000"
// passes. Text without an e or E returns false.
bool exponent_too_large(nb::handle text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    Py_ssize_t e = n - 1;
    while (e >= 0) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, e);
        if (c == 'e' || c == 'E') break;
        --e;
    }
    if (e < 0) return false;
    long value = 0;
    for (Py_ssize_t i = e + 1; i < n; ++i) {
        const int digit = Py_UNICODE_TODECIMAL(PyUnicode_READ(kind, data, i));
        if (digit < 0) continue;  // sign, underscores, spaces: the parser judges them
        value = value * 10 + digit;
        // Returning inside the loop also keeps value small: it is at most 10000 before a step, so
        // the next one yields at most 100009 and a long cannot overflow however many digits
        // follow.
        if (value > kMaxExponent) return true;
    }
    return false;
}

// Turns an accepted time value into a fractions.Fraction, or raises ValueError with the caller's
// name for it. Fractions come back unchanged, floats and ints are converted through GMP, and text
// and Decimal values go through Python's own Fraction parser.
nb::object to_fraction_or_raise(nb::handle value, nb::handle name) {
    // bool is a subclass of int, so it has to be excluded before PyLong_Check would let True
    // through as 1. A value of the wrong type gets the same message as a value that is not finite.
    const bool accepted =
        !pykit::is_bool(value) &&
        (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || PyUnicode_Check(value.ptr()) ||
         is_instance(value, state().decimal) || is_instance(value, state().fraction));
    if (!accepted) value_error(name, " must be finite");
    if (is_instance(value, state().fraction)) return nb::borrow(value);
    try {
        // A float is taken by its decimal text and not by its binary value, so 0.1 becomes 1/10.
        // This keeps the later sums and window centres on the numbers the caller wrote.
        if (PyFloat_Check(value.ptr()))
            return fraction_of(pykit::repr_fraction(PyFloat_AsDouble(value.ptr())));
        if (PyLong_Check(value.ptr())) {
            // The repr is made just for its error: Python refuses to write an int with too many
            // digits and raises ValueError, which the handler below turns into the named message.
            // Going through PyLong_Type bypasses a __repr__ overridden in a subclass.
            pykit::checked(PyLong_Type.tp_repr(value.ptr()));  // its digits, within the text limit
            return fraction_of(mpq_class(pykit::to_mpz(value)));
        }
        // A Decimal is read through its str() form, so the exponent limit covers it as well. The
        // check has to come before the Fraction constructor, which would build the whole power of
        // ten.
        nb::object text = PyUnicode_Check(value.ptr()) ? nb::borrow(value) : nb::object(nb::str(value));
        if (exponent_too_large(text)) value_error(name, " must be finite");
        return state().fraction(text);
    } catch (nb::python_error& e) {
        // ArithmeticError is needed beside ValueError because text such as "1/0" makes Fraction
        // raise ZeroDivisionError. Other exceptions, such as MemoryError, pass through unchanged.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_ArithmeticError)) throw;
        value_error_from_none(name, " must be finite", e);
    }
}

// Requires the exact int type, so True is refused although it compares greater than 0. The object
// is returned as given, with no upper bound; clamp_size deals with values too large for a C++
// size.
nb::object budget(nb::handle value, nb::handle name) {
    if (!pykit::is_exact_int(value) || !pykit::compare(value, nb::int_(0), Py_GT))
        value_error(name, " must be a positive integer");
    return nb::borrow(value);
}

// round(float(seconds) * sr): the count as a Python int and as the double it rounds.
struct Count {
    nb::object value;
    double rounded;
};

// Multiplies in Python so that the result is that of float(seconds) * sr, including the
// OverflowError for values beyond a double. With 0.04 s at 48000 the product is 1920. Both forms
// of the count come from the same rounded double.
Count sample_count(nb::handle seconds, nb::handle sr, nb::handle name) {
    double count;
    try {
        nb::object product =
            pykit::checked(PyNumber_Multiply(pykit::checked(PyNumber_Float(seconds.ptr())).ptr(), sr.ptr()));
        count = pykit::to_double(product);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ArithmeticError) && !e.matches(PyExc_ValueError)) throw;
        value_error_from_none(name, " must have a finite sample count", e);
    }
    // Must come before PyLong_FromDouble, which would raise its own error without the parameter's
    // name for an infinity or a NaN.
    if (!std::isfinite(count)) value_error(name, " must have a finite sample count");
    // In the default rounding mode a tie goes to the even neighbour, as in Python's round: 2.5
    // gives 2 and 3.5 gives 4.
    const double rounded = std::nearbyint(count);
    return {pykit::checked(PyLong_FromDouble(rounded)), rounded};
}

// ---- block arrays ---------------------------------------------------------------------------

nb::object block_array(nb::handle value, nb::handle maximum) {
    // Lists and other array-likes are refused here instead of being converted, so the length limit
    // below is read from the array's own shape.
    if (!is_instance(value, state().ndarray))
        pykit::raise(PyExc_ValueError, "RAW blocks must contain materialized numpy arrays");
    const char* not_mono = "RAW blocks must contain finite real mono samples";
    const int ndim = nb::cast<int>(value.attr("ndim"));
    // A zero-dimensional array has an empty shape, so reading shape[0] below would raise
    // IndexError instead of this ValueError.
    if (ndim == 0) pykit::raise(PyExc_ValueError, not_mono);
    nb::object length = value.attr("shape")[0];
    // The length is checked before the conversion and the scan over the samples, so a block over
    // the limit costs neither a float64 copy nor a full pass.
    if (pykit::compare(length, maximum, Py_GT))
        pykit::raise(PyExc_ValueError, "max_samples_per_block exceeded");
    // The kinds kept are signed integers, unsigned integers and floats. Boolean arrays ("b"),
    // complex arrays ("c") and object arrays ("O") fall out here, before asarray could convert
    // them.
    const std::string kind = nb::cast<std::string>(value.attr("dtype").attr("kind"));
    if (ndim != 1 || (kind != "i" && kind != "u" && kind != "f")) pykit::raise(PyExc_ValueError, not_mono);
    nb::object converted = pykit::asarray(value, "float64");
    const auto view = nb::cast<pykit::ArrayView<double>>(converted);
    const double* p = view.data();
    for (std::size_t i = 0, n = view.size(); i < n; ++i)
        if (!std::isfinite(p[i])) pykit::raise(PyExc_ValueError, not_mono);
    // Callers get the float64 form, so the window digests are taken over float64 bytes: an int16
    // block and a float32 block holding the same nonzero values hash alike. An empty array passes
    // and is returned empty.
    return converted;
}

void poll_cancel(nb::handle cancelled) {
    // None means that the measurement cannot be cancelled. An exception raised by the callback
    // itself propagates in place of InterruptedError.
    if (cancelled.is_none()) return;
    if (pykit::truthy(cancelled())) pykit::raise(PyExc_InterruptedError, "Drift measurement cancelled");
}

// ---- payload ---------------------------------------------------------------------------------

nb::object payload(nb::handle value) {
    // Works by recursion: records and tuples descend into their parts, and the other branches end
    // it. Fraction(-3, 4) becomes {"numerator": "-3", "denominator": "4"}; text keeps integers of
    // any size exact for JSON readers that parse numbers as doubles.
    if (is_instance(value, state().fraction)) {
        const mpq_class q = pykit::to_mpq(value);
        nb::dict out;
        out["numerator"] = nb::str(q.get_num().get_str().c_str());
        out["denominator"] = nb::str(q.get_den().get_str().c_str());
        return out;
    }
    if (is_instance(value, state().records)) {
        nb::dict out;
        // dataclasses.fields gives the fields in declaration order, including those that the
        // constructor does not take, so status and active appear in the payload too.
        for (nb::handle f : state().fields(value)) {
            nb::object name = f.attr("name");
            out[name] = payload(nb::getattr(value, name));
        }
        return out;
    }
    if (PyTuple_Check(value.ptr())) {
        nb::list out;
        for (nb::handle item : value) out.append(payload(item));
        return out;
    }
    // Ints, strings, bools and None are returned as they are. So is a list, since the branch above
    // matches tuples alone; the sequence fields of the records are tuples for this reason.
    return nb::borrow(value);
}

// ---- exact statistics -----------------------------------------------------------------------

// Reads each point's `sync_sec` and `delay_sec`.
std::vector<creepgauge::Point> points_of(nb::handle points) {
    // Copies the values out of Python into C++ rationals, so that the statistics can run on them
    // without the GIL.
    std::vector<creepgauge::Point> out;
    for (nb::handle p : points)
        out.push_back({pykit::to_mpq(p.attr("sync_sec")), pykit::to_mpq(p.attr("delay_sec"))});
    return out;
}

// Runs `work` with the GIL released; its polls call `cancelled` with the GIL held. A zero
// sync span is raised by the Python division it stands for.
template <class Work>
auto exact(nb::handle cancelled, const std::vector<creepgauge::Point>& points, Work&& work) {
    // The callback is held as a borrowed handle, which is enough because the poll is used only
    // during this call. An error from poll_cancel travels as a C++ exception through the
    // statistics, which is how a cancel ends a long slope.
    const creepgauge::Poll poll = [cancelled] {
        nb::gil_scoped_acquire held;
        poll_cancel(cancelled);
    };
    try {
        // The release is scoped to the try block, so unwinding takes the GIL back before the
        // handler below creates Python objects.
        nb::gil_scoped_release unlocked;
        return work(poll);
    } catch (const creepgauge::ZeroSpan& z) {
        // The indexes refer to points, so work must run over this same vector. They hold for fit
        // as well: its first slope covers all points and meets an equal pair there, before the
        // slopes of the halves, whose indexes would count from the start of a half.
        const auto& a = points[z.left];
        const auto& b = points[z.right];
        // The divisor is zero here, so Python raises its ZeroDivisionError and checked throws it;
        // the line after is reached only if the division returned.
        pykit::checked(
            PyNumber_TrueDivide(fraction_of(b.delay - a.delay).ptr(), fraction_of(b.sync - a.sync).ptr()));
        pykit::raise(PyExc_SystemError, "creepgauge: a zero span divided without error");
    }
}

nb::object median_of(nb::handle values) {
    std::vector<mpq_class> v;
    for (nb::handle x : values) v.push_back(pykit::to_mpq(x));
    // creepgauge::median requires at least one value, so an empty input has to stop here, with an
    // IndexError.
    if (v.empty()) pykit::raise(PyExc_IndexError, "list index out of range");
    return fraction_of(creepgauge::median(std::move(v)));
}

// Fewer than two points give None, and the callback is then not called at all.
nb::object slope_of(nb::handle points, nb::handle cancelled) {
    const auto p = points_of(points);
    const auto s =
        exact(cancelled, p, [&](const creepgauge::Poll& poll) { return creepgauge::slope(p, poll); });
    return s ? fraction_of(*s) : nb::none();
}

const char* reason_text(creepgauge::Reason r) {
    switch (r) {
        case creepgauge::Reason::invalid_ratio:
            return "invalid_ratio";
        case creepgauge::Reason::offset_only:
            return "offset_only";
        case creepgauge::Reason::diagnostic_fit:
            return "diagnostic_fit";
        // insufficient_centers is the default branch, so the function returns a text for every
        // path through the switch.
        default:
            return "insufficient_centers";
    }
}

// Builds the final record from measured windows: windows with a delay become points, the exact fit
// runs over them, and the optional parts are filled according to its reason. The windows must come
// in ascending order of centre, because the first and last points are taken as the support;
// measure_drift_blocks passes them in map order.
nb::object diagnostic(nb::handle self, nb::handle parameters, nb::handle windows, nb::handle reads,
                      nb::handle duplicates, nb::handle cancelled) {
    nb::object base_obj = parameters.attr("base_offset_sec");
    const mpq_class base = pykit::to_mpq(base_obj);
    nb::object delay_point = pykit::module_global(self, "DelayPoint");
    // Takes a list copy, so any iterable works and the windows can be walked here, then counted
    // and stored in the record afterwards.
    nb::list window_list = nb::borrow<nb::list>(pykit::checked(PySequence_List(windows.ptr())));
    nb::list points;
    std::vector<creepgauge::Point> exact_points;
    for (nb::handle w : window_list) {
        nb::object delay = w.attr("delay_sec");
        // A window without a delay gives no point but stays in the window list, so
        // windows_attempted counts it and windows_used does not.
        if (delay.is_none()) continue;
        nb::object center = w.attr("center_sync_sec");
        creepgauge::Point p{pykit::to_mpq(center), pykit::to_mpq(delay)};
        // Source time is sync time minus the base offset plus the delay: a centre at 10 with base
        // 2 and delay 1/100 gives 801/100. The Python point is made first because the next line
        // moves p away. Both lists grow together, so residual i belongs to point i.
        points.append(delay_point(center, delay, fraction_of(p.sync - base + p.delay)));
        exact_points.push_back(std::move(p));
    }
    // The support spans the first to the last centre that gave a delay, and stays None when there
    // is none. With a single point both ends are equal.
    nb::object support = nb::none();
    if (!exact_points.empty())
        support = nb::make_tuple(points[0].attr("sync_sec"), points[points.size() - 1].attr("sync_sec"));

    const creepgauge::Fit f = exact(cancelled, exact_points, [&](const creepgauge::Poll& poll) {
        return creepgauge::fit(exact_points, base, poll);
    });
    nb::object fit = nb::none(), median_residual = nb::none(), max_residual = nb::none();
    nb::object first_half = nb::none(), second_half = nb::none();
    nb::list residuals;
    // Below three points the fit returns early with its default values, so the statistics are
    // reported as None and the residuals as an empty tuple instead of as zeros.
    if (f.has_statistics()) {
        for (const auto& r : f.residuals) residuals.append(fraction_of(r));
        median_residual = fraction_of(f.median_residual);
        max_residual = fraction_of(f.max_residual);
        first_half = fraction_of(f.first_half_slope);
        second_half = fraction_of(f.second_half_slope);
    }
    if (f.has_fit())
        fit = pykit::module_global(self, "DiagnosticFit")(fraction_of(f.rate_ratio), fraction_of(f.anchor),
                                                          fraction_of(f.anchor_source),
                                                          fraction_of(f.delta_zero));
    // fit polls only within its slopes, and with fewer than three points it does not poll at all;
    // this call lets a cancel take effect before a result is returned.
    poll_cancel(cancelled);
    // The arguments are positional and must follow the field order of DriftDiagnostics in
    // add_records. Its last four fields are declared with init = false, so they are not passed and
    // keep their defaults.
    return pykit::module_global(self, "DriftDiagnostics")(
        reason_text(f.reason), fit, parameters, as_tuple(points), as_tuple(window_list), as_tuple(reads),
        support, nb::int_(window_list.size()), nb::int_(points.size()), duplicates, as_tuple(residuals),
        median_residual, max_residual, first_half, second_half);
}

// ---- the measurement ------------------------------------------------------------------------

// What a measured window is known by: its read intervals and the digest of its samples.
struct Identity {
    // Start and end in seconds of the reference span (ref0, ref1) on the sync timeline and of the
    // source span (src0, src1) on the source's own timeline.
    mpq_class ref0, ref1, src0, src1;
    // Covers the reference samples followed by the source samples, so a change in either signal
    // makes the window differ.
    std::string digest;
    nb::object record;  // the WindowMeasurement
};

// A limit that does not fit an unsigned long becomes the largest size_t, which in effect means no
// limit: 2**70 does not wrap round to a small number. The value is expected to be positive, as
// budget has checked.
std::size_t clamp_size(nb::handle limit) {
    const mpz_class v = pykit::to_mpz(limit);
    return v.fits_ulong_p() ? v.get_ui() : static_cast<std::size_t>(-1);
}

nb::object interval(const mpq_class& a, const mpq_class& b) {
    return nb::make_tuple(fraction_of(a), fraction_of(b));
}

Py_ssize_t length_of(nb::handle x) {
    // A negative length signals that len() raised, and the Python error is already set.
    const Py_ssize_t n = PyObject_Length(x.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// Validates the arguments, then walks the blocks once: each is checked, its read interval is
// noted, and it is cut into windows on the hop grid. New windows go to local_delays and are stored
// by centre; repeats are compared and counted. The stored windows then go to diagnostic. An error
// or a cancel ends the whole measurement with no partial result.
nb::object measure_drift_blocks(nb::handle self, nb::handle blocks, nb::handle sample_rate,
                                nb::handle base_offset_sec, nb::handle window_sec, nb::handle hop_sec,
                                nb::handle max_lag_sec, nb::handle max_points,
                                nb::handle max_samples_per_block, nb::handle max_blocks,
                                nb::handle cancelled) {
    // All arguments are checked before the iterator is created, so bad parameters consume no
    // blocks. The other three budgets are called for their check alone.
    nb::object sr = budget(sample_rate, nb::str("sample_rate"));
    budget(max_points, nb::str("max_points"));
    budget(max_samples_per_block, nb::str("max_samples_per_block"));
    budget(max_blocks, nb::str("max_blocks"));
    nb::object base = to_fraction_or_raise(base_offset_sec, nb::str("base_offset_sec"));
    nb::object window = to_fraction_or_raise(window_sec, nb::str("window_sec"));
    nb::object hop = to_fraction_or_raise(hop_sec, nb::str("hop_sec"));
    nb::object lag = to_fraction_or_raise(max_lag_sec, nb::str("max_lag_sec"));
    const mpq_class window_q = pykit::to_mpq(window), hop_q = pykit::to_mpq(hop), lag_q = pykit::to_mpq(lag);
    // A maximum lag of zero is allowed, whereas a zero window or hop is not.
    if (sgn(window_q) <= 0 || sgn(hop_q) <= 0 || sgn(lag_q) < 0)
        pykit::raise(PyExc_ValueError, "Window/hop must be positive and max_lag_sec nonnegative");
    const Count nwindow = sample_count(window, sr, nb::str("window_sec"));
    const Count nhop = sample_count(hop, sr, nb::str("hop_sec"));
    const Count nlag = sample_count(lag, sr, nb::str("max_lag_sec"));
    // A positive hop can still round to zero samples: 0.00001 s at 48000 is 0.48 and gives 0. The
    // window loop would then never advance, so the rounded counts are tested as well as the exact
    // seconds.
    if (nwindow.rounded < 32 || nhop.rounded < 1)
        pykit::raise(PyExc_ValueError, "Window or hop too short for local_delays");

    nb::object parameters = pykit::module_global(self, "MeasurementParameters")(
        sr, base, window, hop, lag, nwindow.value, nhop.value, nlag.value, max_points, max_samples_per_block,
        max_blocks);
    const mpz_class rate = pykit::to_mpz(sr);
    const mpq_class base_q = pykit::to_mpq(base);
    const std::size_t point_budget = clamp_size(max_points);
    const std::size_t block_budget = clamp_size(max_blocks);
    // The estimator's parameters: the doubles nearest to the exact lengths.
    nb::object estimator_kw = nb::dict();
    estimator_kw["window_sec"] = nb::float_(pykit::to_double(window_q));
    estimator_kw["hop_sec"] = nb::float_(pykit::to_double(hop_q));
    estimator_kw["max_lag_sec"] = nb::float_(pykit::to_double(lag_q));
    estimator_kw["refine_core"] = nb::bool_(false);
    nb::object expected_center;  // (window_samples // 2) / sr, once a window exists

    nb::object read_interval = pykit::module_global(self, "ReadInterval");
    nb::object measurement = pykit::module_global(self, "WindowMeasurement");
    nb::object raw_block = pykit::module_global(self, "RawAudioBlock");
    nb::list reads;
    // Keyed by the exact centre, so the same instant reached from different blocks meets the same
    // entry with no tolerance. The order of the map gives ascending centres even when the blocks
    // arrive out of order.
    std::map<mpq_class, Identity> by_center;
    std::size_t duplicates = 0;

    nb::object iterator = pykit::checked(PyObject_GetIter(blocks.ptr()));
    for (std::size_t block_index = 0;; ++block_index) {
        // PyIter_Next returns null both at the end and on an error, so the error indicator has to
        // be read to tell a finished iterator from one that raised.
        nb::object block = nb::steal(PyIter_Next(iterator.ptr()));
        if (!block.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        poll_cancel(cancelled);
        // Tested after a block has been fetched, so exactly max_blocks blocks are accepted: with a
        // limit of 2, indexes 0 and 1 pass and a third block raises.
        if (block_index >= block_budget) pykit::raise(PyExc_ValueError, "max_blocks exceeded");
        if (!is_instance(block, raw_block)) pykit::raise(PyExc_ValueError, "Expected RawAudioBlock");
        const mpq_class ref_start = pykit::to_mpq(to_fraction_or_raise(block.attr("reference_sync_start_sec"),
                                                                       nb::str("reference_sync_start_sec")));
        const mpq_class src_start =
            pykit::to_mpq(to_fraction_or_raise(block.attr("source_start_sec"), nb::str("source_start_sec")));
        // Only the source start has this bound; a block may lie before zero on the sync timeline.
        if (sgn(src_start) < 0) pykit::raise(PyExc_ValueError, "source_start_sec must be nonnegative");
        nb::object reference = block_array(block.attr("reference"), max_samples_per_block);
        nb::object source = block_array(block.attr("source"), max_samples_per_block);
        // The views read the memory of the converted arrays, so reference and source must stay
        // alive as long as the pointers are used, including while the GIL is released for hashing.
        const auto ref_view = nb::cast<pykit::ArrayView<double>>(reference);
        const auto src_view = nb::cast<pykit::ArrayView<double>>(source);
        // Recorded before the length test below, so a block too short for a window still appears
        // in read_intervals. Each span uses the length of its own array, and the two may differ.
        reads.append(read_interval(interval(ref_start, ref_start + per_rate(ref_view.size(), rate)),
                                   interval(src_start, src_start + per_rate(src_view.size(), rate))));
        // The delay that the block placement alone implies, before the measured lag is added. With
        // the reference at 10, the source at 17/2 and base 2 it is 1/2.
        const mpq_class origin_delta = src_start + base_q - ref_start;

        // A window needs samples from both signals, so the grid covers just the length they share
        // and the excess of the longer array is not analysed.
        const std::size_t common = std::min(ref_view.size(), src_view.size());
        // Compared as doubles because the window count may exceed the range of size_t. Once it is
        // known to be at most common, the cast on the next line is in range.
        if (static_cast<double>(common) < nwindow.rounded) continue;
        const auto w = static_cast<std::size_t>(nwindow.rounded);
        // Computed once with Python's true division, since every window has the same length: 1920
        // samples at 48000 give 960 / 48000 = 0.02. The centre that local_delays returns is
        // compared with it for equality, counted from the start of the slice.
        if (!expected_center.is_valid())
            expected_center = pykit::checked(PyNumber_TrueDivide(nb::int_(w / 2).ptr(), sr.ptr()));
        // A hop longer than the shared length is replaced by common + 1. That keeps the cast in
        // range and ends the loop after the first window, as the real hop would.
        const std::size_t step =
            nhop.rounded > static_cast<double>(common) ? common + 1 : static_cast<std::size_t>(nhop.rounded);
        // Only whole windows are taken, and samples left over at the end are dropped. With 4800
        // shared samples, a window of 1920 and a hop of 960, the starts are 0, 960, 1920 and 2880.
        for (std::size_t start = 0; start + w <= common; start += step) {
            poll_cancel(cancelled);
            // The half window is an integer division, matching expected_center: a window of 33
            // samples has its centre 16 samples after its start.
            const mpq_class center = ref_start + per_rate(start + w / 2, rate);
            const mpq_class ref0 = ref_start + per_rate(start, rate);
            const mpq_class ref1 = ref_start + per_rate(start + w, rate);
            const mpq_class src0 = src_start + per_rate(start, rate);
            const mpq_class src1 = src_start + per_rate(start + w, rate);
            std::string digest;
            {
                // Hashing reads raw sample memory and no Python objects, so other threads may run
                // meanwhile. The digest is needed before the lookup below, because a repeated
                // centre is judged by it.
                nb::gil_scoped_release unlocked;
                pykit::Digest d(pykit::DigestKind::sha256);
                d.update(std::as_bytes(std::span(ref_view.data() + start, w)));
                d.update(std::as_bytes(std::span(src_view.data() + start, w)));
                digest = d.hexdigest();
            }
            // Overlapping blocks may contain the same window. An identical repeat is counted and
            // skipped without calling the estimator again, so it adds no extra weight to the fit.
            const auto found = by_center.find(center);
            if (found != by_center.end()) {
                const Identity& known = found->second;
                // Equal samples are not enough: the same centre with another source span would
                // mean another delay, so the spans are compared as well as the digest.
                if (known.ref0 != ref0 || known.ref1 != ref1 || known.src0 != src0 || known.src1 != src1 ||
                    known.digest != digest) {
                    const std::string message = "Conflicting window at SYNC center " +
                                                nb::cast<std::string>(nb::str(fraction_of(center)));
                    pykit::raise(PyExc_ValueError, message.c_str());
                }
                ++duplicates;
                continue;
            }
            // Placed after the duplicate check, so repeats do not use up the budget. Windows that
            // end up without a delay do count, and with a limit of 3 the fourth distinct centre
            // raises.
            if (by_center.size() >= point_budget) pykit::raise(PyExc_ValueError, "max_points exceeded");
            nb::object span =
                pykit::checked(PySlice_New(nb::int_(start).ptr(), nb::int_(start + w).ptr(), nullptr));
            // The estimator gets a slice of exactly one window from each signal, so one call makes
            // one attempt and the lag it returns belongs to this centre alone.
            nb::object local_delays = pykit::module_global(self, "creeptest").attr("local_delays");
            nb::object result = pykit::checked(
                PyObject_Call(local_delays.ptr(), nb::make_tuple(reference[span], source[span], sr).ptr(),
                              estimator_kw.ptr()));
            // Asked again because the estimator call does not receive the callback, so a cancel
            // made during it is noticed here.
            poll_cancel(cancelled);
            auto [times, lags, attempted] = pykit::unpack<3>(result);
            // One window must mean one attempt and at most one result, with as many lags as times.
            // Anything else means that the estimator cut the slice differently, and its lag could
            // not be tied to this centre.
            const Py_ssize_t entries = length_of(times);
            if (!pykit::compare(attempted, nb::int_(1), Py_EQ) || entries != length_of(lags) || entries > 1)
                pykit::raise(PyExc_ValueError, "Unexpected local_delays window contract");
            // Stays None when the estimator gave no result; the window is still stored as
            // evidence.
            nb::object delay = nb::none();
            if (entries == 1) {
                if (pykit::compare(times[nb::int_(0)], expected_center, Py_NE))
                    pykit::raise(PyExc_ValueError, "Unexpected local_delays center");
                // The lag goes through the same conversion as the inputs, so a float lag becomes
                // an exact rational and the sum with origin_delta does not round.
                const mpq_class lag_value =
                    pykit::to_mpq(to_fraction_or_raise(lags[nb::int_(0)], nb::str("local delay")));
                delay = fraction_of(origin_delta + lag_value);
            }
            nb::object record = measurement(fraction_of(center), interval(ref0, ref1), interval(src0, src1),
                                            nb::str(digest.c_str()), delay);
            // The record above has already copied the digest into a Python string, so the string
            // can be moved here. Moving it before that point would leave samples_sha256 empty.
            by_center.emplace(center, Identity{ref0, ref1, src0, src1, std::move(digest), std::move(record)});
        }
    }
    nb::list windows;
    for (auto& [center, known] : by_center) windows.append(known.record);
    return diagnostic(self, parameters, windows, reads, nb::int_(duplicates), cancelled);
}

// ---- records ---------------------------------------------------------------------------------

#define SECONDS "int | float | str | decimal.Decimal | fractions.Fraction"
// These are macros so that they join with neighbouring string literals at compile time, as in
// INTERVAL " | None" and the nb::sig texts.
#define INTERVAL "tuple[fractions.Fraction, fractions.Fraction]"

// Defines the Python record types of the module. The order of the fields matters: the measurement
// code builds these records with positional arguments, so a field added or moved here needs the
// same change in those calls.
void add_records(nb::module_& m) {
    pykit::Record block(m, "RawAudioBlock",
                        "Raw samples of one block.\n\n"
                        "Reference samples placed on the sync timeline, source samples placed on the source's own\n"
                        "timeline.");
    block.field("reference_sync_start_sec", SECONDS)
        .field("source_start_sec", SECONDS)
        .field("reference", "numpy.ndarray")
        .field("source", "numpy.ndarray");
    nb::object raw = block.make({.frozen = true});

    pykit::Record read(m, "ReadInterval",
                       "What one block covered.\n\n"
                       "Its reference span on the sync timeline and its source span on the source timeline "
                       "(start, end)\n"
                       "in seconds.");
    read.field("reference_sync_sec", INTERVAL).field("source_sec", INTERVAL);
    nb::object read_cls = read.make({.frozen = true});

    pykit::Record point(m, "DelayPoint",
                        "One accepted local delay: its sync time, the delay and the matching source time.");
    point.field("sync_sec", "fractions.Fraction")
        .field("delay_sec", "fractions.Fraction")
        .field("source_sec", "fractions.Fraction");
    nb::object point_cls = point.make({.frozen = true});

    pykit::Record window(
        m, "WindowMeasurement",
        "One analysis window: its centre and spans, the SHA-256 of its samples and its local "
        "delay (None when it gave none).");
    // samples_sha256 and the two spans are the values that a repeated window is compared on, kept
    // in the record as evidence; delay_sec is the one field that may be None.
    window.field("center_sync_sec", "fractions.Fraction")
        .field("reference_sync_sec", INTERVAL)
        .field("source_sec", INTERVAL)
        .field("samples_sha256", "str")
        .field("delay_sec", "fractions.Fraction | None");
    nb::object window_cls = window.make({.frozen = true});

    pykit::Record fit(m, "DiagnosticFit",
                      "The linear clock relation found.\n\n"
                      "Source seconds per sync second, an anchor on both timelines and the fitted delay at sync "
                      "time\n"
                      "zero.");
    fit.field("rate_ratio", "fractions.Fraction")
        .field("anchor_sync_sec", "fractions.Fraction")
        .field("anchor_source_sec", "fractions.Fraction")
        .field("delta_at_sync_zero_sec", "fractions.Fraction");
    nb::object fit_cls = fit.make({.frozen = true});

    pykit::Record params(m, "MeasurementParameters", "The normalised inputs of one drift measurement.");
    // Holds the exact seconds next to the rounded sample counts, because the two can differ: a hop
    // of 1/3 s at 1000 is kept as 1/3 and counted as 333 samples.
    params.field("sample_rate", "int")
        .field("base_offset_sec", "fractions.Fraction")
        .field("window_sec", "fractions.Fraction")
        .field("hop_sec", "fractions.Fraction")
        .field("max_lag_sec", "fractions.Fraction")
        .field("window_samples", "int")
        .field("hop_samples", "int")
        .field("max_lag_samples", "int")
        .field("max_points", "int")
        .field("max_samples_per_block", "int")
        .field("max_blocks", "int");
    nb::object params_cls = params.make({.frozen = true});

    pykit::Record diag(m, "DriftDiagnostics",
                       "A drift measurement's evidence and fit.\n\n"
                       "A diagnostic that no clock policy may adopt (status \"diagnostic\", never active).");
    // The four fields from status on have fixed defaults and init = false, so the constructor
    // offers no way to build a diagnostic marked as active or tied to a policy.
    diag.field("reason", "str")
        .field("fit", "DiagnosticFit | None")
        .field("parameters", "MeasurementParameters")
        .field("points", "tuple[DelayPoint, ...]")
        .field("windows", "tuple[WindowMeasurement, ...]")
        .field("read_intervals", "tuple[ReadInterval, ...]")
        .field("center_support_sec", INTERVAL " | None")
        .field("windows_attempted", "int")
        .field("windows_used", "int")
        .field("duplicate_windows", "int")
        .field("residuals_sec", "tuple[fractions.Fraction, ...]")
        .field("residual_median_abs_sec", "fractions.Fraction | None")
        .field("residual_max_abs_sec", "fractions.Fraction | None")
        .field("first_half_slope", "fractions.Fraction | None")
        .field("second_half_slope", "fractions.Fraction | None")
        .field("status", "str", {.default_value = nb::str("diagnostic"), .init = false})
        .field("active", "bool", {.default_value = nb::bool_(false), .init = false})
        .field("certified_domain", "None", {.default_value = nb::none(), .init = false})
        .field("policy_version", "None", {.default_value = nb::none(), .init = false})
        .method(
            "to_payload", [](nb::handle self) { return payload(self); },
            nb::sig("def to_payload(self) -> dict[str, object]"),
            "The diagnostics as a JSON-able mapping.\n\n"
            "Fractions as numerator and denominator texts, records as mappings, tuples as lists.");
    nb::object diag_cls = diag.make({.frozen = true});

    // payload recognises records by this tuple. A record type left out of it would be returned
    // unconverted inside the payload.
    state().records = nb::make_tuple(raw, read_cls, point_cls, window_cls, fit_cls, params_cls, diag_cls);
}

}  // namespace

NB_MODULE(creepgauge, m) {
    m.doc() =
        "The clock relation between a reference and a source, measured from raw audio blocks.\n\n"
        "Hashed window evidence, local delays and an exact robust fit, reported as a diagnostic.";
    // measure_drift_blocks reaches its estimator through this name.
    pykit::bind_names(m, "vontra_ko.modules.corvane", {"creeptest"});

    // The state has to exist before add_records, which stores the record classes in it, and before
    // a call that uses the looked-up types.
    State& st = pykit::make_state<State>();
    st.fraction = pykit::import_attr("fractions", "Fraction");
    st.decimal = pykit::import_attr("decimal", "Decimal");
    st.ndarray = pykit::import_attr("numpy", "ndarray");
    st.fields = pykit::import_attr("dataclasses", "fields");
    add_records(m);

    // A borrowed handle, so the lambdas that capture it hold no reference to the module that owns
    // them.
    nb::handle self = m;
    constexpr auto kw = pykit::Param::keyword_only;
    // Only blocks may be given by position. The order of this list fixes the indexes v[0] to v[9]
    // below, which are passed on in the parameter order of measure_drift_blocks, so the three must
    // change together; cancelled defaults to None.
    const pykit::Signature measure("measure_drift_blocks", {{"blocks"},
                                                            {"sample_rate", kw},
                                                            {"base_offset_sec", kw},
                                                            {"window_sec", kw},
                                                            {"hop_sec", kw},
                                                            {"max_lag_sec", kw},
                                                            {"max_points", kw},
                                                            {"max_samples_per_block", kw},
                                                            {"max_blocks", kw},
                                                            {"cancelled", kw, nb::none()}});
    m.def(
        "measure_drift_blocks",
        [self, measure](nb::args args, nb::kwargs kwargs) {
            const auto v = measure.bind<10>(args, kwargs);
            return measure_drift_blocks(self, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]);
        },
        nb::sig(
            "def measure_drift_blocks(blocks: collections.abc.Iterable[RawAudioBlock], *, sample_rate: int, "
            "base_offset_sec: " SECONDS ", window_sec: " SECONDS ", hop_sec: " SECONDS
            ", max_lag_sec: " SECONDS ", max_points: int, max_samples_per_block: int, max_blocks: int, "
            "cancelled: collections.abc.Callable[[], bool] | None = None) -> DriftDiagnostics"),
        "Measures how the source's clock runs against the sync timeline from raw audio blocks.\n\n"
        "One local delay per distinct window, fitted exactly; returns the diagnostic record.");

    // The underscore functions expose single steps of the measurement. Marking the arguments with
    // none() lets None through to the step itself, so _fraction(None, "x") raises the step's own
    // ValueError and not a TypeError from the binding.
    m.def(
        "_fraction", [](nb::handle value, nb::handle name) { return to_fraction_or_raise(value, name); },
        "value"_a.none(), "name"_a.none(),
        nb::sig("def _fraction(value: " SECONDS ", name: str) -> fractions.Fraction"),
        "A time value as an exact rational (a float as the rational of its shortest decimal text).");
    m.def(
        "_budget", [](nb::handle value, nb::handle name) { return budget(value, name); }, "value"_a.none(),
        "name"_a.none(), nb::sig("def _budget(value: int, name: str) -> int"),
        "The value when it is an exact int greater than 0.");
    m.def(
        "_sample_count",
        [](nb::handle seconds, nb::handle sr, nb::handle name) {
            // Returns just the Python int; the rounded double is used inside the measurement
            // alone.
            return sample_count(seconds, sr, name).value;
        },
        "seconds"_a.none(), "sr"_a.none(), "name"_a.none(),
        nb::sig("def _sample_count(seconds: fractions.Fraction, sr: int, name: str) -> int"),
        "round(float(seconds) * sr), half to even.");
    m.def(
        "_array", [](nb::handle value, nb::handle maximum) { return block_array(value, maximum); },
        "value"_a.none(), "maximum"_a.none(),
        nb::sig("def _array(value: numpy.ndarray, maximum: int) -> numpy.typing.NDArray[numpy.float64]"),
        "A block's samples as a one-dimensional float64 array, checked against the budget.");
    m.def(
        "_cancel", [](nb::handle cancelled) { poll_cancel(cancelled); }, "cancelled"_a.none(),
        nb::sig("def _cancel(cancelled: collections.abc.Callable[[], bool] | None) -> None"),
        "Raises InterruptedError when the callback answers true.");
    m.def(
        "_payload", [](nb::handle value) { return payload(value); }, "value"_a.none(),
        nb::sig("def _payload(value: object) -> object"), "The payload form of a value of the diagnostics.");
    m.def(
        "_median", [](nb::handle values) { return median_of(values); }, "values"_a.none(),
        nb::sig("def _median(values: collections.abc.Iterable[fractions.Fraction]) -> fractions.Fraction"),
        "The exact median (the mean of the two middle values for an even count).");
    m.def(
        "_slope", [](nb::handle points, nb::handle cancelled) { return slope_of(points, cancelled); },
        "points"_a.none(), "cancelled"_a.none(),
        nb::sig("def _slope(points: tuple[DelayPoint, ...], cancelled: collections.abc.Callable[[], bool] | "
                "None) "
                "-> fractions.Fraction | None"),
        "The exact Theil-Sen slope of delay against sync time, polling once per left-hand point.");
    // Captures the module because diagnostic looks up its record classes there. It takes windows
    // that are already measured, so the fit can be run without audio, but they must be in
    // ascending order of centre.
    m.def(
        "_diagnostic",
        [self](nb::handle parameters, nb::handle windows, nb::handle reads, nb::handle duplicates,
               nb::handle cancelled) {
            return diagnostic(self, parameters, windows, reads, duplicates, cancelled);
        },
        "parameters"_a.none(), "windows"_a.none(), "reads"_a.none(), "duplicates"_a.none(),
        "cancelled"_a.none(),
        nb::sig("def _diagnostic(parameters: MeasurementParameters, windows: list[WindowMeasurement], "
                "reads: list[ReadInterval], duplicates: int, cancelled: collections.abc.Callable[[], bool] | "
                "None) "
                "-> DriftDiagnostics"),
        "The diagnostics of measured windows: delay points, the exact fit, residuals and the reason.");
}
