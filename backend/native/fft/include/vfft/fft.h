#pragma once
// The FFT facility of the analysis code: one-dimensional real and complex transforms in
// single and double precision with numpy's conventions, and scipy's choice of fast lengths.
//
// Conventions (those of numpy.fft / scipy.fft with the default norm):
// - forward transforms are unnormalised; inverse transforms are scaled by 1/n;
// - a real transform of n samples has n/2 + 1 bins; the inverse ignores the imaginary
//   parts of the DC bin and, for even n, of the Nyquist bin.
//
// Every array handed to a transform must come from vfft::Buffer (or share its alignment):
// plans are made once per (transform, precision, length, in-place) and executed on new
// arrays, which requires the alignment the plan was made for. Transforms are thread-safe
// and run on the calling thread, which a ParallelScope can lend more threads for long ones.
//
// The implementation sits on FFTW 3; this header names nothing of it, so that another FFT
// library can replace it. Rules for the rest of the process while FFTW is behind it: plan
// with FFTW_ESTIMATE only (measured plans and imported wisdom can change the algorithm,
// and so the last bits, of later plans), and leave FFTW's planner thread count and its
// threads callback to this facility. VONTRA_TEST_FFT_NO_SIMD=1, which only the tests set,
// plans FFTW's scalar code in place of its vector code.
#include <complex>
#include <concepts>
#include <cstddef>

namespace vfft {

template <class T>
concept Real = std::same_as<T, float> || std::same_as<T, double>;

// The smallest length >= n whose transform is fast, exactly as scipy.fft.next_fast_len(n, real):
// 5-smooth for real transforms, 11-smooth for complex ones; lengths up to 6 (real) or 12
// (complex) are returned unchanged, 0 included. Throws std::length_error when
// n - 1 > SIZE_MAX / 11 (scipy: "Target length is too large to perform an FFT").
std::size_t next_fast_len(std::size_t n, bool real);

// A real-transform length >= n chosen for speed with this FFT library: the fastest length
// from n up to next_fast_len(n, true) * (1 + 1/64) in a shipped table of lengths measured
// fast (even 7-smooth lengths from 4096 up to 2^27), or next_fast_len(n, true) when the
// table has none there. The table is fixed at build time, so the choice never depends on
// the machine or on other calls.
std::size_t fast_real_len(std::size_t n);

// A real-transform length >= n shared by every n of a bucket, for long transforms that are
// planned once and reused across many calls (FFTW plans a length once, at about the cost of
// running it twice, and keeps tens of megabytes per plan): from 2^20 up, the smallest of a
// fixed ladder of lengths from the shipped table, each the one with the lowest measured time
// per sample among those at most 1/16 above the rung below it; fast_real_len(n) below 2^20
// and above the table. So at most 1/16 longer than n there, fixed at build time like
// fast_real_len, and nearby lengths (the clips of one event against one master) share a few
// transform lengths instead of one each.
std::size_t shared_real_len(std::size_t n);

// Transforms of split_length values or more are planned as split_parts parts that can run at
// the same time, whether or not they do: the parts run one after the other on the calling
// thread unless a ParallelScope lends it threads. The plan is the same either way, so the
// values of a transform never depend on how many threads ran it.
inline constexpr std::size_t split_length = std::size_t{1} << 25;
inline constexpr unsigned split_parts = 8;

// For its lifetime, the split transforms that the constructing thread runs spread their parts
// over up to `threads` threads (that one included), borrowed from helpers shared by the
// process; or, given a function, over as many as it returns when asked, which happens at every
// parallel step of a transform, so that a long transform takes up threads as they fall idle.
// Scopes nest on a thread, the innermost holding; helpers never lend further.
class ParallelScope {
public:
    explicit ParallelScope(unsigned threads) noexcept;
    explicit ParallelScope(unsigned (*threads_now)()) noexcept;
    ~ParallelScope();
    ParallelScope(const ParallelScope&) = delete;
    ParallelScope& operator=(const ParallelScope&) = delete;

    struct Lent {
        unsigned threads = 1;
        unsigned (*threads_now)() = nullptr;
    };

private:
    Lent previous_;
};

// Uninitialised storage with the alignment every transform is planned for. Move-only.
template <Real T>
class Buffer {
public:
    Buffer() noexcept = default;
    explicit Buffer(std::size_t count) { resize(count); }
    Buffer(Buffer&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    // Makes room for `count` values; the contents are lost when the storage grows.
    // Throws std::bad_alloc.
    void resize(std::size_t count);
    void release() noexcept;

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    // The same storage seen as size() / 2 complex values.
    std::complex<T>* complex_data() noexcept { return reinterpret_cast<std::complex<T>*>(data_); }
    const std::complex<T>* complex_data() const noexcept {
        return reinterpret_cast<const std::complex<T>*>(data_);
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

// Number of real values a buffer needs to hold n samples and, in place, their n/2 + 1 bins.
constexpr std::size_t padded_real_size(std::size_t n) noexcept {
    return 2 * (n / 2 + 1);
}

// Forward real transform: n samples of `in` (kept) to n/2 + 1 bins in `out`.
template <Real T>
void rfft(const T* in, std::complex<T>* out, std::size_t n);
// Forward real transform in place: `buf` holds padded_real_size(n) values, the first n of
// them the samples; afterwards it holds the n/2 + 1 bins.
template <Real T>
void rfft_inplace(T* buf, std::size_t n);
// Inverse real transform: n/2 + 1 bins of `in` (kept) to n samples in `out`, scaled by 1/n.
template <Real T>
void irfft(const std::complex<T>* in, T* out, std::size_t n);
// Inverse real transform in place: n/2 + 1 bins in `buf` become n samples, scaled by 1/n.
template <Real T>
void irfft_inplace(T* buf, std::size_t n);
// irfft_inplace without the 1/n scale (its values are n times larger), for callers that fold
// the scale into a pass they make anyway.
template <Real T>
void irfft_unscaled_inplace(T* buf, std::size_t n);
// The factor irfft applies: 1/n rounded to T.
template <Real T>
T inverse_scale(std::size_t n) {
    return static_cast<T>(1.0L / static_cast<long double>(n));
}
// Complex transforms of n values; `in` may equal `out`. The inverse is scaled by 1/n.
template <Real T>
void fft(const std::complex<T>* in, std::complex<T>* out, std::size_t n);
template <Real T>
void ifft(const std::complex<T>* in, std::complex<T>* out, std::size_t n);

// Plans currently kept for reuse (for tests and diagnostics).
std::size_t cached_plan_count();

}  // namespace vfft
