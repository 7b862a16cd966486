// vontra_ko.modules.cuts.planner: the automatic multicam cut planner.
//
// Plans the cuts of one scope bar by bar from the moments of the music (groove, build-up,
// drop, mix, breakdown), the cameras' coverage, roles, weights or shares; folds band envelopes
// into one energy curve and labels a range with its moments; the zoom stage is zoom.cpp. The
// arithmetic is the Python-free planner_core; this file reads the caller's records, builds cuts
// through the cut document module's `Cut` (looked up at call time) and delivers each cut to the
// caller's callback.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/pynumber.h"
#include "pykit/pyops.h"
#include "pykit/pysum.h"
#include "pykit/records.h"
#include "pykit/sorting.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;
using planner::Moment;

namespace planner_py {

nb::object field(nb::handle obj, const char* name) {
    return nb::getattr(obj, name);
}

// Copies the four sequences and the rate into plain C++ values, so the core can work without
// touching Python objects. The fields are converted in this order, so with several bad ones the
// first in this order decides which error the caller sees.
planner::MomentInput moment_input(nb::handle inp) {
    planner::MomentInput in;
    in.energy = pykit::as_doubles(field(inp, "energy"));
    in.rate = pykit::as_double(field(inp, "energy_rate_hz"));
    in.drops = pykit::as_doubles(field(inp, "drops"));
    in.track_starts = pykit::as_doubles(field(inp, "track_starts"));
    return in;
}

// Finds the low and high energy that count as the 10th and 90th percentile of a range. There are
// three outcomes: no samples in the range give the neutral pair (0.0, 1.0), ordinary samples are
// selected by the core, and samples with a NaN take the sorting path at the end.
std::pair<double, double> levels(const planner::MomentInput& in, double start, double end) {
    const planner::Window w =
        guarded([&] { return planner::percentile_window(in.energy.size(), in.rate, start, end); });
    if (w.empty()) return {0.0, 1.0};
    // The samples are copied because select_levels reorders what it is given, while in.energy has
    // to stay in time order for the moment map.
    std::vector<double> window(in.energy.begin() + static_cast<std::ptrdiff_t>(w.begin),
                               in.energy.begin() + static_cast<std::ptrdiff_t>(w.end));
    if (auto found = planner::select_levels(window)) return *found;
    // With NaN in the window, Python's sort decides the order.
    const std::vector<std::size_t> order = pykit::sorted_order(window);
    // `order` holds positions in the window, not samples, so a rank goes through it first:
    // order[lo] is where the sample of rank lo sits. With NaN the outcome of a sort depends on the
    // order of its input, so this path needs the window in the order in which select_levels
    // received it.
    const auto [lo, hi] = planner::percentile_ranks(window.size());
    return {window[order[lo]], window[order[hi]]};
}

double median_interval(const std::vector<double>& times) {
    // n times give n - 1 intervals: 0, 2, 4, 7 give 2, 2, 3 and so a median of 2, which one odd
    // gap does not shift. The loop tests k + 1 < size rather than k < size - 1, because the
    // unsigned subtraction would wrap on an empty list. With fewer than two times the median is
    // asked of an empty list.
    std::vector<double> intervals;
    for (std::size_t k = 0; k + 1 < times.size(); ++k) intervals.push_back(times[k + 1] - times[k]);
    return pykit::statistics_median(intervals);
}

nb::str moment_text(Moment m) {
    return nb::str(planner::moment_name(m));
}

nb::object rhythm_table(nb::handle self, nb::handle inp) {
    // A rhythm of the caller's own wins. None and an empty dict are both falsy, so both fall
    // through to the preset named by `pace`.
    nb::object rhythm = field(inp, "rhythm");
    if (pykit::truthy(rhythm)) return rhythm;
    nb::object presets = pykit::module_global(self, "PRESET_RHYTHMS");
    // The fallback is fetched before the pace is looked up, so the preset table must hold
    // "dynamic" even when the pace is a known one. An unknown pace then gets the dynamic preset
    // instead of an error.
    nb::object fallback = pykit::checked(PyObject_GetItem(presets.ptr(), nb::str("dynamic").ptr()));
    return presets.attr("get")(field(inp, "pace"), fallback).attr("model_dump")();
}

OwnedMomentMap build_moment_map(nb::handle inp, double start, double end, double bar_sec) {
    OwnedMomentMap out;
    // The map keeps a reference to this input, so the input lives on the heap: moving the returned
    // pair moves only the pointers, and the address the map refers to stays the same.
    out.in = std::make_unique<planner::MomentInput>(moment_input(inp));
    const auto [p10, p90] = levels(*out.in, start, end);
    // The init-captures turn the two structured bindings into ordinary variables of the lambda,
    // which compilers accept even where they refuse to capture a binding by reference.
    out.map = guarded([&, p10 = p10, p90 = p90] { return std::make_unique<planner::MomentMap>(*out.in, bar_sec, p10, p90); });
    return out;
}

}  // namespace planner_py

namespace {

using namespace planner_py;

constexpr const char* kDoc = "vontra_ko.modules.cuts.document";
// A macro and not a constant, because the signatures below join it to their neighbouring string
// literals at compile time.
#define CUT "vontra_ko.modules.cuts.document.Cut"

// ---- numeric helpers -----------------------------------------------------------------------

nb::object combine_bands(nb::handle low, nb::handle mid, nb::handle high) {
    const std::vector<double> l = pykit::as_doubles(low), m = pykit::as_doubles(mid),
                              h = pykit::as_doubles(high);
    const std::vector<double> out = planner::combine_bands(l, m, h);
    // PyTuple_SET_ITEM takes over the reference it is given, hence the release() on each float. It
    // may only be used on a new tuple that no other code has seen yet, which holds here until the
    // return.
    nb::object tuple = pykit::checked(PyTuple_New(static_cast<Py_ssize_t>(out.size())));
    for (std::size_t i = 0; i < out.size(); ++i)
        PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), nb::float_(out[i]).release().ptr());
    return tuple;
}

// A rhythm setting as a number: an int beyond 0..100 is clamped before it meets a float, so
// that an int of any size is a valid setting.
std::pair<int, int> rhythm_bars_of(nb::handle value) {
    if (PyLong_Check(value.ptr())) {
        // The two clamped calls pass constants that are never NaN, so they need no guard. The call
        // below can meet a NaN and turns the core's ArgumentError into a Python error through
        // guarded.
        if (pykit::compare(value, nb::int_(100), Py_GT)) return planner::rhythm_bars(100.0);
        if (pykit::compare(value, nb::int_(0), Py_LT)) return planner::rhythm_bars(0.0);
    }
    const double v = pykit::as_double(value);
    return guarded([&] { return planner::rhythm_bars(v); });
}

nb::object snap_pow2(nb::handle bars, nb::handle min_bars, nb::handle max_bars) {
    const double b = pykit::as_double(bars), lo = pykit::as_double(min_bars), hi = pykit::as_double(max_bars);
    // The result keeps the type of min_bars. With bars 5, min_bars 2 and max_bars 8 the series is
    // 2, 4, 8; 4 is nearest, one doubling away, and comes back as an int. With bars 3 the members
    // 2 and 4 tie, the smaller wins with no doublings, and the min_bars object itself is returned.
    const planner::Snapped s = guarded([&] { return planner::snap_pow2(b, lo, hi); });
    if (s.doublings == 0) return nb::borrow(min_bars);  // `best = min_bars`, the object itself
    if (PyLong_Check(min_bars.ptr())) return pykit::checked(PyLong_FromDouble(s.value));
    return nb::float_(s.value);
}

// ---- moment map ----------------------------------------------------------------------------

nb::object percentiles(nb::handle inp, nb::handle scope_start, nb::handle scope_end) {
    const nb::object energy = field(inp, "energy");
    const double rate = pykit::as_double(field(inp, "energy_rate_hz"));
    // Only energy and rate are filled in, because levels reads nothing else. If levels ever needs
    // another field, it has to be set here too.
    planner::MomentInput in;
    in.energy = pykit::as_doubles(energy);
    in.rate = rate;
    const auto [p10, p90] = levels(in, pykit::as_double(scope_start), pykit::as_double(scope_end));
    return nb::make_tuple(p10, p90);
}

// The Python face of a moment map: the core map over its own copy of the input's fields.
struct PyMomentMap {
    // The caller's own objects, kept so that the properties return exactly what was passed in; an
    // int bar_sec stays an int although the core works with a double.
    nb::object inp, bar_sec;
    // Declared before `map` on purpose: members are destroyed in reverse order, so the map goes
    // before the input it refers to.
    std::unique_ptr<planner::MomentInput> in;
    std::unique_ptr<planner::MomentMap> map;
    nb::dict buildups;

    PyMomentMap(nb::handle inp_, nb::handle start, nb::handle end, nb::handle bar_sec_)
        : inp(nb::borrow(inp_)), bar_sec(nb::borrow(bar_sec_)) {
        OwnedMomentMap owned =
            build_moment_map(inp, pykit::as_double(start), pykit::as_double(end), pykit::as_double(bar_sec));
        in = std::move(owned.in);
        map = std::move(owned.map);
        // buildups() names each drop by its position, and the dict uses the caller's own drop
        // object as key. PyList_GET_ITEM checks no bounds, so this second reading of `drops` must
        // give the same drops in the same order as the one the map was built from.
        nb::object drops = pykit::as_list(field(inp, "drops"));
        for (const auto& [k, b] : map->buildups())
            buildups[nb::handle(PyList_GET_ITEM(drops.ptr(), static_cast<Py_ssize_t>(k)))] = nb::float_(b);
    }
};

nb::list moment_segments(nb::handle self, nb::handle inp, nb::handle start_obj, nb::handle end_obj) {
    const std::vector<double> downbeats = pykit::as_doubles(field(inp, "downbeats"));
    const double start = pykit::as_double(start_obj), end = pykit::as_double(end_obj);
    nb::list out;
    // Without two downbeats there is no bar length, and a range that ends at or before its start
    // has nothing to label. Both give an empty list, not an error.
    if (downbeats.size() < 2 || end <= start) return out;
    // The bar length is the median over all downbeats of the input, not just those inside the
    // range; prepare, in contrast, uses the downbeats of its scope alone.
    const double bar = median_interval(downbeats);
    const planner::MomentInput in = moment_input(inp);
    const auto [p10, p90] = levels(in, start, end);
    nb::object segment = pykit::module_global(self, "MomentSegment");
    guarded([&, p10 = p10, p90 = p90] {
        const planner::MomentMap map(in, bar, p10, p90);
        const std::vector<double> edges = planner::segment_edges(map, in, downbeats, start, end);
        double seg_start = 0.0;
        std::optional<Moment> last;
        // Closes the current run using seg_start and `last` as they stand, so it has to be called
        // before either is overwritten with the next run.
        auto flush = [&](double seg_end) {
            out.append(segment(nb::float_(seg_start), nb::float_(seg_end), moment_text(*last)));
        };
        double seg_end = 0.0;
        // Each piece between two edges is labelled by the moment at its left edge, and equal
        // neighbours are merged. Edges 0, 2, 4, 6 with groove, groove, drop give (0, 4, groove)
        // and (4, 6, drop). This relies on segment_edges supplying an edge wherever the moment can
        // change.
        for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
            const Moment m = map.at(edges[k]);
            if (last && *last == m) {
                seg_end = edges[k + 1];
                continue;
            }
            if (last) flush(seg_end);
            last = m;
            seg_start = edges[k];
            seg_end = edges[k + 1];
        }
        // The last run has no successor to close it, so it is flushed here. With fewer than two
        // edges `last` was never set and nothing is appended.
        if (last) flush(seg_end);
        return 0;
    });
    return out;
}

// ---- planning ------------------------------------------------------------------------------

int role_index(nb::handle role) {
    // Names are compared exactly, including case. A role that is not a string is treated like an
    // unlisted name and raises no error.
    if (PyUnicode_Check(role.ptr()))
        for (int r = 0; r < planner::kRoles; ++r)
            if (PyUnicode_CompareWithASCIIString(role.ptr(), planner::kRoleNames[r]) == 0) return r;
    return planner::kUnknownRole;
}

// The target share of `dev` (its `_share`): its own share when listed, a negative one
// counting as 0.0; else the mean of the positive shares of the plan's cameras; else 1.0.
double share_of(nb::handle shares, nb::handle coverage, nb::handle dev) {
    // No shares at all, whether None or an empty mapping, means that each camera has the same
    // claim of 1.0.
    if (!pykit::truthy(shares)) return 1.0;
    const int listed = PySequence_Contains(shares.ptr(), dev.ptr());
    // The membership test returns -1 when it raises, for instance for an id that cannot be hashed,
    // so the error is tested before the result is used as a yes or no.
    if (listed < 0) throw nb::python_error();
    const nb::object zero = nb::int_(0);
    if (listed) {
        nb::object v = pykit::checked(PyObject_GetItem(shares.ptr(), dev.ptr()));
        return pykit::compare(v, zero, Py_GT) ? pykit::as_double(v) : 0.0;
    }
    nb::list present;
    nb::object items = pykit::checked(PyMapping_Items(shares.ptr()));
    // Shares of devices outside the coverage must not shift the mean. With a: 60, b: 30, c: 0 and
    // x: 90, and a coverage of a, b, c and d, camera d gets (60 + 30) / 2 = 45: c is not positive
    // and x is not a camera of the plan.
    for (nb::handle kv : items) {
        nb::object k = kv[0], v = kv[1];
        if (pykit::compare(v, zero, Py_GT) && pykit::contains(coverage, k)) present.append(v);
    }
    if (present.size() == 0) return 1.0;
    nb::object total = pykit::sum312(present);
    return pykit::as_double(pykit::checked(PyNumber_TrueDivide(total.ptr(), nb::int_(present.size()).ptr())));
}

// Everything one planning call owns: the caller's objects, the converted input, the moment
// map and the planning state.
struct PlanCall {
    nb::object inp, coverage, on_cut, cut_type, rhythm;
    nb::list result;
    bool has_callback = false;
    pykit::KeyIndex devices;  // cameras of the plan in ascending id order, then other devices
    int cameras = 0;
    // An empty optional means not converted yet, which differs from a converted device that has an
    // empty list of spans.
    std::vector<std::optional<std::vector<planner::Span>>> spans;
    // spans_of returns a reference, so its answer for a device without footage has to be an object
    // that lives as long as the call.
    const std::vector<planner::Span> no_spans{};
    std::array<std::optional<std::pair<int, int>>, planner::kMoments> bars{};
    // The moment map refers to `in`, and the planner refers to the map. The three are declared in
    // that order so that they are destroyed the other way round.
    planner::MomentInput in;
    std::unique_ptr<planner::MomentMap> moments;
    std::unique_ptr<planner::Planner> state;
    // `keeps` and `kept` run in parallel: kept[k] holds the start and device index of the cut
    // object keeps[k]. The walk sees only the numbers and names a kept cut by k, so the two must
    // never be sorted or filtered separately.
    std::vector<nb::object> keeps;
    std::vector<planner::Planner::Kept> kept;

    int device(nb::handle id) {
        // The slots grow together with the index, so spans[k] exists for each k handed out.
        // Growing may move the slots, so a reference obtained from spans_of must not be held
        // across a call that can add a device.
        const int k = devices.add(id);
        if (static_cast<std::size_t>(k) >= spans.size()) spans.resize(static_cast<std::size_t>(k) + 1);
        return k;
    }
    int device_or_none(nb::handle id) {
        // None stands for no previous shot and becomes -1, which matches no device index and
        // registers nothing.
        return id.is_none() ? -1 : device(id);
    }

    // A device's spans, converted when first used.
    const std::vector<planner::Span>& spans_of(int dev) {
        if (dev < 0 || dev >= cameras) return no_spans;
        auto& slot = spans[static_cast<std::size_t>(dev)];
        if (!slot) {
            // The conversion waits for the first use, so a malformed span raises in the middle of
            // the planning, and only if its camera is looked at.
            nb::object value = pykit::checked(PyObject_GetItem(coverage.ptr(), devices.key(dev).ptr()));
            std::vector<planner::Span> out;
            nb::object it = pykit::checked(PyObject_GetIter(value.ptr()));
            while (PyObject* raw = PyIter_Next(it.ptr())) {
                nb::object span = nb::steal(raw);
                const auto [s, e] = pykit::unpack<2>(span);
                out.push_back({pykit::as_double(s), pykit::as_double(e)});
            }
            // PyIter_Next returns null both at the end and on an error, and only the error
            // indicator tells them apart. The slot is filled after this test, so a failed
            // conversion never leaves half a list behind.
            if (PyErr_Occurred()) throw nb::python_error();
            slot = std::move(out);
        }
        return *slot;
    }

    std::pair<int, int> bars_of(Moment m) {
        // Each moment is looked up in the rhythm table at most once successfully, and only when
        // the plan meets it. A table without an entry for a moment that never occurs therefore
        // raises nothing.
        auto& slot = bars[static_cast<std::size_t>(m)];
        if (!slot) {
            nb::object value = pykit::checked(PyObject_GetItem(rhythm.ptr(), moment_text(m).ptr()));
            slot = rhythm_bars_of(value);
        }
        return *slot;
    }

    void emit(nb::handle cut) {
        // The cut joins the result before the callback runs. If the callback raises, the cut it
        // was given is already in the list, and the exception ends the planning.
        result.append(cut);
        if (has_callback) on_cut(cut);
    }
};

struct Prepared {
    // Set in both cases, because the kept cuts and the result list live in it. The moment map and
    // the planning state inside exist only when `plan` is true.
    std::unique_ptr<PlanCall> call;
    bool plan = false;  // false: only the kept cuts are delivered
};

// The set-up of a planning call, up to the planning state.
Prepared prepare(nb::handle self, nb::handle inp, nb::handle scope_start_obj, nb::handle scope_end_obj,
                 nb::handle keep, nb::handle attempt, nb::handle on_cut, bool always) {
    // The call lives on the heap because the planner's hooks hold its address and the moment map
    // refers to its `in`; handing the owner around must not move either.
    auto call = std::make_unique<PlanCall>();
    PlanCall& c = *call;
    c.inp = nb::borrow(inp);
    c.has_callback = pykit::truthy(on_cut);
    c.on_cut = nb::borrow(on_cut);
    c.cut_type = pykit::module_global(self, "Cut");
    const double scope_start = pykit::as_double(scope_start_obj), scope_end = pykit::as_double(scope_end_obj);
    // An attempt of any size or sign is accepted and wraps: 2^32 + 3 becomes 3 and -1 becomes
    // 4294967295. The mask function signals failure with a value that is also a valid result, so
    // the error indicator is tested afterwards.
    const std::uint32_t attempt32 = static_cast<std::uint32_t>(
        PyLong_AsUnsignedLongLongMask(pykit::checked(PyNumber_Index(attempt.ptr())).ptr()));
    if (PyErr_Occurred()) throw nb::python_error();

    // Kept cuts of the scope, sorted (stable) and without near-duplicates.
    nb::object seq = pykit::checked(PySequence_Fast(keep.ptr(), "keep must be a sequence of cuts"));
    std::vector<std::pair<double, nb::object>> inside;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        nb::handle cut = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        const double t = pykit::as_double(field(cut, "t_start_sec"));
        // The start is tolerant and the end exclusive. In a scope of 10 to 20 a cut at 9.9999995
        // still belongs, one at 20 does not. A NaN start fails both comparisons and is left out.
        if (scope_start - planner::kEps <= t && t < scope_end) inside.emplace_back(t, nb::borrow(cut));
    }
    // Only the times are compared, so cuts with equal starts stay in the caller's order and the
    // loop below keeps the first of them.
    std::stable_sort(inside.begin(), inside.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> kept_starts;
    for (auto& [t, cut] : inside) {
        // The distance is measured from the last cut that was kept, not the last one seen. Of 1.0,
        // 1.0000006 and 1.0000012 the second is dropped and the third stays, being more than kEps
        // after 1.0. Dropped cuts are not delivered either.
        if (!c.keeps.empty() && t < kept_starts.back() + planner::kEps) continue;
        kept_starts.push_back(t);
        c.keeps.push_back(cut);
    }

    c.coverage = field(inp, "coverage");
    nb::list ids = pykit::as_list(c.coverage);
    // Device indices must follow ascending ids, as the planner expects, so the ids are sorted by
    // Python's own ordering; ids that cannot be compared raise here.
    if (PyList_Sort(ids.ptr()) != 0) throw nb::python_error();
    bool any_span = false;
    for (nb::handle id : ids) {
        c.device(id);
        // The truth test is skipped once one camera has spans, while each id is still registered.
        // A coverage whose entries are all empty counts as no footage.
        if (!any_span && pykit::truthy(pykit::checked(PyObject_GetItem(c.coverage.ptr(), id.ptr())))) any_span = true;
    }
    // Taken after the coverage ids and before the devices of the kept cuts. Swapping these steps
    // would make a device known only from a kept cut count as a camera.
    c.cameras = c.devices.size();
    for (std::size_t k = 0; k < c.keeps.size(); ++k)
        c.kept.push_back({kept_starts[k], c.device(field(c.keeps[k], "device_id"))});
    if (!any_span && !always) return {std::move(call), false};

    const std::vector<double> downbeats = pykit::as_doubles(field(inp, "downbeats"));
    // The binary searches need ascending downbeats, and both scope ends are inclusive: a scope of
    // 4 to 8 over 2, 4, 6, 8, 10 yields 4, 6, 8. For a scope that ends before it starts, `last`
    // can lie before `first`; the std::max below then makes the range empty instead of invalid.
    const auto first = std::lower_bound(downbeats.begin(), downbeats.end(), scope_start);
    const auto last = std::upper_bound(downbeats.begin(), downbeats.end(), scope_end);
    const std::vector<double> filled(first, std::max(first, last));
    if (filled.size() < 2 && !always) return {std::move(call), false};
    // A NaN bar time has no place on the grid: the bars around it, the median bar and the
    // order of the grid would all be arbitrary.
    if (std::any_of(filled.begin(), filled.end(), [](double d) { return std::isnan(d); }))
        pykit::raise(PyExc_ValueError, "downbeats must not hold NaN");

    planner::PlanSetup setup;
    setup.scope_start = scope_start;
    setup.scope_end = scope_end;
    setup.bar_sec = median_interval(filled);
    // Duplicated downbeats make the median bar 0: there is no bar grid to plan on, so the scope
    // is treated like one without two downbeats.
    if (setup.bar_sec <= planner::kEps && !always) return {std::move(call), false};
    // Stored in the call and not in a local, because the moment map built below keeps a reference
    // to it.
    c.in = moment_input(inp);
    // Unlike the downbeats, a drop exactly at the scope end is left out. The map still receives
    // the full list through c.in; only the set-up is limited to the scope.
    for (double d : c.in.drops)
        if (scope_start <= d && d < scope_end) setup.drops.push_back(d);
    std::sort(setup.drops.begin(), setup.drops.end());
    setup.drops.erase(std::unique(setup.drops.begin(), setup.drops.end()), setup.drops.end());
    // Drops join the downbeats as grid positions even when they fall between bars. Downbeats 0, 2,
    // 4 with drops 2 and 3 give 0, 2, 3, 4. std::unique removes only neighbouring equals, so the
    // sort has to come first.
    setup.grid = filled;
    setup.grid.insert(setup.grid.end(), setup.drops.begin(), setup.drops.end());
    std::sort(setup.grid.begin(), setup.grid.end());
    setup.grid.erase(std::unique(setup.grid.begin(), setup.grid.end()), setup.grid.end());

    const auto [p10, p90] = levels(c.in, scope_start, scope_end);
    // Reads setup.bar_sec, so it has to run before the set-up is moved into the planner below.
    c.moments = guarded([&, p10 = p10, p90 = p90] { return std::make_unique<planner::MomentMap>(c.in, setup.bar_sec, p10, p90); });
    c.rhythm = rhythm_table(self, inp);

    setup.follow_intensity = pykit::truthy(field(inp, "follow_intensity"));
    nb::object shares = field(inp, "shares");
    // Share mode depends on None alone. An empty mapping switches it on as well, and share_of then
    // gives each camera 1.0.
    setup.share_mode = !shares.is_none();
    setup.attempt = attempt32;
    nb::object weights = field(inp, "weights"), roles = field(inp, "roles");
    const nb::object default_weight = nb::int_(60), other = nb::str("other");
    // Weights, roles and shares are filled in step, so position dev in each belongs to device dev.
    // Outside share mode the shares are zeros that keep the vector at full length.
    for (int dev = 0; dev < c.cameras; ++dev) {
        const nb::object& id = c.devices.key(dev);
        setup.weights.push_back(pykit::as_double(pykit::mapping_get(weights, id, default_weight)));
        setup.roles.push_back(role_index(pykit::mapping_get(roles, id, other)));
        setup.shares.push_back(setup.share_mode ? share_of(shares, c.coverage, id) : 0.0);
    }
    PlanCall* cp = call.get();
    // The hooks capture the plain pointer by value, since the local owner is moved out on return
    // while the call itself stays in place. The spans hook spells out its reference return type;
    // without it the lambda would return a copy, and the std::function would hand out a reference
    // to a temporary.
    planner::PlanHooks hooks{[cp](int dev) -> const std::vector<planner::Span>& { return cp->spans_of(dev); },
                             [cp](Moment m) { return cp->bars_of(m); }};
    c.state = std::make_unique<planner::Planner>(std::move(setup), *c.moments, std::move(hooks));
    return {std::move(call), true};
}

nb::object new_cut(PlanCall& c, double t, int dev) {
    // The cut is built from the id object registered for the device, so it carries the caller's
    // own id and not the index. user_touched is false because the planner placed this cut.
    return pykit::call_kw(c.cut_type, nb::tuple(),
                          {{"t_start_sec", t}, {"device_id", c.devices.key(dev)}, {"user_touched", false}});
}

nb::list plan_cuts(nb::handle self, nb::handle inp, nb::handle scope_start, nb::handle scope_end, nb::handle keep,
                   nb::handle attempt, nb::handle on_cut) {
    Prepared p = prepare(self, inp, scope_start, scope_end, keep, attempt, on_cut, false);
    PlanCall& c = *p.call;
    if (!p.plan) {
        // Even without a plan the kept cuts go through emit, so the callback sees them just as it
        // does during a walk.
        for (const nb::object& cut : c.keeps) c.emit(cut);
        return c.result;
    }
    // The walk calls back into Python for spans, rhythm entries and each cut. An exception from
    // any of these ends it, with the cuts placed so far already reported to the callback.
    guarded([&] {
        c.state->walk(
            c.kept, [&](std::size_t k) { c.emit(c.keeps[k]); },
            [&](double t, int dev) { c.emit(new_cut(c, t, dev)); });
        return 0;
    });
    return c.result;
}

// The planning state of one call, for the tests of its operations.
struct PlanningState {
    std::unique_ptr<PlanCall> call;
    // Requires a call whose state was built, which prepare ensures when `always` is true.
    planner::Planner& st() { return *call->state; }
};

nb::dict books(PlanCall& c, const planner::Planner::Books& b) {
    nb::dict out;
    // Entries are inserted in the order in which the devices first appeared in the books, and a
    // Python dict preserves that order.
    for (int dev : b.order) out[c.devices.key(dev)] = nb::float_(b.value[static_cast<std::size_t>(dev)]);
    return out;
}

std::uint64_t shot_count(nb::handle shot_index) {
    // Wraps modulo 2^64, so -1 becomes 2^64 - 1. PyNumber_Index has already refused whatever is
    // not an integer, floats included.
    return PyLong_AsUnsignedLongLongMask(pykit::checked(PyNumber_Index(shot_index.ptr())).ptr());
}

// Coverage operations of the planning state as Python methods: (dev, a, b) and (dev, t).
template <class R>
auto interval_op(R (planner::Planner::*op)(int, double, double)) {
    // The member function pointer is captured, so one wrapper serves several operations. An id not
    // seen before is registered as a further device without footage, and no error is raised.
    return [op](PlanningState& s, nb::handle dev, nb::handle a, nb::handle b) {
        return (s.st().*op)(s.call->device(dev), pykit::as_double(a), pykit::as_double(b));
    };
}
template <class R>
auto instant_op(R (planner::Planner::*op)(int, double)) {
    return [op](PlanningState& s, nb::handle dev, nb::handle t) {
        return (s.st().*op)(s.call->device(dev), pykit::as_double(t));
    };
}

// A camera choice of the planning state as a Python method.
auto chooser(int (planner::Planner::*choose)(double, int, int, std::uint64_t)) {
    return [choose](PlanningState& s, nb::handle t, nb::handle prev1, nb::handle prev2, nb::handle shot_index) {
        const double v = pykit::as_double(t);
        // The previous cameras become indices before the choice and the chosen index becomes an id
        // after it, so Python sees only its own ids. Only the choice itself runs inside guarded,
        // as the conversions already raise Python errors.
        const int p1 = s.call->device_or_none(prev1), p2 = s.call->device_or_none(prev2);
        const std::uint64_t n = shot_count(shot_index);
        const int d = guarded([&] { return (s.st().*choose)(v, p1, p2, n); });
        return s.call->devices.key(d);
    };
}

void add_planning_state(nb::module_& m) {
    nb::class_<PlanningState>(m, "_PlanningState",
                              "The planning state of one plan_cuts call with its nested operations.")
        .def("bars_range",
             [](PlanningState& s, nb::handle t) {
                 const double v = pykit::as_double(t);
                 return guarded([&] { return s.st().bars_range(v); });
             },
             "t"_a.none(), "(min_bars, max_bars) of the moment at t.")
        .def("min_shot_sec_at",
             [](PlanningState& s, nb::handle t) {
                 const double v = pykit::as_double(t);
                 return guarded([&] { return s.st().min_shot_sec_at(v); });
             },
             "t"_a.none(), "The shortest shot in seconds at t.")
        .def("covers", interval_op(&planner::Planner::covers), "dev"_a.none(), "a"_a.none(), "b"_a.none(),
             "Whether one span of dev holds all of [a, b].")
        .def("coverage_end", instant_op(&planner::Planner::coverage_end), "dev"_a.none(), "t"_a.none(),
             "The end of dev's span running at t, or t.")
        .def("overlap", interval_op(&planner::Planner::overlap), "dev"_a.none(), "a"_a.none(), "b"_a.none(),
             "Seconds of [a, b] that dev's spans record.")
        .def("_on_air", instant_op(&planner::Planner::on_air), "dev"_a.none(), "t"_a.none(),
             "Whether dev has footage at t.")
        .def("_share",
             [](PlanningState& s, nb::handle dev) {
                 // Computed from the input each time and not read from the set-up, so it also
                 // answers for a device outside the plan and when share mode is off. Shares of
                 // None become an empty dict, which gives 1.0.
                 nb::object shares = field(s.call->inp, "shares");
                 return share_of(shares.is_none() ? nb::object(nb::dict()) : shares, s.call->coverage, dev);
             },
             "dev"_a.none(), "The target share of dev.")
        .def("target_end",
             [](PlanningState& s, nb::handle t, nb::handle dev) {
                 const double v = pykit::as_double(t);
                 const int d = s.call->device(dev);
                 return guarded([&] { return s.st().target_end(v, d); });
             },
             "t"_a.none(), "dev"_a.none(), "The end of a shot that starts at t on dev.")
        .def("choose", chooser(&planner::Planner::choose), "t"_a.none(), "prev1"_a.none(), "prev2"_a.none(),
             "shot_index"_a.none(), "The camera for a shot that starts at t.")
        .def("choose_by_share", chooser(&planner::Planner::choose_by_share), "t"_a.none(), "prev1"_a.none(),
             "prev2"_a.none(), "shot_index"_a.none(), "The share-mode camera for a shot that starts at t.")
        .def("account",
             [](PlanningState& s, nb::handle dev, nb::handle a, nb::handle b) {
                 s.st().account(s.call->device(dev), pykit::as_double(a), pykit::as_double(b));
             },
             "dev"_a.none(), "a"_a.none(), "b"_a.none(), "Books the air time of dev from a to b.")
        .def("emit", [](PlanningState& s, nb::handle cut) { s.call->emit(cut); }, "cut"_a.none(),
             "Appends the cut to the result and hands it to the callback.")
        .def_prop_ro("entitled", [](PlanningState& s) { return books(*s.call, s.st().entitled()); },
                     "Seconds of air time each camera was entitled to.")
        .def_prop_ro("used", [](PlanningState& s) { return books(*s.call, s.st().used()); },
                     "Seconds of air time each camera had.")
        .def_prop_ro("grid",
                     [](PlanningState& s) {
                         nb::list out;
                         // Builds a new list on each access, so changing it in Python leaves the
                         // planner's grid alone.
                         for (double g : s.st().setup().grid) out.append(nb::float_(g));
                         return out;
                     },
                     "The bar grid of the scope.")
        .def_prop_ro("result", [](PlanningState& s) { return s.call->result; }, "The cuts placed so far.");
}

void add_moment_map(nb::module_& m) {
    nb::class_<PyMomentMap>(m, "_MomentMap", "The musical moments of one planning range.")
        .def(
            "__init__",
            [](PyMomentMap* self, nb::handle inp, nb::handle start, nb::handle end, nb::handle bar_sec) {
                // nanobind hands __init__ raw storage, so the object is constructed in place. If a
                // conversion in the constructor throws, the members built so far are released by
                // C++.
                new (self) PyMomentMap(inp, start, end, bar_sec);
            },
            "inp"_a.none(), "start"_a.none(), "end"_a.none(), "bar_sec"_a.none(),
            nb::sig("def __init__(self, inp: PlannerInput, start: float, end: float, bar_sec: float) -> None"))
        .def_prop_ro("inp", [](PyMomentMap& s) { return s.inp; }, "The planner input of the map.")
        .def_prop_ro("bar_sec", [](PyMomentMap& s) { return s.bar_sec; }, "The bar length in seconds.")
        .def_prop_ro("p10", [](PyMomentMap& s) { return s.map->p10(); }, "Low reference level of the energy.")
        .def_prop_ro("p90", [](PyMomentMap& s) { return s.map->p90(); }, "High reference level of the energy.")
        .def_prop_ro("buildups", [](PyMomentMap& s) { return s.buildups; },
                     "Drop time to the start of its build-up, in drop order.")
        .def(
            "energy_at",
            [](PyMomentMap& s, nb::handle t) {
                const double v = pykit::as_double(t);
                return guarded([&] { return s.map->energy_at(v); });
            },
            "t"_a.none(), nb::sig("def energy_at(self, t: float) -> float"),
            "The normalised energy around t, from 0.0 to 1.0.")
        .def(
            "at",
            [](PyMomentMap& s, nb::handle t) {
                const double v = pykit::as_double(t);
                return moment_text(guarded([&] { return s.map->at(v); }));
            },
            "t"_a.none(), nb::sig("def at(self, t: float) -> str"), "The moment at t.")
        .def(
            "buildup_progress",
            [](PyMomentMap& s, nb::handle t) { return s.map->buildup_progress(pykit::as_double(t)); }, "t"_a.none(),
            nb::sig("def buildup_progress(self, t: float) -> float"),
            "How far t lies into its build-up, from 0.0 to 1.0; 0.0 outside every build-up.");
}

void add_records(nb::module_& m) {
    pykit::Record input(m, "PlannerInput", "What the cut service hands the planner for one planning call.");
    // Two of the optional fields give None a meaning of its own: a rhythm of None selects the
    // preset of the pace, and shares of None make the planner go by weights instead of shares.
    input.field("downbeats", "collections.abc.Sequence[float]")
        .field("drops", "collections.abc.Sequence[float]")
        .field("energy", "collections.abc.Sequence[float]")
        .field("energy_rate_hz", "float")
        .field("coverage", "dict[str, tuple[tuple[float, float], ...]]")
        .field("roles", "dict[str, str]")
        .field("weights", "dict[str, int]")
        .field("pace", "str")
        .field("rhythm", "dict[str, int] | None", {.default_value = nb::none()})
        .field("follow_intensity", "bool", {.default_value = nb::bool_(true)})
        .field("track_starts", "collections.abc.Sequence[float]", {.default_value = nb::tuple()})
        .field("shares", "dict[str, int] | None", {.default_value = nb::none()});
    input.make({.frozen = true});

    pykit::Record segment(m, "MomentSegment", "One run of equal musical moments of a range.");
    segment.field("start_sec", "float").field("end_sec", "float").field("moment", "str");
    segment.make({.frozen = true});
}

nb::dict role_affinity_table() {
    nb::dict table;
    const Moment rows[3] = {Moment::drop, Moment::breakdown, Moment::groove};
    for (Moment row : rows) {
        nb::dict r;
        // Each of the three rows lists each role, since role_affinity returns 0.6 where the core
        // has no entry.
        for (int k = 0; k < planner::kRoles; ++k) r[planner::kRoleNames[k]] = planner::role_affinity(row, k);
        table[planner::moment_name(row)] = r;
    }
    // Build-up and mix share the groove row as one dict object, so a change made through one of
    // the three keys shows under the others.
    table["buildup"] = table["groove"];
    table["mix"] = table["groove"];
    return table;
}

}  // namespace

NB_MODULE(planner, m) {
    m.doc() =
        "The automatic multicam cut planner.\n\n"
        "Cuts planned bar by bar from the moments of the music, the cameras' coverage, roles\n"
        "and weights or shares; their zoom directions and amounts, consistent within each\n"
        "zoom class and across scope edges; energy bands and the moments of a range.";
    // These attributes are copies of compile-time constants: assigning a new value from Python
    // does not change the planning.
    m.attr("_DROP_CONTEXT_BARS") = planner::kDropContextBars;
    m.attr("_BREAKDOWN_ENERGY") = planner::kBreakdownEnergy;
    m.attr("_PHRASE") = planner::kPhrase;
    m.attr("_NEAR_WINDOW") = planner::kNearWindow;
    m.attr("_EPS") = planner::kEps;
    m.attr("_ROLE_PULL_BARS") = planner::kRolePullBars;
    m.attr("_PREV2_BARS") = planner::kPrev2Bars;
    m.attr("_NEAR_BARS") = planner::kNearBars;
    m.attr("ROLE_AFFINITY") = role_affinity_table();
    // prepare and rhythm_table look up Cut and PRESET_RHYTHMS on this module by name, so both have
    // to stay in the list.
    pykit::bind_names(m, kDoc, {"Cut", "PRESET_RHYTHMS", "Zoom", "ZoomAnchor", "ZoomBoundary", "ZoomLink"});
    add_records(m);
    add_moment_map(m);
    add_planning_state(m);
    add_zoom_functions(m);

    // A handle owns no reference, so the functions that capture it do not keep the module alive in
    // a cycle. They need it to look up module globals at the time of the call.
    nb::handle self = m;
    m.def("combine_bands", &combine_bands, "low"_a.none(), "mid"_a.none(), "high"_a.none(),
          nb::sig(
              "def combine_bands(low: collections.abc.Sequence[float], mid: collections.abc.Sequence[float], "
              "high: collections.abc.Sequence[float]) -> tuple[float, ...]"),
          "Folds the low, mid and high band envelopes into one energy envelope.\n\n"
          "The weights are 0.5, 0.3, 0.2 over the bands that have samples.");
    m.def(
        "rhythm_bars",
        [](nb::handle value) {
            const auto [lo, hi] = rhythm_bars_of(value);
            return nb::make_tuple(lo, hi);
        },
        "value"_a.none(), nb::sig("def rhythm_bars(value: float) -> tuple[int, int]"),
        "The shortest and longest shot in bars, powers of two from 1 to 16, for a rhythm setting of "
        "0 (slow) to 100 (fast).");
    m.def("_snap_pow2", &snap_pow2, "bars"_a.none(), "min_bars"_a.none(), "max_bars"_a.none(),
          nb::sig("def _snap_pow2(bars: float, min_bars: int, max_bars: int) -> int"),
          "The member of min_bars, 2 min_bars, 4 min_bars, ... up to max_bars nearest to bars; the smaller "
          "on a tie.");
    m.def("_percentiles", &percentiles, "inp"_a.none(), "scope_start"_a.none(), "scope_end"_a.none(),
          nb::sig("def _percentiles(inp: PlannerInput, scope_start: float, scope_end: float) -> tuple[float, float]"),
          "The 10th and 90th percentile (nearest rank) of the energy over a scope; (0.0, 1.0) without samples.");
    m.def(
        "moment_segments",
        [self](nb::handle inp, nb::handle start, nb::handle end) { return moment_segments(self, inp, start, end); },
        "inp"_a.none(), "start"_a.none(), "end"_a.none(),
        nb::sig("def moment_segments(inp: PlannerInput, start: float, end: float) -> list[MomentSegment]"),
        "The musical moments of a range, one record per run of equal moments, without gaps.");
    m.def(
        "plan_cuts",
        [self](nb::handle inp, nb::handle scope_start, nb::handle scope_end, nb::handle keep,
               nb::handle attempt, nb::handle on_cut) {
            return plan_cuts(self, inp, scope_start, scope_end, keep, attempt, on_cut);
        },
        "inp"_a.none(), "scope_start"_a.none(), "scope_end"_a.none(), "keep"_a.none(), "attempt"_a.none() = 0,
        "on_cut"_a.none() = nb::none(),
        nb::sig("def plan_cuts(inp: PlannerInput, scope_start: float, scope_end: float, "
                "keep: collections.abc.Sequence[" CUT "], attempt: int = 0, "
                "on_cut: collections.abc.Callable[[" CUT "], None] | None = None) -> list[" CUT "]"),
        "Plans the cuts of a scope.\n\n"
        "Kept cuts stay where they are, new shots start on the bar grid, each cut is handed\n"
        "to on_cut the moment it is placed.");
    m.def(
        "_planning_state",
        [self](nb::handle inp, nb::handle scope_start, nb::handle scope_end, nb::handle keep, nb::handle attempt,
               nb::handle on_cut) {
            // With `always` set, prepare skips its early returns for missing footage, too few
            // downbeats and a bar length of zero, so the state exists even where plan_cuts would
            // only deliver the kept cuts. That is why the `plan` flag can be dropped here.
            return PlanningState{prepare(self, inp, scope_start, scope_end, keep, attempt, on_cut, true).call};
        },
        "inp"_a.none(), "scope_start"_a.none(), "scope_end"_a.none(), "keep"_a.none(), "attempt"_a.none() = 0,
        "on_cut"_a.none() = nb::none(),
        nb::sig("def _planning_state(inp: PlannerInput, scope_start: float, scope_end: float, "
                "keep: collections.abc.Sequence[" CUT "], attempt: int = 0, "
                "on_cut: collections.abc.Callable[[" CUT "], None] | None = None) -> _PlanningState"),
        "The planning state that plan_cuts would walk with, for inspecting its operations.");
}
