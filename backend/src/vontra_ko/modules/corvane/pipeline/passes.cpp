// The two passes after the first placement: the narrow re-measurement of clips that stray
// from their device's file order, and the recovery of weak clips from gap-less chains and
// from pairwise measurements against confident neighbours. Neither pass changes a record
// it is handed: re-placed clips are new records or copies in a new list, every other
// record is the same object, and with nothing to change the very list comes back. Neither
// pass moves a clip off a clearly stronger match of its own audio: such a clip keeps that
// match and waits for review, with the place the pass found and its score beside it.
#include <nanobind/nanobind.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "binding.h"
#include "core.h"
#include "pykit/arrays.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/log.h"
#include "pykit/pyops.h"
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace pipeline_py {

namespace {

using pykit::checked;
using pykit::compare;
using pykit::truthy;

// The hook installed under `name`, or nothing when it is absent or None.
nb::object hook(nb::handle self, const char* name) {
    PyObject* found = PyDict_GetItemString(PyModule_GetDict(self.ptr()), name);
    if (!found || found == Py_None) return nb::object();
    return nb::borrow(found);
}

nb::object samples_of(nb::handle decoded) {
    return checked(PySequence_GetItem(decoded.ptr(), 0));
}

// int(x) of a float: truncation toward zero, ValueError for NaN, OverflowError beyond int64.
std::int64_t to_index(double x) {
    if (std::isnan(x)) pykit::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (!(std::fabs(x) < 9.2e18)) pykit::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return static_cast<std::int64_t>(x);
}

// (offset of the clip's start in seconds, score) of `clip` inside excerpt[start, end) of
// `excerpt`, or None when the excerpt is not longer than the clip.
nb::object correlate(const float* excerpt, std::size_t m, const float* clip, std::size_t n,
                     const std::function<double(std::size_t)>& offset_of) {
    std::optional<pipeline::Peak> peak;
    try {
        nb::gil_scoped_release unlocked;
        peak = pipeline::narrow_peak(excerpt, m, clip, n);
    } catch (const std::exception& e) {
        pykit::raise_from_cpp(e, PyExc_RuntimeError);
    }
    if (!peak) return nb::none();
    return nb::make_tuple(nb::float_(offset_of(peak->index)), nb::float_(peak->score));
}

// ---- a prior never moves a clip off much stronger audio -------------------------------------------

// Whether a pass that would put a clip whose own match lies at `own_offset` with `own_score` at
// `offset`, where its audio scores `score` (0.0 when no measurement of its own audio supports
// the place), would leave a clearly stronger match: the own match scores at least the floor below
// which a measurement cannot defend itself, and _CLEARLY_STRONGER_RATIO times `score`, and lies
// more than a frame away. Scores are standard scores of one clip's correlation peak, so two
// places of the same clip compare by their ratio; the rule never holds for scores that are not
// numbers. The file order and the clocks that lead a pass to a place are weak hints: such a clip
// keeps its own match and waits for review with the other place beside it.
bool holds_stronger_audio(nb::handle self, nb::handle own_offset, nb::handle own_score, nb::handle offset,
                          nb::handle score, nb::handle frame_rate) {
    if (!compare(own_score, pykit::module_global(self, "PAIRWISE_PRIOR_SCORE_FLOOR"), Py_GE)) return false;
    nb::object needed = pykit::mul(pykit::module_global(self, "_CLEARLY_STRONGER_RATIO"), score);
    if (!compare(own_score, needed, Py_GE)) return false;
    nb::object moved = checked(PyNumber_Absolute(pykit::sub(offset, own_offset).ptr()));
    return compare(pykit::mul(moved, frame_rate), nb::int_(1), Py_GT);
}

// A copy of `r` that keeps its placement and waits for review, with the place a pass found for
// it and the score of its audio there (None when no measurement supports it) beside it. A
// place that an earlier pass measured and refused stays beside it instead, unless the new one
// scores at least as high: a place without a score (a chain's) never takes a measured one's.
nb::object kept_for_review(nb::handle r, nb::handle offset, nb::handle score) {
    nb::object beside = nb::borrow(offset), beside_score = nb::borrow(score);
    nb::object had = r.attr(pykit::fields::alternative_score);
    if (!had.is_none() && (score.is_none() || compare(score, had, Py_LT))) {
        beside = r.attr(pykit::fields::alternative_offset_seconds);
        beside_score = had;
    }
    nb::dict update;
    update["status"] = nb::str(pykit::words::pending_review);
    update[pykit::fields::confidence_bucket] = nb::str("medium");
    update[pykit::fields::alternative_offset_seconds] = beside;
    update[pykit::fields::alternative_score] = beside_score;
    return call(r.attr("model_copy"), {}, {{"update", update}});
}

// ---- the narrow re-measurement against the master -------------------------------------------------

nb::object xcorr_narrow(nb::handle self, nb::handle master_coarse, double fs, nb::handle clip_audio,
                        nb::handle prior_sec, nb::handle order) {
    if (nb::object h = hook(self, "_NARROW_XCORR_FOR_TEST"); h.is_valid()) return h(clip_audio, prior_sec, order);
    auto clip = pykit::as_array<float>(clip_audio);
    auto master = pykit::as_array<float>(master_coarse);
    const std::size_t n = clip.size(), total = master.size();
    if (n == 0) return nb::none();
    const std::int64_t half = to_index(120.0 * fs);
    const std::int64_t centre = to_index(pykit::as_double(prior_sec) * fs);
    const std::int64_t start = std::max<std::int64_t>(0, centre - half);
    const std::int64_t end = std::min<std::int64_t>(centre + static_cast<std::int64_t>(n) + half,
                                                    static_cast<std::int64_t>(total));
    if (end <= start || static_cast<std::size_t>(end - start) <= n) return nb::none();
    return correlate(master.data() + start, static_cast<std::size_t>(end - start), clip.data(), n,
                     [&](std::size_t peak) { return static_cast<double>(start + static_cast<std::int64_t>(peak)) / fs; });
}

// The record of a clip whose narrow measurement replaced its first one.
nb::object new_refined_record(nb::handle self, nb::handle r, nb::handle offset, nb::handle score, nb::handle prior,
                              nb::handle frame_rate) {
    const bool high = compare(score, nb::int_(10), Py_GE);
    const char* status = high ? pykit::words::auto_accepted : pykit::words::timestamp_positioned;
    return call(pykit::module_global(self, "CorvaneResult"), {},
                {{"clip_id", r.attr("clip_id")},
                 {"device_id", r.attr("device_id")},
                 {"clip_name", r.attr("clip_name")},
                 {pykit::fields::offset_frames, round_int(pykit::mul(offset, frame_rate))},
                 {pykit::fields::offset_seconds, nb::borrow(offset)},
                 {pykit::fields::standard_score, nb::borrow(score)},
                 {pykit::fields::confidence_bucket, high ? "high" : "medium"},
                 {"status", status},
                 {pykit::fields::chronology_expected_sec, nb::borrow(prior)},
                 {pykit::fields::chronology_agrees, true},
                 {pykit::fields::manual_override_frames, nb::none()},
                 {pykit::fields::duration_seconds, r.attr(pykit::fields::duration_seconds)}});
}

nb::object refine_weak_clips(nb::handle self, nb::handle results, nb::handle master_coarse,
                             nb::handle master_duration_sec, nb::handle clip_by_id, nb::handle frame_rate) {
    const State& s = state();
    nb::object parse = pykit::module_global(self, "parse_filename_order"),
               point = pykit::module_global(self, "ClipPoint");

    // 1. Points per device, devices in first-appearance order.
    pykit::Grouped<nb::object> by_device;
    for (nb::handle r : results) {
        if (pykit::equal(r.attr(pykit::fields::gate_reason), s.inconsistent)) continue;
        by_device.at(r.attr("device_id"))
            .push_back(call(point, {},
                            {{"clip_id", r.attr("clip_id")},
                             {"order", parse(r.attr("clip_name"))},
                             {"offset_sec", r.attr(pykit::fields::offset_seconds)},
                             {"score", r.attr(pykit::fields::standard_score)}}));
    }

    // 2. Suspects and their priors, clamped into the master.
    nb::dict priors;
    nb::object plan = pykit::module_global(self, "plan_rescue");
    nb::object last = pykit::sub(master_duration_sec, nb::float_(1.0));
    for (std::size_t d = 0; d < by_device.size(); ++d) {
        nb::list points;
        for (const nb::object& p : by_device.items(d)) points.append(p);
        nb::object decisions = call(plan, {points},
                                    {{"trusted_score", pykit::module_global(self, "_REFINE_TRUSTED_SCORE")},
                                     {"margin_sec", pykit::module_global(self, "_REFINE_WINDOW_SEC")}});
        for (nb::handle dec : decisions) {
            nb::object prior = dec.attr("prior_sec");
            if (!truthy(dec.attr("is_suspect")) || prior.is_none()) continue;
            priors[dec.attr("clip_id")] = s.max(nb::float_(0.0), s.min(last, prior));
        }
    }

    // 3. Nothing strays: the very list.
    if (nb::len(priors) == 0) return nb::borrow(results);

    // 4. Re-measure each suspect in a narrow window around its prior.
    nb::object fs_setting = setting("FS_COARSE_HZ");
    const double fs = pykit::as_double(fs_setting);
    nb::object faintmend = pykit::module_global(self, "faintmend");
    nb::list out;
    for (nb::handle r : results) {
        nb::object cid = r.attr("clip_id");
        PyObject* prior_raw = PyDict_GetItemWithError(priors.ptr(), cid.ptr());
        if (!prior_raw) {
            if (PyErr_Occurred()) throw nb::python_error();
            out.append(r);
            continue;
        }
        nb::object prior = nb::borrow(prior_raw);
        nb::object task = checked(PyObject_CallMethod(clip_by_id.ptr(), "get", "O", cid.ptr()));
        if (task.is_none()) {
            out.append(r);
            continue;
        }
        nb::object samples;
        try {
            samples = samples_of(call(pykit::module_global(self, "decode_to_mono"), {task.attr("clip_path")},
                                      {{"target_sr", fs_setting}}));
        } catch (nb::python_error& e) {
            if (!pykit::is_ordinary(e)) throw;
            out.append(r);
            continue;
        }
        nb::object order = parse(r.attr("clip_name"));
        if (!truthy(order)) order = nb::int_(0);
        nb::object clip = s.asarray(samples, "dtype"_a = s.float32);
        nb::object measured = xcorr_narrow(self, master_coarse, fs, clip, prior, order);
        if (measured.is_none()) {
            out.append(r);
            continue;
        }
        auto [new_off, new_score] = pykit::unpack<2>(measured);
        nb::object old_off = r.attr(pykit::fields::offset_seconds),
                   old_score = r.attr(pykit::fields::standard_score);
        nb::object accepted =
            call(faintmend.attr("accept_refine"), {old_off, old_score, new_off, new_score},
                 {{"score_floor", pykit::module_global(self, "PAIRWISE_PRIOR_SCORE_FLOOR")},
                  {"agree_tol", pykit::module_global(self, "_REFINE_AGREE_TOL_SEC")},
                  {"order_prior", prior},
                  {"violation_tol", pykit::module_global(self, "_REFINE_WINDOW_SEC")},
                  {"gross_violation_tol", pykit::module_global(self, "_REFINE_GROSS_VIOLATION_SEC")},
                  {"min_relocate_score", pykit::module_global(self, "_REFINE_MIN_RELOCATE_SCORE")}});
        // A new match the rule accepts is still refused when the clip's own match is clearly
        // stronger: the clip keeps it and waits for review with the new match beside it.
        const bool held = truthy(accepted) && holds_stronger_audio(self, old_off, old_score, new_off, new_score,
                                                                   frame_rate);
        if (!truthy(accepted) || held) {
            pykit::emit(self, "info", "corvane.refine.kept",
                        {{"clip", cid},
                         {"device", r.attr("device_id")},
                         {"measured_offset", round_to(old_off, 3)},
                         {"rejected_offset", round_to(new_off, 3)},
                         {"measured_score", round_to(old_score, 2)},
                         {"new_score", round_to(new_score, 2)}});
            out.append(held ? kept_for_review(r, new_off, new_score) : nb::object(nb::borrow(r)));
            continue;
        }
        pykit::emit(self, "info", "corvane.refine.replaced",
                    {{"clip", cid},
                     {"device", r.attr("device_id")},
                     {"old_offset", round_to(old_off, 3)},
                     {"new_offset", round_to(new_off, 3)},
                     {"delta", round_to(pykit::sub(new_off, old_off), 3)},
                     {"old_score", round_to(old_score, 2)},
                     {"new_score", round_to(new_score, 2)}});
        out.append(new_refined_record(self, r, new_off, new_score, prior, frame_rate));
    }
    return out;
}

// ---- pairwise measurement against a neighbour ------------------------------------------------------

nb::object pairwise_xcorr(nb::handle self, nb::handle weak_path, nb::handle ref_offset_sec, nb::handle ref_path,
                          nb::handle prior_sec, nb::handle weak_dur_sec) {
    if (nb::object h = hook(self, "_PAIRWISE_XCORR_FOR_TEST"); h.is_valid())
        return h(weak_path, ref_offset_sec, ref_path, prior_sec, weak_dur_sec);
    nb::object fs_setting = setting("FS_COARSE_HZ");
    nb::object window = setting("PAIRWISE_WINDOW_SEC");
    nb::object local = pykit::sub(prior_sec, ref_offset_sec);
    nb::object from = pykit::sub(local, window);
    nb::object cstart = compare(from, nb::float_(0.0), Py_GT) ? from : nb::object(nb::float_(0.0));
    nb::object weak_len = truthy(weak_dur_sec) ? nb::borrow(weak_dur_sec) : nb::object(nb::float_(0.0));
    nb::object clen = pykit::add(weak_len, pykit::mul(nb::float_(2.0), window));
    nb::object weak, ref;
    try {
        nb::object decode = pykit::module_global(self, "decode_to_mono");
        weak = samples_of(call(decode, {weak_path}, {{"target_sr", fs_setting}}));
        ref = samples_of(call(decode, {ref_path},
                              {{"target_sr", fs_setting}, {"start_sec", cstart}, {"duration_sec", clen}}));
    } catch (nb::python_error& e) {
        if (!pykit::is_ordinary(e)) throw;
        return nb::none();
    }
    auto w = pykit::as_array<float>(weak);
    auto r = pykit::as_array<float>(ref);
    if (w.size() == 0 || r.size() <= w.size()) return nb::none();
    const double fs = pykit::as_double(fs_setting);
    nb::object measured = correlate(r.data(), r.size(), w.data(), w.size(),
                                    [&](std::size_t peak) { return static_cast<double>(peak) / fs; });
    if (measured.is_none()) return measured;
    auto [lag, score] = pykit::unpack<2>(measured);
    return nb::make_tuple(pykit::add(pykit::add(ref_offset_sec, cstart), lag), score);
}

// ---- recovery of weak clips --------------------------------------------------------------------------

nb::object recover_weak_clips(nb::handle self, nb::handle results, nb::handle clip_by_id, nb::handle frame_rate) {
    const State& s = state();
    nb::object faintmend = pykit::module_global(self, "faintmend");
    nb::object confident_statuses = faintmend.attr("CONFIDENT_STATUSES");

    // 1. Nothing weak: the very list, nothing probed.
    bool all_confident = true;
    for (nb::handle r : results)
        if (!pykit::contains(confident_statuses, r.attr("status"))) {
            all_confident = false;
            break;
        }
    if (all_confident) return nb::borrow(results);

    // 2-3. Creation times and the clips as the rules see them. The results arrive in the order
    // the clips finished, which depends on thread timing; the rules break ties by position
    // (equal overlaps, equal chain members), so they see the clips in the request's order and
    // the same clips always give the same statuses. Results of clips the request does not
    // name follow in their own order.
    nb::object cts = pykit::module_global(self, "_probe_creation_times_for")(clip_by_id);
    nb::object parse = pykit::module_global(self, "parse_filename_order"),
               clip_meta = faintmend.attr("ClipMeta");
    nb::list in_request_order;
    {
        nb::dict by_id;
        nb::list unnamed;
        for (nb::handle r : results) {
            nb::object cid = r.attr("clip_id");
            if (pykit::contains(clip_by_id, cid) && !pykit::contains(by_id, cid))
                by_id[cid] = r;
            else
                unnamed.append(r);
        }
        for (nb::handle cid : clip_by_id) {
            PyObject* r = PyDict_GetItemWithError(by_id.ptr(), cid.ptr());
            if (r) in_request_order.append(nb::handle(r));
            else if (PyErr_Occurred()) throw nb::python_error();
        }
        for (nb::handle r : unnamed) in_request_order.append(r);
    }
    nb::list metas;
    for (nb::handle r : in_request_order) {
        if (pykit::equal(r.attr(pykit::fields::gate_reason), s.inconsistent)) continue;
        nb::object cid = r.attr("clip_id");
        nb::object duration = r.attr(pykit::fields::duration_seconds);
        metas.append(call(clip_meta, {},
                          {{"clip_id", cid},
                           {"device_id", r.attr("device_id")},
                           {"order", parse(r.attr("clip_name"))},
                           {"duration_sec", truthy(duration) ? duration : nb::object(nb::float_(0.0))},
                           {"creation_time", checked(PyObject_CallMethod(cts.ptr(), "get", "O", cid.ptr()))},
                           {"offset_sec", r.attr(pykit::fields::offset_seconds)},
                           {"score", r.attr(pykit::fields::standard_score)},
                           {"status", r.attr("status")}}));
    }
    nb::list confident;
    for (nb::handle m : metas)
        if (truthy(m.attr("is_confident"))) confident.append(m);

    // 4. Gap-less chains. A chain places by clocks and durations: no measurement of the clip's own
    // audio supports the place, so a clip whose own match defends itself keeps it, waits for
    // review with the chain's place beside it, and is neither an anchor nor a neighbour there.
    nb::dict placements;  // clip id -> (offset, via)
    nb::dict held;        // clip id -> (offset, score or None): a place refused for the clip's own stronger match
    nb::object chain_tol = pykit::module_global(self, "CHAIN_GAP_TOLERANCE_SEC");
    nb::object chains = call(faintmend.attr("detect_gapless_chains"), {metas}, {{"gap_tol", chain_tol}});
    for (nb::handle chain : chains) {
        nb::object placed = call(faintmend.attr("place_chain"), {chain}, {{"tol", chain_tol}});
        for (auto [cid, offset] : nb::borrow<nb::dict>(placed)) {
            nb::handle m;
            for (nb::handle member : chain)
                if (pykit::equal(member.attr("clip_id"), cid)) m = member;
            if (m.is_valid() && holds_stronger_audio(self, m.attr("offset_sec"), m.attr("score"), offset,
                                                     nb::float_(0.0), frame_rate)) {
                pykit::emit(self, "info", "corvane.recover.kept",
                            {{"clip", cid},
                             {"device", m.attr("device_id")},
                             {"measured_offset", round_to(m.attr("offset_sec"), 3)},
                             {"rejected_offset", round_to(offset, 3)},
                             {"agree_count", 0},
                             {"score", round_to(m.attr("score"), 2)}});
                held[cid] = nb::make_tuple(offset, nb::none());
            } else {
                placements[cid] = nb::make_tuple(offset, "chain");
            }
        }
    }
    auto confident_now = [&](nb::handle m) {
        return truthy(m.attr("is_confident")) || PyDict_Contains(placements.ptr(), m.attr("clip_id").ptr()) == 1;
    };
    auto effective_offset = [&](nb::handle m) -> nb::object {
        PyObject* p = PyDict_GetItemWithError(placements.ptr(), m.attr("clip_id").ptr());
        if (p) return checked(PySequence_GetItem(p, 0));
        if (PyErr_Occurred()) throw nb::python_error();
        return m.attr("offset_sec");
    };

    // 5. File-order priors per device, from the clips confident now.
    pykit::Grouped<nb::object> by_device;
    for (nb::handle m : metas) by_device.at(m.attr("device_id")).push_back(nb::borrow(m));
    nb::dict order_prior;
    nb::object point = pykit::module_global(self, "ClipPoint"),
               clean = pykit::module_global(self, "clean_anchors"),
               interp = pykit::module_global(self, "interp_prior");
    for (std::size_t d = 0; d < by_device.size(); ++d) {
        nb::list pts;
        for (const nb::object& m : by_device.items(d)) {
            if (!confident_now(m) || m.attr("order").is_none()) continue;
            pts.append(call(point, {},
                            {{"clip_id", m.attr("clip_id")},
                             {"order", m.attr("order")},
                             {"offset_sec", effective_offset(m)},
                             {"score", m.attr("score")}}));
        }
        nb::object anchors = clean(pts);
        if (nb::len(anchors) < 2) continue;
        for (const nb::object& m : by_device.items(d)) {
            nb::object order = m.attr("order");
            if (order.is_none()) continue;
            nb::object p = interp(order, anchors);
            if (!p.is_none()) order_prior[m.attr("clip_id")] = p;
        }
    }

    // 6. The neighbour pool, fixed from here on.
    nb::list pool;
    for (nb::handle m : metas) {
        const bool now = confident_now(m);
        pool.append(call(clip_meta, {},
                         {{"clip_id", m.attr("clip_id")},
                          {"device_id", m.attr("device_id")},
                          {"order", m.attr("order")},
                          {"duration_sec", m.attr("duration_sec")},
                          {"creation_time", m.attr("creation_time")},
                          {"offset_sec", effective_offset(m)},
                          {"score", m.attr("score")},
                          {"status", now ? nb::object(nb::str(pykit::words::auto_accepted))
                                         : nb::object(m.attr("status"))}}));
    }
    nb::list neighbours;
    for (nb::handle a : pool)
        if (truthy(a.attr("is_confident"))) neighbours.append(a);

    // 7. Pairwise measurement of every weak clip still unplaced.
    nb::object prior_floor = pykit::module_global(self, "PAIRWISE_PRIOR_SCORE_FLOOR");
    nb::object match_floor = pykit::module_global(self, "PAIRWISE_MATCH_SCORE_FLOOR");
    nb::object consensus_tol = pykit::module_global(self, "PAIRWISE_CONSENSUS_TOL_SEC");
    nb::object min_agree = pykit::module_global(self, "PAIRWISE_CONSENSUS_MIN_AGREE");
    for (nb::handle m : metas) {
        nb::object cid = m.attr("clip_id");
        if (truthy(m.attr("is_confident")) || PyDict_Contains(placements.ptr(), cid.ptr()) == 1 ||
            PyDict_Contains(held.ptr(), cid.ptr()) == 1)
            continue;
        nb::object own_prior = checked(PyObject_CallMethod(order_prior.ptr(), "get", "O", cid.ptr()));
        nb::object prior = call(faintmend.attr("best_prior"), {m, own_prior, confident}, {{"score_floor", prior_floor}});
        if (prior.is_none()) continue;
        nb::list others;
        for (nb::handle c : neighbours)
            if (!pykit::equal(c.attr("clip_id"), cid)) others.append(c);
        nb::object candidates =
            call(faintmend.attr("select_candidates"), {prior, m.attr("duration_sec"), others},
                 {{"window", pykit::module_global(self, "PAIRWISE_WINDOW_SEC")},
                  {"max_n", pykit::module_global(self, "PAIRWISE_MAX_NEIGHBOURS")}});
        nb::object weak_path = checked(PyObject_GetItem(clip_by_id.ptr(), cid.ptr())).attr("clip_path");
        nb::list hypotheses;
        for (nb::handle c : candidates) {
            nb::object ref_path = checked(PyObject_GetItem(clip_by_id.ptr(), c.attr("clip_id").ptr())).attr("clip_path");
            nb::object measured = pykit::module_global(self, "_pairwise_xcorr")(
                weak_path, c.attr("offset_sec"), ref_path, prior, m.attr("duration_sec"));
            if (measured.is_none()) continue;
            auto [offset, score] = pykit::unpack<2>(measured);
            if (compare(score, match_floor, Py_GE)) hypotheses.append(nb::make_tuple(offset, score));
        }
        nb::object agreed = call(faintmend.attr("consensus"), {hypotheses},
                                 {{"tol", consensus_tol}, {"min_agree", min_agree}});
        auto [offset, count] = pykit::unpack<2>(agreed);
        if (offset.is_none()) continue;
        nb::object accepted = call(faintmend.attr("accept_recovery"), {m.attr("offset_sec"), m.attr("score"), offset, count},
                                   {{"score_floor", prior_floor}, {"tol", consensus_tol}, {"min_agree", min_agree}});
        // The score of the clip's audio at the consensus: the best of the measurements that agree with it.
        nb::object support = nb::float_(0.0);
        for (nb::handle h : hypotheses) {
            auto [o, score] = pykit::unpack<2>(h);
            if (compare(checked(PyNumber_Absolute(pykit::sub(o, offset).ptr())), consensus_tol, Py_LE) &&
                compare(score, support, Py_GT))
                support = nb::borrow(score);
        }
        const bool keep = truthy(accepted) &&
                          holds_stronger_audio(self, m.attr("offset_sec"), m.attr("score"), offset, support, frame_rate);
        if (!truthy(accepted) || keep) {
            pykit::emit(self, "info", "corvane.recover.kept",
                        {{"clip", cid},
                         {"device", m.attr("device_id")},
                         {"measured_offset", round_to(m.attr("offset_sec"), 3)},
                         {"rejected_offset", round_to(offset, 3)},
                         {"agree_count", count},
                         {"score", round_to(m.attr("score"), 2)}});
            if (keep) held[cid] = nb::make_tuple(offset, support);
            continue;
        }
        placements[cid] = nb::make_tuple(offset, compare(count, min_agree, Py_GE) ? "pairwise" : "pairwise-single");
    }

    // 8. Nothing placed or kept for review: the very list.
    if (nb::len(placements) == 0 && nb::len(held) == 0) return nb::borrow(results);

    // 9. Copies of the re-placed records and of those kept for review, the others as they are.
    nb::list out;
    for (nb::handle r : results) {
        PyObject* placed = PyDict_GetItemWithError(placements.ptr(), r.attr("clip_id").ptr());
        if (!placed) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyObject* kept = PyDict_GetItemWithError(held.ptr(), r.attr("clip_id").ptr());
            if (!kept) {
                if (PyErr_Occurred()) throw nb::python_error();
                out.append(r);
                continue;
            }
            auto [offset, score] = pykit::unpack<2>(nb::handle(kept));
            out.append(kept_for_review(r, offset, score));
            continue;
        }
        auto [offset, via] = pykit::unpack<2>(nb::handle(placed));
        nb::object old = r.attr(pykit::fields::offset_seconds);
        const bool sure = truthy(call(faintmend.attr("recovery_is_confident"),
                                      {via, r.attr(pykit::fields::standard_score), old, offset},
                                      {{"score_floor", prior_floor},
                                       {"override_tol", pykit::module_global(self, "_REFINE_WINDOW_SEC")}}));
        pykit::emit(self, "info", "corvane.recover.placed",
                    {{"clip", r.attr("clip_id")},
                     {"device", r.attr("device_id")},
                     {"via", via},
                     {"old_offset", round_to(old, 3)},
                     {"new_offset", round_to(offset, 3)},
                     {"delta", round_to(pykit::sub(offset, old), 3)},
                     {"reviewable", !sure}});
        const bool pairwise = truthy(via.attr("startswith")("pairwise"));
        nb::dict update;
        update[pykit::fields::offset_seconds] = offset;
        update[pykit::fields::offset_frames] = round_int(pykit::mul(offset, frame_rate));
        update["status"] = nb::str(sure ? pykit::words::auto_accepted : pykit::words::pending_review);
        update[pykit::fields::confidence_bucket] = nb::str(sure ? "high" : "medium");
        update[pykit::fields::recovered_via] = nb::str(pairwise ? "pairwise" : "chain");
        // A place another pass refused is no longer beside the clip once it moves.
        update[pykit::fields::alternative_offset_seconds] = nb::none();
        update[pykit::fields::alternative_score] = nb::none();
        out.append(call(r.attr("model_copy"), {}, {{"update", update}}));
    }
    return out;
}

}  // namespace

void add_passes(nb::module_& m) {
    nb::handle self = m;
    m.def(
        "_refine_weak_clips",
        [self](nb::handle results, nb::handle master_coarse, nb::handle master_duration_sec, nb::handle clip_by_id,
               nb::handle frame_rate) {
            return refine_weak_clips(self, results, master_coarse, master_duration_sec, clip_by_id, frame_rate);
        },
        "results"_a.none(), "master_coarse"_a.none(), "master_duration_sec"_a.none(), "clip_by_id"_a.none(),
        "frame_rate"_a.none(),
        nb::sig("def _refine_weak_clips(results: list[vontra_ko.config.CorvaneResult], master_coarse: "
                "numpy.typing.NDArray[numpy.float32], master_duration_sec: float, clip_by_id: "
                "collections.abc.Mapping[str, ClipTask], frame_rate: float) -> list[vontra_ko.config.CorvaneResult]"),
        "Re-measures, within 120 s of their file-order prior, the clips that stray from their\n"
        "device's file order, and keeps each new measurement the acceptance rule allows. A clip\n"
        "whose own match is clearly stronger than the new one keeps it and waits for review, with\n"
        "the new match in alternative_offset_seconds and alternative_score.");
    m.def(
        "_pairwise_xcorr",
        [self](nb::handle weak_path, nb::handle ref_offset_sec, nb::handle ref_path, nb::handle prior_sec,
               nb::handle weak_dur_sec) {
            return pairwise_xcorr(self, weak_path, ref_offset_sec, ref_path, prior_sec, weak_dur_sec);
        },
        "weak_path"_a.none(), "ref_offset_sec"_a.none(), "ref_path"_a.none(), "prior_sec"_a.none(),
        "weak_dur_sec"_a.none(),
        nb::sig("def _pairwise_xcorr(weak_path: str | os.PathLike[str], ref_offset_sec: float, ref_path: "
                "str | os.PathLike[str], prior_sec: float, weak_dur_sec: float | None) -> tuple[float, float] | None"),
        "Where a weak clip starts on the master timeline, measured against an excerpt of a\n"
        "confident neighbour around its prior, with the peak's standard score; None without a measurement.");
    m.def(
        "_recover_weak_clips",
        [self](nb::handle results, nb::handle clip_by_id, nb::handle frame_rate) {
            return recover_weak_clips(self, results, clip_by_id, frame_rate);
        },
        "results"_a.none(), "clip_by_id"_a.none(), "frame_rate"_a.none(),
        nb::sig("def _recover_weak_clips(results: list[vontra_ko.config.CorvaneResult], clip_by_id: "
                "collections.abc.Mapping[str, ClipTask], frame_rate: float) -> list[vontra_ko.config.CorvaneResult]"),
        "Places the clips still weak from gap-less chains and from the consensus of pairwise\n"
        "measurements against confident neighbours, as changed copies. A clip whose own match\n"
        "is clearly stronger than the place found keeps its match and waits for review, with that\n"
        "place in alternative_offset_seconds and its score (None for a chain) in alternative_score;\n"
        "a place already there that the second pass measured stays unless the new one scores at\n"
        "least as high.");
}

}  // namespace pipeline_py
