// _pykit_example: every convention an analysis module follows, in small form.
// Later modules copy from here; each section names the convention it shows.
#include <atomic>
#include <chrono>
#include <thread>

#include <nanobind/nanobind.h>

#include "example.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/records.h"
#include "pykit/threads.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---- Records: a frozen dataclass validated and completed in C++ ----------------
void add_records(nb::module_& m) {
    pykit::Record span(m, "Span");
    span.field("start", "float")
        .field("end", "float")
        .field("label", "str", {.default_value = nb::str("")})
        // Computed by __post_init__; not an argument, not in repr or equality.
        .field("key", "str", {.init = false, .repr = false, .compare = false})
        .post_init([](nb::handle self) {
            double start = nb::cast<double>(self.attr("start"));
            double end = nb::cast<double>(self.attr("end"));
            if (end < start) pykit::raise(PyExc_ValueError, "fine prima dell'inizio");
            pykit::set_field(self, "key", nb::str("{}-{}").format(self.attr("start"), self.attr("end")));
        })
        .method(
            "includes",
            [](nb::handle self, double t) {
                return nb::cast<double>(self.attr("start")) <= t && t < nb::cast<double>(self.attr("end"));
            },
            "t"_a)
        .property("length", [](nb::handle self) {
            return nb::cast<double>(self.attr("end")) - nb::cast<double>(self.attr("start"));
        });
    span.make({.frozen = true});

    // A mutable record without an instance dict.
    pykit::Record task(m, "Task");
    task.field("clip_path", "str")
        .field("attempts", "int", {.default_value = nb::int_(0)})
        .field("notes", "list[str]", {.default_factory = nb::borrow(&PyList_Type)});
    task.make({.slots = true});
}

// ---- Built-in subclasses, vocabularies, exceptions -------------------------------
void add_types(nb::module_& m) {
    // A list that carries the very set it was given; equality is the list's, and a
    // slice is a plain list.
    pykit::ClassBuilder solved(m, "SolvedResults");
    solved.method(
        "__init__",
        [](nb::handle self, nb::handle results, nb::handle origin_ids) {
            nb::handle(reinterpret_cast<PyObject*>(&PyList_Type)).attr("__init__")(self, results);
            self.attr("origin_ids") = origin_ids;
        },
        "results"_a, "origin_ids"_a);
    solved.make_class(nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyList_Type))));

    pykit::make_literal(m, "Status", {"placed", "pending", "failed"});
    pykit::make_code_exception(m, "ExampleError", PyExc_ValueError);
}

// ---- Module globals, defaults, imports -------------------------------------------
void add_globals(nb::module_& m) {
    // Constants in their exact Python types, then the service-layer names.
    m.attr("SCALE") = 2;
    m.attr("DEFAULT_WINDOW") = 0.5;
    pykit::bind_names(m, "vontra_ko.modules.corvane.config", {"FS_COARSE_HZ"});
    pykit::bind_names(m, "vontra_ko.pipeline.event", {"emit"});
    // A submodule bound as a name, as `from vontra_ko.modules.corvane import run_control`.
    pykit::bind_names(m, "vontra_ko.modules.corvane", {"run_control"});
    m.attr("logger") = pykit::get_logger(m);

    nb::handle self = m;
    // SCALE is read from the module dict at every call, as a Python global is.
    m.def(
        "scaled", [self](nb::handle x) { return x * pykit::module_global(self, "SCALE"); }, "x"_a);
    // The default is the object bound at load; rebinding DEFAULT_WINDOW later changes
    // nothing, as with a Python default.
    m.def(
        "window", [](nb::handle x, nb::handle size) { return nb::make_tuple(x, size); }, "x"_a, nb::kw_only(),
        "size"_a = m.attr("DEFAULT_WINDOW"));
    // A setting read anew on every call, from its own module.
    m.def(
        "above_threshold",
        [](double score) {
            return score >= nb::cast<double>(pykit::import_attr("vontra_ko.modules.corvane.config",
                                                                "THRESHOLD_AUTO_ACCEPT"));
        },
        "score"_a);
    // An import made at call time: colorsys is loaded by the first call only.
    m.def(
        "hue",
        [](double r, double g, double b) -> nb::object {
            return pykit::import_attr("colorsys", "rgb_to_hsv")(r, g, b)[0];
        },
        "r"_a, "g"_a, "b"_a);
}

// ---- Exceptions -------------------------------------------------------------------
void add_errors(nb::module_& m) {
    nb::handle self = m;
    // "raised with the original error as its cause": raise ExampleError(...) from e.
    m.def(
        "parse_count",
        [self](nb::handle text) {
            try {
                return nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type))(text);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                pykit::raise_from(pykit::module_global(self, "ExampleError")("bad_count"), e);
            }
        },
        "text"_a);
    // "not passed on": raise KeyError(...) from None.
    m.def(
        "lookup",
        [](nb::dict table, nb::handle key) {
            try {
                return nb::object(table[key]);
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_KeyError)) throw;
                pykit::raise_from_none(pykit::new_error(PyExc_LookupError, "chiave sconosciuta"), e);
            }
        },
        "table"_a, "key"_a);
}

// ---- Logging and trace events ---------------------------------------------------
void add_logging(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "report",
        [self](nb::handle clip, double score) {
            if (score < 0.5)
                pykit::module_global(self, "logger")
                    .attr("warning")("punteggio basso per %s: %s", clip, score);
            pykit::emit(self, "info", "corvane.example.score", {{"clip", clip}, {"score", score}});
        },
        "clip"_a, "score"_a);
}

// ---- GIL, worker threads and contextvars -----------------------------------------
void add_threads(nb::module_& m) {
    // Calls fn(item) for every item from C++ worker threads, each call inside a copy of
    // the caller's contextvars context; results in item order.
    m.def(
        "map_in_workers",
        [](nb::list items, nb::callable fn, size_t threads) {
            pykit::SubmitterContext ctx;
            size_t n = items.size();
            nb::list out;
            for (size_t i = 0; i < n; ++i) out.append(nb::none());
            pykit::parallel_for(n, threads, [&](size_t i) { ctx.call([&] { out[i] = fn(items[i]); }); });
            return out;
        },
        "items"_a, "fn"_a, "threads"_a);

    // A GIL-free kernel: `threads` workers each wait until all of them run at once (up
    // to two seconds); returns the largest number seen running together.
    m.def(
        "peak_concurrency",
        [](size_t threads) {
            std::atomic<size_t> active{0}, peak{0};
            pykit::parallel_for(threads, threads, [&](size_t) {
                size_t now = ++active;
                size_t seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (peak.load() < threads && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                --active;
            });
            return peak.load();
        },
        "threads"_a);
}

}  // namespace

NB_MODULE(_pykit_example, m) {
    add_records(m);
    add_types(m);
    add_globals(m);
    add_errors(m);
    add_logging(m);
    add_threads(m);
    add_boundary(m);
    add_text(m);
}
