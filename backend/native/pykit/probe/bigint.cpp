// Probe bindings of the kit's GMP conversions and exact arithmetic.
#include "pykit/bigint.h"
#include "probe.h"

namespace pykit::probe {
namespace {

nb::object ordering(std::partial_ordering o) {
    // Unordered has to be tested first: both comparisons with 0 are false for it, so it would
    // otherwise come out as 0, the value for equal.
    if (o == std::partial_ordering::unordered) return nb::none();
    return nb::int_(o < 0 ? -1 : o > 0 ? 1 : 0);
}

void bind(nb::module_& m) {
    m.def("int_roundtrip", [](nb::handle x) { return to_pyint(to_mpz(x)); });
    m.def("fraction_roundtrip", [](nb::handle x) { return to_fraction(to_mpq(x)); });
    m.def("fraction_to_float", [](nb::handle x) { return to_double(to_mpq(x)); });
    m.def("int_to_float", [](nb::handle x) { return to_double(to_mpz(x)); });
    m.def("exact_fraction", [](double x) { return to_fraction(exact_fraction(x)); });
    m.def("repr_fraction", [](double x) { return to_fraction(repr_fraction(x)); });
    m.def("fraction_compare", [](nb::handle a, double b) { return ordering(compare(to_mpq(a), b)); });
    m.def("fraction_floor", [](nb::handle q) { return to_pyint(floor(to_mpq(q))); });
    m.def("fraction_ceil", [](nb::handle q) { return to_pyint(ceil(to_mpq(q))); });
    m.def("fraction_trunc", [](nb::handle q) { return to_pyint(trunc(to_mpq(q))); });
    m.def("fraction_round", [](nb::handle q) { return to_pyint(round_half_even(to_mpq(q))); });
    m.def("fraction_round_ndigits",
          [](nb::handle q, long n) { return to_fraction(round_ndigits(to_mpq(q), n)); });
    m.def("bigint_floordiv",
          [](nb::handle a, nb::handle b) { return to_pyint(floordiv(to_mpz(a), to_mpz(b))); });
    m.def("bigint_mod", [](nb::handle a, nb::handle b) { return to_pyint(mod(to_mpz(a), to_mpz(b))); });
    // The floordiv and mod overloads are chosen by the GMP type of the operands. For fractions the
    // quotient returns as an int and the remainder as a fraction: 7/2 by 2 gives 1 and 3/2.
    m.def("fraction_floordiv",
          [](nb::handle a, nb::handle b) { return to_pyint(floordiv(to_mpq(a), to_mpq(b))); });
    m.def("fraction_mod", [](nb::handle a, nb::handle b) { return to_fraction(mod(to_mpq(a), to_mpq(b))); });
    m.def("bigint_bitops", [](nb::handle a, nb::handle b, unsigned long shift) {
        const mpz_class x = to_mpz(a), y = to_mpz(b);
        // GMP treats negative numbers as infinite two's complement, as Python does: for -5 and 3,
        // and/or/xor give 3, -5 and -8. Its C++ >> rounds towards minus infinity, so -5 >> 1 is
        // -3.
        return nb::make_tuple(to_pyint(x & y), to_pyint(x | y), to_pyint(x ^ y),
                              to_pyint(mpz_class(x >> shift)));
    });
}

// Nothing reads this object: constructing it while the extension loads queues bind before the
// module body runs.
const ProbeRegistrar registrar(bind);

}  // namespace
}  // namespace pykit::probe
