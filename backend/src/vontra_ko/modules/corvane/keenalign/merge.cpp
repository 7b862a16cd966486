// The two entry points that build a project's results after a re-sync: the merge of a new
// run into the previous results, and the carrying of the previous results without a run.
#include <nanobind/nanobind.h>

#include <cmath>
#include <utility>
#include <vector>

#include "binding.h"
#include "pykit/bigint.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/module.h"
#include "pykit/pynumber.h"
#include "pykit/pyops.h"
#include "pykit/pysum.h"
#include "pykit/sorting.h"
#include "pykit/types.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace keenalign_py {

using pykit::checked;

namespace {

// Each loop that settles the timeline shift takes one or two steps for any origin whose
// frames a float64 still resolves; past this many the origin lies too far from zero.
constexpr int kMaxShiftSteps = 1 << 16;

// set(blocked_keys) | extra
nb::set blocked_set(nb::handle blocked_keys, nb::handle extra) {
    // Building a new set leaves the caller's collection unchanged and accepts any iterable,
    // including the empty tuple used as default.
    nb::set out = nb::borrow<nb::set>(checked(PySet_New(blocked_keys.ptr())));
    out.attr("update")(extra);
    return out;
}

bool in_set(const nb::set& set, nb::handle key) {
    // A negative result means that Python raised, for example on an unhashable key, and must not
    // be read as "contained".
    const int r = PySet_Contains(set.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// One witness: the new run's position of a clip placed by both runs, and how far the
// previous timeline lies from the new one there.
struct Witnesses {
    // positions and shifts run in parallel: entry i of both belongs to the same witness. A shift
    // is the previous position minus the new one, so adding it moves a new position onto the
    // previous timeline.
    std::vector<double> positions;
    std::vector<double> shifts;
    std::optional<keenalign::NearestWitnesses> index;  // absent when a position is not finite

    // Has to run after the last position is added, because the index copies them. A single NaN or
    // infinity leaves it absent, and nearest then uses its slower path.
    void build() {
        for (double p : positions)
            if (!std::isfinite(p)) return;
        index.emplace(positions);
    }

    // The indices of the (at most five) witnesses nearest to x, nearest first.
    std::vector<std::size_t> nearest(double x) const {
        // The sorted index needs finite numbers on both sides. Otherwise all distances are
        // computed and ordered by pykit::sorted_order, then cut to the same maximum.
        if (index && std::isfinite(x)) return index->nearest(x);
        std::vector<double> distance;
        distance.reserve(positions.size());
        for (double p : positions) distance.push_back(std::abs(p - x));
        std::vector<std::size_t> order = pykit::sorted_order(distance);
        if (order.size() > keenalign::kMaxWitnesses) order.resize(keenalign::kMaxWitnesses);
        return order;
    }

    // The median keeps one misplaced witness from dragging the rest: shifts of 2.0, 2.0, 2.1, 9.0
    // and 2.0 give 2.0. Callers make sure that `chosen` is not empty.
    double median_shift(const std::vector<std::size_t>& chosen) const {
        std::vector<double> values;
        values.reserve(chosen.size());
        for (std::size_t i : chosen) values.push_back(shifts[i]);
        return pykit::statistics_median(values);
    }
};

// seconds + q as Python adds a number and the Fraction q (its float value `q_float` for a
// float), made a float.
nb::object add_exact(nb::handle seconds, const mpq_class& q, double q_float, nb::handle q_object) {
    // A float is added to the already rounded q, while an int is added exactly and rounded once at
    // the end, which matches what Python does for each type. Other types go through Python's own
    // addition.
    if (PyFloat_Check(seconds.ptr())) return nb::float_(PyFloat_AS_DOUBLE(seconds.ptr()) + q_float);
    if (PyLong_Check(seconds.ptr()))
        return nb::float_(pykit::to_double(mpq_class(pykit::to_mpq(seconds) + q)));
    return nb::float_(pykit::as_double(pykit::add(seconds, q_object)));
}

nb::object plus(nb::handle value, nb::handle shift) {
    return pykit::add(value, shift);
}

// The smallest whole number of frames, at least max(0, -origin_frame), that puts the
// origin at or after zero, stepped in float64 as the loops of the merge state it.
mpz_class timeline_shift(double origin, const mpz_class& origin_frame, const mpq_class& fps) {
    // For an origin of -1.01 s on frame -25 at 25 fps the lower bound is 25 and the ceiling of
    // 25.25 is 26. Frame 25 would still leave -0.01 s, so 26 is returned. An origin at or after
    // zero with a frame of zero or more gives 0.
    const mpz_class floor_frames = origin_frame < 0 ? mpz_class(-origin_frame) : mpz_class(0);
    mpz_class shift = floor_frames;
    const mpz_class ceiling = pykit::to_mpz(pykit::py_ceil(-origin * pykit::to_double(fps)));
    if (ceiling > shift) shift = ceiling;
    // Adds in float64, as the positions themselves are stored. Rounding can put the result on the
    // other side of zero from the exact value, which is why the ceiling is only a starting point
    // for the two loops.
    auto at = [&](const mpz_class& frames) {
        return origin + pykit::to_double(mpq_class(mpq_class(frames) / fps));
    };
    auto too_far = [] {
        pykit::raise(PyExc_ValueError,
                     "the new run's origin lies too far from zero to move the timeline by frames");
    };
    int steps = 0;
    // Far from zero, one frame can be smaller than the spacing of float64 values, so that a step
    // changes nothing; the step limit turns such an endless search into an error.
    while (at(shift) < 0) {
        if (++steps > kMaxShiftSteps) too_far();
        ++shift;
    }
    steps = 0;
    // Steps back while a smaller shift would do, but not below floor_frames, so that the origin's
    // frame number does not end up negative either.
    while (shift > floor_frames && at(shift - 1) >= 0) {
        if (++steps > kMaxShiftSteps) too_far();
        --shift;
    }
    return shift;
}

// Moves one placed result later by `shift` frames (`move` = shift / fps seconds).
void shift_result(nb::handle self, nb::handle r, nb::handle shift, nb::handle fps, nb::handle fps_dec,
                  const mpq_class& move, nb::handle move_object, Drift& drift) {
    const State& st = state();
    const double move_float = pykit::to_double(move);
    drift.discard(r);
    // Kept because offset_seconds is overwritten below, and the drift record needs the distance
    // between the two stored values.
    nb::object before = attr(r, st.offset_seconds);
    set_attr(r, st.offset_frames, plus(attr(r, st.offset_frames), shift));
    nb::object after = add_exact(before, move, move_float, move_object);
    set_attr(r, st.offset_seconds, after);
    for (nb::handle name : {st.post_sync_shift_frames, st.clockmark_offset_frames}) {
        nb::object value = attr(r, name);
        if (!value.is_none()) set_attr(r, name, plus(value, shift));
    }
    // Measured from the stored seconds and not taken from `move`: at 24 fps one frame is 1/24 s,
    // which a float holds only rounded, and the record should follow the offset as stored.
    nb::object moved = pykit::to_fraction(mpq_class(decimal_value(after) - decimal_value(before)));
    set_attr(r, st.drift,
             drift.translate(attr(r, st.drift), moved, attr(r, st.offset_frames), fps_dec, true));

    nb::object snapshot = attr(r, st.auto_placement_snapshot);
    if (!snapshot.is_none()) {
        // `shift` counts frames of `fps`, so the snapshot has to be on that rate before the shift
        // is added to its frame numbers.
        reframe_snapshot(self, snapshot, fps, drift);
        nb::object row = item(snapshot, st.row);
        nb::object move_seconds = nb::float_(move_float);
        set_item(row, st.offset_seconds, pykit::add(item(row, st.offset_seconds), move_seconds));
        for (nb::handle name : {st.offset_frames, st.clockmark_offset_frames, st.post_sync_shift_frames,
                                st.auto_offset_frames, st.manual_override_frames}) {
            nb::object value = get(row, name);
            if (!value.is_none()) set_item(row, name, plus(value, shift));
        }
        set_item(
            row, st.drift,
            drift.translate(get(row, st.drift), move_object, item(row, st.offset_frames), fps_dec, true));
        set_item(snapshot, st.document_fps, fps_map(fps));
        nb::object context = item(snapshot, st.context);
        // The reference rows inside the snapshot move by the same seconds, which preserves their
        // distance to the placement. A context without them yields an empty dict and nothing to
        // do.
        nb::object references = pykit::mapping_get(context, st.reference_rows, nb::dict());
        for (nb::handle ref : references.attr("values")())
            set_item(ref, st.offset_seconds, pykit::add(item(ref, st.offset_seconds), move_seconds));
        // With a snapshot the automatic offset follows the snapshot's shifted row; without one,
        // the stored number is shifted directly.
        set_attr(r, st.auto_offset_frames, item(row, st.offset_frames));
    } else {
        nb::object automatic = attr(r, st.auto_offset_frames);
        if (!automatic.is_none()) set_attr(r, st.auto_offset_frames, plus(automatic, shift));
    }
    // Setting the override to the offset, which is already shifted, keeps the two equal.
    // witness_seconds tests exactly that equality in a later merge.
    if (!attr(r, st.manual_override_frames).is_none())
        set_attr(r, st.manual_override_frames, attr(r, st.offset_frames));
}

// Runs in a fixed order: pair previous and new clips by key, measure the shift between the two
// timelines at clips placed in both, build one result per new record, then move everything placed
// later if the origin fell before zero. Previous results without a new record do not appear in the
// output.
nb::object merge_smart(nb::handle self, nb::handle prev_in, nb::handle prev_keys, nb::handle new_in,
                       nb::handle new_keys, nb::handle fps_in, nb::handle mixer_arrived, nb::handle origin_in,
                       nb::handle blocked_keys) {
    const State& st = state();
    Drift drift;
    nb::list prev_list = pykit::as_list(prev_in);
    nb::list new_list = pykit::as_list(new_in);
    // The vectors hold borrowed handles, so prev_list and new_list must stay alive for as long as
    // these are used.
    const std::vector<nb::handle> prev = handles_of(prev_list);
    const std::vector<nb::handle> news = handles_of(new_list);

    // Preparation.
    const Rate rate = rate_or_none(self, fps_in);
    // An unusable or zero rate is not rejected yet; the caller's value is used as given until the
    // check after the results are built.
    const bool replaced = rate.exact && *rate.exact != 0;
    nb::object fps = replaced ? rate.obj : nb::borrow(fps_in);

    std::vector<nb::handle> inventories;
    nb::object first = nb::make_tuple(prev_list, prev_keys), second = nb::make_tuple(new_list, new_keys);
    inventories.push_back(first);
    inventories.push_back(second);
    // Both inventories are examined together, so a key that is ambiguous in either run blocks
    // inheritance, in addition to the keys the caller blocked.
    nb::set blocked = blocked_set(blocked_keys, collision_keys(self, inventories));

    nb::dict previous;  // key -> index in prev
    for (std::size_t i = 0; i < prev.size(); ++i) {
        nb::object key = item(prev_keys, attr(prev[i], st.clip_id));
        // When several previous results share an unblocked key, the last one wins, since each
        // assignment replaces the index stored before.
        if (!in_set(blocked, key)) previous[key] = nb::int_(i);
    }
    std::vector<nb::object> new_key;
    new_key.reserve(news.size());
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t j = 0; j < news.size(); ++j) {
        new_key.push_back(item(new_keys, attr(news[j], st.clip_id)));
        PyObject* found = PyDict_GetItemWithError(previous.ptr(), new_key.back().ptr());
        if (found)
            pairs.emplace_back(PyLong_AsSize_t(found), j);
        else if (PyErr_Occurred())
            throw nb::python_error();
    }

    nb::object origin_keys = nb::borrow(origin_in);
    if (origin_keys.is_none()) {
        nb::set keys;
        // The attribute is read from new_in as the caller passed it, not from the list made of it.
        // Ids without a key in new_keys are ignored, and an empty outcome means that no origin is
        // known.
        for (nb::handle id : nb::getattr(new_in, st.solver_origin_ids, st.empty_tuple))
            if (pykit::contains(new_keys, id)) keys.add(item(new_keys, id));
        origin_keys = keys;
    }
    const bool have_origin = pykit::truthy(origin_keys);

    // Decides on which rate the previous frame numbers were counted. If they share the current
    // base that rate serves, otherwise the inferred one, which can be absent.
    const PreviousRates rates = assess_previous(prev, rate);
    nb::object previous_fps;
    std::optional<mpq_class> previous_exact;
    if (rates.facts.same_base) {
        previous_fps = fps;
        previous_exact = rate.exact;
    } else {
        previous_fps = rate_object(self, rates.facts.inferred);
        if (rates.facts.inferred) previous_exact = rates.facts.inferred->rate;
    }

    std::vector<nb::object> positions;
    std::vector<std::pair<std::size_t, std::size_t>> usable;
    for (const auto& [pi, nj] : pairs) {
        // With a known origin the automatic placement is wanted, so that a manual move does not
        // distort the measured shift. Without an origin the stored seconds are taken as they are.
        nb::object position = have_origin ? witness_seconds(prev[pi], previous_fps, previous_exact)
                                          : attr(prev[pi], st.offset_seconds);
        if (position.is_none()) continue;
        usable.emplace_back(pi, nj);
        // positions gains an entry together with usable, so one index k serves both; witness_pairs
        // stores such indices.
        positions.push_back(std::move(position));
    }
    std::vector<std::size_t> witness_pairs;  // indices into `usable`
    for (std::size_t k = 0; k < usable.size(); ++k)
        if (pykit::holds(attr(prev[usable[k].first], st.status), st.auto_accepted, Py_EQ) &&
            pykit::holds(attr(news[usable[k].second], st.status), st.auto_accepted, Py_EQ))
            witness_pairs.push_back(k);
    nb::object placed_statuses = pykit::module_global(self, "PLACED_STATUSES");
    if (witness_pairs.empty())
        for (std::size_t k = 0; k < usable.size(); ++k)
            if (is_firm(self, prev[usable[k].first]) &&
                pykit::contains(placed_statuses, attr(news[usable[k].second], st.status)))
                witness_pairs.push_back(k);
    Witnesses witnesses;
    for (std::size_t k : witness_pairs) {
        const double at = pykit::as_double(attr(news[usable[k].second], st.offset_seconds));
        witnesses.positions.push_back(at);
        // A clip at 12.0 s before and 10.0 s now gives a shift of +2.0.
        witnesses.shifts.push_back(pykit::as_double(positions[k]) - at);
    }
    witnesses.build();

    const Carry carry = carry_onto(self, fps, rate, rates, prev.empty());

    // One result for each new record.
    nb::list results;
    long kept = 0, new_clips = 0;
    bool warned = false;
    // Keeps the order of the new run. Each record takes one of three ways: parked when its key is
    // blocked, the carried previous result, or a copy of the new result moved onto the previous
    // timeline.
    for (std::size_t j = 0; j < news.size(); ++j) {
        nb::handle n = news[j];
        if (in_set(blocked, new_key[j])) {
            results.append(unresolved(n, drift));
            continue;
        }
        PyObject* found = PyDict_GetItemWithError(previous.ptr(), new_key[j].ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        if (found) {
            const std::size_t pi = PyLong_AsSize_t(found);
            // A previous placement that is not firm gives way only when mixer_arrived is true and
            // the new result is automatically accepted; in every other case the previous result
            // stays.
            if (is_firm(self, prev[pi]) || !pykit::truthy(mixer_arrived) ||
                !pykit::holds(attr(n, st.status), st.auto_accepted, Py_EQ)) {
                // The kept result takes over the ids of the new run. A fresh dict is needed each
                // time because kept_result writes frame values into it.
                nb::dict ids;
                ids[st.device_id] = attr(n, st.device_id);
                ids[st.clip_id] = attr(n, st.clip_id);
                results.append(kept_result(self, prev[pi], carry, ids, drift, rates.rows[pi].trusted));
                ++kept;
                continue;
            }
        }
        const bool placed = pykit::contains(placed_statuses, attr(n, st.status));
        nb::object copy = deep_copy(n, nb::none());
        if (placed) {
            const std::vector<std::size_t> closest =
                witnesses.nearest(pykit::as_double(attr(n, st.offset_seconds)));
            const double shift = closest.empty() ? 0.0 : witnesses.median_shift(closest);
            // Without witnesses the clip keeps its new position, and the warning is given once per
            // merge, not once per clip.
            if (closest.empty() && !warned) {
                pykit::emit(self, "warning", "corvane.smart.no_witness", {});
                warned = true;
            }
            nb::object seconds = nb::float_(pykit::as_double(attr(copy, st.offset_seconds)) + shift);
            set_attr(copy, st.offset_seconds, seconds);
            set_attr(copy, st.offset_frames, frame_from_seconds(self, seconds, fps));
            // A moved clip no longer stands where its drift record was measured, so the record
            // becomes stale. A shift of exactly zero leaves it valid.
            if (shift != 0.0)
                set_attr(copy, st.drift, drift.stale(attr(copy, st.drift), st.relative_placement_changed));
            ++new_clips;
        }
        results.append(copy);
    }

    // The timeline origin shift.
    std::vector<nb::handle> placed_results;
    // The handles are borrowed from `results`, which holds the objects while they are moved
    // further down.
    for (nb::handle r : results)
        if (pykit::contains(placed_statuses, attr(r, st.status))) placed_results.push_back(r);
    const std::vector<std::size_t> nearest = witnesses.nearest(0.0);
    std::vector<double> deltas;
    for (std::size_t w = 0; w < witness_pairs.size(); ++w) {
        const std::size_t j = usable[witness_pairs[w]].second;
        // An origin clip that the new run puts at exactly 0 shows directly where that origin lies
        // on the previous timeline. If it was at -2.0 s before, its shift is -2.0 and so is the
        // origin, which takes 50 frames at 25 fps to bring back to zero.
        if (pykit::contains(origin_keys, new_key[j]) &&
            pykit::holds(attr(news[j], st.offset_seconds), st.zero, Py_EQ))
            deltas.push_back(witnesses.shifts[w]);
    }
    double origin_seconds = 0.0;
    if (have_origin && !nearest.empty())
        origin_seconds = deltas.empty() ? witnesses.median_shift(nearest) : pykit::statistics_median(deltas);

    // The rate is checked only after the results are built, so errors from earlier steps surface
    // first. Past this point it is positive, which the divisions by fps_exact depend on.
    if (!replaced || *rate.exact < 0)
        pykit::raise(PyExc_ValueError, "fps must be a positive, finite frame rate");
    const mpq_class& fps_exact = *rate.exact;
    const mpz_class origin_frame = pykit::to_mpz(frame_from_seconds(self, nb::float_(origin_seconds), fps));
    const mpz_class shift_frames = timeline_shift(origin_seconds, origin_frame, fps_exact);

    if (shift_frames != 0) {
        nb::object shift = pykit::to_pyint(shift_frames);
        const mpq_class move = mpq_class(shift_frames) / fps_exact;
        nb::object move_object = pykit::to_fraction(move);
        nb::object fps_dec = decimal_fraction(fps);
        // Every placed result moves by the same amount, kept and new alike, so their distances to
        // one another are preserved.
        for (nb::handle r : placed_results)
            shift_result(self, r, shift, fps, fps_dec, move, move_object, drift);
    }
    return pykit::module_global(self, "SmartMerge")(results, nb::int_(new_clips), nb::int_(kept),
                                                    pykit::to_pyint(shift_frames));
}

// Uses the same rate assessment and carrying as merge_smart, but has no second run to measure
// against, so there are no witnesses, no new clips and no timeline shift. It does not itself raise
// an error for an unusable rate.
nb::object keep_without_run(nb::handle self, nb::handle prev_in, nb::handle prev_keys,
                            nb::handle present_keys, nb::handle fps_in, nb::handle blocked_keys) {
    const State& st = state();
    Drift drift;
    nb::list prev_list = pykit::as_list(prev_in);
    const std::vector<nb::handle> prev = handles_of(prev_list);

    const Rate rate = rate_or_none(self, fps_in);
    nb::object fps = rate.exact && *rate.exact != 0 ? rate.obj : nb::borrow(fps_in);
    const PreviousRates rates = assess_previous(prev, rate);
    const Carry carry = carry_onto(self, fps, rate, rates, prev.empty());

    std::vector<nb::handle> inventories;
    nb::object only = nb::make_tuple(prev_list, prev_keys);
    inventories.push_back(only);
    nb::set blocked = blocked_set(blocked_keys, collision_keys(self, inventories));

    nb::list results;
    long kept = 0;
    for (std::size_t i = 0; i < prev.size(); ++i) {
        // The key is looked up before the test for presence, so a previous result without a key is
        // an error even if its clip is gone.
        nb::object key = item(prev_keys, attr(prev[i], st.clip_id));
        // Clips that are no longer present are dropped from the results and not counted as kept;
        // blocked ones stay in the list but are not counted either.
        if (!pykit::contains(present_keys, key)) continue;
        if (in_set(blocked, key)) {
            results.append(unresolved(prev[i], drift));
        } else {
            // An empty dict means that the ids stay as they are. rates.rows lines up with prev, so
            // index i picks the verdict for this same row.
            results.append(kept_result(self, prev[i], carry, nb::dict(), drift, rates.rows[i].trusted));
            ++kept;
        }
    }
    return pykit::module_global(self, "SmartMerge")(results, nb::int_(0), nb::int_(kept), nb::int_(0));
}

}  // namespace

// Options after kw_only must be named by the caller. The default empty tuple for blocked_keys can
// be shared between calls because blocked_set copies it into a new set.
void add_merge_functions(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "merge_smart",
        [self](nb::handle prev, nb::handle prev_keys, nb::handle new_results, nb::handle new_keys,
               nb::handle fps, nb::handle mixer_arrived, nb::handle origin_keys, nb::handle blocked_keys) {
            return merge_smart(self, prev, prev_keys, new_results, new_keys, fps, mixer_arrived, origin_keys,
                               blocked_keys);
        },
        "prev"_a.none(), "prev_keys"_a.none(), "new"_a.none(), "new_keys"_a.none(), nb::kw_only(),
        "fps"_a.none(), "mixer_arrived"_a.none(), "origin_keys"_a.none() = nb::none(),
        "blocked_keys"_a.none() = nb::tuple(),
        nb::sig("def merge_smart(prev: collections.abc.Sequence[vontra_ko.config.CorvaneResult], "
                "prev_keys: collections.abc.Mapping[str, str], "
                "new: collections.abc.Sequence[vontra_ko.config.CorvaneResult], "
                "new_keys: collections.abc.Mapping[str, str], *, fps: float, mixer_arrived: bool, "
                "origin_keys: collections.abc.Set[str] | None = None, "
                "blocked_keys: collections.abc.Collection[str] = ()) -> SmartMerge"),
        "Merges a new run's results into the previous ones: firm previous placements are kept (and\n"
        "carried onto `fps`), new placements move onto the previous timeline by the witnesses' shift,\n"
        "and the whole timeline moves later when the new origin falls before zero.\n\n"
        "Raises ValueError \"fps must be a positive, finite frame rate\", and AttributeError when a\n"
        "result is not a result record.");
    m.def(
        "keep_without_run",
        [self](nb::handle prev, nb::handle prev_keys, nb::handle present_keys, nb::handle fps,
               nb::handle blocked_keys) {
            return keep_without_run(self, prev, prev_keys, present_keys, fps, blocked_keys);
        },
        "prev"_a.none(), "prev_keys"_a.none(), "present_keys"_a.none(), nb::kw_only(), "fps"_a.none(),
        "blocked_keys"_a.none() = nb::tuple(),
        nb::sig("def keep_without_run(prev: collections.abc.Sequence[vontra_ko.config.CorvaneResult], "
                "prev_keys: collections.abc.Mapping[str, str], present_keys: collections.abc.Set[str], *, "
                "fps: float, blocked_keys: collections.abc.Collection[str] = ()) -> SmartMerge"),
        "Carries the previous results of the clips still present onto the frame rate `fps` when no run\n"
        "takes place; a clip whose key is blocked comes back parked without position.\n\n"
        "Raises AttributeError when a result is not a result record, and KeyError when prev_keys\n"
        "has no key for a previous result's clip id.");
}

}  // namespace keenalign_py
