// The tests' draws: libstdc++'s streams, with a log and an exp of their own, the same bits on
// any processor.
#include "testing/draws.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

// How many ulps of b apart a and b lie.
template <class T>
double ulps(T a, T b) {
    return std::fabs(static_cast<double>(a) - static_cast<double>(b)) /
           static_cast<double>(std::nextafter(std::fabs(b), std::numeric_limits<T>::infinity()) - std::fabs(b));
}

// FNV-1a over the bits of the values.
struct Digest {
    std::uint64_t h = 14695981039346656037ull;
    template <class T>
    void add(T v) {
        unsigned char bytes[sizeof v];
        std::memcpy(bytes, &v, sizeof v);
        for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    }
};

TEST(Draws, LogAndExpWithinTwoUlps) {
    // against long double's (x87 code, one path on every processor), rounded once to double
    std::mt19937_64 g(11);
    for (int i = 0; i < 200000; ++i) {
        const double x = std::ldexp(1.0 + draws::canonical<double>(g), static_cast<int>(g() % 2000) - 1000);
        ASSERT_LE(ulps(draws::log(x), static_cast<double>(std::log(static_cast<long double>(x)))), 2) << "x=" << x;
        const double y = (draws::canonical<double>(g) - 0.5) * 1400;
        ASSERT_LE(ulps(draws::exp(y), static_cast<double>(std::exp(static_cast<long double>(y)))), 2) << "y=" << y;
    }
    EXPECT_EQ(draws::log(1.0), 0.0);
    EXPECT_EQ(draws::exp(0.0), 1.0);
    EXPECT_EQ(draws::exp(800.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(draws::exp(-800.0), 0.0);
}

// libstdc++'s draws from the same seed: the same values, but for the C library's last bits
// (its log within an ulp, ours within two, and the multiplier's few roundings after them).
template <class Engine, class Theirs, class Ours>
void same_stream(std::uint32_t seed, Theirs theirs, Ours ours, double most_ulps) {
    Engine a(seed), b(seed);
    for (int i = 0; i < 20000; ++i) {
        const auto t = theirs(a), o = ours(b);
        ASSERT_LE(ulps(o, t), most_ulps) << "seed " << seed << ", draw " << i;
    }
    EXPECT_EQ(a(), b()) << "seed " << seed;  // the engines read as far
}

TEST(Draws, LibstdcxxStreams) {
    for (std::uint32_t seed : {1u, 7u, 2024u}) {
        same_stream<std::mt19937>(seed, std::normal_distribution<double>(), draws::Normal<double>(), 4);
        same_stream<std::mt19937>(seed, std::normal_distribution<float>(), draws::Normal<float>(), 4);
        same_stream<std::mt19937_64>(seed, std::normal_distribution<double>(), draws::Normal<double>(), 4);
        same_stream<std::mt19937>(seed, std::lognormal_distribution<double>(1.5, 0.5), draws::Lognormal<double>(1.5, 0.5), 4);
    }
}

TEST(Draws, TheSameBitsOnEveryProcessor) {
    // Set down once; they hold on the processor's other code paths too (other_paths).
    std::mt19937 g(1);
    draws::Normal<double> nd;
    draws::Normal<float> nf(0.0f, 0.2f);
    draws::Lognormal<double> ln(0.0, 0.6);
    Digest d;
    for (int i = 0; i < 30000; ++i) {
        d.add(nd(g));
        d.add(nf(g));
        d.add(ln(g));
    }
    EXPECT_EQ(d.h, 18435674889458911491u);
}

}  // namespace
