#pragma once
// Shared by the parts of the preprocess module: Python objects used on every call, the
// `with` statement, and the small conversions between Python values and C++.
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "pykit/context.h"
#include "pykit/module.h"
#include "pykit/threads.h"
#include "pykit/types.h"

namespace preprocess {

namespace nb = nanobind;

// Standard-library and numpy objects looked up once at module init and kept for the
// life of the process.
struct Py {
    nb::object Path;              // pathlib.Path
    nb::object frombuffer;        // numpy.frombuffer
    nb::object asarray;           // numpy.asarray
    nb::object empty;             // numpy.empty
    nb::object ndarray;           // numpy.ndarray
    nb::object float32;           // numpy.float32
    nb::object CompletedProcess;  // subprocess.CompletedProcess
    nb::object CalledProcessError;
    nb::object os_stat;          // os.stat
    nb::object os_fspath;        // os.fspath
    nb::object Decimal;          // decimal.Decimal
    nb::object decimal_context;  // decimal.Context(prec=28, rounding=ROUND_HALF_EVEN)
    nb::object nanosecond;       // Decimal("0.000000001")
    nb::object Fraction;         // fractions.Fraction
};
const Py& py();
void init_py();

// A module global of `self`, read now (see pykit::module_global).
inline nb::object G(nb::handle self, const char* name) {
    return pykit::module_global(self, name);
}

using pykit::with_context;

// The C-contiguous buffer of a numpy array (or any buffer exporter), held while alive.
class BufferView {
public:
    explicit BufferView(nb::handle exporter, bool writable = false);
    ~BufferView();
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    template <class T>
    T* data() const {
        return static_cast<T*>(view_.buf);
    }
    std::size_t bytes() const { return static_cast<std::size_t>(view_.len); }
    int ndim() const { return view_.ndim; }
    std::size_t shape(int d) const { return static_cast<std::size_t>(view_.shape[d]); }

private:
    Py_buffer view_{};
};

using pykit::truthy;  // bool(v); a failing __bool__ raises

// numpy.empty(shape, float32).
nb::object empty_float32(nb::handle shape);

// A new writable, C-contiguous float32 numpy array that takes over `samples`.
nb::object float32_array(std::vector<float>&& samples);
nb::object float32_array(std::vector<float>&& samples, const std::vector<std::size_t>& shape);

using pykit::without_gil;  // GIL released; C++ errors raised as Python's (bad_alloc: MemoryError)

// Errors of the dsp library as the Python errors they stand for.
[[noreturn]] void raise_dsp_error(const std::exception& e);

void add_decode(nb::module_& m);
void add_condition(nb::module_& m);
void add_raw_window(nb::module_& m);

}  // namespace preprocess
