#pragma once
// numpy 1.26's float sums, bit for bit, Python-free (header only): what a C++ core library
// needs to reduce like numpy without linking the kit. npstats.h builds its reductions on it.
#include <algorithm>
#include <cstddef>

namespace pykit {

// numpy's pairwise_sum: sequential below 8 items, eight accumulators up to 128 items
// (PW_BLOCKSIZE), otherwise split at n/2 rounded down to a multiple of 8.
template <class T>
T pairwise_sum(const T* a, std::size_t n) {
    if (n < 8) {
        T res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        T r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// np.sum of a contiguous array: pairwise sums over blocks of 8192 items (numpy's buffer
// size) added left to right onto 0.
template <class T>
T buffered_sum(const T* a, std::size_t n) {
    constexpr std::size_t buffer = 8192;
    T total = 0;
    for (std::size_t i = 0; i < n; i += buffer) total += pairwise_sum(a + i, std::min(buffer, n - i));
    return total;
}

// np.mean of a contiguous float64 array of n > 0 items.
inline double buffered_mean(const double* a, std::size_t n) {
    return buffered_sum(a, n) / static_cast<double>(n);
}

}  // namespace pykit
