// The envelope placement recovery pass and its helpers.
//
// Records are duck-typed and changed in place by attribute. Within one call the pass
// reads each placed record's identity and duration once (it writes neither), while
// offsets are read when used, so a target re-placed earlier serves later targets at its
// new offset. Module settings and faithcheck's clock helpers are read from the module's
// own dict at call time.
//
// Each reference envelope is transformed once per call and kept for the call; the curves
// of a target against its candidates are computed on several threads with the GIL
// released, then weighed in candidate order, and the creation-time window's curve serves
// the global attempt again. Every curve is the one ncc_full_curve gives.
#include <algorithm>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/parallel.h"
#include "pykit/pyops.h"
#include "pykit/sorting.h"
#include "pykit/types.h"

namespace seatmend {

namespace {

using pykit::checked;
using pykit::truthy;

constexpr std::size_t kMaxThreads = 8;

nb::object get(nb::handle o, const nb::object& name) {
    return checked(PyObject_GetAttr(o.ptr(), name.ptr()));
}

void set(nb::handle o, const nb::object& name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
}

// `x or 0.0`
nb::object or_zero(nb::object x) {
    return truthy(x) ? x : nb::float_(0.0);
}

nb::object true_divide(nb::handle a, nb::handle b) {
    return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// The envelope of a clip id: None when the entry is missing, None or of length 0.
nb::object env_of(nb::handle envelopes, nb::handle clip_id) {
    nb::object e = pykit::mapping_get(envelopes, clip_id);
    if (e.is_none() || length_of(e) == 0) return nb::none();
    return e;
}

// `status == "pending_review" and gate_reason in _RECOVERABLE_GATES and duration_seconds`
bool is_target(nb::handle r, nb::handle gates) {
    const State& s = state();
    return pykit::equal(get(r, s.status), s.pending_review) &&
           pykit::contains(gates, get(r, s.gate_reason)) && truthy(get(r, s.duration_seconds));
}

std::vector<nb::object> targets_of(nb::handle self, nb::handle results) {
    nb::object gates = pykit::module_global(self, "_RECOVERABLE_GATES");
    std::vector<nb::object> targets;
    for (nb::handle r : results)
        if (is_target(r, gates)) targets.push_back(nb::borrow(r));
    return targets;
}

// A placed record with the identity and duration read once.
struct Placed {
    nb::object rec;
    nb::object clip_id;
    nb::object duration;
};

std::vector<Placed> placed_of(nb::handle self, nb::handle results) {
    const State& s = state();
    nb::object statuses = pykit::module_global(self, "_PLACED");
    std::vector<Placed> placed;
    for (nb::handle r : results) {
        if (!pykit::contains(statuses, get(r, s.status))) continue;
        nb::object duration = get(r, s.duration_seconds);
        if (truthy(duration)) placed.push_back({nb::borrow(r), get(r, s.clip_id), duration});
    }
    return placed;
}

// sequence[:n] keeps this many of `size` items.
std::size_t slice_stop(std::int64_t n, std::size_t size) {
    const std::int64_t total = static_cast<std::int64_t>(size);
    return static_cast<std::size_t>(n >= 0 ? std::min(n, total) : std::max<std::int64_t>(0, total + n));
}

// The first _REFERENCE_TOP_N members of `pool` with another clip id and a duration,
// longest first, equally long ones in pool order.
std::vector<const Placed*> candidates(nb::handle self, nb::handle target_id,
                                      const std::vector<Placed>& pool) {
    std::vector<const Placed*> cands;
    std::vector<double> keys;
    for (const Placed& p : pool) {
        if (!pykit::compare(p.clip_id, target_id, Py_NE) || !truthy(p.duration)) continue;
        cands.push_back(&p);
        keys.push_back(pykit::as_double(or_zero(p.duration)));
    }
    const std::vector<std::size_t> order = pykit::sorted_order(keys, true);
    const std::size_t keep =
        slice_stop(pykit::index_clamped(pykit::module_global(self, "_REFERENCE_TOP_N")), order.size());
    std::vector<const Placed*> out;
    for (std::size_t i = 0; i < keep; ++i) out.push_back(cands[order[i]]);
    return out;
}

// round(x) with Python's round().
nb::object py_round(nb::handle x) {
    return state().round(x);
}

// ---- Envelopes of one call ---------------------------------------------------------------

// A reference envelope of the call, transformed when a curve first needs it. Entries are
// keyed by the mapping's object, which they keep alive.
struct RefEntry {
    nb::object obj;
    std::optional<Envelope> env;
    std::unique_ptr<core::Reference> prepared;
};

class RefCache {
public:
    RefEntry& of(nb::handle obj) {
        auto [it, fresh] = entries_.try_emplace(obj.ptr());
        if (fresh) {
            it->second = std::make_unique<RefEntry>();
            it->second->obj = nb::borrow(obj);
        }
        return *it->second;
    }

private:
    std::unordered_map<PyObject*, std::unique_ptr<RefEntry>> entries_;
};

// A target's own envelope, converted when a curve first needs it.
class ClipEnvelope {
public:
    explicit ClipEnvelope(nb::object obj) : obj_(std::move(obj)), size_(length_of(obj_)) {}
    std::size_t size() const { return size_; }
    const Envelope& get() {
        if (!env_) env_ = as_envelope(obj_);
        return *env_;
    }

private:
    nb::object obj_;
    std::size_t size_;
    std::optional<Envelope> env_;
};

std::size_t thread_count(std::size_t jobs) {
    return std::max<std::size_t>(
        1, std::min({jobs, kMaxThreads, std::size_t{std::thread::hardware_concurrency()}}));
}

// Converts the reference envelope of `entry` if the clip fits inside it; false when the
// curve would be empty (a clip longer than the reference).
bool ready(RefEntry& entry, ClipEnvelope& clip) {
    const std::size_t r = length_of(entry.obj);
    if (clip.size() == 0 || r < clip.size()) return false;
    clip.get();
    if (!entry.env) entry.env = as_envelope(entry.obj);
    return true;
}

// Transforms the entries not yet prepared, on several threads; call without the GIL.
void prepare(const std::vector<RefEntry*>& entries) {
    std::vector<RefEntry*> todo;
    for (RefEntry* e : entries)
        if (!e->prepared && std::find(todo.begin(), todo.end(), e) == todo.end()) todo.push_back(e);
    pykit::run_parallel(todo.size(), thread_count(todo.size()), [&](std::size_t i) {
        todo[i]->prepared = std::make_unique<core::Reference>(todo[i]->env->values());
    });
}

// ---- The two attempts ----------------------------------------------------------------------

struct Call {
    nb::handle self;
    nb::handle envelopes;
    nb::handle creation_times;
    nb::handle env_hz;
    nb::handle floor;
    nb::handle ct_window_sec;
    nb::handle frame_rate;
    pykit::KeyIndex devices;
    std::vector<nb::object> fits;
    RefCache refs;
    // The curve the creation-time attempt computed for the current target, reused by the
    // global attempt against the same reference envelope.
    RefEntry* window_entry = nullptr;
    std::vector<double> window_curve;
};

void replace_offset(Call& call, nb::handle t, const Placed& ref, const core::Peak& peak,
                    const nb::object& gate) {
    nb::object new_offset =
        pykit::add(get(ref.rec, state().offset_seconds), true_divide(nb::int_(peak.lag), call.env_hz));
    replace(t, new_offset, nb::float_(peak.value), call.frame_rate, gate);
}

bool creation_time_attempt(Call& call, nb::handle t, ClipEnvelope& clip, nb::handle dur,
                           const std::vector<const Placed*>& refs) {
    const State& s = state();
    const int k = call.devices.find(get(t, s.device_id));
    nb::object fit = k < 0 ? nb::none() : call.fits[static_cast<std::size_t>(k)];
    nb::object ct = pykit::mapping_get(call.creation_times, get(t, s.clip_id));
    if (fit.is_none() || ct.is_none()) return false;
    auto [convention, mapping] = pykit::unpack<2>(fit);
    nb::object basis = pykit::module_global(call.self, "_clock_basis")(t, ct, convention);
    if (basis.is_none()) return false;
    nb::object predicted = pykit::add(basis, mapping);
    const Placed* ref = nullptr;
    for (const Placed* c : refs)
        if (covers(c->rec, predicted, dur)) {
            ref = c;
            break;
        }
    if (!ref) return false;
    nb::object ref_obj = env_of(call.envelopes, ref->clip_id);
    if (ref_obj.is_none()) return false;
    nb::object pred_rel =
        py_round(pykit::mul(pykit::sub(predicted, get(ref->rec, s.offset_seconds)), call.env_hz));
    nb::object win = py_round(pykit::mul(call.ct_window_sec, call.env_hz));
    RefEntry& entry = call.refs.of(ref_obj);
    if (ready(entry, clip)) {
        nb::gil_scoped_release unlocked;
        prepare({&entry});
        call.window_curve = entry.prepared->curve(clip.get().values());
        call.window_entry = &entry;
    }
    const std::optional<core::Peak> got = window_match(call.window_curve, pred_rel, win, call.floor);
    if (!got) return false;
    replace_offset(call, t, *ref, *got, s.recovered_ct);
    return true;
}

bool global_attempt(Call& call, nb::handle t, ClipEnvelope& clip, const std::vector<const Placed*>& refs) {
    struct Job {
        const Placed* ref;
        RefEntry* entry;
        std::vector<core::Peak> peaks;
    };
    std::vector<Job> jobs;
    for (const Placed* ref : refs) {
        nb::object ref_obj = env_of(call.envelopes, ref->clip_id);
        if (ref_obj.is_none()) continue;
        RefEntry& entry = call.refs.of(ref_obj);
        if (ready(entry, clip)) jobs.push_back({ref, &entry, {}});
    }
    if (!jobs.empty()) {
        const std::span<const double> c = clip.get().values();
        const std::int64_t sep = default_separation(clip.size());
        nb::gil_scoped_release unlocked;
        std::vector<RefEntry*> entries;
        for (const Job& j : jobs) entries.push_back(j.entry);
        prepare(entries);
        pykit::run_parallel(jobs.size(), thread_count(jobs.size()), [&](std::size_t i) {
            Job& j = jobs[i];
            j.peaks = j.entry == call.window_entry ? core::top_peaks(call.window_curve, 2, sep)
                                                   : core::top_peaks(j.entry->prepared->curve(c), 2, sep);
        });
    }

    const Job* best_job = nullptr;
    core::Peak best{};
    double second = -1.0;
    for (const Job& j : jobs)
        for (const core::Peak& p : j.peaks) {
            if (!best_job || p.value > best.value) {
                if (best_job && best.value > second) second = best.value;
                best_job = &j;
                best = p;
            } else if (p.value > second) {
                second = p.value;
            }
        }
    if (!best_job) return false;
    if (pykit::compare(nb::float_(best.value), pykit::module_global(call.self, "GLOBAL_ARGMAX_NCC_FLOOR"),
                       Py_LT))
        return false;
    if (pykit::compare(nb::float_(best.value - second),
                       pykit::module_global(call.self, "GLOBAL_ARGMAX_MARGIN"), Py_LT))
        return false;
    replace_offset(call, t, *best_job->ref, best, state().recovered_global);
    return true;
}

// device id -> _fit_device_mapping of its "auto_accepted" records with a creation time.
void fit_devices(Call& call, nb::handle results) {
    const State& s = state();
    std::vector<std::vector<nb::object>> groups;
    for (nb::handle r : results) {
        const int k = call.devices.add(get(r, s.device_id));
        if (static_cast<std::size_t>(k) == groups.size()) groups.emplace_back();
        groups[static_cast<std::size_t>(k)].push_back(nb::borrow(r));
    }
    nb::object fit = pykit::module_global(call.self, "_fit_device_mapping");
    for (const std::vector<nb::object>& group : groups) {
        nb::list anchors;
        for (const nb::object& r : group) {
            if (!pykit::equal(get(r, s.status), s.auto_accepted)) continue;
            nb::object ct = pykit::mapping_get(call.creation_times, get(r, s.clip_id));
            if (!ct.is_none()) anchors.append(nb::make_tuple(r, ct));
        }
        call.fits.push_back(fit(anchors));
    }
}

}  // namespace

nb::list placed_intervals(nb::handle self, nb::handle results) {
    nb::list out;
    for (const Placed& p : placed_of(self, results)) out.append(p.rec);
    return out;
}

nb::list reference_candidates(nb::handle self, nb::handle target, nb::handle placed) {
    const State& s = state();
    std::vector<Placed> pool;
    for (nb::handle r : placed) pool.push_back({nb::borrow(r), get(r, s.clip_id), nb::object()});
    nb::object target_id = get(target, s.clip_id);
    // Durations are read only for records with another clip id, as the filter reads them.
    for (Placed& p : pool)
        p.duration =
            pykit::compare(p.clip_id, target_id, Py_NE) ? get(p.rec, s.duration_seconds) : nb::none();
    nb::list out;
    for (const Placed* p : candidates(self, target_id, pool)) out.append(p->rec);
    return out;
}

bool covers(nb::handle ref, nb::handle global_offset_sec, nb::handle dur_sec) {
    const State& s = state();
    nb::object r0 = get(ref, s.offset_seconds);
    nb::object r1 = pykit::add(r0, or_zero(get(ref, s.duration_seconds)));
    return pykit::compare(r0, global_offset_sec, Py_LE) &&
           pykit::compare(pykit::add(global_offset_sec, dur_sec), r1, Py_LE);
}

nb::object pick_ct_reference(nb::handle refs, nb::handle predicted_global_sec, nb::handle dur_sec) {
    for (nb::handle ref : refs)
        if (covers(ref, predicted_global_sec, dur_sec)) return nb::borrow(ref);
    return nb::none();
}

void replace(nb::handle r, nb::handle new_offset_sec, nb::handle ncc, nb::handle frame_rate,
             nb::handle gate) {
    const State& s = state();
    // The frame count is worked out before the first write, so a product that cannot be
    // rounded leaves the record untouched.
    nb::object frames = py_round(pykit::mul(new_offset_sec, frame_rate));
    set(r, s.offset_seconds, new_offset_sec);
    set(r, s.offset_frames, frames);
    set(r, s.placement_ncc, ncc);
    set(r, s.gate_reason, gate);
    set(r, s.gate_status, get(r, s.status));
}

nb::set recovery_reference_ids(nb::handle self, nb::handle results) {
    const State& s = state();
    nb::set need;
    const std::vector<nb::object> targets = targets_of(self, results);
    if (targets.empty()) return need;
    const std::vector<Placed> placed = placed_of(self, results);
    // Every candidate of every target: the six longest placed records, and the seventh
    // for a target that is itself among the six.
    for (const nb::object& t : targets) {
        nb::object id = get(t, s.clip_id);
        need.add(id);
        for (const Placed* c : candidates(self, id, placed)) need.add(c->clip_id);
    }
    return need;
}

nb::list apply_seatmend(nb::handle self, nb::handle results, nb::handle envelopes, nb::handle creation_times,
                        nb::handle env_hz, nb::handle floor, nb::handle ct_window_sec,
                        nb::handle frame_rate) {
    const State& s = state();
    Call call{self, envelopes, creation_times, env_hz, floor, ct_window_sec, frame_rate, {},
              {},   {},        nullptr,        {}};
    // Fixed before any record changes.
    const std::vector<Placed> placed = placed_of(self, results);
    fit_devices(call, results);
    const std::vector<nb::object> targets = targets_of(self, results);

    nb::list recovered;
    for (const nb::object& t : targets) {
        nb::object clip_id = get(t, s.clip_id);
        nb::object clip_obj = env_of(envelopes, clip_id);
        if (clip_obj.is_none()) continue;
        nb::object dur = or_zero(get(t, s.duration_seconds));
        const std::vector<const Placed*> refs = candidates(self, clip_id, placed);
        if (refs.empty()) continue;
        ClipEnvelope clip(clip_obj);
        call.window_entry = nullptr;
        call.window_curve.clear();
        if (creation_time_attempt(call, t, clip, dur, refs) || global_attempt(call, t, clip, refs))
            recovered.append(t);
    }
    return recovered;
}

}  // namespace seatmend
