// _pykit_example, continued: text grammars, regular expressions and Unicode rules, dates
// and local time, all by the running interpreter's rules.
#include "pykit/text.h"
#include "example.h"
#include "pykit/dates.h"
#include "pykit/module.h"

namespace nb = nanobind;
using namespace nb::literals;

// Binds small wrappers for parsing text, matching patterns and handling dates to the module `m`;
// most pass their Python arguments straight to a pykit function. The decimal context and the
// compiled pattern are stored as module attributes here, and the functions that need them fetch
// them by name on each call.
void add_text(nb::module_& m) {
    // ---- Text grammars ----------------------------------------------------------
    m.attr("_DECIMAL_CTX") = pykit::new_decimal_context();
    m.def(
        "parse_fraction", [](nb::handle text) { return pykit::to_fraction(text); }, "text"_a);
    m.def(
        "parse_int", [](nb::handle text, int base) { return pykit::to_int(text, base); }, "text"_a,
        "base"_a = 10);
    m.def(
        "parse_float", [](nb::handle x) { return pykit::to_double(x); }, "x"_a);
    // A borrowed handle: the lambdas that capture it add no reference to the module, which already
    // owns them, so no reference cycle forms.
    nb::handle self = m;
    // Decimal(text) rounded to milliseconds, half to even, in the module's own context.
    m.def(
        "quantize_ms",
        [self](nb::handle text) {
            nb::object ctx = pykit::module_global(self, "_DECIMAL_CTX");
            nb::object d = pykit::to_decimal(text, ctx);
            // The exponent of 0.001 fixes three decimal places: "1.0005" is a tie and gives 1.000,
            // "1.0015" gives 1.002.
            return d.attr("quantize")(pykit::to_decimal(nb::str("0.001"), ctx), "context"_a = ctx);
        },
        "text"_a);

    // ---- Regular expressions and str methods -----------------------------------
    m.attr("_TC_RE") = pykit::re_compile(R"(^(\d{2}):(\d{2}):(\d{2})([:;])(\d{2})$)");
    // Checks the shape only, not the ranges: 99:99:99:99 matches too. The separator before the
    // last pair is a group of its own.
    m.def(
        "tc_fields",
        [self](nb::handle text) -> nb::object {
            nb::object match = pykit::module_global(self, "_TC_RE").attr("match")(text);
            // "01:02:03;04" gives ('01', '02', '03', ';', '04'), all still strings; text that does
            // not match gives None.
            return match.is_none() ? match : match.attr("groups")();
        },
        "text"_a);
    // Case folding goes further than lowercasing: "Straße" and "STRASSE" both fold to "strasse"
    // and compare equal.
    m.def(
        "same_folded", [](nb::str a, nb::str b) { return a.attr("casefold")().equal(b.attr("casefold")()); },
        "a"_a, "b"_a);
    m.def(
        "clean_name", [](nb::str s) { return s.attr("strip")(); }, "s"_a);
    // A C++ scan with the interpreter's per-character predicates.
    m.def(
        "count_alpha",
        [](nb::str s) {
            // The length counts code points, not UTF-8 bytes, so every index below n is one whole
            // character.
            Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr()), count = 0;
            for (Py_ssize_t i = 0; i < n; ++i) count += pykit::is_alpha(PyUnicode_READ_CHAR(s.ptr(), i));
            return count;
        },
        "s"_a);
    // None is accepted as an argument here, so posix_name itself decides what it means.
    m.def(
        "name", [](nb::handle path) { return pykit::posix_name(path); }, "path"_a.none());
    m.def(
        "stem", [](nb::handle path) { return pykit::posix_stem(path); }, "path"_a.none());

    // ---- Dates and local time -----------------------------------------------------
    m.def(
        "local_dt", [](nb::handle ts) { return pykit::local_datetime(ts); }, "ts"_a);
    m.def(
        "local_ts", [](nb::handle dt) { return pykit::timestamp_of(dt); }, "dt"_a);
    m.def(
        "seconds_between", [](nb::handle a, nb::handle b) { return pykit::seconds_between(a, b); }, "a"_a,
        "b"_a);
    m.def(
        "parse_iso", [](nb::handle text) { return pykit::from_isoformat(text); }, "text"_a);
    m.def(
        "parse_time", [](nb::handle text, nb::handle format) { return pykit::strptime(text, format); },
        "text"_a, "format"_a);
}
