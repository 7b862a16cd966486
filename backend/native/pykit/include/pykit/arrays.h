#pragma once
// Arrays at the boundary. Inputs are converted by numpy itself (numpy.asarray with the
// dtype the function documents), so the accepted types and the errors are numpy's; the buffer is
// then read without a copy. Outputs are numpy arrays of the stated dtype, read-only
// where the function documents it. Records, events, JSON and result lists get Python float/int
// (nb::float_, nb::int_), never numpy scalars.
#include <cstdint>
#include <span>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace pykit {

namespace nb = nanobind;

// A C-contiguous read-only view of an array's buffer; it keeps the array alive.
template <typename T>
using ArrayView = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;

template <typename T>
constexpr const char* numpy_dtype = nullptr;
template <>
inline constexpr const char* numpy_dtype<float> = "float32";
template <>
inline constexpr const char* numpy_dtype<double> = "float64";
template <>
inline constexpr const char* numpy_dtype<std::int16_t> = "int16";
template <>
inline constexpr const char* numpy_dtype<std::int32_t> = "int32";
template <>
inline constexpr const char* numpy_dtype<std::int64_t> = "int64";
template <>
inline constexpr const char* numpy_dtype<std::uint8_t> = "uint8";
template <>
inline constexpr const char* numpy_dtype<bool> = "bool";

// numpy.asarray(obj, dtype=dtype) (dtype nullptr: the array's own), returned as it is when
// it is C-contiguous and aligned, else copied to a C-contiguous, aligned array
// (numpy.require(..., requirements="CA")): a strided view or a buffer at an odd address
// (numpy.frombuffer at an offset) is never read in place, so kernels may load its
// elements directly.
nb::object asarray(nb::handle obj, const char* dtype = nullptr);

// `obj` itself, unless it is a numpy array whose buffer is not aligned for its element type
// (numpy.frombuffer at an offset): then an aligned, C-contiguous copy of the same dtype. For
// code that reads arrays in place through other means (nb::ndarray casts, strided views).
nb::object aligned(nb::handle obj);

// The array numpy makes of `obj` with T's dtype, as a view.
template <typename T>
ArrayView<T> as_array(nb::handle obj) {
    nb::object arr = asarray(obj, numpy_dtype<T>);
    return nb::cast<ArrayView<T>>(arr);
}

// A one-dimensional float64 array made by numpy.asarray(obj, float64), read in place; the
// array itself (`array`) is kept for calls that need the Python object (copy, tolist).
struct Float64Vector {
    nb::object array;
    ArrayView<double> view;
    std::span<const double> values() const { return {view.data(), view.size()}; }
    std::size_t size() const { return view.size(); }
};
// ValueError("<what> must be one-dimensional") for any other number of dimensions.
Float64Vector float64_vector(nb::handle obj, const char* what);

// Marks a numpy array read-only (ndarray.setflags(write=False)) and returns it.
nb::object make_readonly(nb::object array);

// A 1-D numpy array that takes over `values`.
template <typename T>
nb::object to_numpy(std::vector<T>&& values, bool readonly = false) {
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    std::size_t shape[1] = {owned->size()};
    nb::object arr = nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), 1, shape, owner).cast();
    return readonly ? make_readonly(std::move(arr)) : arr;
}

}  // namespace pykit
