// vontra_ko.modules.corvane.lagseek: where one recording lies inside another.
//
// The Python face of the offset search: argument handling, the context-local slot
// "corvane_xcorr_cache", the records, the below-threshold event and the Python side of the
// run cache. The numbers come from lagseek_core / lagseek_cache, run with the GIL released.
//
// The slot and the run cache exist only here. Other modules reach them through this
// module's Python objects (_XCORR_CACHE, _xcorr_scope, _XcorrRunCache, find_offset_waveform).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache.h"
#include "core.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pyfloat.h"
#include "pykit/pyops.h"
#include "pykit/records.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::checked;
using pykit::compare;

namespace {

// ---- module state: objects made or looked up once at import ----------------------------------

struct State {
    // A borrowed handle, so the state adds no reference to the module. It is what finish_waveform
    // passes to pykit::module_global to look up config and emit at the moment of use.
    nb::handle module;
    nb::object ndarray_type;
    nb::object memmap_type;
    nb::object offset_result;
    nb::object slot;  // contextvars.ContextVar "corvane_xcorr_cache"
    nb::object clear_frames;
    nb::object exception_group;
    // False when the interpreter runs with -O (sys.flags.optimize above 0). init_cache hands it to
    // set_check_owner, so the cache's owner check follows the same switch as Python's assert
    // statement.
    bool assertions = true;
};
const State& state() {
    return pykit::state<State>();
}

// ---- Python objects held by the Python-free core ----------------------------------------------

// Releases a Python reference from any thread, taking the GIL for it.
void decref_with_gil(PyObject* o) {
    // PyGILState_Ensure works both on a thread that already holds the GIL and on one that does
    // not, and the matching release restores whichever state it found. That lets the deleter run
    // inside or outside a nogil block.
    PyGILState_STATE g = PyGILState_Ensure();
    Py_DECREF(o);
    PyGILState_Release(g);
}

// Takes a new strong reference, which the deleter gives back through decref_with_gil. Call it with
// the GIL held, because Py_NewRef changes the reference count; the resulting pointer may then be
// dropped on a thread that does not hold it.
lagseek::OwnerPtr hold(nb::handle o) {
    return lagseek::OwnerPtr(Py_NewRef(o.ptr()), [](const void* p) {
        decref_with_gil(static_cast<PyObject*>(const_cast<void*>(p)));
    });
}

// A value built by a Python build callable.
struct PyValue final : lagseek::Prepared {
    explicit PyValue(nb::handle v) : obj(Py_NewRef(v.ptr())) {}
    // The cache may drop its last pointer to a value while the GIL is released, so the reference
    // goes back through decref_with_gil and not through a plain Py_DECREF.
    ~PyValue() override { decref_with_gil(obj); }
    PyObject* obj;
};

// A Python exception object stored for every borrower of a failed build; raised as itself.
struct StoredPyError {
    lagseek::OwnerPtr exc;
};

// Sets the stored object as the current Python error; the GIL must be held. PyErr_Restore takes
// over all three references it is given, hence the two Py_NewRef calls. PyException_GetTraceback
// already returns a new reference, or null for an exception without a traceback, which
// PyErr_Restore accepts.
void raise_stored(const StoredPyError& e) {
    PyObject* exc = static_cast<PyObject*>(const_cast<void*>(e.exc.get()));
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                  PyException_GetTraceback(exc));
}

// ---- failures --------------------------------------------------------------------------------

// Clears the frames of every traceback reachable from `error` through causes, contexts and
// group members, each failure once, so that a stored failure keeps no arrays alive.
void clear_error_frames(nb::handle error) {
    // An explicit stack replaces recursion, so a long chain of causes cannot exhaust the C++
    // stack. Each entry is an owned reference while it waits to be visited.
    std::vector<nb::object> pending{nb::borrow(error)};
    std::vector<PyObject*> seen;
    while (!pending.empty()) {
        nb::object current = std::move(pending.back());
        pending.pop_back();
        // The identity test ends cycles and repeated visits. If B is both the cause and the
        // context of A, B is pushed twice, and the second copy is skipped here.
        if (current.is_none() || std::find(seen.begin(), seen.end(), current.ptr()) != seen.end()) continue;
        seen.push_back(current.ptr());
        if (!PyExceptionInstance_Check(current.ptr())) continue;
        // The getter returns a new reference or null, so the result is stolen and tested before
        // use. The cause and the context below follow the same pattern.
        nb::object tb = nb::steal(PyException_GetTraceback(current.ptr()));
        if (tb.is_valid() && !tb.is_none()) state().clear_frames(tb);
        nb::object cause = nb::steal(PyException_GetCause(current.ptr()));
        if (cause.is_valid()) pending.push_back(std::move(cause));
        nb::object context = nb::steal(PyException_GetContext(current.ptr()));
        if (context.is_valid()) pending.push_back(std::move(context));
        // BaseExceptionGroup is the base of ExceptionGroup, so this one test covers both kinds.
        // The members join the same stack, and nested groups are unpacked when their turn comes.
        if (PyObject_TypeCheck(current.ptr(),
                               reinterpret_cast<PyTypeObject*>(state().exception_group.ptr()))) {
            nb::object members = current.attr("exceptions");
            for (nb::handle member : members) pending.push_back(nb::borrow(member));
        }
    }
    // `seen` holds borrowed pointers only; every object is still referenced by `error`.
}

// The Python exception object for a failure of the C++ side of a build.
std::exception_ptr to_stored_failure(std::exception_ptr failure) {
    // This is the failure hook that init_cache installs. The cache works with the GIL released, so
    // the hook takes it before it touches any Python object.
    nb::gil_scoped_acquire gil;
    // Declared after the GIL guard and therefore destroyed before it, so this reference is dropped
    // while the GIL is still held.
    nb::object exc;
    try {
        std::rethrow_exception(failure);
    } catch (const StoredPyError&) {
        // A failure that already carries a Python exception passes through unchanged, so borrowers
        // see the very object that the build callable raised and not a wrapper around it.
        return failure;
    } catch (const lagseek::ReservationExceeded& e) {
        exc = pykit::error_from_cpp(e, PyExc_ValueError);
    } catch (const std::exception& e) {
        exc = pykit::error_from_cpp(e, PyExc_RuntimeError);
    }
    return std::make_exception_ptr(StoredPyError{hold(exc)});
}

// ---- signals from Python objects -------------------------------------------------------------

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    pykit::raise(type, message.c_str());
}

// Samples of a one-dimensional array read in place (float32 or float64 in native order, any
// stride), or of a float64 copy for anything else numpy can turn into numbers.
class SignalInput {
public:
    // Tries the object as it is and falls back to a float64 conversion. An int16 array or a list
    // fails the first attempt and passes the second. A two-dimensional float32 array is converted
    // too, fails again on its dimension count, and ends in the ValueError.
    SignalInput(nb::handle obj, const char* name) {
        if (!view_directly(obj)) {
            keep_ = pykit::asarray(obj, "float64");
            if (!view_directly(keep_))
                raise(PyExc_ValueError, std::string(name) + " must be one-dimensional");
        }
    }
    ~SignalInput() {
        // Needs the GIL, which is why the callers declare their SignalInput objects outside their
        // nogil blocks. The view is released before keep_ drops the array that it may belong to.
        if (has_view_) PyBuffer_Release(&view_);
    }
    // A copy would release the same buffer view a second time.
    SignalInput(const SignalInput&) = delete;
    SignalInput& operator=(const SignalInput&) = delete;

    std::size_t size() const { return size_; }
    const lagseek::Signal& signal() const { return signal_; }

private:
    bool view_directly(nb::handle obj) {
        if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(state().ndarray_type.ptr())))
            return false;
        // The request asks for strides and format and accepts read-only memory. A refused export
        // is not an error at this point: the exception is cleared and the constructor goes on to
        // the conversion.
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return false;
        }
        has_view_ = true;
        const char* f = view_.format ? view_.format : "B";
        if (*f == '@' || *f == '=') ++f;  // native order ('<' / '>' are explicit: converted)
        const bool is_f32 = std::strcmp(f, "f") == 0 && view_.itemsize == 4;
        const bool is_f64 = std::strcmp(f, "d") == 0 && view_.itemsize == 8;
        const auto addr = reinterpret_cast<std::uintptr_t>(view_.buf);
        // The tests run from left to right: the dimension count guards the access to shape[0], and
        // the type test guarantees an item size of 4 or 8 before it is used as a divisor. A
        // float32 field in records of 6 bytes has stride 6, and 6 % 4 = 2, so it is converted
        // instead of read in place. With at most one element the stride does not matter.
        const bool ok = view_.ndim == 1 && (is_f32 || is_f64) && addr % view_.itemsize == 0 &&
                        (view_.shape[0] <= 1 || view_.strides[0] % view_.itemsize == 0);
        if (!ok) {
            // The view is given back and the flag cleared together, so that the destructor does
            // not release it again and a second attempt on the converted array can reuse view_.
            PyBuffer_Release(&view_);
            has_view_ = false;
            return false;
        }
        size_ = static_cast<std::size_t>(view_.shape[0]);
        // Turns bytes into elements. For float32, x[::2] has 8 / 4 = 2, and x[::-1] has -4 / 4 =
        // -1 with the buffer pointer at the last sample of x, so negative strides work through
        // Strided as they are.
        const std::ptrdiff_t stride = size_ <= 1 ? 1 : view_.strides[0] / view_.itemsize;
        if (is_f32)
            signal_ = lagseek::Strided<float>{static_cast<const float*>(view_.buf), stride, size_};
        else
            signal_ = lagseek::Strided<double>{static_cast<const double*>(view_.buf), stride, size_};
        return true;
    }

    // Owns the converted float64 array and stays unset when the caller's object is read in place.
    // signal_ points into the memory of one or the other, so it is valid only as long as this
    // object and its view.
    nb::object keep_;
    Py_buffer view_{};
    bool has_view_ = false;
    std::size_t size_ = 0;
    lagseek::Signal signal_;
};

// The admission test of the run cache: an exact ndarray or memmap, one dimension, more than
// one sample, native float32, C-contiguous and aligned; a memmap only when read-only.
bool supported(nb::handle audio) {
    // The type is compared by identity, so other subclasses of ndarray are refused. None fails
    // here as well, which plan and cache_correlation rely on when they pass an argument without
    // checking it first.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(audio.ptr()));
    const bool is_memmap = type == state().memmap_type.ptr();
    if (type != state().ndarray_type.ptr() && !is_memmap) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(audio.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    const char* f = view.format ? view.format : "B";
    if (*f == '@' || *f == '=') ++f;
    // The result is computed before the view is released because it reads the view's fields. A
    // stride of exactly 4 bytes rules out slices such as x[::2] and reversed arrays, which the
    // direct path can still read.
    const bool ok = view.ndim == 1 && view.shape[0] > 1 && std::strcmp(f, "f") == 0 && view.itemsize == 4 &&
                    view.strides[0] == 4 && reinterpret_cast<std::uintptr_t>(view.buf) % 4 == 0 &&
                    !(is_memmap && !view.readonly);
    PyBuffer_Release(&view);
    return ok;
}

// A supported array as a cache source (call only after supported()).
lagseek::Source source_of(nb::handle audio) {
    Py_buffer view;
    if (PyObject_GetBuffer(audio.ptr(), &view, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
    lagseek::Source s{static_cast<const float*>(view.buf), static_cast<std::size_t>(view.shape[0]),
                      hold(audio)};
    PyBuffer_Release(&view);  // the owner reference keeps the array, and so its memory, alive
    return s;
}

// A new float32 numpy array holding a copy of `values`.
nb::object float32_array(std::span<const float> values) {
    std::vector<float> copy;
    {
        // The copy touches only C++ memory, so other Python threads can run during it. The memory
        // behind `values` has to stay valid until this returns; for a correlation that means the
        // workspace lease is still open.
        nb::gil_scoped_release nogil;
        copy.assign(values.begin(), values.end());
    }
    return pykit::to_numpy(std::move(copy));
}

// A read-only numpy view of a prepared C++ value that keeps the value alive.
nb::object prepared_view(const lagseek::PreparedPtr& value) {
    // Each view gets its own heap-allocated copy of the shared pointer, owned by a capsule that
    // serves as the array's base. The prepared value therefore lives until the last array over it
    // is gone, even if the cache has let it go earlier.
    auto keep = [&] {
        return nb::capsule(new lagseek::PreparedPtr(value),
                           [](void* p) noexcept { delete static_cast<lagseek::PreparedPtr*>(p); });
    };
    if (auto* u = dynamic_cast<const lagseek::UnitSignal*>(value.get()))
        return nb::cast(
            nb::ndarray<nb::numpy, const float, nb::ndim<1>>(u->values.data(), {u->count}, keep()));
    // A real transform of length n has n / 2 + 1 distinct bins, so a length of 8 gives a complex
    // array of 5 values.
    if (auto* s = dynamic_cast<const lagseek::Spectrum*>(value.get()))
        return nb::cast(nb::ndarray<nb::numpy, const std::complex<float>, nb::ndim<1>>(
            s->bins.complex_data(), {s->length / 2 + 1}, keep()));
    return nb::none();
}

// ---- records and results ---------------------------------------------------------------------

nb::object offset_result(double offset, double score, std::size_t peak, std::size_t length) {
    return state().offset_result(offset, score, peak, length);
}

nb::object empty_result() {
    return offset_result(0.0, 0.0, 0, 0);
}

// float(sr) of a number.
double sample_rate(nb::handle sr) {
    return pykit::as_double(sr);
}

// Plain C++ division would give an infinity or a NaN for a zero rate. The explicit test gives
// callers the error that Python's own division raises, for -0.0 as well.
double divide(double numerator, double sr) {
    if (sr == 0.0) raise(PyExc_ZeroDivisionError, "float division by zero");
    return numerator / sr;
}

// Accepts whatever implements __index__ and lets the TypeError for a float through. Values outside
// the range saturate: 10**30 becomes the largest Py_ssize_t, which as k means no practical limit
// and as a peak index lies out of bounds.
Py_ssize_t as_index(nb::handle v) {
    nb::object i = checked(PyNumber_Index(v.ptr()));
    Py_ssize_t out = PyLong_AsSsize_t(i.ptr());
    // -1 is both a legal value and the failure mark, so the error indicator decides which one it
    // is.
    if (out == -1 && PyErr_Occurred()) {
        // Beyond the range of an index: only the sign matters to the callers.
        PyErr_Clear();
        return compare(i, nb::int_(0), Py_LT) ? std::numeric_limits<Py_ssize_t>::min()
                                              : std::numeric_limits<Py_ssize_t>::max();
    }
    return out;
}

// ---- the run cache as a Python object --------------------------------------------------------

struct PyRunCache {
    std::unique_ptr<lagseek::RunCache> core;
};

std::int64_t clamp_to(nb::handle value, std::int64_t limit) {
    nb::object i = checked(PyNumber_Index(value.ptr()));
    // The comparison is made on Python integers before any conversion, so 2**70 becomes `limit`
    // instead of overflowing. Only the upper side is bounded here; init_cache and cache_limit
    // refuse values that are too small before they call this.
    if (compare(i, nb::int_(limit), Py_GT)) return limit;
    return PyLong_AsLongLong(i.ptr());
}

// A budget or entry cap set through a property: an integer (operator.index), refused below
// `least` as the constructor refuses it, at most `limit`.
std::int64_t cache_limit(nb::handle value, long least, std::int64_t limit) {
    nb::object i = checked(PyNumber_Index(value.ptr()));
    if (compare(i, nb::int_(least), Py_LT)) raise(PyExc_ValueError, "Invalid xcorr cache budget");
    return clamp_to(i, limit);
}

void init_cache(PyRunCache* self, nb::handle budget_bytes, nb::handle max_entries, nb::handle fft_enabled) {
    nb::object zero = nb::int_(0), one = nb::int_(1);
    nb::object b = checked(PyNumber_Index(budget_bytes.ptr()));
    nb::object e = checked(PyNumber_Index(max_entries.ptr()));
    // A budget of 0 is accepted, but there must be room for at least one entry. Both tests come
    // before the object is constructed, so a refused argument leaves nothing behind that needs
    // destroying.
    if (compare(b, zero, Py_LT) || compare(e, one, Py_LT))
        raise(PyExc_ValueError, "Invalid xcorr cache budget");
    const bool fft = pykit::truthy(fft_enabled);
    // nanobind passes __init__ storage that is allocated but not yet constructed, so the object is
    // built in place. Assigning to *self would run on an object that does not exist yet.
    new (self) PyRunCache{std::make_unique<lagseek::RunCache>(
        clamp_to(b, lagseek::RunCache::budget_limit), clamp_to(e, lagseek::RunCache::entry_limit), fft)};
    self->core->set_check_owner(state().assertions);
    self->core->set_failure_hook(to_stored_failure);
}

std::size_t array_size(nb::handle a) {
    return nb::cast<std::size_t>(a.attr("size"));
}

void plan(PyRunCache& self, nb::handle pairs, nb::handle waveforms) {
    // Counts how often each spectrum would be needed over all pairs and publishes the result as
    // the cache's hot set. A key is the array's address, the transform length and the direction:
    // the left signal counts as a forward spectrum and the right one as reversed. An array that is
    // left in three pairs of the same transform length is counted three times under one key.
    lagseek::PlanCounter counter;
    nb::object get = waveforms.attr("get");
    for (nb::handle item : pairs) {
        auto [left, right] = pykit::unpack<2>(item);
        nb::object a = get(left), b = get(right);
        // A name without a waveform comes back from get as None and is skipped here, together with
        // arrays that the cache would not serve.
        if (!supported(a) || !supported(b)) continue;
        // Must be the same length rule that the correlations use, or the planned keys would never
        // match the spectra they ask for.
        const std::size_t n = lagseek::correlation_fft_length(array_size(a), array_size(b));
        counter.count({reinterpret_cast<std::uintptr_t>(a.ptr()), n, false});
        counter.count({reinterpret_cast<std::uintptr_t>(b.ptr()), n, true});
    }
    self.core->publish_plan(counter.hot());
}

nb::object hot_fft(PyRunCache& self) {
    auto hot = self.core->hot_fft();
    // None and an empty frozenset are kept apart: None stands for a cache that has no hot set at
    // all.
    if (!hot) return nb::none();
    nb::list keys;
    for (const auto& k : *hot)
        keys.append(nb::make_tuple(nb::int_(k.id), nb::int_(k.length), nb::bool_(k.reverse)));
    return checked(PyFrozenSet_New(keys.ptr()));
}

nb::dict stats(PyRunCache& self) {
    const auto s = self.core->stats();
    nb::dict d;
    d["charged_bytes"] = s.charged_bytes;
    d["building_bytes"] = s.building_bytes;
    d["resident_bytes"] = s.resident_bytes;
    d["peak_bytes"] = s.peak_bytes;
    d["entries"] = s.entries;
    d["borrowers"] = s.borrowers;
    return d;
}

// The cache's correlation of two Python signals; nullopt when it does not serve them. The
// result lies in `ws`. Runs without the GIL for the work.
std::optional<std::span<const float>> cache_correlation(PyRunCache& self, nb::handle master, nb::handle clip,
                                                        lagseek::Workspace& ws) {
    // nullopt makes the caller choose another route: find_offset_waveform correlates directly, and
    // the Python method correlation returns None.
    if (!supported(master) || !supported(clip)) return std::nullopt;
    lagseek::Source m = source_of(master), c = source_of(clip);
    std::optional<std::span<const float>> out;
    {
        nb::gil_scoped_release nogil;
        out = self.core->correlation(m, c, ws);
        // Drop the owner references here, where dropping takes the GIL itself.
        m.owner.reset();
        c.owner.reset();
    }
    return out;
}

nb::object correlation(PyRunCache& self, nb::handle master, nb::handle clip) {
    lagseek::WorkspaceLease lease;
    // The span points into the leased workspace, so the lease has to stay open until float32_array
    // has made its copy.
    auto corr = cache_correlation(self, master, clip, lease.get());
    return corr ? float32_array(*corr) : nb::none();
}

nb::object normalize(nb::handle audio) {
    SignalInput in(audio, "audio");
    auto buffer = std::make_shared<std::vector<float>>(in.size());
    bool ok;
    {
        nb::gil_scoped_release nogil;
        // The size test comes first, so an empty signal never reaches the core. Empty, silent and
        // non-finite audio all end as None: a signal of zeros has norm 0, which is below the floor
        // of 1e-9.
        ok = in.size() > 0 && lagseek::normalize(in.signal(), buffer->data());
    }
    if (!ok) return nb::none();
    return float32_array(*buffer);
}

// The scoped borrow that _XcorrRunCache._borrow returns.
struct PyBorrow {
    // Keeps the cache object alive for as long as the borrow. Members are destroyed in reverse
    // order, so `borrow` goes first and still finds its cache.
    nb::object cache;
    lagseek::CacheKey key;
    nb::object owner;
    std::int64_t reservation;
    nb::object build;
    lagseek::RunCache::Borrow borrow;
};

lagseek::CacheKey parse_key(nb::handle key) {
    if (!PyTuple_Check(key.ptr())) raise(PyExc_TypeError, "xcorr cache keys are tuples");
    nb::tuple t = nb::borrow<nb::tuple>(key);
    const std::string kind = t.size() ? nb::cast<std::string>(nb::str(t[0])) : "";
    lagseek::CacheKey k;
    // Kind and tuple length are tested together, so a known kind with the wrong number of parts
    // gets the same ValueError as an unknown kind. A norm key leaves length, reverse and workers
    // at their defaults.
    if (kind == "norm" && t.size() == 2) {
        k.kind = lagseek::KeyKind::norm;
        k.id = nb::cast<std::uintptr_t>(t[1]);
    } else if (kind == "fft" && t.size() == 5) {
        k.kind = lagseek::KeyKind::fft;
        k.id = nb::cast<std::uintptr_t>(t[1]);
        k.length = nb::cast<std::size_t>(t[2]);
        k.reverse = pykit::truthy(t[3]);
        k.workers = nb::cast<int>(t[4]);
    } else {
        raise(PyExc_ValueError, "xcorr cache keys are (\"norm\", id) or (\"fft\", id, n, reverse, workers)");
    }
    return k;
}

nb::object borrow_enter(PyBorrow& self) {
    PyRunCache& cache = nb::cast<PyRunCache&>(self.cache);
    // Captured as a plain pointer (self.build keeps it alive): the function object is copied
    // and destroyed inside the cache, where the GIL is not held.
    PyObject* build = self.build.ptr();
    const std::function<lagseek::BuildResult()> wrapped = [build]() -> lagseek::BuildResult {
        // The cache is entered below without the GIL, so the callable has to take it again before
        // it runs any Python code.
        nb::gil_scoped_acquire gil;
        try {
            nb::object value = nb::handle(build)();
            // An empty result means that the build declined. The borrow then holds no value, and
            // __enter__ returns None.
            if (value.is_none()) return {};
            std::size_t size = nb::hasattr(value, "nbytes") ? nb::cast<std::size_t>(value.attr("nbytes")) : 0;
            // The same object is handed to other borrowers of the key, so an array is made
            // read-only before it is shared. Objects without setflags are stored as they are.
            if (nb::hasattr(value, "setflags")) value.attr("setflags")("write"_a = false);
            return {std::make_shared<PyValue>(value), size};
        } catch (nb::python_error& e) {
            nb::object exc = nb::borrow(e.value());
            // Done before the failure is stored: the traceback's frames would otherwise keep the
            // build's local arrays in memory for as long as the failure is kept.
            clear_error_frames(exc);
            throw StoredPyError{hold(exc)};
        }
    };
    lagseek::OwnerPtr owner = hold(self.owner);
    {
        // The GIL must be free here, because the build, the failure hook and the release of
        // references all take it from inside the cache. A thread that waited in the cache with the
        // GIL held would stop a build on another thread from finishing.
        nb::gil_scoped_release nogil;
        self.borrow = cache.core->borrow(self.key, std::move(owner), self.reservation, wrapped);
    }
    const auto& value = self.borrow.value();
    if (!value) return nb::none();
    // A value built in Python goes back as the same object for each borrower, while values
    // prepared in C++ are wrapped in a read-only view.
    if (auto* py = dynamic_cast<const PyValue*>(value.get())) return nb::borrow(py->obj);
    return prepared_view(value);
}

// ---- the context-local slot and its scope ----------------------------------------------------

struct Scope {
    nb::object cache;
    // Returned by PyContextVar_Set on entry and used up by the reset on exit. There is room for
    // one token, so a scope object serves one with block at a time.
    nb::object token;
};

nb::object current_cache() {
    PyObject* value = nullptr;
    // No fallback is passed, so a context in which the slot was never set yields the variable's
    // own default, None. The call returns a new reference, hence the steal.
    if (PyContextVar_Get(state().slot.ptr(), nullptr, &value) != 0) throw nb::python_error();
    return nb::steal(value);
}

// ---- the searches ----------------------------------------------------------------------------

struct Measured {
    lagseek::Peak peak;
    std::size_t length = 0;
};

nb::object finish_waveform(const Measured& r, std::size_t clip_size, nb::handle sr) {
    // Index clip_size - 1 of the full correlation is lag 0. With a clip of 4 samples, a refined
    // peak at 10.5 and a rate of 2, the offset is (10.5 - 3) / 2 = 3.75 s; a peak at index 1 gives
    // -1 s, a clip that starts before the master. A zero rate raises here, before any event is
    // written.
    const double offset = divide(r.peak.refined - static_cast<double>(clip_size - 1), sample_rate(sr));
    nb::object score = nb::float_(r.peak.score);
    // Read from the module on each call, so a replaced config or a changed threshold takes effect
    // at once.
    nb::object config = pykit::module_global(state().module, "config");
    nb::object threshold = config.attr("THRESHOLD_AUTO_ACCEPT");
    if (compare(score, threshold, Py_LT)) {
        nb::object emit = pykit::module_global(state().module, "emit");
        // Rounding applies to the event only; the returned record keeps the full score.
        emit("warning", "corvane.xcorr.peak_below_threshold", "clip"_a = nb::none(),
             "peak_value"_a = nb::float_(pykit::round_ndigits(r.peak.score, 4)));
    }
    return offset_result(offset, r.peak.score, r.peak.index, r.length);
}

nb::object find_offset_waveform(nb::handle master_audio, nb::handle clip_audio, nb::handle sr_obj) {
    // Both arguments are checked before the cache is asked, so an array of the wrong shape raises
    // the same error whether or not a cache is installed.
    SignalInput master(master_audio, "master_audio"), clip(clip_audio, "clip_audio");
    if (master.size() == 0 || clip.size() == 0) return empty_result();

    std::optional<Measured> measured;
    nb::object cache = current_cache();
    if (!cache.is_none()) {
        // Only the exact C++ type takes the short route, which reads the correlation straight from
        // the workspace. A subclass or another object with a correlation method goes through the
        // Python call below, so an overridden method is respected.
        if (Py_TYPE(cache.ptr()) == reinterpret_cast<PyTypeObject*>(nb::type<PyRunCache>().ptr())) {
            // Has to outlive best_peak, because the correlation that it sweeps lies in this
            // workspace.
            lagseek::WorkspaceLease lease;
            if (auto corr =
                    cache_correlation(nb::cast<PyRunCache&>(cache), master_audio, clip_audio, lease.get())) {
                nb::gil_scoped_release nogil;
                measured = Measured{
                    lagseek::best_peak(lagseek::Strided<float>{corr->data(), 1, corr->size()}), corr->size()};
            }
        } else {
            nb::object corr = cache.attr("correlation")(master_audio, clip_audio);
            if (!corr.is_none()) {
                SignalInput values(corr, "correlation");
                // best_peak needs at least one value, and a foreign cache may return an empty
                // array, so that case becomes a Python error here.
                if (values.size() == 0) raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
                nb::gil_scoped_release nogil;
                measured = std::visit(
                    [&](const auto& v) {
                        return Measured{lagseek::best_peak(v), v.size};
                    },
                    values.signal());
            }
        }
    }
    // Reached without a cache, or when the cache declined the pair. The direct path reads the
    // SignalInput views, so it also handles the types and strides that the cache refuses.
    if (!measured) {
        lagseek::WorkspaceLease lease;
        nb::gil_scoped_release nogil;
        auto corr = lagseek::correlate_signals(master.signal(), clip.signal(), lease.get());
        if (!corr.empty())
            measured = Measured{lagseek::best_peak(lagseek::Strided<float>{corr.data(), 1, corr.size()}),
                                corr.size()};
    }
    // Neither signal was empty, so this is the case of a signal that cannot be scaled to unit
    // energy. sr is not looked at on this path, and a rate of 0 does not raise.
    if (!measured) return empty_result();
    return finish_waveform(*measured, clip.size(), sr_obj);
}

nb::list top_k_offsets(nb::handle master_audio, nb::handle clip_audio, nb::handle sr_obj, nb::handle k_obj) {
    SignalInput master(master_audio, "master_audio"), clip(clip_audio, "clip_audio");
    // Converted before the early return, so a k that is not an integer raises even when a signal
    // is empty.
    const Py_ssize_t k = as_index(k_obj);
    nb::list out;
    if (master.size() == 0 || clip.size() == 0 || k <= 0) return out;
    std::vector<lagseek::Peak> peaks;
    std::size_t total = 0;
    {
        lagseek::WorkspaceLease lease;
        nb::gil_scoped_release nogil;
        auto corr = lagseek::correlate_signals(master.signal(), clip.signal(), lease.get());
        // Saved now because the span is no longer valid once the lease ends with this block.
        total = corr.size();
        // With signals of 100 and 10 samples the window is 10, so two reported peaks are at least
        // 11 indices apart.
        peaks = lagseek::suppressed_peaks(corr, static_cast<std::size_t>(k),
                                          std::min(master.size(), clip.size()));
    }
    const double zero_lag = static_cast<double>(clip.size() - 1);
    // The rate is converted only when there is a peak to place; with an empty list neither a wrong
    // type nor a zero raises.
    const double sr = peaks.empty() ? 0.0 : sample_rate(sr_obj);
    for (const auto& p : peaks)
        out.append(offset_result(divide(p.refined - zero_lag, sr), p.score, p.index, total));
    return out;
}

nb::list find_top_k_offsets(nb::handle master_audio, nb::handle clip_audio, nb::handle sr_obj,
                            nb::handle k_obj, nb::handle exclusion_radius_sec) {
    SignalInput master(master_audio, "master_audio"), clip(clip_audio, "clip_audio");
    const Py_ssize_t k = as_index(k_obj);
    nb::list out;
    if (master.size() == 0 || clip.size() == 0 || k <= 0) return out;
    // Signals of equal length are not swapped; they overlap completely at one lag only, so the
    // valid part has a single value.
    const bool swapped = clip.size() > master.size();
    const SignalInput& longer = swapped ? clip : master;
    const SignalInput& shorter = swapped ? master : clip;
    // The valid part of the correlation stays in this call's workspace while the radius is
    // computed with Python arithmetic, which may call this module again (its own lease).
    lagseek::WorkspaceLease lease;
    std::span<const float> valid;
    {
        nb::gil_scoped_release nogil;
        auto full = lagseek::correlate_signals(longer.signal(), shorter.signal(), lease.get());
        // Keeps the lags at which the shorter signal lies wholly inside the longer one. For 10 and
        // 4 samples the full correlation has 13 values and this takes 7 of them from index 3, so
        // index 0 of `valid` is lag 0. An empty result is tested first, since a subspan beyond the
        // end is undefined.
        if (!full.empty()) valid = full.subspan(shorter.size() - 1, longer.size() - shorter.size() + 1);
    }
    std::vector<lagseek::Peak> peaks;
    if (!valid.empty()) {
        // int(exclusion_radius_sec * sr) with Python's own arithmetic and errors.
        nb::object whole = checked(PyNumber_Long(pykit::mul(exclusion_radius_sec, sr_obj).ptr()));
        std::size_t radius = 1;
        // Compared as Python integers before the cast, so a product too large for size_t cannot
        // overflow. The length of `valid` already covers every index, so nothing is lost by
        // stopping there. Products of 1 or less, negative ones included, keep the radius at 1.
        if (compare(whole, nb::int_(valid.size()), Py_GE))
            radius = valid.size();
        else if (compare(whole, nb::int_(1), Py_GT))
            radius = nb::cast<std::size_t>(whole);
        nb::gil_scoped_release nogil;
        peaks = lagseek::separated_peaks(valid, static_cast<std::size_t>(k), radius);
    }
    const double sr = peaks.empty() ? 0.0 : sample_rate(sr_obj);
    for (const auto& p : peaks) {
        double offset = divide(p.refined, sr);
        // After a swap the peak says where the master starts inside the clip, so the clip's place
        // in the master is the negative of it. A master found 3 s into a longer clip gives -3.
        out.append(offset_result(swapped ? -offset : offset, p.score, p.index, valid.size()));
    }
    return out;
}

// A correlation argument of the two helpers: a one-dimensional sequence of numbers.
double standard_score(nb::handle correlation, nb::handle peak_idx) {
    SignalInput values(correlation, "correlation");
    const Py_ssize_t p = as_index(peak_idx);
    return std::visit(
        [&](const auto& v) -> double {
            if (v.size == 0) return 0.0;
            const auto mo = lagseek::moments(v);
            // Tested before the index, so a flat or wholly non-finite correlation gives 0.0 even
            // for an index that is out of range.
            if (!mo.any_finite || mo.deviation < lagseek::deviation_floor) return 0.0;
            const Py_ssize_t n = static_cast<Py_ssize_t>(v.size);
            // Negative indices count from the end, as in Python: with 5 values -1 becomes 4 and -6
            // raises. The core function requires an index in range, so the check has to come
            // before the call.
            if (p >= n || p < -n)
                raise(PyExc_IndexError, "index " + std::to_string(p) +
                                            " is out of bounds for axis 0 with size " + std::to_string(n));
            const std::size_t i = static_cast<std::size_t>(p < 0 ? p + n : p);
            return lagseek::standard_score(v, i);
        },
        values.signal());
}

double parabolic_refine(nb::handle correlation, nb::handle peak_idx) {
    SignalInput values(correlation, "correlation");
    const Py_ssize_t p = as_index(peak_idx);
    // Returned unchanged before the cast to size_t, which would turn a negative index into a huge
    // one. Unlike in standard_score, a negative index does not count from the end here: -2 gives
    // -2.0.
    if (p <= 0) return static_cast<double>(p);
    return std::visit(
        [&](const auto& v) { return lagseek::parabolic_refine(v, static_cast<std::size_t>(p)); },
        values.signal());
}

}  // namespace

// Signature text of the parameters every search takes.
#define LAGSEEK_SIGNALS                                                                                      \
    "master_audio: numpy.typing.NDArray[numpy.floating], clip_audio: numpy.typing.NDArray[numpy.floating], " \
    "sr: int"

NB_MODULE(lagseek, m) {
    m.doc() =
        "Where one recording lies inside another.\n\n"
        "The offset of a clip in a master from the peak of their cross-correlation, peak lists, and the\n"
        "correlation run cache.";
    // The state is created first because the functions defined below read it through state()
    // whenever they are called.
    State& st = pykit::make_state<State>();
    st.module = m;
    nb::module_ numpy = nb::module_::import_("numpy");
    st.ndarray_type = numpy.attr("ndarray");
    st.memmap_type = numpy.attr("memmap");
    st.exception_group = nb::module_::import_("builtins").attr("BaseExceptionGroup");
    st.clear_frames = nb::module_::import_("traceback").attr("clear_frames");
    st.assertions = nb::cast<int>(nb::module_::import_("sys").attr("flags").attr("optimize")) == 0;

    // Service layer bound at load: the settings module (read per call) and the event writer.
    m.attr("config") = pykit::import_attr("vontra_ko.modules.corvane", "config");
    pykit::bind_names(m, "vontra_ko.pipeline.event", {"emit"});

    // Turns the two C++ exceptions that carry a Python meaning into Python errors. Any other
    // exception leaves the rethrow uncaught, and nanobind goes on to the next translator.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const StoredPyError& e) {
            raise_stored(e);
        } catch (const lagseek::OwnerMismatch&) {
            PyErr_SetNone(PyExc_AssertionError);
        }
    });

    // OffsetResult: a frozen dataclass of this module.
    pykit::Record record(m, "OffsetResult",
                         "Where a clip lies in the master.\n\n"
                         "offset_sec from the master's first sample to the clip's first (negative: the clip "
                         "starts\n"
                         "earlier), the peak's standard_score, its peak_index in the correlation, and "
                         "correlation_length\n"
                         "(0: no measurement).");
    // The order of the fields is the order in which offset_result passes its positional arguments,
    // so the two have to change together.
    record.field("offset_sec", "float")
        .field(pykit::fields::standard_score, "float")
        .field("peak_index", "int")
        .field("correlation_length", "int");
    st.offset_result = record.make({.frozen = true});

    m.attr("_XCORR_BUDGET") = nb::int_(lagseek::RunCache::budget_limit);
    // The default None makes a context without a scope look the same as one whose scope installed
    // None: both lead to the direct correlation.
    st.slot = checked(PyContextVar_New("corvane_xcorr_cache", Py_None));
    m.attr("_XCORR_CACHE") = st.slot;

    m.def("find_offset_waveform", &find_offset_waveform, "master_audio"_a, "clip_audio"_a, "sr"_a,
          nb::sig("def find_offset_waveform(" LAGSEEK_SIGNALS ") -> OffsetResult"),
          "Where the clip starts in the master, from the largest value of their unit-energy "
          "cross-correlation.\n\n"
          "The correlation goes through the run cache of the current scope when one serves; the\n"
          "empty result for a signal without samples or energy. A score below\n"
          "THRESHOLD_AUTO_ACCEPT emits \"corvane.xcorr.peak_below_threshold\".\n\n"
          "Raises ValueError when master_audio or clip_audio is not one-dimensional, and\n"
          "ZeroDivisionError when sr is 0 and there is a peak to place.");
    m.def("_standard_score", &standard_score, "correlation"_a, "peak_idx"_a,
          nb::sig("def _standard_score(correlation: numpy.typing.NDArray[numpy.floating], peak_idx: int) "
                  "-> float"),
          "Standard deviations by which the value at peak_idx lies above the correlation's mean "
          "(non-finite values counted as 0.0; 0.0 for a flat or empty correlation).");
    m.def("_parabolic_refine", &parabolic_refine, "correlation"_a, "peak_idx"_a,
          nb::sig("def _parabolic_refine(correlation: numpy.typing.NDArray[numpy.floating], peak_idx: int) "
                  "-> float"),
          "The peak's fractional index.\n\n"
          "The vertex of the parabola through it and its two neighbours (the first and last index, and a\n"
          "straight line, stay as they are).");
    m.def("top_k_offsets", &top_k_offsets, "master_audio"_a, "clip_audio"_a, "sr"_a, "k"_a,
          nb::sig("def top_k_offsets(" LAGSEEK_SIGNALS ", k: int) -> list[OffsetResult]"),
          "Up to k candidate offsets of the clip, strongest first.\n\n"
          "The highest peaks of the full correlation, each farther than the shorter signal's length from\n"
          "those before it.\n\n"
          "Raises ValueError when master_audio or clip_audio is not one-dimensional, and\n"
          "ZeroDivisionError when sr is 0 and there is a peak to place.");
    m.def(
        "find_top_k_offsets", &find_top_k_offsets, "master_audio"_a, "clip_audio"_a, "sr"_a, "k"_a = 3,
        "exclusion_radius_sec"_a = 30.0,
        nb::sig("def find_top_k_offsets(" LAGSEEK_SIGNALS ", k: int = 3, exclusion_radius_sec: float = 30.0) "
                "-> list[OffsetResult]"),
        "Up to k candidate offsets of the shorter signal inside the longer one, strongest first.\n\n"
        "Each lies outside exclusion_radius_sec of those before it; offsets are negated when\n"
        "the clip is the longer signal.\n\n"
        "Raises ValueError when master_audio or clip_audio is not one-dimensional, and\n"
        "ZeroDivisionError when sr is 0 and there is a peak to place.");
    nb::handle self = m;
    m.def(
        "find_offset_mfcc",
        [self](nb::handle master_audio, nb::handle clip_audio, nb::handle sr, nb::handle, nb::handle) {
            // Looked up by name on each call, so a replacement of find_offset_waveform in the
            // module is used here too.
            return pykit::module_global(self, "find_offset_waveform")(master_audio, clip_audio, sr);
        },
        "master_audio"_a, "clip_audio"_a, "sr"_a, "hop_length"_a = 1, "max_frames"_a = 0,
        nb::sig("def find_offset_mfcc(" LAGSEEK_SIGNALS
                ", hop_length: int = 1, max_frames: int = 0) -> OffsetResult"),
        "The waveform search under the name of a search on feature frames.\n\n"
        "Calls the module's find_offset_waveform on the signals; hop_length and max_frames have no\n"
        "effect.");
    m.def(
        "_clear_error_frames", [](nb::handle error) { clear_error_frames(error); }, "error"_a.none());

    nb::class_<Scope>(m, "_xcorr_scope",
                      "Installs a run cache (or None) in the context-local slot \"corvane_xcorr_cache\" "
                      "for the length of a with block and restores the earlier value at exit.")
        .def(
            "__init__",
            [](Scope* s, nb::handle cache) {
                new (s) Scope{nb::borrow(cache), nb::none()};
            },
            "cache"_a.none())
        .def("__enter__",
             [](Scope& s) { s.token = checked(PyContextVar_Set(state().slot.ptr(), s.cache.ptr())); })
        .def("__exit__", [](Scope& s, nb::args) {
            // A token is valid only in the context that created it, so a block left in another
            // context raises here. Returning false lets an exception from the with body propagate.
            if (PyContextVar_Reset(state().slot.ptr(), s.token.ptr()) != 0) throw nb::python_error();
            s.token = nb::none();
            return false;
        });

    nb::class_<PyBorrow>(m, "_XcorrBorrow")
        .def("__enter__", &borrow_enter)
        .def("__exit__", [](PyBorrow& b, nb::args) {
            // Ends the hold that __enter__ took through the cache. The Python object returned
            // there keeps its own reference to the value and stays readable.
            b.borrow.release();
            return false;
        });

    nb::class_<PyRunCache>(m, "_XcorrRunCache",
                           "The correlation run cache of one synchronisation run: prepared signals and "
                           "spectra shared by the pair measurements within a byte budget.")
        .def("__init__", &init_cache, "budget_bytes"_a = lagseek::RunCache::budget_limit,
             "max_entries"_a = lagseek::RunCache::entry_limit, nb::kw_only(), "fft_enabled"_a = true)
        .def_prop_rw(
            "budget_bytes", [](PyRunCache& c) { return c.core->budget_bytes(); },
            [](PyRunCache& c, nb::handle v) {
                c.core->set_budget_bytes(cache_limit(v, 0, lagseek::RunCache::budget_limit));
            })
        .def_prop_rw(
            "max_entries", [](PyRunCache& c) { return c.core->max_entries(); },
            [](PyRunCache& c, nb::handle v) {
                c.core->set_max_entries(cache_limit(v, 1, lagseek::RunCache::entry_limit));
            })
        .def_prop_ro("_hot_fft", &hot_fft)
        .def_prop_ro("_fft_enabled", [](PyRunCache& c) { return c.core->fft_enabled(); })
        .def_prop_ro("_closed", [](PyRunCache& c) { return c.core->closed(); })
        .def_static(
            "_supported", [](nb::handle audio) { return supported(audio); }, "audio"_a.none())
        .def_static("_normalize", &normalize, "audio"_a)
        .def("plan", &plan, "pairs"_a, "waveforms"_a)
        .def("stats", &stats)
        .def("close", [](PyRunCache& c) { c.core->close(); })
        .def("correlation", &correlation, "master"_a.none(), "clip"_a.none())
        .def(
            "_borrow",
            [](nb::handle self, nb::handle key, nb::handle owner, nb::handle reservation, nb::handle build) {
                // The key and the reservation are converted here, so a malformed key raises when
                // _borrow is called. The cache is not touched and the build does not run until
                // __enter__.
                return PyBorrow{
                    nb::borrow(self),  parse_key(key),
                    nb::borrow(owner), clamp_to(reservation, std::numeric_limits<std::int64_t>::max()),
                    nb::borrow(build), {}};
            },
            "key"_a, "owner"_a.none(), "reservation"_a, "build"_a.none());
}

#undef LAGSEEK_SIGNALS
