#include "vfft/fft.h"

#include <gtest/gtest.h>
#include "testing/draws.h"
#include "testing/roundoff.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Smallest p-smooth number >= n by brute force (p = 5 or 11).
std::size_t smooth_at_least(std::size_t n, std::size_t p) {
    for (std::size_t m = std::max<std::size_t>(n, 1);; ++m) {
        std::size_t r = m;
        for (std::size_t f : {2, 3, 5, 7, 11})
            if (f <= p)
                while (r % f == 0) r /= f;
        if (r == 1) return m;
    }
}

TEST(NextFastLen, SmallLengthsAndSmoothness) {
    EXPECT_EQ(vfft::next_fast_len(0, true), 0u);
    for (std::size_t n = 1; n <= 6; ++n) EXPECT_EQ(vfft::next_fast_len(n, true), n);
    for (std::size_t n = 1; n <= 12; ++n) EXPECT_EQ(vfft::next_fast_len(n, false), n);
    for (std::size_t n = 7; n <= 20000; ++n) {
        ASSERT_EQ(vfft::next_fast_len(n, true), smooth_at_least(n, 5)) << n;
        ASSERT_EQ(vfft::next_fast_len(n, false), smooth_at_least(n, 11)) << n;
    }
    EXPECT_EQ(vfft::next_fast_len(33'600'001, true), 33'750'000u);
}

TEST(NextFastLen, RefusesLengthsThatWouldOverflow) {
    const std::size_t limit = SIZE_MAX / 11 + 1;
    EXPECT_NO_THROW(vfft::next_fast_len(limit, true));
    EXPECT_THROW(vfft::next_fast_len(limit + 1, true), std::length_error);
    EXPECT_THROW(vfft::next_fast_len(limit + 1, false), std::length_error);
}

TEST(FastRealLen, MeasuredLengthNearScipysChoice) {
    auto smooth7 = [](std::size_t r) {
        for (std::size_t f : {2, 3, 5, 7})
            while (r % f == 0) r /= f;
        return r == 1;
    };
    std::vector<std::size_t> targets;
    for (std::size_t n = 0; n <= 300'000; ++n) targets.push_back(n);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20'000; ++i) targets.push_back(300'000 + rng() % (std::size_t{1} << 28));
    std::sort(targets.begin(), targets.end());
    std::size_t previous = 0;
    for (std::size_t n : targets) {
        const std::size_t r = vfft::fast_real_len(n), plain = vfft::next_fast_len(n, true);
        ASSERT_GE(r, n);
        ASSERT_LE(r, plain + plain / 64) << n;  // at most 1/64 longer than scipy's choice
        ASSERT_GE(r, previous) << n;
        if (plain + plain / 64 < 4096) {  // below the table
            ASSERT_EQ(r, plain) << n;
        }
        if (r != plain) {
            ASSERT_TRUE(smooth7(r) && r % 2 == 0) << n;
        }
        previous = r;
    }
}

TEST(SharedRealLen, LadderOfRungsAtMostASixteenthAboveTheLength) {
    constexpr std::size_t floor = std::size_t{1} << 20, table_top = std::size_t{1} << 27;
    std::vector<std::size_t> targets{0, 1, 4095, 4096, floor - 1, floor, floor + 1, table_top, table_top + 1};
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20'000; ++i) targets.push_back(rng() % (std::size_t{1} << 28));
    std::sort(targets.begin(), targets.end());
    std::size_t previous = 0;
    for (std::size_t n : targets) {
        const std::size_t r = vfft::shared_real_len(n);
        ASSERT_GE(r, n);
        ASSERT_GE(r, previous) << n;
        previous = r;
        if (n < floor || r > table_top) {
            ASSERT_EQ(r, vfft::fast_real_len(n)) << n;
        } else {
            ASSERT_LE(r, n + n / 16) << n;
        }
    }
    // Walking the ladder: a rung is its own length, and every length between two rungs takes
    // the upper one, so a correlation never gets fewer values than it needs at a step.
    std::size_t rungs = 0;
    for (std::size_t r = vfft::shared_real_len(floor); r < table_top; ++rungs) {
        ASSERT_EQ(vfft::shared_real_len(r), r);
        const std::size_t next = vfft::shared_real_len(r + 1);
        ASSERT_GT(next, r);
        ASSERT_EQ(vfft::shared_real_len(r + (next - r) / 2), next) << r;
        ASSERT_EQ(vfft::shared_real_len(next - 1), next) << r;
        r = next;
    }
    EXPECT_GT(rungs, 7u * 16u / 2u);  // seven octaves, at least eight rungs each
    // The clips of an hour's event at 4 kHz (1 to 10 minutes against the hour) share a few
    // lengths where fast_real_len gives them a dozen.
    std::vector<std::size_t> shared, fast;
    for (std::size_t sec = 60; sec <= 600; sec += 10) {
        shared.push_back(vfft::shared_real_len(3600 * 4000 + sec * 4000 - 1));
        fast.push_back(vfft::fast_real_len(3600 * 4000 + sec * 4000 - 1));
    }
    const auto distinct = [](std::vector<std::size_t> v) {
        return static_cast<std::size_t>(std::unique(v.begin(), v.end()) - v.begin());
    };
    EXPECT_LE(distinct(shared), 5u);
    EXPECT_GT(distinct(fast), distinct(shared));
}

// Reference DFT in long double.
std::vector<std::complex<long double>> dft(const std::vector<std::complex<long double>>& x, int sign) {
    const std::size_t n = x.size();
    std::vector<std::complex<long double>> y(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<long double> s = 0;
        for (std::size_t j = 0; j < n; ++j) {
            long double a = sign * 2 * std::numbers::pi_v<long double> *
                            static_cast<long double>((k * j) % n) / static_cast<long double>(n);
            s += x[j] * std::complex<long double>(std::cos(a), std::sin(a));
        }
        y[k] = s;
    }
    return y;
}

template <class T>
class Transforms : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Transforms, Precisions);

TYPED_TEST(Transforms, MatchTheDefinitionAndRoundTrip) {
    using T = TypeParam;
    const double u = std::is_same_v<T, float> ? roundoff::kU32 : roundoff::kU;
    std::mt19937 rng(7);
    draws::Normal<double> g;
    for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 12, 17, 31, 60, 97, 128, 243, 1000}) {
        vfft::Buffer<T> x(n), rebuilt(n);
        vfft::Buffer<T> bins(vfft::padded_real_size(n));
        std::vector<std::complex<long double>> ref_in(n);
        for (std::size_t i = 0; i < n; ++i) {
            x.data()[i] = static_cast<T>(g(rng));
            ref_in[i] = x.data()[i];
        }
        const auto ref = dft(ref_in, -1);
        vfft::rfft(x.data(), bins.complex_data(), n);
        double scale = 0;
        for (auto v : ref) scale = std::max(scale, static_cast<double>(std::abs(v)));
        // Each bin is within fft_error(n) of the transform's norm √n·‖x‖ (roundoff.h), and the
        // largest bin is at least ‖x‖ (Parseval): within fft_error·√n of it. A round trip is
        // within that of ‖x‖ for each of its two transforms, and two roundings of each sample.
        const double tol = roundoff::fft_error(n, u) * std::sqrt(static_cast<double>(n));
        double norm = 0, largest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            norm += static_cast<double>(x.data()[i]) * x.data()[i];
            largest = std::max(largest, std::fabs(static_cast<double>(x.data()[i])));
        }
        const double trip = 2 * roundoff::fft_error(n, u) * std::sqrt(norm) * (1 + n * u) + 2 * u * largest;
        for (std::size_t k = 0; k <= n / 2; ++k)
            ASSERT_NEAR(std::abs(std::complex<long double>(bins.complex_data()[k]) - ref[k]) / scale, 0, tol)
                << "n=" << n << " k=" << k;

        // The inverse ignores imaginary parts of DC and Nyquist, as numpy does.
        bins.complex_data()[0].imag(T(5));
        if (n % 2 == 0) bins.complex_data()[n / 2].imag(T(-3));
        const auto kept = bins.complex_data()[0];
        vfft::irfft(bins.complex_data(), rebuilt.data(), n);
        EXPECT_EQ(bins.complex_data()[0], kept) << "input must be kept";
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(rebuilt.data()[i], x.data()[i], trip) << n;

        // In place agrees with out of place (FFTW may pick another algorithm, so not bit for bit).
        vfft::Buffer<T> inplace(vfft::padded_real_size(n));
        std::copy(x.data(), x.data() + n, inplace.data());
        vfft::rfft_inplace(inplace.data(), n);
        vfft::rfft(x.data(), bins.complex_data(), n);
        for (std::size_t k = 0; k <= n / 2; ++k)
            ASSERT_NEAR(std::abs(inplace.complex_data()[k] - bins.complex_data()[k]) / scale, 0, 2 * tol)
                << "n=" << n << " k=" << k;
        vfft::irfft_inplace(inplace.data(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(inplace.data()[i], x.data()[i], trip) << "n=" << n << " i=" << i;

        // Complex transforms, in and out of place.
        vfft::Buffer<T> c(2 * n), out(2 * n);
        std::vector<std::complex<long double>> cref(n);
        for (std::size_t i = 0; i < n; ++i) {
            c.complex_data()[i] = {static_cast<T>(g(rng)), static_cast<T>(g(rng))};
            cref[i] = c.complex_data()[i];
        }
        const auto fref = dft(cref, -1);
        vfft::fft(c.complex_data(), out.complex_data(), n);
        double cs = 0;
        for (auto v : fref) cs = std::max(cs, static_cast<double>(std::abs(v)));
        double cnorm = 0, clargest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            cnorm += std::norm(std::complex<double>(c.complex_data()[i]));
            clargest = std::max(clargest, std::abs(std::complex<double>(c.complex_data()[i])));
        }
        const double ctrip = 2 * roundoff::fft_error(n, u) * std::sqrt(cnorm) * (1 + n * u) + 2 * u * clargest;
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_NEAR(std::abs(std::complex<long double>(out.complex_data()[k]) - fref[k]) / cs, 0, tol)
                << "n=" << n << " k=" << k;
        vfft::ifft(out.complex_data(), out.complex_data(), n);
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_NEAR(std::abs(out.complex_data()[k] - c.complex_data()[k]), 0, ctrip) << "n=" << n << " k=" << k;
    }
}

TEST(Transforms, RefuseMisalignedArraysAndZeroLength) {
    vfft::Buffer<float> b(64);
    EXPECT_THROW(vfft::rfft_inplace(b.data() + 1, 16), std::invalid_argument);
    EXPECT_THROW(vfft::rfft_inplace(b.data(), 0), std::invalid_argument);
}

// Many threads planning and executing the same and different lengths at once (run under
// ThreadSanitizer too): every result equals the one computed alone.
TEST(Transforms, ConcurrentUseGivesIdenticalResults) {
    const std::vector<std::size_t> lengths{96, 97, 1000, 4096, 6561, 10007, 15625, 65536};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<vfft::Buffer<float>> inputs;
    std::vector<std::vector<std::complex<float>>> expected;
    for (auto n : lengths) {
        vfft::Buffer<float> x(n);
        for (std::size_t i = 0; i < n; ++i) x.data()[i] = u(rng);
        vfft::Buffer<float> bins(vfft::padded_real_size(n));
        std::copy(x.data(), x.data() + n, bins.data());
        vfft::rfft_inplace(bins.data(), n);
        expected.emplace_back(bins.complex_data(), bins.complex_data() + n / 2 + 1);
        inputs.push_back(std::move(x));
    }
    std::vector<std::thread> threads;
    std::vector<int> failures(16, 0);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                std::size_t i = static_cast<std::size_t>(t + round) % lengths.size();
                std::size_t n = lengths[i];
                vfft::Buffer<float> work(vfft::padded_real_size(n));
                std::copy(inputs[i].data(), inputs[i].data() + n, work.data());
                vfft::rfft_inplace(work.data(), n);
                for (std::size_t k = 0; k <= n / 2; ++k)
                    if (work.complex_data()[k] != expected[i][k]) ++failures[t];
                vfft::irfft_inplace(work.data(), n);
                vfft::Buffer<double> d(vfft::padded_real_size(n));
                for (std::size_t k = 0; k < n; ++k) d.data()[k] = work.data()[k];
                vfft::rfft_inplace(d.data(), n);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 16; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_LE(vfft::cached_plan_count(), 32u);
}

// A transform long enough to be split gives the same bits on one thread, on several, and
// while another thread runs split transforms on the same helpers; and it is a transform.
TEST(Transforms, SplitTransformsDoNotDependOnTheThreadsThatRunThem) {
    const std::size_t n = vfft::split_length;
    const std::size_t padded = vfft::padded_real_size(n);
    vfft::Buffer<float> x(n);
    std::uint32_t state = 5;  // a cheap noise: the test runs under the sanitizers too
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        x.data()[i] = static_cast<float>(static_cast<std::int32_t>(state)) * 0x1p-31f;
    }

    // Forward on `threads` threads, then back without the 1/n: the spectrum's and the round
    // trip's first values, enough to tell two plans or a wrong split apart.
    // threads == 0: as many as a function returns, a different count at every parallel step.
    auto run = [&](unsigned threads, vfft::Buffer<float>& buf, std::vector<float>& bins, std::vector<float>& back) {
        static std::atomic<unsigned> steps{0};
        const auto scope = threads ? vfft::ParallelScope(threads)
                                   : vfft::ParallelScope(+[] { return 1 + steps.fetch_add(1) % 8; });
        std::memcpy(buf.data(), x.data(), n * sizeof(float));
        vfft::rfft_inplace(buf.data(), n);
        bins.assign(buf.data(), buf.data() + padded);
        vfft::irfft_unscaled_inplace(buf.data(), n);
        back.assign(buf.data(), buf.data() + 4096);
    };
    vfft::Buffer<float> buf(padded);
    std::vector<float> bins1, back1, bins, back;
    run(1, buf, bins1, back1);
    for (std::size_t i = 0; i < back1.size(); ++i)
        ASSERT_NEAR(back1[i] / static_cast<float>(n), x.data()[i], 1e-4f) << i;
    // The DC bin is the plain sum of the samples.
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += x.data()[i];
    EXPECT_NEAR(bins1[0], sum, 1.0);

    // Compared as bytes: bit for bit, and quick under the sanitizers.
    auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    for (unsigned threads : {8u, 3u, 0u}) {
        run(threads, buf, bins, back);
        EXPECT_TRUE(same(bins, bins1)) << threads << " threads";
        EXPECT_TRUE(same(back, back1)) << threads << " threads";
    }
    // Two threads sharing the helpers at once.
    vfft::Buffer<float> other(padded);
    std::vector<float> bins2, back2;
    std::thread second([&] { run(4, other, bins2, back2); });
    run(4, buf, bins, back);
    second.join();
    EXPECT_TRUE(same(bins, bins1) && same(bins2, bins1));
    EXPECT_TRUE(same(back, back1) && same(back2, back1));
}

}  // namespace
