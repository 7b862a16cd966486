// The envelope placement gate and the refinement of clock-rescued placements.
//
// Both walk the caller's result records in order and change them in place, by attribute
// (records are duck-typed). Each call reads a record's identity, name, duration and
// offset once, when first needed, and keeps them for the rest of the call (the gate
// writes none of them; the refinement updates the offset it writes), so the reference
// search over the placed pool runs on plain numbers. Status and gate reason are read
// anew at every visit. Service-layer names, settings and the two clock helpers are read
// from the module's own dict at call time.
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "core.h"
#include "pykit/capi.h"
#include "pykit/errors.h"
#include "pykit/module.h"
#include "pykit/parallel.h"
#include "pykit/pynumber.h"
#include "pykit/pyops.h"
#include "pykit/types.h"

namespace seatcheck {

namespace core = vontra::seatcheck;

namespace {

using pykit::contains;

// The refinement spreads a long search over at most this many threads, one per this many
// element-operations.
constexpr std::size_t kMaxThreads = 8;
constexpr std::size_t kCostPerThread = std::size_t{1} << 20;
using pykit::checked;
using pykit::truthy;

nb::object get_attr(nb::handle o, PyObject* name) {
    return checked(PyObject_GetAttr(o.ptr(), name));
}

void set_attr(nb::handle o, PyObject* name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

// bool(a == b).
bool equal(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return a.ptr() == b.ptr() || PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
    return truthy(pykit::comparison(a, b, Py_EQ));
}

// mapping.get(key): plain dicts directly, other mappings through their get().
nb::object mapping_get(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return checked(PyObject_CallMethodOneArg(mapping.ptr(), state().get, key.ptr()));
}

// The envelope of a clip id: none when the entry is missing, None or empty.
std::optional<Envelope> envelope_of(nb::handle envelopes, nb::handle clip_id) {
    nb::object e = mapping_get(envelopes, clip_id);
    if (e.is_none()) return std::nullopt;
    const Py_ssize_t n = PyObject_Size(e.ptr());
    if (n < 0) throw nb::python_error();
    if (n == 0) return std::nullopt;
    return as_envelope(e);
}

// ---- Records of one call --------------------------------------------------------------

struct Rec {
    nb::object obj;
    nb::object clip_id;   // invalid until read
    nb::object duration;  // invalid until read
    std::optional<double> duration_value;
    std::optional<double> offset;
    int audio = -1;  // -1 until tested
};

class Records {
public:
    explicit Records(nb::handle self) : self_(self) {}

    // The one entry of a record object (records are told apart by identity).
    Rec& of(nb::handle r) {
        auto [it, fresh] = by_object_.try_emplace(r.ptr());
        if (fresh) {
            it->second = std::make_unique<Rec>();
            it->second->obj = nb::borrow(r);
        }
        return *it->second;
    }

    nb::handle clip_id(Rec& r) {
        if (!r.clip_id.is_valid()) r.clip_id = get_attr(r.obj, state().clip_id);
        return r.clip_id;
    }
    nb::handle duration(Rec& r) {
        if (!r.duration.is_valid()) r.duration = get_attr(r.obj, state().duration_seconds);
        return r.duration;
    }
    double duration_value(Rec& r) {
        if (!r.duration_value) r.duration_value = as_double(duration(r));
        return *r.duration_value;
    }
    double offset(Rec& r) {
        if (!r.offset) r.offset = as_double(get_attr(r.obj, state().offset_seconds));
        return *r.offset;
    }
    void set_offset(Rec& r, double value) { r.offset = value; }

    // clip_name has a "." and its text from the last "." on, lower-cased, is one of
    // AUDIO_EXTENSIONS (read once per call).
    bool is_audio(Rec& r) {
        if (r.audio < 0) r.audio = audio_test(get_attr(r.obj, state().clip_name)) ? 1 : 0;
        return r.audio == 1;
    }

    nb::handle self() const { return self_; }

private:
    bool audio_test(nb::handle name) {
        if (!extensions_.is_valid()) extensions_ = pykit::module_global(self_, "AUDIO_EXTENSIONS");
        nb::object ext;
        if (PyUnicode_Check(name.ptr())) {
            const Py_ssize_t n = PyUnicode_GetLength(name.ptr());
            const Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, n, -1);
            if (dot == -2) throw nb::python_error();
            if (dot < 0) return false;
            ext = checked(PyUnicode_Substring(name.ptr(), dot, n));
        } else {
            nb::object dot_text = nb::str(".");
            if (!contains(name, dot_text)) return false;
            nb::object at = name.attr("rfind")(dot_text);
            ext = name[nb::slice(at, nb::none(), nb::none())];
        }
        nb::object lowered = checked(PyObject_CallMethodNoArgs(ext.ptr(), state().lower));
        return contains(extensions_, lowered);
    }

    nb::handle self_;
    nb::object extensions_;
    std::unordered_map<PyObject*, std::unique_ptr<Rec>> by_object_;
};

// The placed pool of one call and, once asked for, its audio sources.
struct Pool {
    std::vector<Rec*> placed;
    std::optional<std::vector<Rec*>> audio;
};

// Records whose status is one of _PLACED and whose duration is truthy, in order.
Pool placed_pool(Records& recs, nb::handle results) {
    nb::object placed_statuses = pykit::module_global(recs.self(), "_PLACED");
    Pool pool;
    for (nb::handle r : results) {
        if (!contains(placed_statuses, get_attr(r, state().status))) continue;
        Rec& rec = recs.of(r);
        if (truthy(recs.duration(rec))) pool.placed.push_back(&rec);
    }
    return pool;
}

// The longest member of `pool` covering [t0, t1] other than the target itself; the first
// of equal lengths wins.
Rec* longest_covering(Records& recs, Rec& target, double t0, double t1, const std::vector<Rec*>& pool) {
    Rec* best = nullptr;
    double best_dur = -1.0;
    for (Rec* c : pool) {
        if (recs.duration(*c).is_none()) continue;
        const double r0 = recs.offset(*c);
        const double dur = recs.duration_value(*c);
        if (!(r0 <= t0 && r0 + dur >= t1 && dur > best_dur)) continue;
        if (equal(recs.clip_id(*c), recs.clip_id(target))) continue;
        best = c;
        best_dur = dur;
    }
    return best;
}

Rec* reference_of(Records& recs, Rec& target, Pool& pool, bool audio_preferred) {
    const double t0 = recs.offset(target);
    nb::handle dur = recs.duration(target);
    const double t1 = t0 + (truthy(dur) ? recs.duration_value(target) : 0.0);
    if (audio_preferred) {
        if (!pool.audio) {
            pool.audio.emplace();
            for (Rec* c : pool.placed)
                if (recs.is_audio(*c)) pool.audio->push_back(c);
        }
        if (Rec* audio_ref = longest_covering(recs, target, t0, t1, *pool.audio)) return audio_ref;
    }
    return longest_covering(recs, target, t0, t1, pool.placed);
}

// The status vocabulary test `status in _GATEABLE` and a truthy duration.
bool gateable(Records& recs, nb::handle gateable_statuses, nb::handle r, Rec*& rec) {
    if (!contains(gateable_statuses, get_attr(r, state().status))) return false;
    rec = &recs.of(r);
    return truthy(recs.duration(*rec));
}

// A clip, its reference and both envelopes, or nothing when one of them is missing.
struct Pair {
    Rec* ref;
    Envelope clip_env;
    Envelope ref_env;
};

std::optional<Pair> pair_of(Records& recs, Rec& rec, Pool& pool, nb::handle envelopes) {
    std::optional<Envelope> clip_env = envelope_of(envelopes, recs.clip_id(rec));
    if (!clip_env) return std::nullopt;
    Rec* ref = reference_of(recs, rec, pool, true);
    if (!ref) return std::nullopt;
    std::optional<Envelope> ref_env = envelope_of(envelopes, recs.clip_id(*ref));
    if (!ref_env) return std::nullopt;
    return Pair{ref, std::move(*clip_env), std::move(*ref_env)};
}

// round((r.offset_seconds - ref.offset_seconds) * env_hz): the relative position in
// envelope frames.
std::int64_t relative_frames(Records& recs, Rec& rec, Rec& ref, double env_hz) {
    return round_frames((recs.offset(rec) - recs.offset(ref)) * env_hz, core::kPositionLimit);
}

nb::dict clock_maps(Records& recs, nb::handle results, nb::handle creation_times) {
    const State& t = state();
    pykit::Grouped<nb::object> devices;
    for (nb::handle r : results) devices.at(get_attr(r, t.device_id)).push_back(nb::borrow(r));
    nb::object fit = pykit::module_global(recs.self(), "_fit_device_mapping");
    nb::dict device_map;
    for (std::size_t k = 0; k < devices.size(); ++k) {
        nb::list anchors;
        for (const nb::object& r : devices.items(k)) {
            if (!equal(get_attr(r, t.status), t.auto_accepted)) continue;
            nb::object ct = mapping_get(creation_times, recs.clip_id(recs.of(r)));
            if (!ct.is_none()) anchors.append(nb::make_tuple(r, ct));
        }
        device_map[devices.key(k)] = fit(anchors);
    }
    return device_map;
}

// The refinement's search of shifts around `predicted`. Long searches run with the GIL
// released, split into consecutive parts over several threads; the parts' results are
// combined in order, which gives the answer of one ascending scan.
core::Shift search_shifts(std::span<const double> clip, std::span<const double> ref, std::int64_t predicted,
                          std::int64_t window, double floor, std::int64_t min_len) {
    const core::Shifts shifts = core::shift_range(clip.size(), ref.size(), predicted, window, min_len);
    const std::size_t cost = core::search_cost(clip.size(), shifts.count());
    if (cost < kReleaseCost) return core::best_shift(clip, ref, predicted, shifts, floor, min_len);
    nb::gil_scoped_release unlocked;
    const std::size_t threads = std::min<std::size_t>(
        {kMaxThreads, std::max(1u, std::thread::hardware_concurrency()), cost / kCostPerThread + 1});
    if (threads == 1) return core::best_shift(clip, ref, predicted, shifts, floor, min_len);
    const std::int64_t parts = static_cast<std::int64_t>(threads) * 4;
    const std::int64_t step = (shifts.count() + parts - 1) / parts;
    std::vector<core::Shift> found(static_cast<std::size_t>(parts), core::Shift{0, floor});
    pykit::run_parallel(static_cast<std::size_t>(parts), threads, [&](std::size_t i) {
        const std::int64_t first = shifts.first + static_cast<std::int64_t>(i) * step;
        const core::Shifts part{first, std::min(shifts.last, first + step - 1)};
        found[i] = core::best_shift(clip, ref, predicted, part, floor, min_len);
    });
    core::Shift best{0, floor};
    for (const core::Shift& s : found)
        if (s.d != 0 && s.ncc > best.ncc) best = s;
    return best;
}

}  // namespace

nb::list placed_intervals(nb::handle self, nb::handle results) {
    Records recs(self);
    nb::list out;
    for (Rec* r : placed_pool(recs, results).placed) out.append(r->obj);
    return out;
}

bool is_audio_source(nb::handle self, nb::handle r) {
    Records recs(self);
    return recs.is_audio(recs.of(r));
}

nb::object select_reference(nb::handle self, nb::handle target, nb::handle placed,
                            nb::handle audio_preferred) {
    Records recs(self);
    Pool pool;
    for (nb::handle r : placed) pool.placed.push_back(&recs.of(r));
    Rec* ref = reference_of(recs, recs.of(target), pool, truthy(audio_preferred));
    return ref ? ref->obj : nb::none();
}

nb::set placement_env_ids(nb::handle self, nb::handle results) {
    Records recs(self);
    Pool pool = placed_pool(recs, results);
    nb::object gateable_statuses = pykit::module_global(self, "_GATEABLE");
    nb::set need;
    for (nb::handle r : results) {
        Rec* rec = nullptr;
        if (!gateable(recs, gateable_statuses, r, rec)) continue;
        Rec* ref = reference_of(recs, *rec, pool, true);
        if (!ref) continue;
        need.add(recs.clip_id(*rec));
        need.add(recs.clip_id(*ref));
    }
    return need;
}

nb::dict device_clock_maps(nb::handle self, nb::handle results, nb::handle creation_times) {
    Records recs(self);
    return clock_maps(recs, results, creation_times);
}

bool clock_agrees(nb::handle self, nb::handle r, nb::handle fit, nb::handle ct) {
    auto [convention, mapping] = pykit::unpack<2>(fit);
    nb::object basis = pykit::module_global(self, "_clock_basis")(r, ct, convention);
    if (basis.is_none()) return false;
    nb::object predicted = checked(PyNumber_Add(basis.ptr(), mapping.ptr()));
    nb::object offset = get_attr(r, state().offset_seconds);
    nb::object distance =
        checked(PyNumber_Absolute(checked(PyNumber_Subtract(offset.ptr(), predicted.ptr())).ptr()));
    return truthy(checked(PyObject_RichCompare(
        distance.ptr(), pykit::module_global(self, "TRUST_CLOCK_TOLERANCE_SEC").ptr(), Py_LE)));
}

nb::list apply_seatcheck(nb::handle self, nb::handle results, nb::handle envelopes, nb::handle env_hz,
                         nb::handle floor, nb::handle creation_times) {
    const State& t = state();
    Records recs(self);
    Pool pool = placed_pool(recs, results);
    // Fitted once, before any record changes: a clip demoted below is still an anchor.
    nb::dict device_map = truthy(creation_times) ? clock_maps(recs, results, creation_times) : nb::dict();
    nb::object gateable_statuses = pykit::module_global(self, "_GATEABLE");
    // env_hz and the tolerance are converted when the first clip needs them, so a bad one
    // fails where the arithmetic would.
    std::optional<double> rate;
    std::optional<std::int64_t> tol;
    nb::list demoted;

    auto rescued_by_clock = [&](Rec& rec) {
        if (!truthy(creation_times)) return false;
        nb::object fit = mapping_get(device_map, get_attr(rec.obj, t.device_id));
        nb::object ct = mapping_get(creation_times, recs.clip_id(rec));
        if (fit.is_none() || ct.is_none()) return false;
        return clock_agrees(self, rec.obj, fit, ct);
    };

    for (nb::handle r : results) {
        Rec* rec = nullptr;
        if (!gateable(recs, gateable_statuses, r, rec)) continue;
        std::optional<Pair> pair = pair_of(recs, *rec, pool, envelopes);
        if (!pair) continue;
        if (!rate) rate = as_double(env_hz);
        const std::int64_t offset = relative_frames(recs, *rec, *pair->ref, *rate);
        const std::int64_t min_len = min_overlap(state().min_overlap_frac, pair->clip_env.size());
        if (!tol) tol = index_clamped(state().tol_samples, core::kWindowLimit);
        const double ncc =
            search_window(pair->clip_env, pair->ref_env, offset - *tol, offset + *tol, min_len);
        if (std::isnan(ncc)) continue;
        nb::object value = nb::float_(ncc);
        set_attr(r, t.placement_ncc, value);
        if (!pykit::compare(value, floor, Py_LT)) continue;
        if (rescued_by_clock(*rec)) {
            set_attr(r, t.gate_reason, t.rescued);
            continue;
        }
        set_attr(r, t.status, t.pending_review);
        set_attr(r, t.gate_reason, t.placement);
        set_attr(r, t.gate_status, t.pending_review);
        demoted.append(r);
    }
    return demoted;
}

nb::list refine_rescued_placements(nb::handle self, nb::handle results, nb::handle envelopes,
                                   nb::handle env_hz, nb::handle fps, nb::handle window_sec,
                                   nb::handle min_ncc, nb::handle min_gain) {
    const State& t = state();
    Records recs(self);
    Pool pool = placed_pool(recs, results);
    const double rate = as_double(env_hz);
    const std::int64_t window = round_frames(as_double(window_sec) * rate, core::kWindowLimit);
    nb::list moved;

    for (nb::handle r : results) {
        if (!equal(get_attr(r, t.gate_reason), t.rescued)) continue;
        if (!equal(get_attr(r, t.status), t.auto_accepted)) continue;
        Rec& rec = recs.of(r);
        std::optional<Pair> pair = pair_of(recs, rec, pool, envelopes);
        if (!pair) continue;
        const std::int64_t predicted = relative_frames(recs, rec, *pair->ref, rate);
        const std::int64_t min_len = min_overlap(state().min_overlap_frac, pair->clip_env.size());
        const std::span<const double> clip = pair->clip_env.values();
        const std::span<const double> ref = pair->ref_env.values();
        const double base = core::ncc_at(clip, ref, predicted, min_len);
        const core::Shift best =
            search_shifts(clip, ref, predicted, window, std::isnan(base) ? -1.0 : base, min_len);
        if (best.d == 0 || less_than(best.ncc, min_ncc)) continue;
        if (!std::isnan(base) && less_than(best.ncc - base, min_gain)) continue;

        const double offset = recs.offset(rec) + static_cast<double>(best.d) / rate;
        set_attr(r, t.offset_seconds, nb::float_(offset));
        recs.set_offset(rec, offset);
        set_attr(r, t.offset_frames, pykit::py_round(offset * as_double(fps)));
        set_attr(r, t.placement_ncc, nb::float_(best.ncc));
        set_attr(r, t.gate_reason, t.refined);
        moved.append(r);
    }
    return moved;
}

}  // namespace seatcheck
