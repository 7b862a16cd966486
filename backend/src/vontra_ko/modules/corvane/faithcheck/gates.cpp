// The placement gates: coverage of the master, the device's recording clock, the
// creation-time prior of the device (with the clock evidence and local epochs it rests
// on), and one clip at a time per device.
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "common.h"
#include "core.h"
#include "pykit/errors.h"
#include "pykit/pyops.h"
#include "pykit/pysum.h"
#include "pykit/sorting.h"

namespace faithcheck {

namespace fc = vontra::faithcheck;
using namespace nb::literals;
using namespace fc::limits;

namespace {

// ---- Coverage gate --------------------------------------------------------------------

}  // namespace

// Judges each record on its own, so the order of results affects nothing but the order of the
// returned list. That list holds the same objects that were changed in place, not copies, and a
// record whose status survives is not in it.
nb::list coverage_gate(nb::handle self, nb::handle results, nb::handle master_duration_sec) {
    nb::list demoted;
    const double master = as_double(master_duration_sec);
    // Without a positive master length there is no span to measure against, so no record is even
    // read and the list comes back empty.
    if (master <= 0) return demoted;
    // Looked up once at most, and not at all when no gateable clip with a length overlaps the
    // master, so a missing setting raises only in runs that need it.
    Setting min_overlap(self, "TRUST_MIN_COVERAGE_OVERLAP_SEC");
    const Texts& t = texts();
    each(results, [&](nb::handle r) {
        Status st = status_of(r);
        if (!gateable(st)) return;
        nb::object dur = attr(r, t.duration_seconds);
        // A clip of unknown length has no end to compare with the master, so it keeps its status
        // rather than counting as a miss.
        if (dur.is_none()) return;
        const double offset = as_double(attr(r, t.offset_seconds));
        // For example offset -5, duration 8 and master 100 give min(3, 100) - max(-5, 0) = 3
        // seconds; offset 120 gives a negative difference, which is clamped to 0.
        const double overlap = fc::coverage_overlap(offset, as_double(dur), master);
        // No overlap at all fails the placement whatever its gateable status. A zero-length clip
        // lands here too, since its overlap is 0 wherever it sits.
        if (overlap <= 0.0) {
            demote(r, t.failed, t.coverage);
            demoted.append(r);
        } else if (overlap < min_overlap.get() && st == Status::auto_accepted) {
            // A short overlap costs only the automatic acceptance. Clips already pending review or
            // positioned by timestamp are left as they are, and an overlap equal to the minimum
            // passes.
            demote(r, t.pending_review, t.coverage);
            demoted.append(r);
        }
    });
    return demoted;
}

namespace {

// ---- Device clock mappings ------------------------------------------------------------

struct Anchor {
    // An owning reference, so the record stays alive while attribute reads run Python code.
    nb::object r;
    double ct;
};

// A device's clock tied to the session timeline: a clip's session position is its clock_basis
// under the chosen convention plus the offset.
struct Mapping {
    bool start;  // "start"; otherwise "end"
    // Seconds, session position less clock basis; usually a large negative number when creation
    // times count from a distant epoch.
    double offset;
};

// The clip's start on its device clock: the creation time under "start"; under "end"
// the creation time less the clip's length, absent without a positive length.
std::optional<double> clock_basis(nb::handle r, double ct, bool start) {
    // Under "start" the length is not consulted, so clips without a duration can still serve as
    // anchors and be judged.
    if (start) return ct;
    nb::object dur = attr(r, texts().duration_seconds);
    if (dur.is_none()) return std::nullopt;
    const double d = as_double(dur);
    if (d <= 0) return std::nullopt;
    return ct - d;
}

// Fits (convention, offset) to a device's anchors: per convention, the anchor offsets
// within the allowed deviation of the median of all of them must number at least
// max(ceil(2n/3), the minimum); the convention with strictly more consistent anchors
// wins ("start" on a tie) and its offset is their median.
std::optional<Mapping> fit_mapping(nb::handle self, const std::vector<Anchor>& anchors) {
    // Read before the anchors are looked at, so even a device without anchors needs this setting
    // to be present and numeric.
    const double min_anchors = as_double(pykit::module_global(self, "TRUST_CLOCK_MIN_ANCHORS"));
    Setting deviation(self, "TRUST_CLOCK_ANCHOR_DEVIATION_SEC");
    // Each anchor's session position, filled on first use and shared by both conventions, so
    // offset_seconds is read at most once per anchor and only if a basis exists.
    std::vector<std::optional<double>> positions(anchors.size());
    std::optional<Mapping> best;
    std::size_t best_count = 0;
    // "start" has to be tried first: the strict comparison further down lets "end" replace it only
    // with more consistent anchors, which is what settles a tie.
    for (bool start : {true, false}) {
        std::vector<double> offsets;
        for (std::size_t i = 0; i < anchors.size(); ++i) {
            std::optional<double> basis = clock_basis(anchors[i].r, anchors[i].ct, start);
            // Anchors without a positive length drop out under "end" only, so the two conventions
            // may be fitted on different numbers of anchors.
            if (!basis) continue;
            if (!positions[i]) positions[i] = as_double(attr(anchors[i].r, texts().offset_seconds));
            offsets.push_back(*positions[i] - *basis);
        }
        // An empty list gives no candidate even when the minimum is set below one.
        if (offsets.empty() || static_cast<double>(offsets.size()) < min_anchors) continue;
        // The median keeps one misplaced anchor from dragging the centre. Offsets 10, 11, 12 and
        // 500 centre on 11.5; with an allowed deviation of 5, three are kept, which meets
        // ceil(8/3) = 3 if the configured minimum is no higher.
        const double center = pykit::statistics_median(offsets);
        std::vector<double> kept = fc::consistent_offsets(offsets, center, deviation.get());
        // The share is taken of the offsets this convention produced, not of all anchors passed
        // in.
        if (static_cast<double>(kept.size()) < fc::required_consistent(offsets.size(), min_anchors)) continue;
        if (!best || kept.size() > best_count) {
            // The median is taken again over the kept offsets, so outliers no longer shift it: in
            // the example with 500 it moves from 11.5 to 11.
            best = Mapping{start, pykit::statistics_median(kept)};
            best_count = kept.size();
        }
    }
    return best;
}

// The Python entry to fit_mapping. It drops pairs whose creation time is absent or not finite,
// which clock_gate does for itself while collecting anchors, because fit_mapping takes every
// anchor it is given as usable.
nb::object fit_device_mapping(nb::handle self, nb::handle anchors) {
    std::vector<Anchor> usable;
    each(anchors, [&](nb::handle item) {
        auto [r, ct] = pykit::unpack<2>(item);
        if (std::optional<double> v = usable_ct(ct)) usable.push_back({r, *v});
    });
    std::optional<Mapping> fit = fit_mapping(self, usable);
    if (!fit) return nb::none();
    return nb::make_tuple(nb::handle(fit->start ? texts().start : texts().end), fit->offset);
}

// The object counterpart of clock_basis: it computes with Python's own operators and returns their
// result unconverted, so integers stay integers. Any convention other than the text "start" is
// treated as "end".
nb::object clock_basis_py(nb::handle r, nb::handle ct, nb::handle convention) {
    // The type test must come first, because the ASCII comparison is only valid on a str object.
    if (PyUnicode_Check(convention.ptr()) && PyUnicode_CompareWithASCIIString(convention.ptr(), "start") == 0)
        return nb::borrow(ct);
    nb::object dur = attr(r, texts().duration_seconds);
    if (dur.is_none()) return nb::none();
    // The comparison yields -1 when it raises, which would otherwise pass for true, so the error
    // is tested before the answer is used.
    int non_positive = PyObject_RichCompareBool(dur.ptr(), nb::int_(0).ptr(), Py_LE);
    if (non_positive < 0) throw nb::python_error();
    if (non_positive) return nb::none();
    PyObject* basis = PyNumber_Subtract(ct.ptr(), dur.ptr());
    if (!basis) throw nb::python_error();
    return nb::steal(basis);
}

}  // namespace

// Works device by device in two passes: the first collects the auto-accepted clips and fits the
// mapping, the second judges the device's clips against it. The fit is finished before any of them
// is demoted, so demotions cannot alter it. The returned list therefore runs by device in order of
// first occurrence, then by result order within the device.
nb::list clock_gate(nb::handle self, nb::handle results, nb::handle creation_times,
                    nb::handle master_duration_sec) {
    const Texts& t = texts();
    Grouped<nb::object> groups;
    // Every record is grouped, whatever its status, since both passes walk the same member list
    // and filter it differently.
    each(results, [&](nb::handle r) { groups.at(attr(r, t.device_id)).push_back(nb::borrow(r)); });

    nb::list demoted;
    Setting tolerance(self, "TRUST_CLOCK_TOLERANCE_SEC");
    // Converted only once a timestamp-positioned clip within the tolerance needs it, so an
    // argument that is not a number goes unnoticed in other runs.
    LazyNumber master(master_duration_sec);
    // Only the given table counts here; unlike resolve_ct, this does not fall back to the record's
    // own creation_time. A clip missing from the table is neither an anchor nor judged.
    auto table_ct = [&](nb::handle r) { return usable_ct(table_get(creation_times, attr(r, t.clip_id))); };
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::vector<nb::object>& members = groups.items(g);
        std::vector<Anchor> anchors;
        for (const nb::object& r : members) {
            if (status_of(r) != Status::auto_accepted) continue;
            if (std::optional<double> ct = table_ct(r)) anchors.push_back({r, *ct});
        }
        std::optional<Mapping> fit = fit_mapping(self, anchors);
        // Without a consistent mapping there is nothing to measure against, so the whole device is
        // left alone.
        if (!fit) continue;
        for (const nb::object& r : members) {
            // Read afresh rather than remembered from the first pass, so a record listed twice is
            // seen with the status its first visit gave it.
            Status st = status_of(r);
            if (!gateable(st)) continue;
            std::optional<double> ct = table_ct(r);
            if (!ct) continue;
            std::optional<double> basis = clock_basis(r, *ct, fit->start);
            if (!basis) continue;
            // With a basis of 1000 and a fitted offset of -900 the clip is expected at 100; a
            // placement at 130 then gives a delta of 30.
            const double predicted = *basis + fit->offset;
            const double delta = as_double(attr(r, t.offset_seconds)) - predicted;
            // Clips pending review pass the gateable test but match neither branch, so the clock
            // leaves them unchanged. A delta exactly equal to the tolerance is accepted.
            if (st == Status::auto_accepted) {
                if (std::fabs(delta) > tolerance.get()) {
                    demote(r, t.pending_review, t.clock);
                    demoted.append(r);
                }
            } else if (st == Status::timestamp_positioned) {
                if (std::fabs(delta) > tolerance.get()) {
                    // A timestamp placement that contradicts the clock goes straight to "failed",
                    // whereas an auto-accepted one only loses its acceptance.
                    demote(r, t.failed, t.clock);
                    demoted.append(r);
                } else if (master.get() > 0) {
                    // Being close to the prediction is not enough: the predicted span itself must
                    // touch the master. Predicted -12 with duration 10 and master 100 ends at -2,
                    // so the overlap is 0 and the clip fails.
                    nb::object dur_obj = attr(r, t.duration_seconds);
                    // A missing or zero length becomes 0.0, and the dur > 0 condition then spares
                    // the clip, because its zero overlap would say nothing about its position.
                    const double dur = truthy(dur_obj) ? as_double(dur_obj) : 0.0;
                    const double overlap = fc::coverage_overlap(predicted, dur, master.get());
                    if (dur > 0 && overlap <= 0.0) {
                        demote(r, t.failed, t.clock);
                        demoted.append(r);
                    }
                }
            }
        }
    }
    return demoted;
}

namespace {

// ---- Clock evidence and local epochs --------------------------------------------------

// The table's entry for the clip when a table is given (an entry holding None stays
// None), else the record's own creation_time; the record's value is read either way.
nb::object resolve_ct(nb::handle r, nb::handle creation_times) {
    nb::object own = attr(r, texts().creation_time);
    if (creation_times.is_none()) return own;
    return table_get(creation_times, attr(r, texts().clip_id), own);
}

// How strongly a device's creation times collide: overlapping counts neighbouring pairs in
// creation-time order, out of pairs, which is one less than the number of usable clips.
struct Evidence {
    nb::object device;
    std::size_t overlapping;
    std::size_t pairs;
};

// Collects creation time and length per device, sorts each device by creation time and counts
// colliding neighbours. Status plays no part, so failed or parked clips contribute as well.
// Devices with too few usable clips are absent from the result rather than listed with zeros.
std::vector<Evidence> clock_evidence(nb::handle results, nb::handle creation_times) {
    const Texts& t = texts();
    Grouped<fc::CtSpan> per_device;
    each(results, [&](nb::handle r) {
        std::optional<double> ct = usable_ct(resolve_ct(r, creation_times));
        nb::object dur = attr(r, t.duration_seconds);
        // Both values are needed to lay the clip out; one without either is left out of the pair
        // count too.
        if (!ct || dur.is_none()) return;
        const double d = as_double(dur);
        if (d <= 0) return;
        per_device.at(attr(r, t.device_id)).push_back({*ct, d});
    });
    std::vector<Evidence> evidence;
    for (std::size_t i = 0; i < per_device.size(); ++i) {
        std::vector<fc::CtSpan>& clips = per_device.items(i);
        // Two clips make a single pair, which can never reach the two overlapping pairs
        // export_clock_ids asks for, so at least three are required.
        if (clips.size() <= kCtOverlapMinPairs) continue;
        // count_ct_overlaps compares neighbours only and relies on ascending order. Equal creation
        // times keep their order in the results.
        pykit::stable_sort_by_key(clips, [](const fc::CtSpan& c) { return c.ct; });
        // Three 30-second clips created at 0, 5 and 8 have gaps of 5 and 3, both under 30 - 2 =
        // 28, so the entry reads 2 overlapping of 2 pairs.
        evidence.push_back(
            {per_device.key(i), fc::count_ct_overlaps(clips, kCtOverlapMarginSec), clips.size() - 1});
    }
    return evidence;
}

nb::set export_clock_ids(nb::handle results, nb::handle creation_times) {
    nb::set ids;
    // Needs at least two collisions and a strict majority: 3 of 4 pairs qualify, 2 of 4 do not,
    // since 4 > 4 is false.
    for (const Evidence& e : clock_evidence(results, creation_times))
        if (e.overlapping >= kCtOverlapMinPairs && 2 * e.overlapping > e.pairs) ids.add(e.device);
    return ids;
}

// Per device, creation time less session position of each anchor ("auto_accepted" or
// "manual_override" with a creation time), in the order of the results.
Grouped<double> local_anchor_deltas(nb::handle results, nb::handle creation_times) {
    const Texts& t = texts();
    Grouped<double> per_device;
    each(results, [&](nb::handle r) {
        Status st = status_of(r);
        // Manual placements count as anchors here, while clock_gate fits on auto-accepted clips
        // alone.
        if (st != Status::auto_accepted && st != Status::manual_override) return;
        std::optional<double> ct = usable_ct(resolve_ct(r, creation_times));
        if (!ct) return;
        std::vector<double>& deltas = per_device.at(attr(r, t.device_id));
        // This is the clock reading at session position zero: created at 5100 and placed at 100
        // gives 5000. Clips of one device with a sound clock should agree on it.
        deltas.push_back(*ct - as_double(attr(r, t.offset_seconds)));
    });
    return per_device;
}

// Copies the groups into plain Python lists of floats, with the devices in the order of their
// first anchor.
nb::dict deltas_as_dict(Grouped<double>& per_device) {
    nb::dict out;
    for (std::size_t i = 0; i < per_device.size(); ++i) {
        nb::list values;
        for (double v : per_device.items(i)) values.append(v);
        out[per_device.key(i)] = values;
    }
    return out;
}

// ---- Prior-consistency gate -----------------------------------------------------------

bool skipped_by_prior_gate(Status s) {
    switch (s) {
        case Status::manual_override:
        case Status::parked:
        case Status::failed:
        case Status::clockmark_positioned:
        case Status::clock_positioned:
        case Status::out_of_set:
        case Status::unhooked:
            return true;
        // Statuses that classify does not recognise fall through to here and are judged, although
        // gateable would reject them.
        default:
            return false;
    }
}

// First settles the evidence, export devices, anchor deltas and epochs, and only then walks the
// results, so demoting a clip does not move the epoch later clips are judged by. Returns the clips
// that were demoted or parked; those merely marked keep their status and are left out.
nb::list prior_consistency_gate(nb::handle results, nb::handle creation_times, nb::handle device_ids,
                                nb::handle tolerances) {
    const Texts& t = texts();
    nb::set export_devices = export_clock_ids(results, creation_times);
    Grouped<double> anchor_deltas = local_anchor_deltas(results, creation_times);
    // Counts the anchors of all devices together, export-clock devices included. Fewer than three
    // in the run leave every record untouched.
    std::size_t total = 0;
    for (std::size_t i = 0; i < anchor_deltas.size(); ++i) total += anchor_deltas.items(i).size();
    if (total < kPriorMinAnchors) return nb::list();

    // Device epochs: the median of each device's deltas, export-clock devices left out.
    nb::dict device_epoch;
    std::vector<double> epochs;
    for (std::size_t i = 0; i < anchor_deltas.size(); ++i) {
        const std::vector<double>& deltas = anchor_deltas.items(i);
        // A device with a single anchor gets no epoch of its own, because that anchor would be
        // compared with itself and always agree. Such a device can still be judged by the
        // fallback.
        if (contains(export_devices, anchor_deltas.key(i)) || deltas.size() < kLocalEpochMinAnchors) continue;
        const double epoch = pykit::statistics_median(deltas);
        device_epoch[anchor_deltas.key(i)] = epoch;
        epochs.push_back(epoch);
    }
    // The fallback epoch exists only when all device epochs lie within the tolerance.
    std::optional<double> fallback;
    // Epochs of 1000, 1600 and 2500 spread over 1500 seconds and give a fallback of 1600; with
    // 3000 in place of 2500 the spread is 2000, above 1800, and there is none. A single device
    // epoch has spread 0 and becomes the fallback for the others.
    if (!epochs.empty()) {
        std::vector<double> sorted_epochs;
        for (std::size_t i : pykit::sorted_order(epochs)) sorted_epochs.push_back(epochs[i]);
        if (sorted_epochs.back() - sorted_epochs.front() <= kPriorToleranceSec)
            fallback = pykit::statistics_median(sorted_epochs);
    }

    nb::object default_tolerance = nb::float_(kPriorToleranceSec);
    nb::list changed;
    each(results, [&](nb::handle r) {
        // The status object itself is kept next to its classification, because mark writes it back
        // as the current status.
        nb::object status = attr(r, t.status);
        Status st = classify(status);
        if (skipped_by_prior_gate(st)) return;
        nb::object device = attr(r, t.device_id);
        if (!device_ids.is_none() && !contains(device_ids, device)) return;
        // Their creation times say nothing about when the clip was recorded, so they are not
        // measured even against the fallback.
        if (contains(export_devices, device)) return;
        std::optional<double> ct = usable_ct(resolve_ct(r, creation_times));
        if (!ct) return;
        // Returns a borrowed pointer, and null both for a missing key and for a failed lookup;
        // only the error indicator tells the two apart.
        PyObject* local = PyDict_GetItemWithError(device_epoch.ptr(), device.ptr());
        if (!local && PyErr_Occurred()) throw nb::python_error();
        double epoch;
        // The unchecked float read below is valid because device_epoch is filled in this function
        // alone, with doubles that become Python floats.
        if (local)
            epoch = PyFloat_AS_DOUBLE(local);
        else if (fallback)
            epoch = *fallback;
        else
            return;
        // With epoch 5000, a clip created at 8600 belongs at 3600; placed at 600 it deviates by
        // 3000 seconds, beyond the default 1800.
        const double deviation = std::fabs((*ct - epoch) - as_double(attr(r, t.offset_seconds)));
        // A clip missing from the given table falls back to the default tolerance. A deviation
        // equal to the tolerance passes.
        const double tolerance =
            tolerances.is_none() ? kPriorToleranceSec
                                 : as_double(table_get(tolerances, attr(r, t.clip_id), default_tolerance));
        if (deviation <= tolerance) return;
        if (st == Status::auto_accepted) {
            // The fallback is weaker evidence than the device's own epoch, so a score of 20 or
            // more outweighs it and the clip is only marked. Against its own epoch an
            // auto-accepted clip is demoted whatever its score, which is then not read.
            if (!local && as_double(attr(r, t.standard_score)) >= kPriorParkScoreCeiling) {
                mark(r, t.prior_inconsistent, status);
            } else {
                demote(r, t.pending_review, t.prior_inconsistent);
                changed.append(r);
            }
        } else if (as_double(attr(r, t.standard_score)) < kPriorParkScoreCeiling) {
            // For clips not auto-accepted a weak score together with the wrong epoch parks the
            // placement; at 20 or above only the reason is recorded.
            demote(r, t.parked, t.prior_inconsistent);
            changed.append(r);
        } else {
            mark(r, t.prior_inconsistent, status);
        }
    });
    return changed;
}

// ---- Same-device overlap gate ---------------------------------------------------------

struct Candidate {
    // Owning, since the candidate list outlives the walk over results that produced it.
    nb::object r;
    Status status;
    double duration;
    double start = 0.0;
    // Filled when the clip is first met as a scoring partner, so standard_score is converted once
    // however many clips it overlaps.
    std::optional<double> score;
    std::size_t slot = 0;  // position in the flagged order, once flagged
    bool flagged = false;
};

// Runs in stages: collect the eligible clips, find overlapping pairs per device, note for each
// clip what it collided with, then decide. No status changes before all pairs are noted, so the
// outcome for one clip does not depend on another having been demoted first.
nb::list same_device_overlap_gate(nb::handle results, nb::handle frame_rate, nb::handle device_ids) {
    const Texts& t = texts();
    const double seam_frames =
        as_double(pykit::import_attr("vontra_ko.modules.corvane.trackbunch", "SEAM_TOLERANCE_FRAMES"));
    const double rate = as_double(frame_rate);
    // Converts the frame tolerance to seconds; 12 frames at 24 frames per second would be 0.5. A
    // rate that is not positive cannot be divided by, hence the fixed 0.6 seconds.
    const double tol_sec = rate > 0 ? seam_frames / rate : 0.6;

    std::vector<Candidate> candidates;
    // Holds positions in candidates rather than pointers, because the vector moves its elements as
    // it grows.
    Grouped<std::size_t> by_device;
    each(results, [&](nb::handle r) {
        Status st = status_of(r);
        // Manually placed clips take part only as partners that others collide with; they are not
        // changed themselves.
        if (!gateable(st) && st != Status::manual_override) return;
        nb::object dur = attr(r, t.duration_seconds);
        if (dur.is_none()) return;
        const double d = as_double(dur);
        // Written as a negation so that a NaN length is dropped together with zero and negative
        // ones.
        if (!(d > 0)) return;
        nb::object device = attr(r, t.device_id);
        if (!device_ids.is_none() && !contains(device_ids, device)) return;
        // The size before the push is the index the new candidate will get, so this must stay
        // ahead of the push_back.
        by_device.at(device).push_back(candidates.size());
        Candidate c{.r = nb::borrow(r), .status = st, .duration = d, .score = std::nullopt};
        candidates.push_back(std::move(c));
    });

    // Flagged clips keyed by clip_id with dict semantics: the first entry fixes the
    // order, a later record under the same id replaces the value.
    nb::dict slot_of;
    // This vector and the three after it are parallel, indexed by slot, and must grow together.
    std::vector<nb::object> flagged;
    std::vector<double> max_partner_score;
    std::vector<bool> has_partner_score;
    std::vector<bool> has_special_partner;
    // Gives the clip its slot on first sight and stores its record there. It has to run before
    // meet, which writes through that slot.
    auto flag = [&](Candidate& c) {
        if (!c.flagged) {
            nb::object cid = attr(c.r, t.clip_id);
            PyObject* slot = PyDict_GetItemWithError(slot_of.ptr(), cid.ptr());
            if (slot) {
                // The id already has a slot, so this record shares it, along with the partner
                // evidence gathered so far.
                c.slot = PyLong_AsSize_t(slot);
            } else {
                if (PyErr_Occurred()) throw nb::python_error();
                c.slot = flagged.size();
                slot_of[cid] = nb::int_(c.slot);
                // An empty placeholder; the assignment at the end of flag fills it before anything
                // reads it.
                flagged.emplace_back();
                max_partner_score.push_back(0.0);
                has_partner_score.push_back(false);
                has_special_partner.push_back(false);
            }
            c.flagged = true;
        }
        // Done on every call, not just the first, so the slot holds whichever record of that id
        // was flagged last.
        flagged[c.slot] = c.r;
    };
    // Notes on the clip's slot what the partner means for it. The evidence is one-sided, so each
    // pair needs a call in both directions.
    auto meet = [&](const Candidate& clip, Candidate& partner) {
        // A manual or timestamp placement does not rest on a match score, so none is compared; its
        // presence alone rules out that the clip wins by dominance.
        if (partner.status == Status::manual_override || partner.status == Status::timestamp_positioned) {
            has_special_partner[clip.slot] = true;
            return;
        }
        if (!partner.score) partner.score = as_double(attr(partner.r, t.standard_score));
        // The maximum starts at 0.0, so negative scores do not lower it; the separate flag records
        // that a score was seen at all.
        max_partner_score[clip.slot] = fc::py_max(max_partner_score[clip.slot], *partner.score);
        has_partner_score[clip.slot] = true;
    };

    for (std::size_t g = 0; g < by_device.size(); ++g) {
        const std::vector<std::size_t>& members = by_device.items(g);
        std::vector<double> offsets;
        for (std::size_t i : members) offsets.push_back(as_double(attr(candidates[i].r, t.offset_seconds)));
        std::vector<std::size_t> order;
        std::vector<double> starts, durations;
        // Sorting is required because overlapping_pairs stops at the first start that is too late.
        // The order vector leads from sorted positions back to candidate indices.
        for (std::size_t k : pykit::sorted_order(offsets)) {
            order.push_back(members[k]);
            starts.push_back(offsets[k]);
            durations.push_back(candidates[members[k]].duration);
        }
        // Starts 0, 8 and 20 with durations 10, 15 and 5 and a tolerance of 0.6 give limits 9.4
        // and 22.4 for the first two, hence the pairs (0, 1) and (1, 2).
        for (auto [i, j] : fc::overlapping_pairs(starts, durations, tol_sec)) {
            Candidate& a = candidates[order[i]];
            Candidate& b = candidates[order[j]];
            flag(a);
            flag(b);
            meet(a, b);
            meet(b, a);
        }
    }

    nb::list demoted;
    for (std::size_t slot = 0; slot < flagged.size(); ++slot) {
        const nb::object& r = flagged[slot];
        // Status and score are taken from the record now in the slot, which may differ from the
        // one that opened it when ids repeat.
        nb::object status = attr(r, t.status);
        Status st = classify(status);
        if (st == Status::manual_override) continue;
        // With a best partner score of 12 the clip must reach 36 to win. The floor of 1e-9 matters
        // when partners score 0: a clip that also scores 0 would otherwise satisfy 0 >= 0 and win.
        if (st == Status::auto_accepted && !has_special_partner[slot] && has_partner_score[slot] &&
            as_double(attr(r, t.standard_score)) >=
                kOverlapDominanceRatio * fc::py_max(max_partner_score[slot], 1e-9)) {
            // The winner keeps its status and is not returned. A reason left by an earlier gate is
            // not overwritten.
            if (!truthy(attr(r, t.gate_reason))) mark(r, t.same_device_overlap, status);
            continue;
        }
        // Demotion replaces any earlier reason; a clip already pending review has no status to
        // lose and gets the reason only if it has none.
        if (st == Status::auto_accepted || st == Status::timestamp_positioned)
            demote(r, t.pending_review, t.same_device_overlap);
        else if (!truthy(attr(r, t.gate_reason)))
            mark(r, t.same_device_overlap, status);
        // Every loser is reported, including pending clips on which nothing was written, so the
        // list is wider than the set of changed records.
        demoted.append(r);
    }
    return demoted;
}
}  // namespace

// The functions that read settings capture the module handle and look the numbers up at call time,
// so changing a module attribute takes effect on the next call. The others work from fixed
// constants or an import and need no handle.
void add_gates(nb::module_& m) {
    nb::handle self = m;

    m.def(
        "_demote", [](nb::handle r, nb::handle status, nb::handle reason) { demote(r, status, reason); },
        "r"_a.none(), "status"_a.none(), "reason"_a.none(),
        nb::sig("def _demote(r: vontra_ko.config.CorvaneResult, status: str, reason: str) -> None"),
        "Set the result's status and gate_status to status and its gate_reason to reason.");

    // Coverage and clock.
    m.def(
        "coverage_overlap_sec",
        [](nb::handle offset_sec, nb::handle clip_duration_sec, nb::handle master_duration_sec) {
            // Converted in separate statements to fix the order: C++ leaves the evaluation order
            // of call arguments open, and with several bad arguments the first one should raise.
            const double offset = as_double(offset_sec);
            const double dur = as_double(clip_duration_sec);
            return fc::coverage_overlap(offset, dur, as_double(master_duration_sec));
        },
        "offset_sec"_a.none(), "clip_duration_sec"_a.none(), "master_duration_sec"_a.none(),
        nb::sig("def coverage_overlap_sec(offset_sec: float, clip_duration_sec: float, master_duration_sec: "
                "float) "
                "-> float"),
        "Seconds of the clip that overlap the master's span from 0 to its duration (never negative).");
    m.def(
        "apply_coverage_gate",
        [self](nb::handle results, nb::handle master_duration_sec) {
            return coverage_gate(self, results, master_duration_sec);
        },
        "results"_a.none(), "master_duration_sec"_a.none(),
        nb::sig("def apply_coverage_gate(results: list[vontra_ko.config.CorvaneResult], master_duration_sec: "
                "float) "
                "-> list[vontra_ko.config.CorvaneResult]"),
        "The coverage gate: demote placements that overlap the master too little; the demoted.\n\n"
        "Gateable placements that do not overlap the master become \"failed\", auto-accepted\n"
        "ones overlapping it less than TRUST_MIN_COVERAGE_OVERLAP_SEC become\n"
        "\"pending_review\".");
    m.def("_clock_basis", &clock_basis_py, "r"_a.none(), "ct"_a.none(), "convention"_a.none(),
          nb::sig("def _clock_basis(r: vontra_ko.config.CorvaneResult, ct: float, convention: str) -> float "
                  "| None"),
          "The clip's start on its device's clock.\n\n"
          "The creation time ct under \"start\", ct minus the clip's duration under \"end\" (None without a\n"
          "duration).");
    m.def(
        "_fit_device_mapping", [self](nb::handle anchors) { return fit_device_mapping(self, anchors); },
        "anchors"_a.none(),
        nb::sig("def _fit_device_mapping(anchors: list[tuple[vontra_ko.config.CorvaneResult, float]]) -> "
                "tuple[str, float] | None"),
        "One device's clock mapping (convention, offset to the session position) fitted from its "
        "anchors (result, creation time); None when too few anchors agree.");
    m.def(
        "apply_clock_gate",
        [self](nb::handle results, nb::handle creation_times, nb::handle master_duration_sec) {
            return clock_gate(self, results, creation_times, master_duration_sec);
        },
        "results"_a.none(), "creation_times"_a.none(), "master_duration_sec"_a.none(),
        nb::sig("def apply_clock_gate(results: list[vontra_ko.config.CorvaneResult], "
                "creation_times: collections.abc.Mapping[str, float | None], master_duration_sec: float) "
                "-> list[vontra_ko.config.CorvaneResult]"),
        "The clock gate: demote the placements that disagree with their device's clock; the demoted, in "
        "order.\n\n"
        "Each device's clock mapping is fitted from its auto-accepted clips; a placement\n"
        "disagrees beyond TRUST_CLOCK_TOLERANCE_SEC.");

    // Clock evidence and local epochs.
    m.def("_resolve_ct", &resolve_ct, "r"_a.none(), "creation_times"_a.none(),
          nb::sig("def _resolve_ct(r: vontra_ko.config.CorvaneResult, creation_times: "
                  "collections.abc.Mapping[str, float | None] | None) "
                  "-> float | None"),
          "The clip's creation time from the table (by clip id) when given, else the result's own.");
    // Reports the raw counts without the thresholds of export_clock_ids; devices with fewer than
    // three usable clips do not appear.
    m.def(
        "export_clock_evidence",
        [](nb::handle results, nb::handle creation_times) {
            nb::dict out;
            for (const Evidence& e : clock_evidence(results, creation_times))
                out[e.device] = nb::make_tuple(e.overlapping, e.pairs);
            return out;
        },
        "results"_a.none(), "creation_times"_a.none() = nb::none(),
        nb::sig("def export_clock_evidence(results: list[vontra_ko.config.CorvaneResult], "
                "creation_times: collections.abc.Mapping[str, float | None] | None = None) "
                "-> dict[str, tuple[int, int]]"),
        "Per device, how many consecutive pairs of its clips laid out by creation time overlap, and "
        "how many pairs there are.");
    m.def("export_clock_device_ids", &export_clock_ids, "results"_a.none(),
          "creation_times"_a.none() = nb::none(),
          nb::sig("def export_clock_device_ids(results: list[vontra_ko.config.CorvaneResult], "
                  "creation_times: collections.abc.Mapping[str, float | None] | None = None) -> set[str]"),
          "The devices whose creation times are export times, not recording times.\n\n"
          "Their clips, laid out by creation time, overlap.");
    m.def(
        "_local_anchor_deltas",
        [](nb::handle results, nb::handle creation_times) {
            // Kept in a named variable because deltas_as_dict takes a non-const reference, which a
            // temporary cannot bind to.
            Grouped<double> per_device = local_anchor_deltas(results, creation_times);
            return deltas_as_dict(per_device);
        },
        "results"_a.none(), "creation_times"_a.none(),
        nb::sig(
            "def _local_anchor_deltas(results: list[vontra_ko.config.CorvaneResult], "
            "creation_times: collections.abc.Mapping[str, float | None] | None) -> dict[str, list[float]]"),
        "Per device, creation time minus session position of each of its anchors.");
    // Builds a new dict but stores the same list objects, so changing a list through the result
    // also changes the input.
    m.def(
        "_prior_anchor_deltas",
        [](nb::handle anchor_deltas, nb::handle export_clock_devices) {
            nb::dict out;
            each(anchor_deltas.attr("items")(), [&](nb::handle item) {
                auto [device, deltas] = pykit::unpack<2>(item);
                if (!contains(export_clock_devices, device)) out[device] = deltas;
            });
            return out;
        },
        "anchor_deltas"_a.none(), "export_clock_devices"_a.none(),
        nb::sig("def _prior_anchor_deltas(anchor_deltas: collections.abc.Mapping[str, list[float]], "
                "export_clock_devices: collections.abc.Set[str]) -> dict[str, list[float]]"),
        "The anchor deltas without the export-clock devices.");
    // Applies the same two conditions as the epoch step of prior_consistency_gate, and the two
    // must be kept in step. It does not apply that gate's run-wide minimum of three anchors, so a
    // device can be listed here in a run the gate leaves untouched.
    m.def(
        "local_epoch_device_ids",
        [](nb::handle results, nb::handle creation_times) {
            Grouped<double> per_device = local_anchor_deltas(results, creation_times);
            nb::set export_devices = export_clock_ids(results, creation_times);
            nb::set ids;
            for (std::size_t i = 0; i < per_device.size(); ++i)
                if (!contains(export_devices, per_device.key(i)) &&
                    per_device.items(i).size() >= kLocalEpochMinAnchors)
                    ids.add(per_device.key(i));
            return ids;
        },
        "results"_a.none(), "creation_times"_a.none() = nb::none(),
        nb::sig("def local_epoch_device_ids(results: list[vontra_ko.config.CorvaneResult], "
                "creation_times: collections.abc.Mapping[str, float | None] | None = None) -> set[str]"),
        "The devices, export-clock devices excepted, with at least _LOCAL_EPOCH_MIN_ANCHORS anchors.\n\n"
        "Those with an epoch of their own.");
    m.def(
        "apply_prior_consistency_gate",
        [](nb::handle results, nb::handle creation_times, nb::handle /*frame_rate*/, nb::handle device_ids,
           nb::handle tolerances) {
            return prior_consistency_gate(results, creation_times, device_ids, tolerances);
        },
        "results"_a.none(), "creation_times"_a.none(), "frame_rate"_a.none(),
        "device_ids"_a.none() = nb::none(), "tolerances"_a.none() = nb::none(),
        nb::sig("def apply_prior_consistency_gate(results: list[vontra_ko.config.CorvaneResult], "
                "creation_times: collections.abc.Mapping[str, float] | None, frame_rate: float, "
                "device_ids: collections.abc.Set[str] | None = None, "
                "tolerances: collections.abc.Mapping[str, float] | None = None) -> "
                "list[vontra_ko.config.CorvaneResult]"),
        "Judge placed clips against their device's epoch (creation time minus offset, from its anchors).\n\n"
        "Too far off is demoted, parked or marked \"prior_inconsistent\"; frame_rate has no effect. The\n"
        "demoted.");
    m.def(
        "apply_same_device_overlap_gate",
        [](nb::handle results, nb::handle frame_rate, nb::handle device_ids) {
            return same_device_overlap_gate(results, frame_rate, device_ids);
        },
        "results"_a.none(), "frame_rate"_a.none(), "device_ids"_a.none() = nb::none(),
        nb::sig(
            "def apply_same_device_overlap_gate(results: list[vontra_ko.config.CorvaneResult], frame_rate: "
            "float, "
            "device_ids: collections.abc.Set[str] | None = None) -> list[vontra_ko.config.CorvaneResult]"),
        "One clip at a time per device.\n\n"
        "Of clips of a device overlapping by more than the seam tolerance, only an auto-accepted one that\n"
        "clearly dominates keeps its place; the losers.");
}

}  // namespace faithcheck
