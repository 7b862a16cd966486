/*
 * Keeps one table of Python objects, filled by init_py and read through py(), and builds the
 * module's array, buffer and error helpers beside it. init_py has to run before empty_float32,
 * which takes numpy's objects from that table.
 */
#include "common.h"

#include <memory>
#include <stdexcept>

#include <nanobind/ndarray.h>

#include "pykit/errors.h"

namespace preprocess {

using namespace nb::literals;

const Py& py() {
    return pykit::state<Py>();
}

void init_py() {
    Py* p = &pykit::make_state<Py>();
    nb::module_ np = nb::module_::import_("numpy");
    p->Path = nb::module_::import_("pathlib").attr("Path");
    p->frombuffer = np.attr("frombuffer");
    p->asarray = np.attr("asarray");
    p->empty = np.attr("empty");
    p->ndarray = np.attr("ndarray");
    p->float32 = np.attr("float32");
    nb::module_ subprocess = nb::module_::import_("subprocess");
    p->CompletedProcess = subprocess.attr("CompletedProcess");
    p->CalledProcessError = subprocess.attr("CalledProcessError");
    nb::module_ os = nb::module_::import_("os");
    p->os_stat = os.attr("stat");
    p->os_fspath = os.attr("fspath");
    nb::module_ decimal = nb::module_::import_("decimal");
    p->Decimal = decimal.attr("Decimal");
    // Exact window times: 28 significant digits, ties to even, the default traps
    // (InvalidOperation, DivisionByZero, Overflow). Used explicitly, never installed as
    // the thread's context.
    p->decimal_context =
        decimal.attr("Context")(nb::arg("prec") = 28, nb::arg("rounding") = decimal.attr("ROUND_HALF_EVEN"));
    // Built from a string so the value is exactly 1e-9; a float argument would bring its binary
    // rounding error along.
    p->nanosecond = p->Decimal("0.000000001");
    p->Fraction = nb::module_::import_("fractions").attr("Fraction");
}

BufferView::BufferView(nb::handle exporter, bool writable) {
    // A strided exporter is refused, so data() can be walked as one flat run. No format is
    // requested, so the caller must already know the element type. If this throws, the destructor
    // does not run and nothing is released.
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_ND | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(exporter.ptr(), &view_, flags) != 0) throw nb::python_error();
}

nb::object empty_float32(nb::handle shape) {
    return py().empty(shape, "dtype"_a = py().float32);
}

BufferView::~BufferView() {
    PyBuffer_Release(&view_);
}

nb::object float32_array(std::vector<float>&& samples) {
    const std::vector<std::size_t> shape{samples.size()};
    return float32_array(std::move(samples), shape);
}

nb::object float32_array(std::vector<float>&& samples, const std::vector<std::size_t>& shape) {
    // Moving keeps the sample buffer in place, so nothing is copied. The capsule owns the heap
    // vector and deletes it once no array refers to it. The product of shape must equal the sample
    // count, since it is not checked here.
    auto* owned = new std::vector<float>(std::move(samples));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<float>*>(p); });
    nb::ndarray<nb::numpy, float> array(owned->data(), shape.size(), shape.data(), owner);
    return nb::cast(array);
}

void raise_dsp_error(const std::exception& e) {
    // The dynamic type decides, so subclasses match too.
    if (dynamic_cast<const std::invalid_argument*>(&e)) pykit::raise(PyExc_ValueError, e.what());
    if (dynamic_cast<const std::domain_error*>(&e)) pykit::raise(PyExc_ZeroDivisionError, e.what());
    pykit::raise_from_cpp(e, PyExc_RuntimeError);
}

}  // namespace preprocess
