// Measures how fast the FFT library behind vfft transforms real data of each candidate
// length and writes the table that vfft::fast_real_len() reads
// (backend/native/fft/src/fast_lengths.inc): every candidate with its time.
//
// Candidates are the even 7-smooth lengths (2^a 3^b 5^c 7^d) from 4096 up to --max; above
// 2^20 only those with a >= 5, b <= 4, c <= 4 and d <= 2 (the others are never among the
// fastest there, and measuring every one would take hours). Each candidate is timed as one
// in-place forward and one inverse float transform, the plans made first, taking the best of
// several runs; the table holds that time in nanoseconds.
//
// Run by hand after a release configure, from the repository root, on a quiet machine:
//   cmake --build --preset release --target fft_fast_lengths
//   build/release/backend/native/fft/fft_fast_lengths --out backend/native/fft/src/fast_lengths.inc
// The table is committed; nothing is measured at run time, so results never depend on the
// machine they run on.
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vfft/fft.h"

namespace {

struct Candidate {
    std::size_t n;
    double seconds = 0.0;
};

std::vector<Candidate> candidates(std::size_t max) {
    std::vector<Candidate> out;
    for (std::size_t p2 = 2; p2 <= max; p2 *= 2)
        for (std::size_t p3 = p2; p3 <= max; p3 *= 3)
            for (std::size_t p5 = p3; p5 <= max; p5 *= 5)
                for (std::size_t n = p5; n <= max; n *= 7) {
                    if (n < 4096) continue;
                    if (n > (std::size_t{1} << 20)) {
                        std::size_t a = 0, b = 0, c = 0, d = 0, x = n;
                        for (; x % 2 == 0; x /= 2) ++a;
                        for (; x % 3 == 0; x /= 3) ++b;
                        for (; x % 5 == 0; x /= 5) ++c;
                        for (; x % 7 == 0; x /= 7) ++d;
                        if (a < 5 || b > 4 || c > 4 || d > 2) continue;
                    }
                    out.push_back({n});
                }
    std::sort(out.begin(), out.end(), [](const Candidate& l, const Candidate& r) { return l.n < r.n; });
    return out;
}

double time_pair(std::size_t n, vfft::Buffer<float>& buf, std::mt19937& rng) {
    using clock = std::chrono::steady_clock;
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const std::size_t size = vfft::padded_real_size(n);
    buf.resize(size);
    for (std::size_t i = 0; i < size; ++i) buf.data()[i] = dist(rng);
    vfft::rfft_inplace(buf.data(), n);  // plans made here, not timed
    vfft::irfft_inplace(buf.data(), n);
    double best = 1e300, spent = 0.0;
    for (int run = 0; run < 25 && (run < 3 || spent < 0.05); ++run) {
        const auto t0 = clock::now();
        vfft::rfft_inplace(buf.data(), n);
        vfft::irfft_inplace(buf.data(), n);
        const double s = std::chrono::duration<double>(clock::now() - t0).count();
        best = std::min(best, s);
        spent += s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t max = std::size_t{1} << 27;
    std::string out_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--max")) max = std::stoull(argv[i + 1]);
        if (!std::strcmp(argv[i], "--out")) out_path = argv[i + 1];
    }
    std::vector<Candidate> all = candidates(max);
    std::fprintf(stderr, "%zu candidates up to %zu\n", all.size(), max);
    vfft::Buffer<float> buf;
    std::mt19937 rng(12345);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].seconds = time_pair(all[i].n, buf, rng);
        if (all[i].n > (std::size_t{1} << 20))
            std::fprintf(stderr, "%zu %.6f s\n", all[i].n, all[i].seconds);
        if (all[i].n > (std::size_t{1} << 22)) buf.release();
    }
    utsname u{};
    uname(&u);
    std::FILE* f = out_path.empty() ? stdout : std::fopen(out_path.c_str(), "w");
    if (!f) {
        std::perror(out_path.c_str());
        return 1;
    }
    std::fprintf(f,
                 "// {length, nanoseconds of one forward and one inverse float transform}, ascending:\n"
                 "// every even 7-smooth length from 4096 up to %zu (above 2^20 a subset). Written by\n"
                 "// bench/fft/fast_lengths.cpp (%s %s); do not edit by hand.\n",
                 max, u.machine, u.release);
    for (const Candidate& c : all)
        std::fprintf(f, "{%zu, %llu},\n", c.n, static_cast<unsigned long long>(c.seconds * 1e9 + 0.5));
    if (f != stdout) std::fclose(f);
    return 0;
}
