// Signal conditioning: zero-phase Butterworth high-pass, loudness normalisation, and the
// float32 hand-over of the samples.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "common.h"
#include "dsp/butterworth.h"
#include "dsp/filtfilt.h"
#include "dsp/loudness.h"
#include "pykit/arrays.h"
#include "pykit/errors.h"

namespace preprocess {

namespace {

using namespace nb::literals;

std::string dtype_kind(nb::handle array) {
    return nb::cast<std::string>(array.attr("dtype").attr("kind"));
}
std::int64_t dtype_size(nb::handle array) {
    return nb::cast<std::int64_t>(array.attr("dtype").attr("itemsize"));
}

// The order check of scipy's Butterworth prototype: abs(int(N)) != N refuses it.
int checked_order(nb::handle order) {
    nb::object as_int = nb::steal(PyNumber_Long(order.ptr()));
    if (!as_int.is_valid()) throw nb::python_error();
    nb::object magnitude = nb::steal(PyNumber_Absolute(as_int.ptr()));
    if (!magnitude.is_valid()) throw nb::python_error();
    if (!magnitude.equal(order)) pykit::raise(PyExc_ValueError, "Filter order must be a nonnegative integer");
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    // No signal is long enough for a larger order (its extension is 3 * (order + 1)).
    return overflow != 0 || n > (1 << 26) ? (1 << 26) : static_cast<int>(n);
}

// Filters every run of `length` samples along the last axis of a C-contiguous array; the
// result is a new float32 array of the same shape.
template <class In>
nb::object run_filtfilt(const dsp::TransferFunction& tf, nb::handle contiguous, std::size_t length) {
    const BufferView x(contiguous);
    const std::size_t n = x.bytes() / sizeof(In);
    nb::object out = empty_float32(contiguous.attr("shape"));
    const BufferView y(out, true);
    without_gil(PyExc_ValueError, [&] {
        for (std::size_t at = 0; at < n; at += length)
            dsp::filtfilt(tf, x.data<const In>() + at, length, y.data<float>() + at);
    });
    return out;
}

nb::object highpass_filter(nb::handle audio, nb::handle sr, nb::handle cutoff_hz, nb::handle order) {
    // The cutoff as a fraction of Nyquist, with Python's arithmetic (sr == 0 raises
    // ZeroDivisionError as the division does).
    nb::object nyq = nb::float_(0.5) * sr;
    const double wn = nb::cast<double>(nb::float_(cutoff_hz / nyq));
    if (wn <= 0) pykit::raise(PyExc_ValueError, "filter critical frequencies must be greater than 0");
    const int n = checked_order(order);
    if (!(wn < 1)) pykit::raise(PyExc_ValueError, "Digital filter critical frequencies must be 0 < Wn < 1");

    // Filtered along the last axis, as filtfilt does: every row of a 2-D array (every
    // last-axis run of any array) is a signal of its own.
    nb::object x = py().asarray(audio);
    const int ndim = nb::cast<int>(x.attr("ndim"));
    if (ndim == 0) pykit::raise(PyExc_IndexError, "tuple index out of range");
    // float32 signals are extended in float32, as scipy extends them in their own dtype;
    // anything else in float64 (an integer extension could wrap around).
    const bool single = dtype_kind(x) == "f" && dtype_size(x) == 4;
    nb::object contiguous = pykit::asarray(x, single ? "float32" : "float64");

    // filtfilt's length check, made before the design so that an absurd order fails
    // without building a filter of that size first.
    const auto length = nb::cast<std::int64_t>(contiguous.attr("shape")[ndim - 1]);
    const std::int64_t padlen = 3 * (static_cast<std::int64_t>(n) + 1);
    if (length <= padlen) {
        const std::string message =
            "The length of the input vector x must be greater than padlen, which is " +
            std::to_string(padlen) + ".";
        pykit::raise(PyExc_ValueError, message.c_str());
    }

    const dsp::TransferFunction tf = [&] {
        try {
            return dsp::butter(n, wn, dsp::FilterBand::highpass);
        } catch (const std::exception& e) {
            raise_dsp_error(e);
        }
    }();
    const auto run = static_cast<std::size_t>(length);
    return single ? run_filtfilt<float>(tf, contiguous, run) : run_filtfilt<double>(tf, contiguous, run);
}

// The integrated loudness, or NaN when the meter refuses the signal.
template <class T>
double measure(nb::handle contiguous, double rate) {
    const BufferView x(contiguous);
    const std::size_t frames = x.shape(0);
    const std::size_t channels = x.ndim() == 2 ? x.shape(1) : 1;
    nb::gil_scoped_release nogil;
    try {
        return dsp::integrated_loudness(x.data<const T>(), frames, channels, rate);
    } catch (const std::invalid_argument&) {
        return NAN;
    }
}

template <class T>
nb::object apply_gain(nb::handle contiguous, double gain) {
    const BufferView x(contiguous);
    nb::object out = empty_float32(contiguous.attr("shape"));
    const BufferView y(out, true);
    const std::size_t n = x.bytes() / sizeof(T);
    bool clipped = false;
    {
        nb::gil_scoped_release nogil;
        const T* in = x.data<const T>();
        float* dst = y.data<float>();
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = static_cast<float>(gain * static_cast<double>(in[i]));
            clipped = clipped || std::fabs(dst[i]) >= 1.0f;
        }
    }
    if (clipped && PyErr_WarnEx(PyExc_UserWarning, "Possible clipped samples in output.", 1) < 0)
        throw nb::python_error();
    return out;
}

nb::object normalize_lufs(nb::handle audio, nb::handle sr, nb::handle target_lufs) {
    // What the loudness meter refuses with ValueError comes back unchanged.
    if (!PyObject_IsInstance(audio.ptr(), py().ndarray.ptr())) return nb::borrow(audio);
    if (dtype_kind(audio) != "f") return nb::borrow(audio);
    const int ndim = nb::cast<int>(audio.attr("ndim"));
    if (ndim == 0) pykit::raise(PyExc_IndexError, "tuple index out of range");
    if (ndim > 2) return nb::borrow(audio);
    nb::object shape = audio.attr("shape");
    if (ndim == 2 && nb::cast<std::int64_t>(shape[1]) > 5) return nb::borrow(audio);
    nb::object block = nb::float_(0.4) * sr;
    if (shape[0] < block) return nb::borrow(audio);

    const double rate = nb::cast<double>(nb::float_(sr));
    if (rate == 0) pykit::raise(PyExc_ZeroDivisionError, "float division by zero");
    // float16 and long double signals are measured in float64.
    const bool single = dtype_size(audio) == 4;
    nb::object contiguous = pykit::asarray(audio, single ? "float32" : "float64");
    const double loudness = single ? measure<float>(contiguous, rate) : measure<double>(contiguous, rate);
    if (!std::isfinite(loudness)) return nb::borrow(audio);

    const double gain = dsp::loudness_gain(loudness, nb::cast<double>(nb::float_(target_lufs)));
    return single ? apply_gain<float>(contiguous, gain) : apply_gain<double>(contiguous, gain);
}

}  // namespace

void add_condition(nb::module_& m) {
    m.def("highpass_filter", &highpass_filter, "audio"_a.none(), "sr"_a.none(),
          "cutoff_hz"_a.none() = m.attr("HPF_CUTOFF_HZ"), "order"_a.none() = m.attr("HPF_ORDER"),
          nb::sig("def highpass_filter(audio: numpy.typing.NDArray[numpy.floating], sr: int, "
                  "cutoff_hz: float = HPF_CUTOFF_HZ, order: int = HPF_ORDER) -> "
                  "numpy.typing.NDArray[numpy.float32]"),
          "Zero-phase Butterworth high-pass along the last axis; a new float32 array.");
    m.def("normalize_lufs", &normalize_lufs, "audio"_a.none(), "sr"_a.none(),
          "target_lufs"_a.none() = m.attr("TARGET_LUFS"),
          nb::sig("def normalize_lufs(audio: numpy.typing.NDArray[numpy.floating], sr: int, "
                  "target_lufs: float = TARGET_LUFS) -> numpy.typing.NDArray[numpy.floating]"),
          "Scale the signal to the target integrated loudness (a new float32 array).\n\n"
          "Input the loudness meter cannot measure comes back as it is.");
    m.def(
        "compute_mfcc",
        [](nb::handle audio, nb::handle sr) {
            (void)sr;
            return py().asarray(audio, "dtype"_a = py().float32);
        },
        "audio"_a.none(), "sr"_a.none(),
        nb::sig("def compute_mfcc(audio: numpy.typing.ArrayLike, sr: int) -> "
                "numpy.typing.NDArray[numpy.float32]"),
        "No feature extraction: the samples as float32 (the input itself when it already is); sr "
        "has no effect.");
}

}  // namespace preprocess
