// FFTW 3 behind the vfft interface: guru64 plans made once per (transform, precision,
// length, in-place) with FFTW_ESTIMATE, kept in a small LRU and executed on new arrays.
// Long transforms are planned in parts, which FFTW hands to run_parts below.
#include "vfft/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vfft {

// ---- the parts of split transforms -----------------------------------------------------------

namespace {

// Threads the split transforms of this thread may use (ParallelScope); 1 on helpers.
thread_local ParallelScope::Lent lent;

unsigned lent_threads() {
    const unsigned threads = lent.threads_now ? lent.threads_now() : lent.threads;
    return std::clamp(threads, 1u, split_parts);
}

// One call of FFTW's parallel loop: `count` independent parts, handed out one at a time to
// the caller and the helpers that join it.
struct Parts {
    void* (*work)(char*);
    char* data;
    std::size_t stride;
    int count;
    std::atomic<int> next{0};
    std::atomic<int> finished{0};
    std::mutex mutex;
    std::condition_variable all_done;

    void run_some() {
        for (int i; (i = next.fetch_add(1)) < count;) {
            work(data + static_cast<std::size_t>(i) * stride);
            if (finished.fetch_add(1) + 1 == count) {
                std::lock_guard<std::mutex> lock(mutex);
                all_done.notify_all();
            }
        }
    }
};

// Helper threads shared by every split transform of the process, started when first wanted
// (at most split_parts - 1) and kept for the process's life, idle on a condition variable.
class Helpers {
public:
    // Runs every part, with up to `wanted` helpers joining the calling thread.
    void run(const std::shared_ptr<Parts>& parts, unsigned wanted) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (started_ < wanted) {
                std::thread([this] { serve(); }).detach();
                ++started_;
            }
            for (unsigned i = 0; i < wanted; ++i) queue_.push_back(parts);
        }
        work_.notify_all();
        const ParallelScope::Lent own = lent;
        lent = {};  // the caller's parts run as a helper's would
        parts->run_some();
        lent = own;
        std::unique_lock<std::mutex> lock(parts->mutex);
        parts->all_done.wait(lock, [&] { return parts->finished.load() == parts->count; });
    }

private:
    void serve() {
        for (;;) {
            std::shared_ptr<Parts> parts;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return !queue_.empty(); });
                parts = std::move(queue_.front());
                queue_.pop_front();
            }
            parts->run_some();  // nothing left to take when the caller got there first
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::shared_ptr<Parts>> queue_;
    unsigned started_ = 0;
};

Helpers& helpers() {
    static Helpers* shared = new Helpers;  // never destroyed: its threads outlive static destruction
    return *shared;
}

// FFTW's parallel loop for plans made with more than one thread.
void run_parts(void* (*work)(char*), char* data, std::size_t stride, int count, void*) {
    const unsigned threads = std::min<unsigned>(lent_threads(), count > 0 ? static_cast<unsigned>(count) : 1u);
    if (threads <= 1) {
        for (int i = 0; i < count; ++i) work(data + static_cast<std::size_t>(i) * stride);
        return;
    }
    auto parts = std::make_shared<Parts>();
    parts->work = work;
    parts->data = data;
    parts->stride = stride;
    parts->count = count;
    helpers().run(parts, threads - 1);
}

}  // namespace

ParallelScope::ParallelScope(unsigned threads) noexcept : previous_(lent) {
    lent = {threads, nullptr};
}

ParallelScope::ParallelScope(unsigned (*threads_now)()) noexcept : previous_(lent) {
    lent = {1, threads_now};
}

ParallelScope::~ParallelScope() {
    lent = previous_;
}

namespace {

// {length, nanoseconds of one forward and one inverse transform}, ascending; written by
// bench/fft/fast_lengths.cpp.
struct Measured {
    std::size_t length;
    std::uint64_t nanoseconds;
};
constexpr Measured kMeasured[] = {
#include "fast_lengths.inc"
};

}  // namespace

std::size_t fast_real_len(std::size_t n) {
    const std::size_t plain = next_fast_len(n, true);
    // The fastest measured length from n up to plain + plain/64 (the shorter of equal times):
    // at most 1/64 longer than scipy's choice, whose 5-smooth lengths are often the slow kind
    // that the table leaves out. plain stands when nothing in the range was measured.
    const std::size_t top = plain + plain / 64;
    auto it = std::lower_bound(std::begin(kMeasured), std::end(kMeasured), n,
                               [](const Measured& m, std::size_t v) { return m.length < v; });
    std::size_t best = plain;
    std::uint64_t best_time = UINT64_MAX;
    for (; it != std::end(kMeasured) && it->length <= top; ++it)
        if (it->nanoseconds < best_time) {
            best = it->length;
            best_time = it->nanoseconds;
        }
    return best;
}

namespace {

constexpr std::size_t kLadderFloor = std::size_t{1} << 20;

// The rungs of shared_real_len, ascending: the first is the table's cheapest length per
// sample in [2^20, 2^20 + 2^16], each next one the cheapest per sample in (rung, rung +
// rung/16], or the next table length when that range holds none.
std::vector<std::size_t> make_ladder() {
    std::vector<std::size_t> rungs;
    auto cheapest = [](const Measured* from, std::size_t top) {
        const Measured* best = from;
        for (const Measured* m = from; m != std::end(kMeasured) && m->length <= top; ++m)
            // ns_a / len_a < ns_b / len_b without rounding (the products stay below 2^60)
            if (m->nanoseconds * best->length < best->nanoseconds * m->length) best = m;
        return best;
    };
    const Measured* at = std::lower_bound(std::begin(kMeasured), std::end(kMeasured), kLadderFloor,
                                          [](const Measured& m, std::size_t v) { return m.length < v; });
    if (at == std::end(kMeasured)) return rungs;
    at = cheapest(at, kLadderFloor + kLadderFloor / 16);
    for (;;) {
        rungs.push_back(at->length);
        const Measured* next = at + 1;
        if (next == std::end(kMeasured)) break;
        at = cheapest(next, at->length + at->length / 16);
    }
    return rungs;
}

}  // namespace

std::size_t shared_real_len(std::size_t n) {
    static const std::vector<std::size_t> ladder = make_ladder();
    if (n < kLadderFloor) return fast_real_len(n);
    auto it = std::lower_bound(ladder.begin(), ladder.end(), n);
    return it == ladder.end() ? fast_real_len(n) : *it;
}

std::size_t next_fast_len(std::size_t n, bool real) {
    if (n > 0 && n - 1 > std::numeric_limits<std::size_t>::max() / 11)
        throw std::length_error("Target length is too large to perform an FFT");
    if (real) {
        // Smallest 2^a 3^b 5^c >= n.
        if (n <= 6) return n;
        std::size_t best = 2 * n;
        for (std::size_t f5 = 1; f5 < best; f5 *= 5) {
            std::size_t x = f5;
            while (x < n) x *= 2;
            for (;;) {
                if (x < n) {
                    x *= 3;
                } else if (x > n) {
                    if (x < best) best = x;
                    if (x & 1) break;
                    x >>= 1;
                } else {
                    return n;
                }
            }
        }
        return best;
    }
    // Smallest 2^a 3^b 5^c 7^d 11^e >= n.
    if (n <= 12) return n;
    std::size_t best = 2 * n;
    for (std::size_t f11 = 1; f11 < best; f11 *= 11)
        for (std::size_t f117 = f11; f117 < best; f117 *= 7)
            for (std::size_t f1175 = f117; f1175 < best; f1175 *= 5) {
                std::size_t x = f1175;
                while (x < n) x *= 2;
                for (;;) {
                    if (x < n) {
                        x *= 3;
                    } else if (x > n) {
                        if (x < best) best = x;
                        if (x & 1) break;
                        x >>= 1;
                    } else {
                        return n;
                    }
                }
            }
    return best;
}

namespace {

// FFTW_ESTIMATE, and with VONTRA_TEST_FFT_NO_SIMD=1 in the environment FFTW_NO_SIMD too: the
// tests run once more on FFTW's scalar code, the path a processor without its vector units
// takes. Read once, before the first plan.
unsigned planner_flags() {
    static const unsigned flags = [] {
        const char* scalar = std::getenv("VONTRA_TEST_FFT_NO_SIMD");
        return FFTW_ESTIMATE | (scalar && std::strcmp(scalar, "1") == 0 ? FFTW_NO_SIMD : 0u);
    }();
    return flags;
}

template <class T>
struct Fftw;

template <>
struct Fftw<float> {
    using plan = fftwf_plan;
    using cpx = fftwf_complex;
    static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void dealloc(void* p) { fftwf_free(p); }
    static int alignment_of(const float* p) { return fftwf_alignment_of(const_cast<float*>(p)); }
    static void thread_safe() {
        fftwf_init_threads();
        fftwf_threads_set_callback(run_parts, nullptr);
        fftwf_make_planner_thread_safe();
    }
    static void plan_in_parts(int parts) { fftwf_plan_with_nthreads(parts); }
    static plan r2c(fftw_iodim64* d, float* in, cpx* out) {
        return fftwf_plan_guru64_dft_r2c(1, d, 0, nullptr, in, out, planner_flags());
    }
    static plan c2r(fftw_iodim64* d, cpx* in, float* out) {
        return fftwf_plan_guru64_dft_c2r(1, d, 0, nullptr, in, out, planner_flags());
    }
    static plan c2c(fftw_iodim64* d, cpx* in, cpx* out, int sign) {
        return fftwf_plan_guru64_dft(1, d, 0, nullptr, in, out, sign, planner_flags());
    }
    static void destroy(plan p) { fftwf_destroy_plan(p); }
    static void exec_r2c(plan p, float* in, cpx* out) { fftwf_execute_dft_r2c(p, in, out); }
    static void exec_c2r(plan p, cpx* in, float* out) { fftwf_execute_dft_c2r(p, in, out); }
    static void exec_c2c(plan p, cpx* in, cpx* out) { fftwf_execute_dft(p, in, out); }
};

template <>
struct Fftw<double> {
    using plan = fftw_plan;
    using cpx = fftw_complex;
    static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
    static void dealloc(void* p) { fftw_free(p); }
    static int alignment_of(const double* p) { return fftw_alignment_of(const_cast<double*>(p)); }
    static void thread_safe() {
        fftw_init_threads();
        fftw_threads_set_callback(run_parts, nullptr);
        fftw_make_planner_thread_safe();
    }
    static void plan_in_parts(int parts) { fftw_plan_with_nthreads(parts); }
    static plan r2c(fftw_iodim64* d, double* in, cpx* out) {
        return fftw_plan_guru64_dft_r2c(1, d, 0, nullptr, in, out, planner_flags());
    }
    static plan c2r(fftw_iodim64* d, cpx* in, double* out) {
        return fftw_plan_guru64_dft_c2r(1, d, 0, nullptr, in, out, planner_flags());
    }
    static plan c2c(fftw_iodim64* d, cpx* in, cpx* out, int sign) {
        return fftw_plan_guru64_dft(1, d, 0, nullptr, in, out, sign, planner_flags());
    }
    static void destroy(plan p) { fftw_destroy_plan(p); }
    static void exec_r2c(plan p, double* in, cpx* out) { fftw_execute_dft_r2c(p, in, out); }
    static void exec_c2r(plan p, cpx* in, double* out) { fftw_execute_dft_c2r(p, in, out); }
    static void exec_c2c(plan p, cpx* in, cpx* out) { fftw_execute_dft(p, in, out); }
};

enum class Kind : std::uint8_t { r2c, c2r, c2c_forward, c2c_backward };

struct PlanKey {
    Kind kind;
    bool is_double;
    bool in_place;
    std::size_t n;
    bool operator==(const PlanKey&) const = default;
};

// An FFTW plan of either precision; destroyed when the cache and every user let go of it.
struct Plan {
    void* handle;
    bool is_double;
    Plan(void* h, bool d) : handle(h), is_double(d) {}
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() {
        if (is_double)
            Fftw<double>::destroy(static_cast<fftw_plan>(handle));
        else
            Fftw<float>::destroy(static_cast<fftwf_plan>(handle));
    }
};

// Plans kept for reuse, least recently used at the back. Twiddle tables of long
// transforms are large, so the cache is bounded by count and by the sum of lengths.
// Planning a long transform takes as long as running it a few times, so it happens outside
// the cache's lock: other threads keep finding their plans meanwhile, and those that need
// the plan being made wait for it instead of making it again.
class PlanCache {
public:
    static constexpr std::size_t max_plans = 32;
    static constexpr std::size_t max_total_length = std::size_t{1} << 28;

    template <class Make>
    std::shared_ptr<Plan> get(const PlanKey& key, Make&& make) {
        std::promise<std::shared_ptr<Plan>> made;
        std::shared_future<std::shared_ptr<Plan>> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = plans_.begin(); it != plans_.end(); ++it) {
                if (it->first == key) {
                    plans_.splice(plans_.begin(), plans_, it);
                    return plans_.front().second;
                }
            }
            for (const auto& [k, other] : planning_)
                if (k == key) pending = other;
            if (!pending.valid()) planning_.emplace_back(key, made.get_future().share());
        }
        if (pending.valid()) return pending.get();  // made by another thread (or its failure)
        std::call_once(thread_safe_once_, [] {
            // The planner is global to the process's FFTW; this makes planning safe
            // against every other user of FFTW in the process, not only this cache.
            Fftw<float>::thread_safe();
            Fftw<double>::thread_safe();
        });
        std::shared_ptr<Plan> plan;
        try {
            void* handle = nullptr;
            {
                // The number of parts is planner state shared by every caller: set, planned
                // and reset under one lock (FFTW serialises its planner anyway).
                std::lock_guard<std::mutex> planning(planner_mutex_);
                const int parts = key.n >= split_length ? static_cast<int>(split_parts) : 1;
                plan_in_parts(key.is_double, parts);
                handle = make();
                plan_in_parts(key.is_double, 1);
            }
            if (!handle) throw std::runtime_error("FFTW could not plan the transform");
            plan = std::make_shared<Plan>(handle, key.is_double);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            made.set_exception(std::current_exception());
            drop_planning_locked(key);
            throw;
        }
        std::vector<std::shared_ptr<Plan>> evicted;  // destroyed after unlocking
        std::lock_guard<std::mutex> lock(mutex_);
        made.set_value(plan);
        drop_planning_locked(key);
        plans_.emplace_front(key, plan);
        total_length_ += key.n;
        while (plans_.size() > 1 && (plans_.size() > max_plans || total_length_ > max_total_length)) {
            total_length_ -= plans_.back().first.n;
            evicted.push_back(std::move(plans_.back().second));
            plans_.pop_back();
        }
        return plan;
    }

    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return plans_.size();
    }

private:
    static void plan_in_parts(bool is_double, int parts) {
        if (is_double)
            Fftw<double>::plan_in_parts(parts);
        else
            Fftw<float>::plan_in_parts(parts);
    }

    void drop_planning_locked(const PlanKey& key) {
        for (auto it = planning_.begin(); it != planning_.end(); ++it)
            if (it->first == key) {
                planning_.erase(it);
                return;
            }
    }

    std::mutex mutex_;
    std::mutex planner_mutex_;
    std::once_flag thread_safe_once_;
    std::list<std::pair<PlanKey, std::shared_ptr<Plan>>> plans_;
    std::vector<std::pair<PlanKey, std::shared_future<std::shared_ptr<Plan>>>> planning_;
    std::size_t total_length_ = 0;
};

PlanCache& plan_cache() {
    static PlanCache cache;
    return cache;
}

template <Real T>
void require_aligned(const void* p) {
    if (Fftw<T>::alignment_of(static_cast<const T*>(p)) != 0)
        throw std::invalid_argument("vfft: array not aligned as vfft::Buffer");
}

void require_length(std::size_t n) {
    if (n == 0) throw std::invalid_argument("vfft: transform length must be at least 1");
}

fftw_iodim64 dim(std::size_t n) {
    return fftw_iodim64{static_cast<std::ptrdiff_t>(n), 1, 1};
}

template <Real T>
std::shared_ptr<Plan> real_forward_plan(T* in, std::complex<T>* out, std::size_t n) {
    using F = Fftw<T>;
    PlanKey key{Kind::r2c, std::is_same_v<T, double>, static_cast<void*>(in) == out, n};
    return plan_cache().get(key, [&] {
        auto d = dim(n);
        return static_cast<void*>(F::r2c(&d, in, reinterpret_cast<typename F::cpx*>(out)));
    });
}

template <Real T>
std::shared_ptr<Plan> real_inverse_plan(std::complex<T>* in, T* out, std::size_t n) {
    using F = Fftw<T>;
    PlanKey key{Kind::c2r, std::is_same_v<T, double>, static_cast<void*>(in) == out, n};
    return plan_cache().get(key, [&] {
        auto d = dim(n);
        return static_cast<void*>(F::c2r(&d, reinterpret_cast<typename F::cpx*>(in), out));
    });
}

template <Real T>
void scale(T* values, std::size_t count, std::size_t n) {
    const T factor = inverse_scale<T>(n);
    for (std::size_t i = 0; i < count; ++i) values[i] *= factor;
}

// numpy's inverse real transform reads only the real parts of the DC and Nyquist bins.
template <Real T>
void drop_edge_imaginary(std::complex<T>* bins, std::size_t n) {
    bins[0].imag(T(0));
    if (n % 2 == 0) bins[n / 2].imag(T(0));
}

template <Real T>
void complex_transform(const std::complex<T>* in, std::complex<T>* out, std::size_t n, bool inverse) {
    using F = Fftw<T>;
    require_length(n);
    require_aligned<T>(in);
    require_aligned<T>(out);
    if (n == 1) {  // FFTW's plans for length 1 cannot run on new arrays
        out[0] = in[0];
        return;
    }
    auto* src = const_cast<std::complex<T>*>(in);  // FFTW keeps the input of c2c transforms
    PlanKey key{inverse ? Kind::c2c_backward : Kind::c2c_forward, std::is_same_v<T, double>, in == out, n};
    auto plan = plan_cache().get(key, [&] {
        auto d = dim(n);
        return static_cast<void*>(F::c2c(&d, reinterpret_cast<typename F::cpx*>(src),
                                         reinterpret_cast<typename F::cpx*>(out),
                                         inverse ? FFTW_BACKWARD : FFTW_FORWARD));
    });
    F::exec_c2c(static_cast<typename F::plan>(plan->handle), reinterpret_cast<typename F::cpx*>(src),
                reinterpret_cast<typename F::cpx*>(out));
    if (inverse) scale(reinterpret_cast<T*>(out), 2 * n, n);
}

}  // namespace

template <Real T>
void Buffer<T>::resize(std::size_t count) {
    if (count <= size_ && data_) return;
    release();
    if (count == 0) return;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(Fftw<T>::alloc(count * sizeof(T)));
    if (!data_) throw std::bad_alloc();
    size_ = count;
}

template <Real T>
void Buffer<T>::release() noexcept {
    if (data_) Fftw<T>::dealloc(data_);
    data_ = nullptr;
    size_ = 0;
}

template <Real T>
void rfft(const T* in, std::complex<T>* out, std::size_t n) {
    using F = Fftw<T>;
    require_length(n);
    require_aligned<T>(in);
    require_aligned<T>(out);
    if (n == 1) {  // FFTW's plans for length 1 cannot run on new arrays
        out[0] = {in[0], T(0)};
        return;
    }
    auto* src = const_cast<T*>(in);  // out-of-place r2c keeps its input
    auto plan = real_forward_plan<T>(src, out, n);
    F::exec_r2c(static_cast<typename F::plan>(plan->handle), src, reinterpret_cast<typename F::cpx*>(out));
}

template <Real T>
void rfft_inplace(T* buf, std::size_t n) {
    using F = Fftw<T>;
    require_length(n);
    require_aligned<T>(buf);
    auto* bins = reinterpret_cast<std::complex<T>*>(buf);
    if (n == 1) {
        bins[0] = {buf[0], T(0)};
        return;
    }
    auto plan = real_forward_plan<T>(buf, bins, n);
    F::exec_r2c(static_cast<typename F::plan>(plan->handle), buf, reinterpret_cast<typename F::cpx*>(bins));
}

template <Real T>
void irfft(const std::complex<T>* in, T* out, std::size_t n) {
    using F = Fftw<T>;
    require_length(n);
    require_aligned<T>(in);
    require_aligned<T>(out);
    if (n == 1) {
        out[0] = in[0].real();
        return;
    }
    // FFTW's c2r overwrites its input: work on a copy.
    Buffer<T> bins(padded_real_size(n));
    std::copy(in, in + n / 2 + 1, bins.complex_data());
    drop_edge_imaginary(bins.complex_data(), n);
    auto plan = real_inverse_plan<T>(bins.complex_data(), out, n);
    F::exec_c2r(static_cast<typename F::plan>(plan->handle),
                reinterpret_cast<typename F::cpx*>(bins.complex_data()), out);
    scale(out, n, n);
}

template <Real T>
void irfft_unscaled_inplace(T* buf, std::size_t n) {
    using F = Fftw<T>;
    require_length(n);
    require_aligned<T>(buf);
    auto* bins = reinterpret_cast<std::complex<T>*>(buf);
    if (n == 1) {
        buf[0] = bins[0].real();
        return;
    }
    drop_edge_imaginary(bins, n);
    auto plan = real_inverse_plan<T>(bins, buf, n);
    F::exec_c2r(static_cast<typename F::plan>(plan->handle), reinterpret_cast<typename F::cpx*>(bins), buf);
}

template <Real T>
void irfft_inplace(T* buf, std::size_t n) {
    irfft_unscaled_inplace(buf, n);
    if (n > 1) scale(buf, n, n);
}

template <Real T>
void fft(const std::complex<T>* in, std::complex<T>* out, std::size_t n) {
    complex_transform(in, out, n, false);
}

template <Real T>
void ifft(const std::complex<T>* in, std::complex<T>* out, std::size_t n) {
    complex_transform(in, out, n, true);
}

std::size_t cached_plan_count() {
    return plan_cache().size();
}

#define VFFT_INSTANTIATE(T)                                                      \
    template class Buffer<T>;                                                    \
    template void rfft<T>(const T*, std::complex<T>*, std::size_t);              \
    template void rfft_inplace<T>(T*, std::size_t);                              \
    template void irfft<T>(const std::complex<T>*, T*, std::size_t);             \
    template void irfft_inplace<T>(T*, std::size_t);                             \
    template void irfft_unscaled_inplace<T>(T*, std::size_t);                    \
    template void fft<T>(const std::complex<T>*, std::complex<T>*, std::size_t); \
    template void ifft<T>(const std::complex<T>*, std::complex<T>*, std::size_t);
VFFT_INSTANTIATE(float)
VFFT_INSTANTIATE(double)
#undef VFFT_INSTANTIATE

}  // namespace vfft
