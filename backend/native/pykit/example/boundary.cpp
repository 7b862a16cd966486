// _pykit_example, continued: what crosses the boundary (signatures, lazy iterators,
// child processes, arrays, type tests, identity).
#include <memory>
#include <vector>

#include "example.h"
#include "pykit/arrays.h"
#include "pykit/errors.h"
#include "pykit/iterator.h"
#include "pykit/module.h"
#include "pykit/process.h"
#include "pykit/signature.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::Param;

namespace {

nb::tuple as_tuple(const std::vector<nb::object>& values) {
    nb::list items;
    for (const nb::object& v : values) items.append(v);
    return nb::tuple(items);
}

// ---- Signatures -------------------------------------------------------------------
// Where a function must give CPython's own TypeError text, bind *args/**kwargs with a
// Signature; elsewhere nb::arg / nb::kw_only() serve.
void add_signatures(nb::module_& m) {
    static const pykit::Signature motion_sig(
        "motion_step", {{"motion"}, {"in_frame", Param::keyword_only}, {"out_frame", Param::keyword_only}});
    m.def(
        "motion_step",
        [](nb::args args, nb::kwargs kwargs) {
            auto [motion, in_frame, out_frame] = motion_sig.bind<3>(args, kwargs);
            // Integers in the strict sense: a bool or a whole float is refused.
            if (!pykit::is_int_not_bool(in_frame) || !pykit::is_int_not_bool(out_frame))
                pykit::raise(PyExc_ValueError, "in_frame e out_frame devono essere interi");
            return nb::make_tuple(motion, in_frame, out_frame);
        },
        nb::sig("def motion_step(motion, *, in_frame, out_frame)"));

    static const pykit::Signature rich_sig("rich", {{"a", Param::positional_only},
                                                    {"b", Param::positional_only, nb::int_(1)},
                                                    {"c", Param::positional_or_keyword, nb::int_(2)},
                                                    {"d", Param::keyword_only},
                                                    {"e", Param::keyword_only, nb::int_(3)}});
    m.def(
        "rich", [](nb::args args, nb::kwargs kwargs) { return as_tuple(rich_sig.bind(args, kwargs)); },
        nb::sig("def rich(a, b=1, /, c=2, *, d, e=3)"));

    static const pykit::Signature pair_sig("pair", {{"x"}, {"y"}});
    m.def(
        "pair", [](nb::args args, nb::kwargs kwargs) { return as_tuple(pair_sig.bind(args, kwargs)); },
        nb::sig("def pair(x, y)"));
}

// ---- Lazy iterators and child processes -------------------------------------
// Lines of a child's standard output, one per pull. Nothing starts before the first
// pull; the child is killed and reaped however the sequence ends (exhaustion, error,
// close(), collection).
void add_children(nb::module_& m) {
    m.def(
        "child_lines",
        [](nb::object argv) {
            struct Run {
                nb::object argv, proc;
            };
            auto run = std::make_shared<Run>();
            run->argv = nb::list(argv);
            auto next = [run]() -> nb::object {
                nb::module_ subprocess = nb::module_::import_("subprocess");
                if (!run->proc.is_valid())
                    run->proc = subprocess.attr("Popen")(run->argv, "stdin"_a = subprocess.attr("DEVNULL"),
                                                         "stdout"_a = subprocess.attr("PIPE"));
                nb::object line = run->proc.attr("stdout").attr("readline")();
                if (nb::len(line) == 0) return nb::object();
                return line;
            };
            auto cleanup = [run]() {
                if (!run->proc.is_valid()) return;
                nb::object proc = run->proc;
                if (proc.attr("poll")().is_none()) {
                    proc.attr("kill")();
                }
                proc.attr("wait")();
                proc.attr("stdout").attr("close")();
            };
            return pykit::make_lazy_iterator(next, cleanup);
        },
        "argv"_a);

    m.def(
        "media_arg", [](nb::handle path) { return pykit::media_path_arg(path); }, "path"_a);
    // A text run limited in time; the message keeps only the first 500 characters.
    m.def(
        "run_tool",
        [](nb::object argv, nb::object timeout) -> nb::object {
            nb::object done = pykit::run_child(argv, timeout, /*text=*/true);
            if (nb::cast<int>(done.attr("returncode")) != 0) {
                nb::object err = done.attr("stderr")[nb::slice(nb::none(), nb::int_(500), nb::none())];
                pykit::raise(PyExc_RuntimeError, nb::str("tool failed: {}").format(err).c_str());
            }
            return done.attr("stdout");
        },
        "argv"_a, "timeout"_a);
}

// ---- Arrays ----------------------------------------------------------------------
void add_arrays(nb::module_& m) {
    // numpy converts the input (its types, its errors); the result is a new read-only
    // float64 array; the loop runs without the GIL.
    m.def(
        "scaled_copy",
        [](nb::handle x, double gain) {
            pykit::ArrayView<double> in = pykit::as_array<double>(x);
            std::vector<double> out(in.size());
            {
                nb::gil_scoped_release released;
                const double* p = in.data();
                for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i] * gain;
            }
            return pykit::to_numpy(std::move(out), /*readonly=*/true);
        },
        "x"_a, "gain"_a);
}

// ---- Type tests and identity -----------------------------------------------
void add_types_and_identity(nb::module_& m) {
    m.def(
        "type_checks",
        [](nb::handle v) {
            nb::object finite;
            try {
                finite = nb::bool_(pykit::is_finite(v));
            } catch (nb::python_error& e) {
                finite = nb::borrow(e.type().attr("__name__"));
            }
            return nb::make_tuple(pykit::is_exact_int(v), pykit::is_int_not_bool(v), pykit::is_real(v),
                                  pykit::is_integral(v), pykit::truthy(v), finite);
        },
        "v"_a);

    // The very PLACED_STATUSES of the service layer, bound at load.
    pykit::bind_name_as(m, "vontra_ko.config", "PLACED_STATUSES", "_PLACED");
    nb::handle self = m;
    // Gates write in place, in the documented order, and return the very list.
    m.def(
        "park_unplaced",
        [self](nb::list results) {
            nb::object placed = pykit::module_global(self, "_PLACED");
            for (nb::handle r : results) {
                int in = PySequence_Contains(placed.ptr(), nb::object(r.attr("status")).ptr());
                if (in < 0) throw nb::python_error();
                if (!in) {
                    r.attr("status") = "parked";
                    r.attr("gate_reason") = "not_placed";
                }
            }
            return results;
        },
        "results"_a);
}

}  // namespace

void add_boundary(nb::module_& m) {
    add_signatures(m);
    add_children(m);
    add_arrays(m);
    add_types_and_identity(m);
}
