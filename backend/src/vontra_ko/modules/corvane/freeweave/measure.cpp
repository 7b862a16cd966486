// freeweave, continued: edge measurement. Every candidate pair is measured on a pool of
// worker threads through one correlation cache planned in advance; a weak match must pass
// the two-halves test, and each accepted edge is handed on as soon as it is measured.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <utility>

#include "binding.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/context.h"
#include "pykit/loop.h"
#include "pykit/module.h"
#include "pykit/pools.h"
#include "pykit/pyops.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;
using pykit::checked;

namespace freeweave_py {

namespace {

// A clip whose decode failed is stored by _load_waveforms as None, so callers must be ready for
// None here.
nb::object signal_of(nb::handle waveforms, nb::handle id) {
    return pykit::mapping_get(waveforms, id);
}

// Builds an edge from the offset and score of one correlation. It reaches the shared cache only
// through the scope that measure_item opens around it; called alone, it runs without that scope.
nb::object measure_one(nb::handle self, nb::handle pair, nb::handle waveforms, nb::handle score_floor) {
    auto [a, b] = pykit::unpack<2>(pair);
    nb::object wa = signal_of(waveforms, a);
    nb::object wb = signal_of(waveforms, b);
    if (wa.is_none() || wb.is_none()) return nb::none();
    nb::object r = pykit::module_global(self, "find_offset_waveform")(
        wa, wb, pykit::module_global(self, "FS_COARSE_HZ"));
    nb::object score = attr(r, pykit::fields::standard_score);
    // Written as "not at least the floor" and not as "below the floor", so that a NaN score is
    // refused too, since each ordering test on NaN is false. A score equal to the floor passes; a
    // correlation length of 0 does not.
    if (!pykit::compare(score, score_floor, Py_GE) || !pykit::compare(attr(r, "correlation_length"), nb::int_(0), Py_GT))
        return nb::none();
    return pykit::call_kw(pykit::module_global(self, "SolverEdge"), nb::make_tuple(),
                          {{"a", a}, {"b", b}, {"lag", attr(r, "offset_sec")}, {"weight", score}});
}

// What the worker tasks of one call share.
struct Batch {
    // Not counted: the module outlives the batch, whose tasks end before measure_edges returns.
    nb::handle self;
    nb::object waveforms;
    nb::object score_floor;
    nb::object counter;  // None without on_event
    nb::object on_edge;
    nb::object cache;
    // Shared by the workers: the first failing on_edge sets it, and later deliveries are skipped
    // while the measuring itself goes on.
    pykit::StopFlag stop;
};

// Runs on the worker thread that measured the edge, so edges arrive in the order they finish and
// on_edge may be entered by several threads. The index tells the receiver which pair the edge
// belongs to.
void deliver(Batch& batch, nb::handle index, nb::handle edge) {
    if (batch.on_edge.is_none() || batch.stop.is_set()) return;
    try {
        batch.on_edge(index, edge);
    } catch (nb::python_error& e) {
        // An ordinary error of the callback is swallowed and only stops further deliveries.
        // Anything outside Exception goes on into the task's future and ends the whole
        // measurement.
        if (!e.matches(PyExc_Exception)) throw;
        batch.stop.set();
    }
}

// One pair: (accepted edge, rejected edge, ids flagged inconsistent), the first three
// None when the pair gave no edge.
nb::object measure_item(Batch& batch, nb::handle item) {
    auto [index, pair] = pykit::unpack<2>(item);
    nb::object edge = nb::none();
    // The scope is entered anew for each item, on the worker thread itself, and is left before the
    // consistency test. The explicit capture of pair is there because lambdas could not capture a
    // structured binding directly before C++20.
    pykit::with_context(pykit::module_global(batch.self, "_xcorr_scope")(batch.cache), [&, &pair = pair](nb::handle) {
        edge = pykit::module_global(batch.self, "_measure_one")(pair, batch.waveforms, batch.score_floor);
    });
    nb::object outcome;
    if (edge.is_none()) {
        outcome = nb::make_tuple(nb::none(), nb::none(), nb::none());
    } else {
        auto [a, b] = pykit::unpack<2>(pair);
        nb::object wa = signal_of(batch.waveforms, a);
        nb::object wb = signal_of(batch.waveforms, b);
        // Asked for each edge that was found, strong or weak; the weight is passed along for the
        // decision. An edge is delivered only after passing, so on_edge never sees a rejected one.
        nb::object consistent = pykit::module_global(batch.self, "weak_match_consistent")(
            wa, wb, pykit::module_global(batch.self, "FS_COARSE_HZ"), attr(edge, names().weight));
        if (pykit::truthy(consistent)) {
            deliver(batch, index, edge);
            outcome = nb::make_tuple(edge, nb::none(), nb::none());
        } else {
            const Py_ssize_t na = PyObject_Size(wa.ptr());
            // PyObject_Size reports failure as -1 with the Python error already set. Left
            // unchecked, -1 would count as the shorter clip below.
            if (na < 0) throw nb::python_error();
            const Py_ssize_t nb_ = PyObject_Size(wb.ptr());
            if (nb_ < 0) throw nb::python_error();
            // The shorter signal is flagged, and both are when the lengths match. With 8000
            // samples for a and 12000 for b, only a is flagged; with 8000 each, both are.
            nb::object flagged = na < nb_ ? nb::make_tuple(a) : nb_ < na ? nb::make_tuple(b) : nb::make_tuple(a, b);
            outcome = nb::make_tuple(nb::none(), edge, flagged);
        }
    }
    // Ticked for pairs without an edge and for rejected ones as well, so that the count follows
    // pairs and not accepted edges. A pair whose measurement raised is not ticked.
    if (!batch.counter.is_none()) batch.counter.attr("tick")();
    return outcome;
}

std::optional<std::int64_t> cpu_count() {
    nb::object n = pykit::import_attr("os", "cpu_count")();
    // os.cpu_count() may return None when the number is unknown; that becomes nullopt, and
    // measure_pool_size has to choose a size without it.
    if (!pykit::truthy(n)) return std::nullopt;
    return nb::cast<std::int64_t>(n);
}

nb::list measure_edges(nb::handle self, nb::handle pairs, nb::handle waveforms, nb::handle score_floor,
                       nb::handle on_event, nb::handle inconsistent_nodes, nb::handle rejected_edges,
                       nb::handle on_edge) {
    const int size = freeweave::measure_pool_size(cpu_count());
    nb::list items;
    {
        Py_ssize_t i = 0;
        // The index is the place in pairs, not among the accepted edges. If the second of 3 pairs
        // is rejected, on_edge gets indices 0 and 2, while the returned list has positions 0 and
        // 1. pairs is read again by plan below, so it must allow a second iteration.
        for (nb::handle pair : pairs) items.append(nb::make_tuple(nb::int_(i++), pair));
    }
    auto batch = std::make_shared<Batch>();
    batch->self = self;
    batch->waveforms = nb::borrow(waveforms);
    batch->score_floor = nb::borrow(score_floor);
    batch->on_edge = nb::borrow(on_edge);
    batch->counter = on_event.is_none()
                         ? nb::none()
                         : pykit::module_global(self, "_ProgressCounter")(on_event, "measure", items.size());
    batch->cache = pykit::module_global(self, "_XcorrRunCache")();

    nb::list outcomes;
    try {
        // Planning comes before the first submission, so the workers meet a cache that already
        // knows the pairs. It sits inside the try so that the cache is closed if planning fails.
        batch->cache.attr("plan")(pairs, waveforms);
        nb::object pool = pykit::make_pool(nb::int_(size));
        nb::object run = pykit::closure(
            nb::cpp_function([batch](nb::handle item) { return measure_item(*batch, item); }, nb::name("_run")),
            "_run", "measure_edges.<locals>._run", attr(self, "__name__"));
        nb::object contextual = pykit::module_global(self, "contextual");
        nb::list futures;
        try {
            for (nb::handle item : items) futures.append(pool.attr("submit")(contextual(run), item));
            // Results are taken in submission order, which puts outcomes in pair order however the
            // workers finish. If several pairs fail, the error raised is that of the earliest
            // pair, not the one that failed first.
            for (nb::handle future : futures) outcomes.append(future.attr("result")());
        } catch (...) {
            // The pool is stopped before the error travels on, because the outer handler closes
            // the cache and no worker may still be using it then.
            pykit::shutdown_pool(pool, true, true);
            throw;
        }
        pykit::shutdown_pool(pool, true);
    } catch (...) {
        batch->cache.attr("close")();
        throw;
    }
    // The same close as in the handler above, written twice because C++ has no finally.
    batch->cache.attr("close")();

    nb::list accepted;
    for (nb::handle outcome : outcomes) {
        // Borrowed from the tuple, which outcomes keeps alive; append takes its own reference.
        nb::handle edge = PyTuple_GET_ITEM(outcome.ptr(), 0);
        if (!edge.is_none()) accepted.append(edge);
        nb::handle flagged = PyTuple_GET_ITEM(outcome.ptr(), 2);
        // The caller's set is filled here, on the calling thread after the pool has ended, so it
        // needs no lock. A clip flagged by several pairs is simply added again.
        if (!flagged.is_none() && !inconsistent_nodes.is_none())
            for (nb::handle id : flagged) inconsistent_nodes.attr("add")(id);
    }
    // Appends to whatever the caller's list already holds, in pair order. Since this runs after
    // all results were taken, a failed measurement leaves the caller's containers untouched.
    if (!rejected_edges.is_none())
        for (nb::handle outcome : outcomes) {
            nb::handle edge = PyTuple_GET_ITEM(outcome.ptr(), 1);
            if (!edge.is_none()) rejected_edges.attr("append")(edge);
        }
    return accepted;
}

}  // namespace

void add_measure(nb::module_& m) {
    nb::handle self = m;
    // measure_item fetches this by name for each pair, so a replacement set on the module is what
    // the workers run.
    m.def(
        "_measure_one",
        [self](nb::handle pair, nb::handle waveforms, nb::handle score_floor) {
            return measure_one(self, pair, waveforms, score_floor);
        },
        "pair"_a.none(), "waveforms"_a.none(), "score_floor"_a.none(),
        nb::sig("def _measure_one(pair: tuple[str, str], waveforms: collections.abc.Mapping[str, "
                "numpy.typing.NDArray[numpy.floating] | None], score_floor: float) -> "
                "vontra_ko.modules.corvane.meshfit.SolverEdge | None"),
        "The edge of one pair (b's start after a's, weighted by the match's standard score), or None\n"
        "for a missing signal, an empty correlation or a score below score_floor.");
    m.def(
        "measure_edges",
        [self](nb::handle pairs, nb::handle waveforms, nb::handle score_floor, nb::handle on_event,
               nb::handle inconsistent_nodes, nb::handle rejected_edges, nb::handle on_edge) {
            // Bare handles are enough here because the call blocks until the pool has stopped, so
            // the caller's references last throughout. What the workers use is still held by
            // counted references in Batch.
            return measure_edges(self, pairs, waveforms, score_floor, on_event, inconsistent_nodes, rejected_edges,
                                 on_edge);
        },
        "pairs"_a.none(), "waveforms"_a.none(), "score_floor"_a.none(), "on_event"_a.none() = nb::none(),
        "inconsistent_nodes"_a.none() = nb::none(), "rejected_edges"_a.none() = nb::none(),
        "on_edge"_a.none() = nb::none(),
        nb::sig("def measure_edges(pairs: list[tuple[str, str]], waveforms: collections.abc.Mapping[str, "
                "numpy.typing.NDArray[numpy.floating] | None], score_floor: float, on_event: "
                "collections.abc.Callable[[str, dict[str, typing.Any]], None] | None = None, inconsistent_nodes: "
                "set[str] | None = None, rejected_edges: list[vontra_ko.modules.corvane.meshfit.SolverEdge] | None = "
                "None, on_edge: collections.abc.Callable[[int, vontra_ko.modules.corvane.meshfit.SolverEdge], "
                "object] | None = None) -> list[vontra_ko.modules.corvane.meshfit.SolverEdge]"),
        "The accepted edges of all pairs, in pair order, measured on a worker pool through one\n"
        "correlation cache. A weak match failing the two-halves test is rejected and its shorter clip\n"
        "flagged; on_edge receives each accepted edge as it is measured, until it first fails.\n\n"
        "An error of a measurement is raised after the pool has stopped; one of on_edge only stops\n"
        "the calls to on_edge.");
}

}  // namespace freeweave_py
