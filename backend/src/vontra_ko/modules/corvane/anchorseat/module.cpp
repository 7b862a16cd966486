// vontra_ko.modules.corvane.anchorseat: creation-time placement per device.
//
// Each camera's clock is related to the session timeline by an epoch fitted from the
// clips it has on the timeline; the clips that a run left parked, failed, or in review for
// disagreeing with the clock prior are then put where their creation time says, marked as
// recorded outside the audio's span, or marked as unhooked when a placed clip of the same
// camera already stands there.
//
// At load the module binds the placed statuses and three settings; they are read from the
// module's own dict at call time. Records are duck-typed and changed in place. A record
// without a finite offset is no anchor, no part of the audio coverage and no obstacle, and
// a creation time that is not a finite number counts as absent.
#include <cmath>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "core.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/pynumber.h"
#include "pykit/pyops.h"
#include "pykit/record_names.h"
#include "pykit/records.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace core = vontra::anchorseat;
using pykit::checked;
using pykit::truthy;

// Compared with gate_reason by equality, so it has to match the stored text exactly. Records with
// this reason are neither used as anchors nor re-placed.
constexpr const char* kInconsistent = "audio does not match consistently";

// Python objects prepared once at load and shared by the functions here: attribute names, status
// texts, the CtEpoch class and the builtin sorted. make_state fills the slots except CtEpoch,
// which add_record sets afterwards.
struct State : pykit::RecordNames {
    nb::object epoch, anchors;  // CtEpoch fields
    nb::object inconsistent, ct_prior;
    nb::object CtEpoch, sorted;
};

State& state() {
    return pykit::state<State>();
}

// Because the value is looked up on each call, a setting replaced on the module from Python counts
// from the next call on.
double global_double(nb::handle self, const char* name) {
    return pykit::as_double(pykit::module_global(self, name));
}

// A finite number, or nothing for None, a non-number or a non-finite value.
std::optional<double> finite(nb::handle v) {
    // The type is tested before the conversion, so as_double sees only numbers. A bool is an int
    // in Python and passes as 0 or 1.
    if (v.is_none() || (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()) && !pykit::is_real(v)))
        return std::nullopt;
    const double x = pykit::as_double(v);
    return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

// `duration_seconds or _FALLBACK_DUR_SEC`
double duration_or_fallback(nb::handle r, double fallback) {
    // A stored duration of 0 is falsy, just like None, and so gives the fallback too.
    nb::object d = pykit::get_attr(r, state().duration_seconds);
    return truthy(d) ? pykit::as_double(d) : fallback;
}

// ---- Anchors and epochs ----------------------------------------------------------------------

// The anchor of a record, when it is one: a finite creation time and offset, and a gate
// reason other than the inconsistent-audio one.
std::optional<core::Anchor> anchor_of(nb::handle r) {
    const State& s = state();
    const std::optional<double> ct = finite(pykit::get_attr(r, s.creation_time));
    if (!ct) return std::nullopt;
    if (pykit::equal(pykit::get_attr(r, s.gate_reason), s.inconsistent)) return std::nullopt;
    const std::optional<double> off = finite(pykit::get_attr(r, s.offset_seconds));
    if (!off) return std::nullopt;
    // A creation time of 1000 at offset 40 gives the estimate 960, which is what the clock showed
    // when the session stood at 0.
    return core::Anchor{*ct, *ct - *off};
}

// The values fill FitLimits by position: min_anchors, spread, min_span. All three are doubles, so
// a changed order on either side would still compile and swap the limits.
core::FitLimits limits_of(nb::handle self) {
    return {global_double(self, "CT_PLACE_MIN_ANCHORS"), global_double(self, "CT_PLACE_EPOCH_SPREAD_SEC"),
            global_double(self, "CT_PLACE_MIN_ANCHOR_SPAN_SEC")};
}

nb::object make_epoch(nb::handle device_id, const std::optional<core::Epoch>& e) {
    if (!e) return nb::none();
    // The arguments are positional and must follow the field order declared in add_record.
    return state().CtEpoch(device_id, nb::float_(e->epoch), nb::int_(e->anchors), nb::float_(e->spread));
}

// Fits one device from a fresh pass over the results. A record's status plays no part in it: what
// makes an anchor is decided by anchor_of alone.
nb::object fit_ct_epoch(nb::handle self, nb::handle results, nb::handle device_id) {
    std::vector<core::Anchor> anchors;
    for (nb::handle r : results) {
        if (!pykit::equal(pykit::get_attr(r, state().device_id), device_id)) continue;
        if (std::optional<core::Anchor> a = anchor_of(r)) anchors.push_back(*a);
    }
    return make_epoch(device_id, core::fit_epoch(anchors, limits_of(self)));
}

// Groups the anchors of all devices in one pass and then fits device by device, so the results are
// not scanned again for each. Excluded devices are grouped as well but are not fitted.
nb::dict fit_all_epochs(nb::handle self, nb::handle results, nb::handle exclude_device_ids) {
    const State& s = state();
    // None and an empty set both mean that no device is excluded.
    nb::object exclude = truthy(exclude_device_ids) ? nb::borrow(exclude_device_ids) : nb::object(nb::set());
    pykit::Grouped<core::Anchor> anchors;
    nb::set devices;
    for (nb::handle r : results) {
        nb::object d = pykit::get_attr(r, s.device_id);
        // The group is fetched before the record is known to be an anchor, so a device without
        // anchors still has an empty one, which fit_epoch then turns down or finds too small.
        std::vector<core::Anchor>& group = anchors.at(d);
        if (std::optional<core::Anchor> a = anchor_of(r)) group.push_back(*a);
        if (!pykit::contains(exclude, d)) devices.add(d);
    }
    const core::FitLimits limits = limits_of(self);
    nb::dict out;
    // Every device kept was grouped above: at() finds its anchors.
    for (nb::handle d : s.sorted(devices)) {
        std::optional<core::Epoch> e = core::fit_epoch(anchors.at(d), limits);
        // A device without a fit gets no key at all, so an empty dict tells apply_anchorseat that
        // there is nothing to re-place.
        if (e) out[d] = make_epoch(d, e);
    }
    return out;
}

// (earliest start, latest end) of the accepted audio clips with a duration, or None.
nb::object audio_coverage(nb::handle self, nb::handle results, nb::handle audio_device_ids) {
    const State& s = state();
    nb::object accepted = pykit::module_global(self, "_PLACED_FOR_OVERLAP");
    std::optional<double> lo, hi;
    for (nb::handle r : results) {
        if (!pykit::contains(audio_device_ids, pykit::get_attr(r, s.device_id))) continue;
        if (!pykit::contains(accepted, pykit::get_attr(r, s.status))) continue;
        nb::object d = pykit::get_attr(r, s.duration_seconds);
        // No fallback duration is used here, unlike for obstacles: an audio clip without a length
        // adds nothing to the span.
        if (d.is_none() || !truthy(d)) continue;
        const std::optional<double> off = finite(pykit::get_attr(r, s.offset_seconds));
        if (!off) continue;
        const double end = *off + pykit::as_double(d);
        // min() and max() as Python takes them: replaced only by a strictly better value.
        if (!lo || *off < *lo) lo = *off;
        if (!hi || end > *hi) hi = end;
    }
    // The first clip that counts sets lo and hi together, so testing one covers both.
    if (!lo) return nb::none();
    return nb::make_tuple(nb::float_(*lo), nb::float_(*hi));
}

// The order of the tests matters. The inconsistent-audio reason rules a record out whatever its
// status; a record in review then passes only with a listed gate, and any other needs a listed
// status. A listed gate that gets this far passes without a look at the score.
bool in_scope(nb::handle self, nb::handle r) {
    const State& s = state();
    nb::object gate = pykit::get_attr(r, s.gate_reason);
    if (pykit::equal(gate, s.inconsistent)) return false;
    nb::object status = pykit::get_attr(r, s.status);
    const bool prior_gate = pykit::contains(pykit::module_global(self, "_IN_SCOPE_PENDING_GATES"), gate);
    if (pykit::equal(status, s.pending_review)) {
        if (!prior_gate) return false;
    } else if (!pykit::contains(pykit::module_global(self, "_IN_SCOPE_STATUSES"), status)) {
        return false;
    }
    if (prior_gate) return true;
    // A parked or failed clip without a score has no audio match to keep: it counts as
    // below the ceiling.
    nb::object score = pykit::get_attr(r, s.standard_score);
    if (score.is_none()) return true;
    // The comparison is strict: with the ceiling at 20.0, a score of 19.9 is in scope and one of
    // 20 is not.
    return pykit::compare(score, pykit::module_global(self, "_SCORE_CEILING"), Py_LT);
}

// The records that may stand in a prediction's way, read once; numbered clip ids and
// devices so that later reads compare integers.
struct Obstacles {
    pykit::KeyIndex clips, devices;
    // items[i] is always read from recs[i]. apply_anchorseat depends on this shared index to
    // update the obstacle of a record it has just changed.
    std::vector<core::Obstacle> items;
    std::vector<nb::object> recs;

    void read(nb::handle occupies, nb::handle r, double fallback) {
        const State& s = state();
        core::Obstacle o;
        o.clip = clips.add(pykit::get_attr(r, s.clip_id));
        o.device = devices.add(pykit::get_attr(r, s.device_id));
        o.occupies = pykit::contains(occupies, pykit::get_attr(r, s.status));
        const std::optional<double> off = finite(pykit::get_attr(r, s.offset_seconds));
        // A record without a finite offset is still added, with placed false, so that the two
        // lists stay in step. classify passes over such an entry and does not read its 0.0 offset.
        o.placed = off.has_value();
        o.offset = off.value_or(0.0);
        o.duration = duration_or_fallback(r, fallback);
        items.push_back(o);
        // Takes a reference of its own, so the record stays alive after the caller's iteration has
        // moved on.
        recs.push_back(nb::borrow(r));
    }
};

struct Limits {
    double fallback, tolerance;
};

Limits classify_limits(nb::handle self) {
    return {global_double(self, "_FALLBACK_DUR_SEC"), global_double(self, "_OVERLAP_TOLERANCE_SEC")};
}

nb::object outcome_text(core::Outcome o) {
    const State& s = state();
    switch (o) {
        case core::Outcome::out_of_set:
            return s.out_of_set;
        case core::Outcome::unhooked:
            return s.unhooked;
        // The default arm stands for clock_positioned and also gives every path a return value.
        default:
            return s.clock_positioned;
    }
}

// Classification of r against the obstacles (r need not be among them).
std::pair<core::Outcome, double> classify_with(nb::handle r, nb::handle epoch, nb::handle coverage,
                                               Obstacles& obs, const Limits& lim) {
    const State& s = state();
    nb::object ct = pykit::get_attr(r, s.creation_time);
    // The reverse of anchor_of: with an epoch of 960, a creation time of 1030 predicts a start at
    // 70. The creation time must be a number here; apply_anchorseat checks that before it calls.
    const double prior = pykit::as_double(ct) - pykit::as_double(pykit::get_attr(epoch, s.epoch));
    core::Classify c;
    c.prior = prior;
    c.duration = duration_or_fallback(r, lim.fallback);
    auto [lo, hi] = pykit::unpack<2>(coverage);
    c.lo = pykit::as_double(lo);
    c.hi = pykit::as_double(hi);
    // Uses the same indexes the obstacles were numbered with, since numbers from another index
    // would not be comparable. A clip or device not seen before gets a new number that equals none
    // in items, which is why obs is not const.
    c.clip = obs.clips.add(pykit::get_attr(r, s.clip_id));
    c.device = obs.devices.add(pykit::get_attr(r, s.device_id));
    c.overlap_tolerance = lim.tolerance;
    return {core::classify(c, obs.items), prior};
}

// Judges one clip against a set of obstacles built for this call alone, and writes nothing to any
// record. The clip itself may be in same_device_placed: classify skips entries with its clip id.
nb::tuple classify_unplaced(nb::handle self, nb::handle result, nb::handle epoch, nb::handle coverage,
                            nb::handle same_device_placed) {
    const Limits lim = classify_limits(self);
    Obstacles obs;
    nb::object occupies = pykit::module_global(self, "_OCCUPIES_TIMELINE");
    for (nb::handle o : same_device_placed) obs.read(occupies, o, lim.fallback);
    auto [outcome, prior] = classify_with(result, epoch, coverage, obs, lim);
    return nb::make_tuple(outcome_text(outcome), nb::float_(prior));
}

// Works in a fixed order: coverage, devices to skip, obstacles, epochs, and then one pass that
// writes. The epochs are fitted before the first write, so re-placed clips do not feed back into
// them. The obstacles, however, are updated during the pass, so a clip handled early can stand in
// the way of a later one from the same device, and the order of results matters.
nb::list apply_anchorseat(nb::handle self, nb::handle results, nb::handle audio_device_ids,
                          nb::handle frame_rate, nb::handle export_clock_devices) {
    const State& s = state();
    nb::list changed;
    nb::object coverage = audio_coverage(self, results, audio_device_ids);
    // Without accepted audio there is no span to judge a prediction against, so no record is
    // changed.
    if (coverage.is_none()) return changed;
    // Devices collected here are left out twice: their clips are not read as obstacles or
    // candidates, and no epoch is fitted for them.
    nb::set skip;
    for (nb::handle d : audio_device_ids) skip.add(d);
    if (truthy(export_clock_devices))
        for (nb::handle d : export_clock_devices) skip.add(d);

    const Limits lim = classify_limits(self);
    nb::object occupies = pykit::module_global(self, "_OCCUPIES_TIMELINE");
    Obstacles cams;
    for (nb::handle r : results)
        if (!pykit::contains(skip, pykit::get_attr(r, s.device_id))) cams.read(occupies, r, lim.fallback);
    if (cams.recs.empty()) return changed;
    nb::dict epochs = fit_all_epochs(self, results, skip);
    if (epochs.size() == 0) return changed;

    for (std::size_t i = 0; i < cams.recs.size(); ++i) {
        const nb::object& r = cams.recs[i];
        if (!in_scope(self, r)) continue;
        // Must come before classify_with, which converts the creation time without testing it.
        if (!finite(pykit::get_attr(r, s.creation_time))) continue;
        nb::object epoch = pykit::mapping_get(epochs, pykit::get_attr(r, s.device_id));
        if (epoch.is_none()) continue;
        // The record is itself among cams, but classify skips it by clip id, so its own old offset
        // cannot block it.
        auto [outcome, prior] = classify_with(r, epoch, coverage, cams, lim);
        nb::object status = outcome_text(outcome);
        // Worked out before the first write: a frame count that cannot be rounded leaves
        // the record untouched.
        nb::object frames = outcome == core::Outcome::clock_positioned
                                ? pykit::py_round(prior * pykit::as_double(frame_rate))
                                : nb::none();
        nb::object prior_obj = nb::float_(prior);
        // The prior fields, the status and recovered_via are written for all three outcomes. Only
        // clock_positioned also replaces the offsets; an out_of_set or unhooked record keeps the
        // ones it had.
        pykit::set_attr(r, s.ct_prior_epoch, pykit::get_attr(epoch, s.epoch));
        pykit::set_attr(r, s.ct_prior_sec, prior_obj);
        pykit::set_attr(r, s.ct_prior_anchors, pykit::get_attr(epoch, s.anchors));
        pykit::set_attr(r, s.status, status);
        pykit::set_attr(r, s.recovered_via, s.ct_prior);
        // Keeps the obstacle in step with its record, so that later clips are tested against the
        // new state. If the new status counts as occupying, a 10-second clip just placed at 70
        // makes one predicted at 75 with the same length overlap by 5, which exceeds a tolerance
        // of 2.0, and the later clip becomes unhooked.
        core::Obstacle& me = cams.items[i];
        me.occupies = pykit::contains(occupies, status);
        if (outcome == core::Outcome::clock_positioned) {
            pykit::set_attr(r, s.offset_seconds, prior_obj);
            pykit::set_attr(r, s.offset_frames, frames);
            me.placed = true;
            me.offset = prior;
        }
        changed.append(r);
    }
    return changed;
}

// Has to run before add_record and before any function that calls state(), as it creates the
// object they share.
void make_state() {
    State& s = pykit::make_state<State>();
    pykit::intern_record_names(s);
    // Pairs each slot with its text. The names epoch and anchors are used to read CtEpoch
    // instances, so they must match the field names in add_record.
    for (auto [slot, name] : std::initializer_list<std::pair<nb::object*, const char*>>{
             {&s.epoch, "epoch"},
             {&s.anchors, "anchors"},
             {&s.inconsistent, kInconsistent},
             {&s.ct_prior, "ct_prior"}})
        *slot = pykit::interned(name);
    s.sorted = pykit::import_attr("builtins", "sorted");
}

// Declares the CtEpoch class on the module and keeps it in the state, where make_epoch finds it.
// The field order is also the order of the constructor's arguments.
void add_record(nb::module_& m) {
    pykit::Record rec(m, "CtEpoch",
                      "One device's fitted creation-time epoch: its clock's reading at the session's zero,\n"
                      "the anchors of the agreeing group it was taken from and their spread.");
    rec.field("device_id", "str")
        .field("epoch", "float")
        .field("anchors", "int")
        .field("spread_sec", "float");
    state().CtEpoch = rec.make({.frozen = true});
}

}  // namespace

NB_MODULE(anchorseat, m) {
    m.doc() =
        "Creation-time placement per device: each camera clock's epoch on the session timeline,\n"
        "and the parked, failed or clock-inconsistent camera clips it re-places.";
    make_state();
    m.attr("_OVERLAP_TOLERANCE_SEC") = 2.0;
    m.attr("_FALLBACK_DUR_SEC") = 5.0;
    // Only audio clips with one of these two statuses count towards the coverage.
    m.attr("_PLACED_FOR_OVERLAP") =
        nb::make_tuple(pykit::words::auto_accepted, pykit::words::manual_override);
    m.attr("_IN_SCOPE_STATUSES") = nb::make_tuple(pykit::words::parked, "failed");
    // A tuple even for a single entry, so that the membership test compares whole reasons and not
    // parts of a string.
    m.attr("_IN_SCOPE_PENDING_GATES") = nb::make_tuple("prior_inconsistent");
    m.attr("_SCORE_CEILING") = 20.0;
    pykit::bind_names(m, "vontra_ko.config", {"PLACED_STATUSES"});
    // A second name for the same object. The functions here read this name, so rebinding
    // PLACED_STATUSES on the module later does not change which statuses occupy the timeline.
    m.attr("_OCCUPIES_TIMELINE") = m.attr("PLACED_STATUSES");
    pykit::bind_names(m, "vontra_ko.modules.corvane.config",
                      {"CT_PLACE_MIN_ANCHORS", "CT_PLACE_EPOCH_SPREAD_SEC", "CT_PLACE_MIN_ANCHOR_SPAN_SEC"});
    add_record(m);

    // A plain handle holds no reference, so the lambdas that capture it do not keep the module
    // alive through its own functions.
    nb::handle self = m;
    const std::string Rec = "vontra_ko.config.CorvaneResult";
    const std::string Recs = "list[" + Rec + "]";
    // nb::sig gets a pointer into the string passed in. That temporary lives until the end of the
    // whole m.def statement, so the pointer is valid while the function is registered.
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };

    m.def(
        "fit_ct_epoch",
        [self](nb::handle results, nb::handle device_id) { return fit_ct_epoch(self, results, device_id); },
        "results"_a.none(), "device_id"_a.none(),
        sig("def fit_ct_epoch(results: " + Recs + ", device_id: str) -> CtEpoch | None"),
        "The device's epoch from its anchors' agreeing group, or None when too few agree or\n"
        "their creation times lie too close together.");
    m.def(
        "fit_all_epochs",
        [self](nb::handle results, nb::handle exclude) { return fit_all_epochs(self, results, exclude); },
        "results"_a.none(), "exclude_device_ids"_a.none() = nb::none(),
        sig("def fit_all_epochs(results: " + Recs +
            ", exclude_device_ids: collections.abc.Set[str] | None = None) -> dict[str, CtEpoch]"),
        "The epoch of every device not excluded that has one, keyed by device id in code-point order.");
    m.def(
        "audio_coverage",
        [self](nb::handle results, nb::handle ids) { return audio_coverage(self, results, ids); },
        "results"_a.none(), "audio_device_ids"_a.none(),
        sig("def audio_coverage(results: " + Recs +
            ", audio_device_ids: collections.abc.Set[str]) -> tuple[float, float] | None"),
        "The span from the earliest start to the latest end of the accepted audio clips, or None.");
    m.def(
        "classify_unplaced",
        [self](nb::handle result, nb::handle epoch, nb::handle coverage, nb::handle placed) {
            return classify_unplaced(self, result, epoch, coverage, placed);
        },
        "result"_a.none(), "epoch"_a.none(), "coverage"_a.none(), "same_device_placed"_a.none(),
        sig("def classify_unplaced(result: " + Rec +
            ", epoch: CtEpoch, coverage: tuple[float, float], "
            "same_device_placed: " +
            Recs + ") -> tuple[str, float]"),
        "Where the epoch puts the clip: (\"out_of_set\" | \"unhooked\" | \"clock_positioned\", predicted "
        "start).");
    m.def(
        "_in_scope", [self](nb::handle r) { return in_scope(self, r); }, "r"_a.none(),
        sig("def _in_scope(r: " + Rec + ") -> bool"),
        "Whether the pass may re-place the record: parked or failed with a low score, or in review\n"
        "for disagreeing with the clock prior.");
    // The records are changed in place, and the returned list holds those same objects. Leaving
    // out export_clock_devices gives None, which adds no devices to skip beyond the audio ones.
    m.def(
        "apply_anchorseat",
        [self](nb::handle results, nb::handle audio, nb::handle frame_rate, nb::handle exported) {
            return apply_anchorseat(self, results, audio, frame_rate, exported);
        },
        "results"_a.none(), "audio_device_ids"_a.none(), "frame_rate"_a.none(),
        "export_clock_devices"_a.none() = nb::none(),
        sig("def apply_anchorseat(results: " + Recs +
            ", audio_device_ids: collections.abc.Set[str], "
            "frame_rate: float, export_clock_devices: collections.abc.Set[str] | None = None) -> " +
            Recs),
        "Re-places the camera clips in scope from their device's creation-time epoch and returns\n"
        "the records it changed, in order.");
}
