#include "pykit/rational.h"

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

mpz_class round_half_even(const mpq_class& q) {
    mpz_class fl, rem;
    mpz_fdiv_qr(fl.get_mpz_t(), rem.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
    const int half = cmp(mpz_class(rem * 2), q.get_den());
    if (half > 0 || (half == 0 && mpz_odd_p(fl.get_mpz_t()))) ++fl;
    return fl;
}

}  // namespace pykit
