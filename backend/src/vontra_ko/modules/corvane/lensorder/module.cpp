// vontra_ko.modules.corvane.lensorder: per-camera recording order.
//
// Within one camera no two placed clips may overlap by more than three frames, and where
// the camera's clock can be trusted no clip may lie on the wrong side of another. The
// clips of a camera are taken from the most trusted down; one that conflicts with a clip
// already accepted gives way: it moves to where its clock puts it relative to the nearest
// accepted clip of the camera, confirmed by an envelope match against other devices when
// envelopes are at hand, or it is parked.
//
// Manual placements are the user's decision: they are accepted as they stand and never
// changed, though they still hold their place against the others. A clock that is not a
// finite number counts as absent; a missing score ranks below every score and a
// placement correlation that is not a number as -1; references without a finite
// position are not searched. The placed statuses are bound at load; faithcheck's
// export-clock test and seatmend's window search are imported at each call.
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
#include "pykit/types.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace core = vontra::lensorder;
using pykit::checked;
using pykit::truthy;

struct State : pykit::RecordNames {
    nb::object lensorder, lensorder_prior, lensorder_audio;
    nb::object round;
};

State& state() {
    return pykit::state<State>();
}

// ---- What the pass reads of a record ----------------------------------------------------

// `ct_prior_sec` of an unhooked clip that has one, else `offset_seconds`.
nb::object position_of(nb::handle r) {
    const State& s = state();
    if (pykit::equal(pykit::get_attr(r, s.status), s.unhooked)) {
        nb::object prior = pykit::get_attr(r, s.ct_prior_sec);
        if (!prior.is_none()) return prior;
    }
    return pykit::get_attr(r, s.offset_seconds);
}

// `clockmark_prior_epoch`, else `creation_time`.
nb::object clock_of(nb::handle r) {
    const State& s = state();
    nb::object c = pykit::get_attr(r, s.clockmark_prior_epoch);
    return c.is_none() ? pykit::get_attr(r, s.creation_time) : c;
}

// The clock as a finite number, or nothing.
std::optional<double> usable_clock(nb::handle r) {
    nb::object c = clock_of(r);
    if (c.is_none()) return std::nullopt;
    const double x = pykit::as_double(c);
    return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
}

// `duration_seconds or 0`
double duration_of(nb::handle r) {
    nb::object d = pykit::get_attr(r, state().duration_seconds);
    return truthy(d) ? pykit::as_double(d) : 0.0;
}

double ncc_rank(nb::handle v) {
    if (v.is_none()) return -1.0;
    const double x = pykit::as_double(v);
    return std::isnan(x) ? -1.0 : x;
}

core::Clip clip_of(nb::handle r) {
    core::Clip c;
    c.pos = pykit::as_double(position_of(r));
    c.end = c.pos + duration_of(r);
    c.clock = usable_clock(r);
    return c;
}

// One eligible record of a camera, its fields as the pass last left them.
struct Entry {
    nb::object rec;
    std::size_t index = 0;  // in results
    core::Clip clip;
    core::Trust trust;
    bool manual = false;
    bool confident = false;  // "auto_accepted" or "manual_override": may anchor others
    double duration = 0.0;
};

Entry entry_of(nb::handle r, nb::handle status) {
    const State& s = state();
    Entry e;
    e.rec = nb::borrow(r);
    e.clip = clip_of(r);
    e.duration = duration_of(r);
    e.manual = pykit::equal(status, s.manual_override);
    const bool accepted = pykit::equal(status, s.auto_accepted);
    e.confident = e.manual || accepted;
    e.trust.manual = e.manual;
    e.trust.confident = accepted;
    e.trust.ncc = ncc_rank(pykit::get_attr(r, s.placement_ncc));
    nb::object score = pykit::get_attr(r, s.standard_score);
    if (!score.is_none()) {
        const double x = pykit::as_double(score);
        e.trust.has_score = !std::isnan(x);
        e.trust.score = x;
    }
    return e;
}

// ---- The pass -----------------------------------------------------------------------------

struct Call {
    nb::handle results;
    nb::handle fps;
    double tolerance = 0.12;
    nb::handle envelopes;  // a non-empty mapping, or None
    nb::handle env_hz;
    nb::object placed;   // PLACED_STATUSES
    nb::object recover;  // seatmend.recover_ct_window, imported when first needed

    // The records as references of the envelope search, read when first needed and read
    // again whenever the pass changes one, so each search sees every field as it stands.
    struct Ref {
        nb::object rec;
        int device = 0;
        nb::object env;  // None: never a reference
        bool placed = false;
        nb::object pos;
    };
    std::vector<Ref> refs;
    pykit::KeyIndex devices;
    bool refs_read = false;
};

void read_ref(Call& call, Call::Ref& f) {
    const State& s = state();
    if (f.env.is_none()) return;
    f.placed = pykit::contains(call.placed, pykit::get_attr(f.rec, s.status));
    f.pos = position_of(f.rec);
}

void read_refs(Call& call) {
    const State& s = state();
    for (nb::handle r : call.results) {
        Call::Ref f;
        f.rec = nb::borrow(r);
        f.device = call.devices.add(pykit::get_attr(r, s.device_id));
        f.env = pykit::mapping_get(call.envelopes, pykit::get_attr(r, s.clip_id));
        read_ref(call, f);
        call.refs.push_back(std::move(f));
    }
    call.refs_read = true;
}

// After the pass changed an eligible record.
void changed_ref(Call& call, const Entry& e) {
    if (call.refs_read) read_ref(call, call.refs[e.index]);
}

bool conflicts_kept(const Call& call, const core::Clip& c, const std::vector<Entry*>& kept, bool use_clock) {
    for (const Entry* k : kept)
        if (core::conflicts(c, k->clip, call.tolerance, use_clock)) return true;
    return false;
}

nb::object envelope_of(const Call& call, nb::handle r) {
    if (call.envelopes.is_none()) return nb::none();
    return pykit::mapping_get(call.envelopes, pykit::get_attr(r, state().clip_id));
}

nb::object frames_of(const Call& call, double seconds) {
    return pykit::py_round(seconds * pykit::as_double(call.fps));
}

// The envelope match with the highest correlation, among the placed clips of other devices
// near the clock's prediction, whose position fits the camera's accepted clips. Moves r
// there when one is found.
void confirm_by_audio(Call& call, Entry& r, nb::handle device, nb::handle env_r, double predicted,
                      const std::vector<Entry*>& kept, bool use_clock) {
    const State& s = state();
    if (!call.recover.is_valid())
        call.recover = pykit::import_attr("vontra_ko.modules.corvane.seatmend", "recover_ct_window");
    if (!call.refs_read) read_refs(call);
    const int camera = call.devices.add(device);
    nb::object window = s.round(pykit::mul(nb::int_(2), call.env_hz));
    std::optional<double> best_pos;
    nb::object best_candidate, best_ncc;
    for (const Call::Ref& f : call.refs) {
        if (f.device == camera || f.env.is_none() || !f.placed) continue;
        const nb::object& env_ref = f.env;
        const nb::object& ref_pos = f.pos;
        const double pos = pykit::as_double(ref_pos);
        if (!std::isfinite(pos)) continue;
        nb::object lag_pred = pykit::py_round((predicted - pos) * pykit::as_double(call.env_hz));
        nb::object got = call.recover(env_r, env_ref, lag_pred, window);
        if (got.is_none()) continue;
        auto [lag, ncc] = pykit::unpack<2>(got);
        if (best_pos && !pykit::compare(ncc, best_ncc, Py_GT)) continue;
        nb::object candidate =
            pykit::add(ref_pos, checked(PyNumber_TrueDivide(lag.ptr(), call.env_hz.ptr())));
        core::Clip probe = r.clip;
        probe.pos = pykit::as_double(candidate);
        probe.end = probe.pos + r.duration;
        if (conflicts_kept(call, probe, kept, use_clock)) continue;
        best_pos = probe.pos;
        best_candidate = candidate;
        best_ncc = ncc;
    }
    if (!best_pos) return;
    nb::object frames = frames_of(call, *best_pos);
    pykit::set_attr(r.rec, s.offset_seconds, best_candidate);
    pykit::set_attr(r.rec, s.placement_ncc, best_ncc);
    pykit::set_attr(r.rec, s.offset_frames, frames);
    pykit::set_attr(r.rec, s.chronology_agrees, nb::bool_(true));
    pykit::set_attr(r.rec, s.recovered_via, s.lensorder_audio);
    r.clip.pos = *best_pos;
    r.clip.end = *best_pos + r.duration;
}

void park(Entry& r) {
    const State& s = state();
    pykit::set_attr(r.rec, s.status, s.parked);
    pykit::set_attr(r.rec, s.gate_status, s.parked);
}

void order_camera(Call& call, nb::handle device, std::vector<Entry>& clips, bool use_clock,
                  nb::list& changed) {
    const State& s = state();
    std::vector<core::Trust> keys;
    for (const Entry& e : clips) keys.push_back(e.trust);
    std::vector<Entry*> kept;
    for (std::size_t i : core::trust_order(keys)) {
        Entry& r = clips[i];
        if (r.manual || !conflicts_kept(call, r.clip, kept, use_clock)) {
            kept.push_back(&r);
            continue;
        }
        std::vector<core::Anchor> anchors;
        std::vector<Entry*> anchor_entries;
        if (use_clock && r.clip.clock)
            for (Entry* k : kept)
                if (k->confident && k->clip.clock) {
                    anchors.push_back({*k->clip.clock, k->trust.ncc});
                    anchor_entries.push_back(k);
                }
        pykit::set_attr(r.rec, s.gate_reason, s.lensorder);
        pykit::set_attr(r.rec, s.gate_status, s.pending_review);
        if (anchors.empty()) {
            park(r);
            r.confident = false;
            changed.append(r.rec);
            changed_ref(call, r);
            continue;
        }
        const Entry& anchor = *anchor_entries[core::nearest_anchor(anchors, *r.clip.clock)];
        const double predicted = (anchor.clip.pos + *r.clip.clock) - *anchor.clip.clock;
        nb::object frames = frames_of(call, predicted);
        nb::object pred = nb::float_(predicted);
        pykit::set_attr(r.rec, s.chronology_expected_sec, pred);
        pykit::set_attr(r.rec, s.chronology_agrees, nb::bool_(false));
        pykit::set_attr(r.rec, s.offset_seconds, pred);
        pykit::set_attr(r.rec, s.offset_frames, frames);
        pykit::set_attr(r.rec, s.status, s.pending_review);
        pykit::set_attr(r.rec, s.ct_prior_sec, pred);
        pykit::set_attr(r.rec, s.recovered_via, s.lensorder_prior);
        r.confident = false;
        r.clip.pos = predicted;
        r.clip.end = predicted + r.duration;

        nb::object env_r = envelope_of(call, r.rec);
        if (!env_r.is_none()) confirm_by_audio(call, r, device, env_r, predicted, kept, use_clock);

        if (conflicts_kept(call, r.clip, kept, use_clock))
            park(r);
        else
            kept.push_back(&r);
        changed.append(r.rec);
        changed_ref(call, r);
    }
}

nb::list enforce_lensorder(nb::handle self, nb::handle results, nb::handle fps, nb::handle camera_ids,
                           nb::handle envelopes, nb::handle env_hz) {
    const State& s = state();
    Call call;
    call.results = results;
    call.fps = fps;
    call.env_hz = env_hz;
    call.envelopes = truthy(envelopes) ? envelopes : nb::handle(Py_None);
    call.tolerance = pykit::compare(fps, nb::int_(0), Py_GT)
                         ? pykit::as_double(checked(PyNumber_TrueDivide(nb::int_(3).ptr(), fps.ptr())))
                         : 0.12;
    nb::object excluded =
        pykit::import_attr("vontra_ko.modules.corvane.faithcheck", "export_clock_device_ids")(results);
    call.placed = pykit::module_global(self, "PLACED_STATUSES");

    pykit::Grouped<Entry> cameras;
    std::size_t index = 0;
    for (nb::handle r : results) {
        const std::size_t i = index++;
        nb::object device = pykit::get_attr(r, s.device_id);
        if (!pykit::contains(camera_ids, device)) continue;
        nb::object status = pykit::get_attr(r, s.status);
        if (pykit::equal(status, s.unhooked)) {
            if (pykit::get_attr(r, s.ct_prior_sec).is_none()) continue;
        } else if (!pykit::contains(call.placed, status)) {
            continue;
        }
        if (!truthy(pykit::get_attr(r, s.duration_seconds))) continue;
        if (!pykit::is_finite(position_of(r))) continue;
        Entry e = entry_of(r, status);
        e.index = i;
        cameras.at(device).push_back(std::move(e));
    }

    nb::list changed;
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        const bool use_clock = !pykit::contains(excluded, cameras.key(c));
        order_camera(call, cameras.key(c), cameras.items(c), use_clock, changed);
    }
    return changed;
}

// ---- Python-visible helpers --------------------------------------------------------------

nb::tuple trust_of(nb::handle r) {
    const State& s = state();
    nb::object status = pykit::get_attr(r, s.status);
    nb::object ncc = pykit::get_attr(r, s.placement_ncc);
    return nb::make_tuple(nb::bool_(pykit::equal(status, s.manual_override)),
                          nb::bool_(pykit::equal(status, s.auto_accepted)),
                          ncc.is_none() ? nb::int_(-1) : ncc, pykit::get_attr(r, s.standard_score));
}

bool conflicts_of(nb::handle a, nb::handle b, nb::handle tolerance, nb::handle use_clock) {
    return core::conflicts(clip_of(a), clip_of(b), pykit::as_double(tolerance), truthy(use_clock));
}

void make_state() {
    State& s = pykit::make_state<State>();
    pykit::intern_record_names(s);
    for (auto [slot, name] : std::initializer_list<std::pair<nb::object*, const char*>>{
             {&s.lensorder, "lensorder"},
             {&s.lensorder_prior, "lensorder_prior"},
             {&s.lensorder_audio, "lensorder_audio"}})
        *slot = pykit::interned(name);
    s.round = pykit::import_attr("builtins", "round");
}

}  // namespace

NB_MODULE(lensorder, m) {
    m.doc() =
        "Per-camera recording order: within each camera no two placed clips overlap and, where\n"
        "the clock is usable, none lies against its clock's order; the less trusted clip of a\n"
        "conflict moves to its clock's prediction (confirmed by envelopes when at hand) or is parked.";
    make_state();
    pykit::bind_names(m, "vontra_ko.config", {"PLACED_STATUSES"});

    nb::handle self = m;
    const std::string Rec = "vontra_ko.config.CorvaneResult";
    const std::string Recs = "list[" + Rec + "]";
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };

    m.def("_position", &position_of, "r"_a.none(), sig("def _position(r: " + Rec + ") -> float"),
          "The clip's start: its clock prediction when it is \"unhooked\" with one, else its offset.");
    m.def("_clock", &clock_of, "r"_a.none(), sig("def _clock(r: " + Rec + ") -> float | None"),
          "The clip's recording clock: the timecode epoch, else the creation time.");
    m.def(
        "_trust", &trust_of, "r"_a.none(),
        sig("def _trust(r: " + Rec + ") -> tuple[bool, bool, float, float]"),
        "The trust key (manual, auto-accepted, placement correlation or -1, score); larger is more trusted.");
    m.def("_conflicts", &conflicts_of, "a"_a.none(), "b"_a.none(), "tolerance"_a.none(), "use_clock"_a.none(),
          sig("def _conflicts(a: " + Rec + ", b: " + Rec + ", tolerance: float, use_clock: bool) -> bool"),
          "Whether two clips of one camera overlap by more than the tolerance or, with a usable\n"
          "clock, lie in the opposite order to their clocks.");
    m.def(
        "enforce_lensorder",
        [self](nb::handle results, nb::handle fps, nb::handle camera_ids, nb::handle envelopes,
               nb::handle env_hz) {
            return enforce_lensorder(self, results, fps, camera_ids, envelopes, env_hz);
        },
        "results"_a.none(), "fps"_a.none(), "camera_ids"_a.none(), "envelopes"_a.none() = nb::none(),
        "env_hz"_a.none() = 100,
        sig("def enforce_lensorder(results: " + Recs +
            ", fps: float, camera_ids: collections.abc.Collection[str], "
            "envelopes: collections.abc.Mapping[str, numpy.typing.ArrayLike] | None = None, env_hz: int = "
            "100) -> " +
            Recs),
        "Keeps every camera's placed clips apart and in clock order, moving or parking the less\n"
        "trusted clip of each conflict; returns the changed records in the order finished.");
}
