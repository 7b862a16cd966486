// Probe bindings of the kit's float, sum and numpy helpers.
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "probe.h"
#include "pykit/npstats.h"
#include "pykit/pyfloat.h"
#include "pykit/pysum.h"

namespace pykit::probe {
namespace {

// One-dimensional, C-contiguous CPU memory is what lets view describe the array with just a
// pointer and a length; a strided array could not be read that way.
template <class T>
using Vec = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

template <class T>
std::span<const T> view(const Vec<T>& a) {
    // The span borrows the array's memory, so the array must outlive it; the lambdas below hold
    // theirs by value for the whole call.
    return {a.data(), a.shape(0)};
}

template <class T>
void bind_numpy(nb::module_& m) {
    // The kit function runs on T and only its result is widened. float to double is exact, so
    // single-precision rounding stays visible to the test.
    m.def("np_sum", [](Vec<T> a) { return double(np_sum(view(a))); });
    m.def("np_mean", [](Vec<T> a) { return double(np_mean(view(a))); });
    m.def("np_var", [](Vec<T> a, int ddof) { return double(np_var(view(a), ddof)); });
    m.def("np_std", [](Vec<T> a, int ddof) { return double(np_std(view(a), ddof)); });
    m.def("np_median", [](Vec<T> a) { return double(np_median(view(a))); });
    m.def("np_percentile",
          [](Vec<T> a, std::vector<double> q) { return np_percentile(view(a), std::span<const double>(q)); });
    m.def("np_argmax", [](Vec<T> a) { return np_argmax(view(a)); });
    m.def("np_argmin", [](Vec<T> a) { return np_argmin(view(a)); });
    m.def("np_cumsum", [](Vec<T> a) {
        // The running sums are kept in T and converted to double afterwards; summing in double
        // would hide the rounding of the float version.
        std::vector<T> r = np_cumsum(view(a));
        return std::vector<double>(r.begin(), r.end());
    });
    m.def("np_clip", [](Vec<T> a, T lo, T hi) {
        std::vector<double> r;
        for (T x : view(a)) r.push_back(np_clip(x, lo, hi));
        return r;
    });
    m.def("np_round", [](Vec<T> a, int d) {
        std::vector<double> r;
        for (T x : view(a)) r.push_back(np_round(x, d));
        return r;
    });
}

void bind(nb::module_& m) {
    // Taking an address without a cast needs a name with a single overload visible here.
    m.def("float_repr", &float_repr);
    m.def("format_fixed", &format_fixed);
    m.def("format_general", &format_general);
    m.def("round_ndigits", &round_ndigits);
    m.def("round_half_even", &round_half_even);
    m.def("round_to_int64", &round_to_int64);
    m.def("trunc_to_int64", &trunc_to_int64);
    m.def("floor_to_int64", &floor_to_int64);
    m.def("ceil_to_int64", &ceil_to_int64);
    m.def("float_floordiv", &float_floordiv);
    m.def("float_mod", &float_mod);
    m.def("float_divmod", &float_divmod);
    m.def("int_floordiv", &int_floordiv);
    m.def("int_mod", &int_mod);

    m.def("sum312", [](std::vector<double> xs) { return sum312(xs); });
    m.def("fsum", [](std::vector<double> xs) { return fsum(xs); });
    m.def("statistics_median", [](std::vector<double> xs) { return statistics_median(xs); });
    // A separate name lets the caller choose the integer version; under a shared name nanobind's
    // overload resolution would decide, and a list of ints can convert to doubles too.
    m.def("statistics_median_int", [](std::vector<std::int64_t> xs) { return statistics_median(xs); });
    m.def("py_max", [](std::vector<double> xs) { return py_max(xs); });
    m.def("py_min", [](std::vector<double> xs) { return py_min(xs); });
    m.def("py_max_index", [](std::vector<double> xs) { return py_max_index(xs); });
    m.def("py_min_index", [](std::vector<double> xs) { return py_min_index(xs); });

    // Both calls register the same names as overloads. nanobind first tries them all without
    // implicit conversion, so a float32 array reaches the float version although double is
    // registered first.
    bind_numpy<double>(m);
    bind_numpy<float>(m);
}

const ProbeRegistrar registrar(bind);

}  // namespace
}  // namespace pykit::probe
