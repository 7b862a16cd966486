/*
 * Rounds exact GMP rationals to integers or to the nearest double, with integer arithmetic
 * deciding the rounding. The code works on numerator and denominator directly, and the denominator
 * has to be positive for the remainder comparisons to hold.
 */
#include "pykit/rational.h"

#include <cmath>
#include <limits>

namespace pykit {

mpz_class floor(const mpq_class& q) {
    mpz_class r;
    mpz_fdiv_q(r.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
    return r;
}

mpz_class ceil(const mpq_class& q) {
    mpz_class r;
    mpz_cdiv_q(r.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
    return r;
}

mpz_class trunc(const mpq_class& q) {
    mpz_class r;
    mpz_tdiv_q(r.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
    return r;
}

// -5/2 has floor -3 and remainder 1; twice 1 equals the denominator and -3 is odd, so the result
// is -2.
mpz_class round_half_even(const mpq_class& q) {
    mpz_class fl, rem;
    mpz_fdiv_qr(fl.get_mpz_t(), rem.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
    const int half = cmp(mpz_class(rem * 2), q.get_den());
    if (half > 0 || (half == 0 && mpz_odd_p(fl.get_mpz_t()))) ++fl;
    return fl;
}

double nearest_double(const mpz_class& num, const mpz_class& den) {
    if (num == 0) return 0.0;
    const mpz_class a = abs(num);
    // k = floor(log2(a / b)), so a / b lies in [2**k, 2**(k+1)).
    long k = static_cast<long>(mpz_sizeinbase(a.get_mpz_t(), 2)) -
             static_cast<long>(mpz_sizeinbase(den.get_mpz_t(), 2));
    {
        mpz_class scaled_den = den;
        mpz_class scaled_a = a;
        if (k >= 0)
            scaled_den <<= static_cast<unsigned long>(k);
        else
            scaled_a <<= static_cast<unsigned long>(-k);
        // Bit lengths alone can be one too high: 5/3 gives 3 - 2 = 1, but 5 < 3 * 2, so k drops to
        // 0.
        if (scaled_a < scaled_den) --k;
    }
    const double inf = std::numeric_limits<double>::infinity();
    if (k > 1023) return num < 0 ? -inf : inf;
    // Scale so the integer part holds the 53 significant bits (fewer below the normal
    // range, where the unit is 2**-1074), then round the remainder half to even.
    const long s = k >= -1022 ? 52 - k : 1074;
    mpz_class n = a, d = den;
    if (s >= 0)
        n <<= static_cast<unsigned long>(s);
    else
        d <<= static_cast<unsigned long>(-s);
    mpz_class q, r;
    mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
    const int half = cmp(mpz_class(r * 2), d);
    // Rounding up can carry to 2**53, still exact in a double; at k = 1023 ldexp then gives
    // infinity.
    if (half > 0 || (half == 0 && mpz_odd_p(q.get_mpz_t()))) ++q;
    const double result = std::ldexp(q.get_d(), static_cast<int>(-s));  // q <= 2**53: exact
    return num < 0 ? -result : result;
}

}  // namespace pykit
