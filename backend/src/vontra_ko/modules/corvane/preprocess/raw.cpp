// Exact raw sample windows: times as exact decimals rounded to nanoseconds, held against
// a sample budget, decoded by ffmpeg and checked for size and finiteness.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <nanobind/nanobind.h>

#include "common.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/process.h"
#include "pykit/records.h"

namespace preprocess {

namespace {

using namespace nb::literals;

// A refusal of steps 2 to 6, raised as ValueError with its own message.
struct Refusal {
    // Each throw passes a string literal, so the pointer stays valid after the stack unwinds to
    // the catch in decode_raw_window.
    const char* message;
};

// Python's bool is a subclass of int, so without the second test True would pass as a rate or
// budget of 1.
bool is_exact_int(nb::handle v) {
    return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr());
}

using pykit::compare;

// Decimal(str(v)), with an exact fraction first rounded to the nearest float; conversion
// errors are signalled through the window's own decimal context.
nb::object exact_decimal(nb::handle v, bool fraction_via_float) {
    nb::object value = nb::borrow(v);
    // str(Fraction(1, 3)) is "1/3", which Decimal cannot parse; through float it becomes
    // "0.3333333333333333".
    if (fraction_via_float && PyObject_IsInstance(v.ptr(), py().Fraction.ptr())) value = nb::float_(v);
    return py().Decimal(nb::str(value), py().decimal_context);
}

// Once check_window returns, start and duration are Decimals already rounded to nanoseconds;
// timeout keeps its converted value unrounded.
struct Window {
    nb::object start, duration, timeout;
};

// Steps 1 to 6; Python errors of conversion and arithmetic propagate as they are.
Window check_window(nb::handle selection, nb::handle sample_rate, nb::handle start_sec,
                    nb::handle duration_sec, nb::handle max_samples, nb::handle timeout_sec) {
    Window w{exact_decimal(start_sec, true), exact_decimal(duration_sec, true),
             exact_decimal(timeout_sec, false)};
    // Finiteness comes first because an ordering comparison with a Decimal NaN signals an invalid
    // operation instead of giving an answer.
    for (const nb::object* d : {&w.start, &w.duration, &w.timeout})
        if (!truthy(d->attr("is_finite")())) throw Refusal{"Servono tempi finiti"};
    nb::object zero = nb::int_(0);
    if (compare(w.start, zero, Py_LT) || compare(w.duration, zero, Py_LE) || compare(w.timeout, zero, Py_LE))
        throw Refusal{"Finestra o timeout non valido"};

    const nb::object& ctx = py().decimal_context;
    // From here on the rounded values are the window: the budget, the command and the returned
    // record all use them.
    w.start = ctx.attr("quantize")(w.start, py().nanosecond);
    w.duration = ctx.attr("quantize")(w.duration, py().nanosecond);

    // Duration is tested again because a tiny positive value such as 1e-10 can round to zero. The
    // integer tests precede the comparisons and the product that rely on them. The limit is
    // inclusive: 2 s at 48000 Hz needs 96000 samples, so max_samples 96000 passes and 95999 is
    // refused.
    if (!is_exact_int(sample_rate) || compare(sample_rate, zero, Py_LE) || !is_exact_int(max_samples) ||
        compare(max_samples, zero, Py_LE) || compare(w.duration, zero, Py_LE) ||
        compare(ctx.attr("multiply")(w.duration, sample_rate), max_samples, Py_GT))
        throw Refusal{"Budget campioni non valido"};

    // A selection without the attribute yields None, which fails the integer test and is refused
    // like a negative index; 0 is valid.
    nb::object stream_index = nb::getattr(selection, "stream_index", nb::none());
    if (!is_exact_int(stream_index) || compare(stream_index, zero, Py_LT))
        throw Refusal{"Serve una selezione audio esplicita"};
    return w;
}

// Parameters are settled before a process starts, and the output is checked before a record is
// built. Unlike decode_media there is no in-process fallback: an error from the decoder run
// reaches the caller.
nb::object decode_raw_window(nb::handle self, nb::handle selection, nb::handle sample_rate,
                             nb::handle start_sec, nb::handle duration_sec, nb::handle max_samples,
                             nb::handle timeout_sec) {
    Window w;
    try {
        w = check_window(selection, sample_rate, start_sec, duration_sec, max_samples, timeout_sec);
    } catch (const Refusal& r) {
        pykit::raise(PyExc_ValueError, r.message);
    } catch (nb::python_error& e) {
        // Decimal's own exceptions derive from ArithmeticError. These three kinds become one
        // ValueError chained to the original; anything else passes through unchanged.
        if (!e.matches(PyExc_ArithmeticError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))
            throw;
        pykit::raise_from(pykit::new_error(PyExc_ValueError, "Parametri finestra non validi"), e);
    }

    nb::list cmd;
    cmd.append(G(self, "get_ffmpeg_path")());
    for (const char* a : {"-nostdin", "-loglevel", "error", "-ss"}) cmd.append(a);
    // Nine decimals write the rounded value in full: a start of Fraction(1, 3) is sent as
    // 0.333333333.
    cmd.append(nb::steal(PyObject_Format(w.start.ptr(), nb::str(".9f").ptr())));
    cmd.append("-i");
    cmd.append(pykit::media_path_arg(nb::str(selection.attr("path"))));
    for (nb::handle a : selection.attr("map_args")) cmd.append(a);
    cmd.append("-t");
    cmd.append(nb::steal(PyObject_Format(w.duration.ptr(), nb::str(".9f").ptr())));
    for (const char* a : {"-ac", "1", "-ar"}) cmd.append(a);
    cmd.append(nb::str(sample_rate));
    cmd.append("-af");
    // Resampling comes before the trim so that end_sample counts samples at sample_rate, the unit
    // of max_samples, and not at the source's rate.
    cmd.append(
        nb::str("aresample={},atrim=end_sample={}").format(nb::str(sample_rate), nb::str(max_samples)));
    for (const char* a : {"-f", "f32le", "-"}) cmd.append(a);

    nb::object out =
        pykit::call_kw(G(self, "run_process"), nb::make_tuple(cmd),
                       {{"capture_output", true}, {"check", true}, {"timeout", nb::float_(w.timeout)}})
            .attr("stdout");

    const auto size = static_cast<std::int64_t>(nb::len(out));
    // A float32 sample takes 4 bytes, so a max_samples of 96000 allows 384000 bytes; a remainder
    // means a truncated sample.
    if (size % 4 != 0 || compare(nb::int_(size), nb::int_(4) * max_samples, Py_GT))
        pykit::raise(PyExc_ValueError, "Output PCM oltre budget o malformato");
    nb::object samples = py().frombuffer(out, "<f4");
    {
        Py_buffer view;
        if (PyObject_GetBuffer(samples.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        bool finite = true;
        const auto* bytes = static_cast<const unsigned char*>(view.buf);
        // Stops at the first NaN or infinity. Unlike decoded_samples, which replaces such samples
        // with silence, one is enough to refuse the window.
        for (Py_ssize_t i = 0; finite && i + 4 <= view.len; i += 4) {
            float f;
            std::memcpy(&f, bytes + i, 4);
            finite = std::isfinite(f);
        }
        // Released before the raise below, which throws and would otherwise leave the buffer
        // exported.
        PyBuffer_Release(&view);
        if (!finite) pykit::raise(PyExc_ValueError, "PCM non finito");
    }
    // The fractions come from the rounded decimals, so a requested start of 1/3 is reported as
    // 333333333/1000000000.
    return G(self, "RawWindow")(samples, sample_rate, py().Fraction(w.start), py().Fraction(w.duration));
}

}  // namespace

void add_raw_window(nb::module_& m) {
    pykit::Record window(m, "RawWindow",
                         "An exactly delimited window of decoded samples.\n\n"
                         "read-only mono float32 samples at sample_rate, with the start and duration in seconds "
                         "as exact\n"
                         "fractions (rounded to nanoseconds).");
    // decode_raw_window fills the record by position, so this order must match its call.
    window.field("samples", "numpy.typing.NDArray[numpy.float32]")
        .field("sample_rate", "int")
        .field("start_sec", "fractions.Fraction")
        .field("duration_sec", "fractions.Fraction");
    window.make({.frozen = true});

    nb::handle self = m;
    m.def(
        "decode_raw_window",
        [self](nb::handle selection, nb::handle sample_rate, nb::handle start_sec, nb::handle duration_sec,
               nb::handle max_samples, nb::handle timeout_sec) {
            return decode_raw_window(self, selection, sample_rate, start_sec, duration_sec, max_samples,
                                     timeout_sec);
        },
        "selection"_a.none(), nb::kw_only(), "sample_rate"_a.none(), "start_sec"_a.none(),
        "duration_sec"_a.none(), "max_samples"_a.none(), "timeout_sec"_a.none(),
        nb::sig("def decode_raw_window(selection: object, *, sample_rate: int, "
                "start_sec: int | float | fractions.Fraction | str, duration_sec: int | float | "
                "fractions.Fraction | str, "
                "max_samples: int, timeout_sec: float | int | str) -> RawWindow"),
        "Decode an exactly delimited window of a selected audio stream into a RawWindow.\n\n"
        "A window beyond max_samples, non-finite or negative times are refused with ValueError.");
}

}  // namespace preprocess
