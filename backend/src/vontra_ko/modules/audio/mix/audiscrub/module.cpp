// vontra_ko.modules.audio.mix.audiscrub: takes the board feed's music out of a crowd microphone.
//
// The Python face of audiscrub_core: the module constants, the CleanResult record, argument
// handling and numpy conversion. The numeric work runs with the GIL released; nothing is kept
// between calls and the caller's arrays are only read.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyops.h"
#include "pykit/pairwise.h"
#include "pykit/records.h"
#include "pykit/iterator.h"
#include "pykit/signature.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Python objects looked up once while the module is initialised and then fetched through state(),
// so no call repeats an import. clean_result can only be filled after add_record has put the class
// on the module.
struct State {
    nb::object numpy;
    nb::object sliding_window_view;
    nb::object round;
    nb::object clean_result;
};
const State& state() {
    return pykit::state<State>();
}

[[noreturn]] void value_error(const std::string& message) {
    pykit::raise(PyExc_ValueError, message.c_str());
}

// Sample rates and counts: operator.index(x); rates must be positive.
constexpr std::int64_t count_limit = std::int64_t{1} << 40;

// Zero and negative rates raise ValueError here. clean_crowd does not use this helper, because it
// answers such a rate with a refusal record instead of an exception.
std::int64_t sample_rate(nb::handle sr) {
    const std::int64_t rate = pykit::index_clamped(sr, count_limit);
    if (rate <= 0) value_error("sr must be a positive sample rate");
    return rate;
}

// An array as numpy.asarray makes it: float32 kept, anything else as float64; C-contiguous.
struct Samples {
    Samples(nb::handle obj, const char* name, std::size_t min_ndim, std::size_t max_ndim) {
        array = pykit::asarray(obj);
        // Only little-endian float32 has the type string "<f4". Integers, float16 and byte-swapped
        // float32 therefore all take the float64 path, and `single` alone says which element type
        // data() may be asked for.
        single = nb::cast<std::string>(array.attr("dtype").attr("str")) == "<f4";
        if (!single) array = pykit::asarray(array, "float64");
        ndim = nb::cast<std::size_t>(array.attr("ndim"));
        if (ndim < min_ndim || ndim > max_ndim) {
            if (min_ndim == max_ndim)
                value_error(std::string(name) + " must be " + (min_ndim == 1 ? "one" : "two") + "-dimensional");
            value_error(std::string(name) + " must be one- or two-dimensional");
        }
        nb::object shape = array.attr("shape");
        // A one-dimensional array counts as one column, so rows * channels is its sample count. An
        // array of three or more dimensions also leaves channels at 1, so prefix_sums_of, which
        // admits them, works out its width from the shape and does not use span() or frame().
        rows = ndim ? nb::cast<std::size_t>(shape[0]) : 1;
        channels = ndim == 2 ? nb::cast<std::size_t>(shape[1]) : 1;
    }
    template <class T>
    const T* data() const {
        // Needs the GIL, so callers take their pointers before entering kernel(). The element type
        // is not compared with T here: the caller must match T to `single`. The pointer is good
        // only while this object still holds the same array.
        Py_buffer view;
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
        const T* p = static_cast<const T*>(view.buf);
        PyBuffer_Release(&view);  // `array` keeps the storage
        return p;
    }
    template <class T>
    audiscrub::Frame2<T> frame() const {
        return {data<T>(), rows, channels};
    }
    template <class T>
    std::span<const T> span() const {
        return {data<T>(), rows * channels};
    }
    // The same samples as float64, for calls that mix element types.
    Samples widened() const {
        // The copy shares the array by reference, and a float64 array passes through with nothing
        // converted.
        Samples w = *this;
        if (single) {
            w.array = pykit::asarray(array, "float64");
            w.single = false;
        }
        return w;
    }

    nb::object array;
    bool single = false;
    std::size_t ndim = 0, rows = 0, channels = 1;
};

// Runs `body.template operator()<T>()` with T float when every array is float32, else double
// (the arrays are widened to float64 first).
template <class Body>
auto with_common_type(std::vector<Samples*> arrays, Body&& body) {
    bool single = true;
    // One float64 input is enough to move every input to double: a float32 mic with a float64 feed
    // runs the double kernel. Widening replaces the arrays inside the caller's Samples, so frames
    // and spans have to be taken inside the body; a pointer taken earlier would refer to the old
    // float32 storage.
    for (Samples* s : arrays) single = single && s->single;
    if (single) return body.template operator()<float>();
    for (Samples* s : arrays) *s = s->widened();
    return body.template operator()<double>();
}

// A numpy array of `shape` that takes over `values`.
template <class T>
nb::object to_numpy(std::vector<T>&& values, std::vector<std::size_t> shape) {
    // The vector moves to the heap and the capsule deletes it once the last array using it is
    // gone, so the samples are not copied. The product of `shape` must equal the number of values,
    // since nothing checks it here.
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T>(owned->data(), shape.size(), shape.data(), owner).cast();
}

std::vector<std::size_t> shape_of(const Samples& s) {
    if (s.ndim == 1) return {s.rows};
    return {s.rows, s.channels};
}

// Runs a numeric kernel without the GIL; the core's refusals become ValueError.
template <class Fn>
auto kernel(Fn&& fn) {
    try {
        // The release object lives inside the try block, so unwinding takes the GIL back before
        // the catch clause runs and value_error may build a Python exception. For the same reason
        // `fn` must not touch a Python object; everything it needs is extracted beforehand.
        nb::gil_scoped_release unlocked;
        return fn();
    } catch (const audiscrub::InvalidInput& e) {
        value_error(e.what());
    }
}

// One delay group: a pair of integers.
audiscrub::Group to_group(nb::handle item) {
    const auto refuse = [] {
        pykit::raise(PyExc_TypeError, "every delay group must be a pair of integers (lo, hi)");
    };
    // Text and bytes are sequences too, so they are turned away by name. Without the bytes test,
    // b"ab" would pass as the group (97, 98), because its items are integers.
    if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr())) refuse();
    const Py_ssize_t size = PySequence_Size(item.ptr());
    if (size < 0) throw nb::python_error();
    if (size != 2) refuse();
    std::int64_t v[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        nb::object element = nb::steal(PySequence_GetItem(item.ptr(), i));
        if (!element.is_valid()) throw nb::python_error();
        // Accepts whatever offers __index__, such as numpy integers, and refuses floats, even
        // whole ones like 1.0.
        if (!PyIndex_Check(element.ptr())) refuse();
        v[i] = pykit::index_clamped(element, count_limit);
    }
    return {v[0], v[1]};
}

// float(x) of a real number that Python's round() must turn into an integer.
double roundable(nb::handle x) {
    // The two failures carry the exception types Python's own round() gives: ValueError for NaN
    // and OverflowError for an infinity. Callers can then round or scale the value knowing it is
    // finite.
    const double v = pykit::as_double(x);
    if (std::isnan(v)) pykit::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(v)) pykit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return v;
}

// ---- functions -------------------------------------------------------------------------------

nb::object lag_samples(nb::handle mic, nb::handle ref, nb::handle sr) {
    const std::int64_t rate = sample_rate(sr);
    Samples m(mic, "mic", 2, 2), r(ref, "ref", 1, 1);
    // The lambda is compiled for float and double and with_common_type picks one at run time. Both
    // views are built before the inner kernel call because building them goes through the Python
    // buffer interface.
    const std::int64_t lag = with_common_type({&m, &r}, [&]<class T>() {
        const auto frame = m.frame<T>();
        const auto feed = r.span<T>();
        return kernel([&] { return audiscrub::lag_samples<T>(frame, feed, rate); });
    });
    return nb::int_(lag);
}

nb::object aec(nb::handle self, nb::handle d, nb::handle x, nb::handle sr) {
    const std::int64_t rate = sample_rate(sr);
    Samples mic(d, "d", 2, 2), feed(x, "x", 1, 1);
    const std::size_t n = audiscrub::aec_block_length(rate);
    // Only whole blocks of the microphone need a feed. At 48000 Hz a block is 1536 samples, so
    // 4000 microphone rows hold two whole blocks and the feed needs at least 3072 samples, not
    // 4000.
    if (feed.rows < (mic.rows / n) * n) value_error("x must hold at least as many samples as d has whole blocks");
    // Read from the module at each call, so a changed _DIVERGENCE_DB takes effect at once. It has
    // to happen before the GIL is released.
    const double divergence_db = pykit::as_double(pykit::module_global(self, "_DIVERGENCE_DB"));
    audiscrub::AecResult result = with_common_type({&mic, &feed}, [&]<class T>() {
        const auto frame = mic.frame<T>();
        const auto ref = feed.span<T>();
        return kernel([&] { return audiscrub::aec<T>(frame, ref, rate, divergence_db); });
    });
    return nb::make_tuple(to_numpy(std::move(result.out), shape_of(mic)), nb::int_(result.resets));
}

nb::object frames(nb::handle x, nb::handle nfft, nb::handle hop) {
    const std::int64_t length = pykit::index_clamped(nfft, count_limit);
    const std::int64_t step = pykit::index_clamped(hop, count_limit);
    if (length < 1 || step < 1) value_error("nfft and hop must be at least 1");
    const State& s = state();
    nb::object signal = s.numpy.attr("asarray")(x);
    nb::tuple shape = nb::borrow<nb::tuple>(signal.attr("shape"));
    if (shape.size() == 0) value_error("x must have a time axis");
    const auto rows = nb::cast<std::int64_t>(shape[0]);
    // The padding copies the trailing dimensions and the dtype, so concatenate neither fails on
    // shape nor promotes the type. With 3 rows and nfft 5, two zero rows are added and exactly one
    // frame results; an empty signal gives one frame of zeros.
    if (rows < length) {
        nb::list pad_shape;
        pad_shape.append(nb::int_(length - rows));
        for (std::size_t i = 1; i < shape.size(); ++i) pad_shape.append(shape[i]);
        nb::object pad = s.numpy.attr("zeros")(nb::tuple(pad_shape), "dtype"_a = signal.attr("dtype"));
        signal = s.numpy.attr("concatenate")(nb::make_tuple(signal, pad));
    }
    // The view holds a window at every start position and the slice below keeps each `step`-th
    // one, with no samples copied. For 11 rows, nfft 4 and hop 3 the starts 0 to 7 reduce to 0, 3
    // and 6, so the last row falls in no frame.
    nb::object view = s.sliding_window_view(signal, nb::int_(length), "axis"_a = 0);
    nb::object every = nb::steal(PySlice_New(Py_None, Py_None, nb::int_(step).ptr()));
    return pykit::checked(PyObject_GetItem(view.ptr(), every.ptr()));
}

// The prefix sums of a power array, made at the first pull of _regressors.
struct Power {
    std::vector<double> cumulative;
    // `frames` is the length of the first axis and `width` the product of the others. `shape`
    // keeps the original extents so that each regressor can be handed back in the form of the
    // input.
    std::size_t frames = 0, width = 0;
    std::vector<std::size_t> shape;
};

Power prefix_sums_of(nb::handle power) {
    Samples p(power, "power", 1, 64);
    Power out;
    // Summation runs in double even for float32 power, so the raw pointer must be taken after this
    // line and not before.
    p = p.widened();
    nb::tuple shape = nb::borrow<nb::tuple>(p.array.attr("shape"));
    for (nb::handle extent : shape) out.shape.push_back(nb::cast<std::size_t>(extent));
    out.frames = out.shape[0];
    out.width = 1;
    // Flattens everything behind the time axis: a shape of (100, 2, 5) gives 100 frames of width
    // 10. A one-dimensional input keeps width 1.
    for (std::size_t i = 1; i < out.shape.size(); ++i) out.width *= out.shape[i];
    const double* data = p.data<double>();
    out.cumulative = kernel([&] { return audiscrub::prefix_sums<double>(data, out.frames, out.width); });
    return out;
}

nb::object regressors(nb::handle power, nb::handle groups) {
    struct Pending {
        nb::object power, groups, iterator;
        std::unique_ptr<Power> sums;
    };
    // Both callbacks below share this state, so it lives behind a shared pointer and outlasts this
    // function. Nothing is converted or checked yet: a bad `power` or a `groups` that cannot be
    // iterated raises at the first request, not at the call.
    auto pending = std::make_shared<Pending>();
    pending->power = nb::borrow(power);
    pending->groups = nb::borrow(groups);
    return pykit::make_lazy_iterator(
        [pending]() -> nb::object {
            // Runs on the first request only. Once the sums exist the power array is no longer
            // needed, so its reference is dropped and a large input can be freed while the
            // iterator is still in use.
            if (!pending->sums) {
                pending->sums = std::make_unique<Power>(prefix_sums_of(pending->power));
                pending->iterator = pykit::checked(PyObject_GetIter(pending->groups.ptr()));
                pending->power = nb::object();
            }
            nb::object item = nb::steal(PyIter_Next(pending->iterator.ptr()));
            // A null item means either the end of `groups` or an exception raised by its iterator.
            // The error flag tells them apart; the empty object marks the end.
            if (!item.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
                return nb::object();
            }
            const audiscrub::Group group = to_group(item);
            const Power& p = *pending->sums;
            // Each request gets a fresh buffer that the returned array then owns, so arrays handed
            // out earlier are not overwritten by later ones.
            std::vector<float> out(p.frames * p.width);
            kernel([&] { audiscrub::regressor(p.cumulative, p.frames, p.width, group, out.data()); return 0; });
            return to_numpy(std::move(out), p.shape);
        },
        [pending] {
            // Drops the Python references the shared state still holds. The prefix sums are plain
            // C++ memory and go with the last copy of the shared pointer.
            pending->iterator = nb::object();
            pending->groups = nb::object();
            pending->power = nb::object();
        });
}

nb::object fit_gains(nb::handle pe, nb::handle px, nb::handle groups, nb::handle fps) {
    std::vector<audiscrub::Group> parsed;
    // Copying into a list lets `groups` be any iterable, a generator included, and reads it once.
    // Groups are parsed before the arrays are looked at, so a malformed group is reported ahead of
    // a shape error.
    nb::object items = pykit::checked(PySequence_List(groups.ptr()));
    for (nb::handle item : items) parsed.push_back(to_group(item));
    if (parsed.empty()) value_error("groups must hold at least one delay group");
    Samples target(pe, "pe", 2, 2), reference(px, "px", 2, 2);
    if (target.rows != reference.rows || target.channels != reference.channels)
        value_error("pe and px must have the same shape");
    const double rate = roundable(fps);
    // A finite rate can still overflow when multiplied by the ten seconds of the fitting window,
    // for instance 1e308, so the product is tested as well as the rate.
    if (!std::isfinite(10 * rate)) pykit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    target = target.widened();
    // Takes the reference as an array again and widens it on its own, which leaves both sides of
    // the fit starting from double whatever types the caller passed.
    const Power sums = prefix_sums_of(reference.array);
    const double* y = target.data<double>();
    const std::size_t frames = target.rows, bands = target.channels, nreg = parsed.size();
    audiscrub::GainFit fit = kernel([&] {
        // Regressors are stacked group first, then frame, then band. With 100 frames and 20 bands,
        // group 1 starts at element 2000.
        std::vector<float> stacked(nreg * frames * bands);
        for (std::size_t r = 0; r < nreg; ++r)
            audiscrub::regressor(sums.cumulative, frames, bands, parsed[r], stacked.data() + r * frames * bands);
        // Clamping to 1e15 keeps ten seconds of frames at 1e16 or less, well inside a 64-bit
        // integer.
        return audiscrub::fit_gains(y, stacked.data(), frames, bands, parsed, std::clamp(rate, -1e15, 1e15));
    });
    return nb::make_tuple(to_numpy(std::move(fit.gains), {fit.segments, bands, nreg}), nb::int_(fit.step));
}

template <class T, class R>
nb::object smooth_floored(const Samples& gain, const Samples& floor) {
    const T* g = gain.data<T>();
    const R* f = floor.data<R>();
    const std::size_t rows = gain.rows, cols = gain.channels;
    // Smoothing keeps the gain's own precision; only the comparison with the floor below uses the
    // wider of the two types. A float32 gain with a float64 floor therefore returns float64.
    std::vector<T> smooth = kernel([&] { return audiscrub::smooth_gain<T>(g, rows, cols); });
    using W = std::conditional_t<(sizeof(T) > sizeof(R)), T, R>;
    std::vector<W> out(rows * cols);
    for (std::size_t t = 0; t < rows; ++t)
        for (std::size_t k = 0; k < cols; ++k) {
            const W a = static_cast<W>(smooth[t * cols + k]), b = static_cast<W>(f[k]);
            // NaN from either side comes through, as with numpy.maximum. std::max alone would
            // return `a` when only `b` is NaN and so hide a broken floor. The single row of floors
            // serves every frame: a smoothed 0.25 over a floor of 0.3 becomes 0.3.
            out[t * cols + k] = std::isnan(a) ? a : std::isnan(b) ? b : std::max(a, b);
        }
    return to_numpy(std::move(out), {rows, cols});
}

nb::object smooth_gain(nb::handle gain, nb::handle floor) {
    Samples g(gain, "gain", 2, 2), f(floor, "floor", 1, 1);
    if (g.rows == 0) value_error("gain must hold at least one frame");
    if (f.rows != g.channels) value_error("floor must hold one value per bin of gain");
    // Gain and floor keep separate types, so four combinations are spelled out. with_common_type
    // would widen the gain and change the precision in which it is smoothed.
    if (g.single) return f.single ? smooth_floored<float, float>(g, f) : smooth_floored<float, double>(g, f);
    return f.single ? smooth_floored<double, float>(g, f) : smooth_floored<double, double>(g, f);
}

nb::object music_only_removal_db(nb::handle mic, nb::handle cleaned, nb::handle ref, nb::handle sr,
                                 nb::handle warmup_s) {
    const std::int64_t rate = sample_rate(sr);
    Samples before(mic, "mic", 1, 2), after(cleaned, "cleaned", 1, 2), feed(ref, "ref", 1, 1);
    // In the default rounding mode nearbyint sends halves to the even neighbour, as Python's
    // round() does: half a second at 5 Hz is 2.5 samples and becomes 2.
    const double rounded = std::nearbyint(roundable(nb::float_(pykit::as_double(warmup_s) * static_cast<double>(rate))));
    // The limits are applied while the value is still a double, because converting an out-of-range
    // double to an integer is undefined. A negative warm-up starts at 0, and one longer than the
    // microphone starts at its end, leaving no samples to measure.
    const double clamped = std::min(static_cast<double>(before.rows), std::max(0.0, rounded));
    const auto start = static_cast<std::size_t>(clamped);
    const double db = with_common_type({&before, &after, &feed}, [&]<class T>() {
        const auto m = before.frame<T>();
        const auto c = after.frame<T>();
        const auto r = feed.span<T>();
        return kernel([&] { return audiscrub::music_only_removal_db<T>(m, c, r, rate, start); });
    });
    return nb::float_(db);
}

// float32 samples of `obj` (numpy.asarray(obj, dtype=float32)), C-contiguous.
struct Single {
    Single(nb::handle obj, const char* name, std::size_t min_ndim, std::size_t max_ndim)
        : array(pykit::asarray(obj, "float32")), view(nb::cast<pykit::ArrayView<float>>(array)) {
        if (view.ndim() < min_ndim || view.ndim() > max_ndim) {
            if (min_ndim == max_ndim)
                value_error(std::string(name) + " must be " + (min_ndim == 1 ? "one" : "two") + "-dimensional");
            value_error(std::string(name) + " must be one- or two-dimensional (samples x channels)");
        }
        rows = view.ndim() ? view.shape(0) : 1;
        channels = view.ndim() == 2 ? view.shape(1) : 1;
    }
    // postfilter and clean_crowd call these accessors with the GIL released, so they must stay
    // free of Python calls. That is why the view is built in the constructor, unlike Samples,
    // which asks for a buffer each time.
    audiscrub::Frame2<float> frame() const { return {view.data(), rows, channels}; }
    std::span<const float> span() const { return {view.data(), rows * channels}; }

    // Must stay declared ahead of `view`: members are initialised in declaration order and the
    // view is made from this array.
    nb::object array;
    pykit::ArrayView<float> view;
    std::size_t rows = 0, channels = 1;
};

// The band-edge and delay tables as the module holds them now.
std::vector<double> edges_table(nb::handle self) {
    // The values are copied out, so the kernel does not read a Python-owned array that another
    // thread could change while the GIL is released.
    pykit::Float64Vector edges = pykit::float64_vector(pykit::module_global(self, "_EDGES"), "_EDGES");
    return {edges.values().begin(), edges.values().end()};
}

std::vector<std::int64_t> group_table(nb::handle self) {
    std::vector<std::int64_t> out;
    for (nb::handle ms : pykit::module_global(self, "_GROUP_MS")) out.push_back(pykit::index_clamped(ms, count_limit));
    return out;
}

nb::object postfilter(nb::handle self, nb::handle e, nb::handle x, nb::handle sr) {
    const std::int64_t rate = sample_rate(sr);
    Single residual(e, "e", 2, 2), feed(x, "x", 1, 1);
    // Lengths must agree exactly here, whereas aec accepts a longer feed or one that covers just
    // the whole blocks.
    if (feed.rows != residual.rows) value_error("x must hold as many samples as e has rows");
    const std::vector<double> edges = edges_table(self);
    const std::vector<std::int64_t> groups = group_table(self);
    audiscrub::PostfilterResult r = kernel([&] {
        return audiscrub::postfilter(residual.frame(), feed.span(), rate, edges, groups);
    });
    return nb::make_tuple(to_numpy(std::move(r.out), {residual.rows, residual.channels}), nb::float_(r.smooth_var),
                          nb::float_(r.unsmoothed_var));
}

// mean(x * x) of float32 samples, accumulated in double.
double mean_square(std::span<const float> x) {
    // An empty span gives 0 / 0, which is NaN, and NaN is not below any threshold. Callers must
    // pass at least one sample or a silence test would let it through.
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * static_cast<double>(v);
    return sum / static_cast<double>(x.size());
}

nb::object clean_crowd(nb::handle self, nb::handle mic, nb::handle ref, nb::handle sr, nb::handle warmup_s) {
    const State& st = state();
    // 1-3: the microphone as float32 (itself when it is one), as columns; the feed as mono.
    nb::object original = st.numpy.attr("asarray")(mic, "dtype"_a = "float32");
    const auto mic_ndim = nb::cast<std::size_t>(original.attr("ndim"));
    if (mic_ndim < 1 || mic_ndim > 2) value_error("mic must be one- or two-dimensional (samples x channels)");
    // `original` is kept beside this view because refusals copy it, which preserves the caller's
    // dimensions. The view treats a one-dimensional recording as a single column.
    const Single d(original, "mic", 1, 2);
    const Single r(ref, "ref", 1, 2);
    std::vector<float> mono;
    // Points at the feed itself when it is mono and at `mono` after mixing. `mono` is declared
    // first and not resized again, so the span stays valid to the end of the function.
    std::span<const float> x = r.span();
    if (r.view.ndim() == 2) {
        mono.resize(r.rows);
        for (std::size_t i = 0; i < r.rows; ++i)
            mono[i] = pykit::pairwise_sum(r.view.data() + i * r.channels, r.channels) / static_cast<float>(r.channels);
        x = mono;
    }
    // 4: the refusal maker.
    const auto empty = [&](const char* reason, double lag = 0.0, std::int64_t resets = 0) {
        // asarray may have returned the caller's own array, so a copy keeps the result independent
        // of the input. Early refusals leave delay and resets at zero; a refusal from the core
        // passes in what it had measured by then.
        return st.clean_result(original.attr("copy")(), false, reason, 0.0, lag, 0.0, 0.0, resets);
    };
    // 5-6: unusable input or feed.
    const std::int64_t rate = pykit::index_clamped(sr, count_limit);
    const std::size_t n = d.rows;
    // At least half a second is required, 24000 samples at 48000 Hz. Integer division makes that
    // limit zero at a rate of 1, so an empty recording needs its own test; that test also protects
    // the mean below from dividing by zero.
    if (rate <= 0 || static_cast<std::int64_t>(n) < rate / 2 || x.size() != n || n == 0) return empty("no_reference");
    // Has to precede the level test: one NaN makes the mean square NaN, which does not compare
    // below 1e-6 and would pass as an audible feed.
    for (float v : x)
        if (!std::isfinite(v)) return empty("no_reference");
    if (std::sqrt(mean_square(x)) < 1e-6) return empty("no_reference");
    // 7-8: the feed after the warm-up.
    const nb::object rounded = st.round(pykit::mul(warmup_s, nb::int_(rate)));
    // The product and the rounding were done by Python, so `warmup_s` follows Python's number
    // rules and ties go to the even integer.
    const std::int64_t warm = pykit::index_clamped(rounded, count_limit);
    // Stops one short of the end so that the subspan below holds at least one sample. With 48000
    // samples and a warm-up of 96000, this start is 47999 while removal_start becomes 48000.
    const auto sample_start = static_cast<std::size_t>(
        std::min<std::int64_t>(std::max<std::int64_t>(0, warm), static_cast<std::int64_t>(x.size()) - 1));
    // A feed that is audible only during the warm-up is refused here, although it passed the level
    // test on the whole signal.
    if (std::sqrt(mean_square(x.subspan(sample_start))) < 1e-6) return empty("no_reference");
    const auto removal_start =
        static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(0, warm), static_cast<std::int64_t>(n)));

    // Settings are collected from the module at each call, so edits to its constants apply to the
    // next recording. All of it happens under the GIL, before the kernel starts.
    audiscrub::CleanSettings settings;
    settings.max_late_s = pykit::as_double(pykit::module_global(self, "_MAX_LATE_S"));
    settings.causal_margin_s = pykit::as_double(pykit::module_global(self, "_CAUSAL_MARGIN_S"));
    settings.divergence_db = pykit::as_double(pykit::module_global(self, "_DIVERGENCE_DB"));
    settings.edges = edges_table(self);
    settings.group_ms = group_table(self);
    audiscrub::CleanOutcome out = kernel([&] { return audiscrub::clean(d.frame(), x, rate, removal_start, settings); });
    // A refusal returns the unprocessed copy. A result that is merely graded unfit goes on below
    // and keeps its cleaned audio, with ok and reason taken from the core.
    if (out.refused) return empty(out.refused, out.delay_ms, out.resets);

    std::vector<std::size_t> shape{n, d.channels};
    // A one-dimensional microphone gets a one-dimensional result, although the core worked on it
    // as one column.
    if (mic_ndim == 1) shape = {n};
    nb::object reason = out.reason ? nb::object(nb::str(out.reason)) : nb::none();
    return st.clean_result(to_numpy(std::move(out.cleaned), shape), out.ok, reason, nb::float_(out.removed_db),
                           nb::float_(out.delay_ms), nb::float_(out.variance), nb::float_(out.raw_variance),
                           nb::int_(out.resets));
}

// ---- module frame --------------------------------------------------------------------------

void add_constants(nb::module_& m) {
    static const double edges[] = {44.5, 56,   71,   89,   112,  141,  178,  224,  282,
                                   355,  447,  562,  708,  891,  1122, 1413, 1778, 2239,
                                   2818, 3548, 4467, 5623, 7079, 8913, 11220, 14125, 17783};
    // The extent 27 has to follow the length of the table above; adding or removing an edge means
    // changing both.
    m.attr("_EDGES") = to_numpy(std::vector<double>(std::begin(edges), std::end(edges)), {27});
    nb::list group_ms;
    for (int ms : {0, 16, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768}) group_ms.append(ms);
    // Stored as an ordinary Python list, which group_table walks again at each use and whose
    // entries must be integers.
    m.attr("_GROUP_MS") = group_ms;
    m.attr("_CAUSAL_MARGIN_S") = 0.05;
    m.attr("_MAX_LATE_S") = 0.05;
    m.attr("_DIVERGENCE_DB") = 6.0;
}

void add_record(nb::module_& m) {
    pykit::Record result(
        m, "CleanResult",
        "The outcome of cleaning one crowd microphone.\n\n"
        "The audio (cleaned, or an unprocessed copy on a refusal), whether it is fit for use,\n"
        "the refusal reason, the music removed in dB, the feed's delay in ms, the\n"
        "post-filter's smoothed and unsmoothed mask variances and the blocks reset or sent\n"
        "out unprocessed.");
    // clean_crowd fills the record by position, so this order must match both of its clean_result
    // calls. Swapping two float fields would raise no error and would mislabel the measurements.
    result.field("audio", "numpy.typing.NDArray[numpy.float32]")
        .field("ok", "bool")
        .field("reason", "str | None")
        .field("removed_db", "float")
        .field("delay_ms", "float")
        .field("mask_variance", "float")
        .field("unsmoothed_mask_variance", "float")
        .field("resets", "int");
    result.make({.frozen = true});
}

}  // namespace

NB_MODULE(audiscrub, m) {
    m.doc() =
        "Crowd-microphone cleaning.\n\n"
        "Takes the board feed's music out of a crowd recording by measuring the feed's delay,\n"
        "cancelling its echo with an adaptive filter, suppressing what is left band by band,\n"
        "and measuring how much music was removed.";
    // The state must exist before it is filled, and the class is fetched from the module only
    // after add_record has created it.
    State& s = pykit::make_state<State>();
    s.numpy = nb::module_::import_("numpy");
    s.sliding_window_view = pykit::import_attr("numpy.lib.stride_tricks", "sliding_window_view");
    s.round = pykit::import_attr("builtins", "round");
    add_constants(m);
    add_record(m);
    s.clean_result = m.attr("CleanResult");

    // A borrowed handle: the wrappers below capture it without owning the module. An owning
    // reference would tie the module and its functions into a cycle.
    nb::handle self = m;
    // The none() marks let None through nanobind's own argument check, so the conversions in the
    // wrapped function decide how it is refused. The other private functions do the same.
    m.def("_lag_samples", &lag_samples, "mic"_a.none(), "ref"_a.none(), "sr"_a.none(),
          nb::sig("def _lag_samples(mic: numpy.typing.NDArray[numpy.float32], "
                  "ref: numpy.typing.NDArray[numpy.float32], sr: int) -> int"),
          "Samples by which the microphone's music trails the board feed (negative: the feed is late), "
          "from the strongest cross-correlation within 0.3 s, measured on at most four seconds around "
          "the feed's loudest second.");
    // The lambda adds the module handle, which Python callers do not pass, because aec looks up
    // its divergence threshold there.
    m.def(
        "_aec", [self](nb::handle d, nb::handle x, nb::handle sr) { return aec(self, d, x, sr); }, "d"_a.none(),
        "x"_a.none(), "sr"_a.none(),
        nb::sig("def _aec(d: numpy.typing.NDArray[numpy.float32], x: numpy.typing.NDArray[numpy.float32], "
                "sr: int) -> tuple[numpy.typing.NDArray[numpy.float32], int]"),
        "Cancels the board feed's echo in every channel of `d` with a partitioned-block frequency-domain "
        "adaptive filter: (residual as float32 in the shape of `d`, blocks that diverged and reset the "
        "filter). Reset blocks and the rows after the last whole block go out unchanged.");
    m.def("_frames", &frames, "x"_a.none(), "nfft"_a.none(), "hop"_a.none(),
          nb::sig("def _frames(x: numpy.typing.ArrayLike, nfft: int, hop: int) -> numpy.typing.NDArray[typing.Any]"),
          "Overlapping frames of `nfft` samples every `hop` samples along the first axis, as a read-only "
          "view with the window axis last; a signal shorter than `nfft` is padded with zeros to one frame.");
    m.def("_regressors", &regressors, "power"_a.none(), "groups"_a.none(),
          nb::sig("def _regressors(power: numpy.typing.ArrayLike, groups: collections.abc.Iterable[tuple[int, int]]) "
                  "-> collections.abc.Iterator[numpy.typing.NDArray[numpy.float32]]"),
          "Lazily, one float32 regressor per delay group (lo, hi): the power summed over frames t - hi ... "
          "t - lo, from prefix sums made once at the first request.");
    m.def("_fit_gains", &fit_gains, "pe"_a.none(), "px"_a.none(), "groups"_a.none(), "fps"_a.none(),
          nb::sig("def _fit_gains(pe: numpy.typing.NDArray[numpy.float32], px: numpy.typing.NDArray[numpy.float32], "
                  "groups: collections.abc.Sequence[tuple[int, int]], fps: float) "
                  "-> tuple[numpy.typing.NDArray[numpy.float32], int]"),
          "Non-negative gains [segment, band, group] with which the reference's delayed band powers explain "
          "`pe`, fitted every five seconds of frames on a ten-second window with one outlier refit, and the "
          "segment length in frames.");
    m.def("_smooth_gain", &smooth_gain, "gain"_a.none(), "floor"_a.none(),
          nb::sig("def _smooth_gain(gain: numpy.typing.NDArray[numpy.floating], "
                  "floor: numpy.typing.NDArray[numpy.floating]) -> numpy.typing.NDArray[numpy.floating]"),
          "The gain mask averaged over three neighbouring bins, smoothed over frames (falling fast, rising "
          "slowly) and held at or above the per-bin floor.");
    m.def(
        "_postfilter", [self](nb::handle e, nb::handle x, nb::handle sr) { return postfilter(self, e, x, sr); },
        "e"_a.none(), "x"_a.none(), "sr"_a.none(),
        nb::sig("def _postfilter(e: numpy.typing.NDArray[numpy.float32], x: numpy.typing.NDArray[numpy.float32], "
                "sr: int) -> tuple[numpy.typing.NDArray[numpy.float32], float, float]"),
        "Suppresses the music left in the canceller's residual band by band with a floored, smoothed Wiener "
        "gain from band gains fitted on the reference's delayed power: (cleaned float32 signal, smoothed and "
        "unsmoothed mask variances over 1-6 kHz).");
    m.def("_music_only_removal_db", &music_only_removal_db, "mic"_a.none(), "cleaned"_a.none(), "ref"_a.none(),
          "sr"_a.none(), "warmup_s"_a.none(),
          nb::sig("def _music_only_removal_db(mic: numpy.typing.NDArray[numpy.float32], "
                  "cleaned: numpy.typing.NDArray[numpy.float32], ref: numpy.typing.NDArray[numpy.float32], "
                  "sr: int, warmup_s: float) -> float"),
          "dB of 1-6 kHz energy that cleaning took out of the microphone, measured on the one-second frames "
          "after the warm-up where the feed is strong and the microphone holds least besides it.");
    m.def(
        "clean_crowd",
        [self](nb::args args, nb::kwargs kwargs) {
            // Arguments are bound by this signature instead of nanobind's, with warmup_s accepted
            // by keyword only. Being static, it is built at the first call and reused afterwards.
            static const pykit::Signature signature(
                "clean_crowd", {{"mic"}, {"ref"}, {"sr"}, {"warmup_s", pykit::Param::keyword_only}});
            auto [mic, ref, sr, warmup_s] = signature.bind<4>(args, kwargs);
            return clean_crowd(self, mic, ref, sr, warmup_s);
        },
        nb::sig("def clean_crowd(mic: numpy.typing.ArrayLike, ref: numpy.typing.ArrayLike, sr: int, *, "
                "warmup_s: float) -> CleanResult"),
        "Takes the board feed's music out of a crowd microphone recording.\n\n"
        "Checks the inputs, measures the feed's delay, cancels its echo, sends out\n"
        "unprocessed the blocks cancelling made louder, post-filters, measures the removal\n"
        "and grades the result. Refusals come back as a CleanResult with ok False and their\n"
        "reason.");
}
