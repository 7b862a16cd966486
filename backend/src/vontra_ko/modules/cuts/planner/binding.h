#pragma once
// What the planner's binding files share: reading the caller's records, the core's failures as
// Python errors, and the moment map of a range built from a PlannerInput.
#include <nanobind/nanobind.h>

#include <memory>
#include <utility>
#include <vector>

#include "core.h"
#include "pykit/errors.h"

namespace planner_py {

namespace nb = nanobind;

// Runs `body`, raising the core's failures as the Python errors of the same operations.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const planner::TruncError& e) {
        pykit::raise(e.is_nan ? PyExc_ValueError : PyExc_OverflowError, e.what());
    } catch (const planner::ZeroDivision& e) {
        pykit::raise(PyExc_ZeroDivisionError, e.what());
    } catch (const planner::ArgumentError& e) {
        pykit::raise(PyExc_ValueError, e.what());
    }
}

// getattr(obj, name)
nb::object field(nb::handle obj, const char* name);

// statistics.median of the intervals between neighbouring times (at least two times).
double median_interval(const std::vector<double>& times);

// The moment name as a Python text.
nb::str moment_text(planner::Moment m);

// The fields of a PlannerInput that the moment map reads.
planner::MomentInput moment_input(nb::handle inp);

// (p10, p90) of the envelope over a range: the reference levels of its moment map.
std::pair<double, double> levels(const planner::MomentInput& in, double start, double end);

// The rhythm table of a call: `inp.rhythm` when true, else the preset of `inp.pace` (or
// "dynamic", which is looked up in any case) of the module's PRESET_RHYTHMS, as a plain map.
nb::object rhythm_table(nb::handle self, nb::handle inp);

// A moment map over its own copy of the input's fields.
struct OwnedMomentMap {
    std::unique_ptr<planner::MomentInput> in;
    std::unique_ptr<planner::MomentMap> map;
};
OwnedMomentMap build_moment_map(nb::handle inp, double start, double end, double bar_sec);

// The zoom stage: first pass, zoom classes and links, constraints and assignment.
void add_zoom_functions(nb::module_& m);

}  // namespace planner_py
