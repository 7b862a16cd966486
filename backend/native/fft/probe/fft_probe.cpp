// Test-only module: the vfft transforms and length choices, for the oracle tests against
// numpy and scipy. Arrays in and out are one-dimensional and contiguous.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstring>

#include "vfft/fft.h"

namespace nb = nanobind;

namespace {

template <class T>
using Vec = nb::ndarray<nb::numpy, T, nb::ndim<1>>;
// Contiguity is what lets the functions below copy the values with a single memcpy; const elements
// let read-only arrays in.
template <class T>
using In = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Hands a buffer made with new to Python without copying. The capsule becomes the array's owner
// and deletes the buffer once no array refers to it, so the caller must not delete it after this
// call.
template <class T>
Vec<T> adopt(vfft::Buffer<T>* owned, std::size_t count) {
    nb::capsule del(owned, [](void* p) noexcept { delete static_cast<vfft::Buffer<T>*>(p); });
    return Vec<T>(owned->data(), {count}, del);
}

// As adopt, but count is in complex values, so the buffer must hold at least 2 * count values of
// T.
template <class T>
Vec<std::complex<T>> adopt_complex(vfft::Buffer<T>* owned, std::size_t count) {
    nb::capsule del(owned, [](void* p) noexcept { delete static_cast<vfft::Buffer<T>*>(p); });
    return Vec<std::complex<T>>(owned->complex_data(), {count}, del);
}

template <class T>
Vec<std::complex<T>> rfft(In<T> x) {
    const std::size_t n = x.shape(0);
    // A numpy array need not have the alignment the plans require, and vfft throws on a misaligned
    // one, hence the copy into a Buffer.
    vfft::Buffer<T> in(n);
    std::memcpy(in.data(), x.data(), n * sizeof(T));
    // For n = 5 this reserves 6 real values, which are the 3 complex bins returned.
    auto* out = new vfft::Buffer<T>(vfft::padded_real_size(n));
    {
        // Only the transform runs without the GIL: it touches just the two private buffers, while
        // making the capsule and the array needs the GIL back.
        nb::gil_scoped_release nogil;
        vfft::rfft(in.data(), out->complex_data(), n);
    }
    return adopt_complex(out, n / 2 + 1);
}

template <class T>
Vec<T> irfft(In<std::complex<T>> x, std::size_t n) {
    vfft::Buffer<T> in(vfft::padded_real_size(n));
    // Buffer storage starts uninitialised, so the bins the caller leaves out must be cleared. For
    // n = 8 the transform reads 5 bins: given 3, the last two stay zero; given 7, the last two are
    // ignored. numpy's irfft pads and crops the same way.
    std::memset(in.data(), 0, in.size() * sizeof(T));
    std::memcpy(in.complex_data(), x.data(),
                std::min<std::size_t>(x.shape(0), n / 2 + 1) * sizeof(std::complex<T>));
    auto* out = new vfft::Buffer<T>(n);
    {
        nb::gil_scoped_release nogil;
        vfft::irfft(in.complex_data(), out->data(), n);
    }
    return adopt(out, n);
}

// Serves both directions and runs in place: the input is copied straight into the output buffer,
// which is then both source and destination. This exercises the in-place complex plans, whereas
// rfft and irfft above use separate buffers.
template <class T>
Vec<std::complex<T>> cfft(In<std::complex<T>> x, bool inverse) {
    const std::size_t n = x.shape(0);
    auto* out = new vfft::Buffer<T>(2 * n);
    std::memcpy(out->complex_data(), x.data(), n * sizeof(std::complex<T>));
    {
        nb::gil_scoped_release nogil;
        if (inverse)
            vfft::ifft(out->complex_data(), out->complex_data(), n);
        else
            vfft::fft(out->complex_data(), out->complex_data(), n);
    }
    return adopt_complex(out, n);
}

}  // namespace

NB_MODULE(_fft_probe, m) {
    m.doc() = "Test-only: the FFT interface's transforms and length choices, for the tests that hold "
              "them to numpy and scipy.";
    m.def("next_fast_len", &vfft::next_fast_len, nb::arg("n"), nb::arg("real"),
          nb::sig("def next_fast_len(n: int, real: bool) -> int"),
          "scipy.fft.next_fast_len(n, real) as the FFT interface computes it.");
    m.def("fast_real_len", &vfft::fast_real_len, nb::arg("n"), nb::sig("def fast_real_len(n: int) -> int"),
          "The fastest measured real-transform length from n up to 1/64 above scipy's choice.");
    m.def("shared_real_len", &vfft::shared_real_len, nb::arg("n"),
          nb::sig("def shared_real_len(n: int) -> int"),
          "The correlation length for n: the ladder rung at or above n from 2^20 up, else fast_real_len(n).");
    const char* forward = "Forward real transform of a one-dimensional array: its n/2 + 1 bins.";
    // Both precisions share one Python name. nanobind first tries the overloads without converting
    // arguments, so a float64 array reaches the double version although float is registered first.
    m.def("rfft", &rfft<float>, nb::arg("x"), forward);
    m.def("rfft", &rfft<double>, nb::arg("x"), forward);
    const char* inverse = "Inverse real transform of n/2 + 1 bins to n samples, scaled by 1/n.";
    m.def("irfft", &irfft<float>, nb::arg("x"), nb::arg("n"), inverse);
    m.def("irfft", &irfft<double>, nb::arg("x"), nb::arg("n"), inverse);
    const char* complex_forward = "Forward complex transform of a one-dimensional array.";
    // The lambdas fix cfft's direction flag, so Python sees separate fft and ifft functions and no
    // extra argument.
    m.def(
        "fft", [](In<std::complex<float>> x) { return cfft<float>(x, false); }, nb::arg("x"), complex_forward);
    m.def(
        "fft", [](In<std::complex<double>> x) { return cfft<double>(x, false); }, nb::arg("x"), complex_forward);
    const char* complex_inverse = "Inverse complex transform of a one-dimensional array, scaled by 1/n.";
    m.def(
        "ifft", [](In<std::complex<float>> x) { return cfft<float>(x, true); }, nb::arg("x"), complex_inverse);
    m.def(
        "ifft", [](In<std::complex<double>> x) { return cfft<double>(x, true); }, nb::arg("x"), complex_inverse);
}
