// vontra_ko.modules.corvane.seatmend: envelope placement recovery.
//
// Re-places the clips that the envelope gate or the clock gate demoted to review, from the
// full normalised correlation curve of the clip's loudness envelope against the envelopes
// of the longest placed clips: first inside a window that the device's recording clock
// predicts, then by an unambiguous global peak.
//
// At load the module binds the placed statuses, five settings and faithcheck's two clock
// helpers; the pass reads them from the module's own dict at call time. Defaults drawn
// from settings are the values seen at load.
#include <string>

#include <nanobind/nanobind.h>

#include "common.h"
#include "pykit/capi.h"
#include "pykit/module.h"
#include "pykit/words.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

std::string repr_of(nb::handle v) {
    // Copied into the std::string before the temporary Python str goes away.
    return nb::repr(v).c_str();
}

// Fills the state that the curve and pass code reach through state(). The two interned strings are
// the gate reasons that the pass writes on a record it re-places, one for each kind of attempt.
void make_state() {
    seatmend::State& s = pykit::make_state<seatmend::State>();
    pykit::intern_record_names(s);
    s.recovered_ct = pykit::interned("placement_recovered_ct");
    s.recovered_global = pykit::interned("placement_recovered_global");
    // Python's round sends halves to the even neighbour, so 12.5 frames become 12; std::round
    // would give 13 and shift offsets by a frame.
    s.round = pykit::import_attr("builtins", "round");
}

// Puts on the module each name that the pass later looks up in the module's dict, so rebinding one
// of them on the module changes the next call. The functions added afterwards also take their
// defaults from these attributes, hence this has to run before them.
void bind_imports(nb::module_& m) {
    m.attr("_RECOVERABLE_GATES") = nb::make_tuple("placement", "clock");
    // Applied like a Python slice stop: a negative value drops records from the end, so -1 keeps 9
    // of 10 candidates.
    m.attr("_REFERENCE_TOP_N") = 6;
    pykit::bind_names(m, "vontra_ko.config", {"PLACED_STATUSES"});
    // The pass looks up _PLACED, not PLACED_STATUSES, so rebinding only the latter has no effect
    // on it.
    m.attr("_PLACED") = m.attr("PLACED_STATUSES");
    pykit::bind_names(m, "vontra_ko.modules.corvane.config",
                      {"CT_REPLACE_WINDOW_SEC", "GLOBAL_ARGMAX_MARGIN", "GLOBAL_ARGMAX_NCC_FLOOR",
                       "PLACEMENT_ENV_HZ", "TRUST_PLACEMENT_NCC_FLOOR"});
    // Called through the module's dict: the first turns a target's creation time into a clock
    // basis, the second fits one mapping per device.
    pykit::bind_names(m, "vontra_ko.modules.corvane.faithcheck", {"_clock_basis", "_fit_device_mapping"});
}

// Registers the functions that work on envelopes alone. They take no module handle because their
// limits arrive as arguments, with defaults fixed here. The global attempt of the pass differs: it
// reads GLOBAL_ARGMAX_NCC_FLOOR and GLOBAL_ARGMAX_MARGIN anew on each call, so rebinding them
// changes the pass but not these defaults.
void add_curve_functions(nb::module_& m) {
    const nb::object g_floor = m.attr("GLOBAL_ARGMAX_NCC_FLOOR");
    const nb::object g_margin = m.attr("GLOBAL_ARGMAX_MARGIN");
    const nb::object t_floor = m.attr("TRUST_PLACEMENT_NCC_FLOOR");
    const std::string Env = "numpy.typing.ArrayLike";
    const std::string Peak = "tuple[int, float]";
    // nb::sig keeps only the character pointer, so the text has to be built inside the m.def call,
    // where the temporary string lives until that call has returned.
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };

    // The .none() marks let None through to the function itself, so a None envelope fails in
    // length_of with Python's own TypeError.
    m.def("ncc_full_curve", &seatmend::ncc_full_curve, "clip_env"_a.none(), "ref_env"_a.none(),
          sig("def ncc_full_curve(clip_env: " + Env + ", ref_env: " + Env +
              ") -> tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.float64]]"),
          "The clip envelope's Pearson correlation with every reference window it fits in: lags\n"
          "0 .. R - m (the clip starting lag frames after the reference) and their values.\n\n"
          "Raises ValueError when an envelope is not one-dimensional or holds a value that is not a\n"
          "number.");

    // A min_sep_samples of None is replaced by the default separation for this clip, while 0 is a
    // real value that excludes just the chosen lag.
    m.def("top_ncc_peaks", &seatmend::top_ncc_peaks, "clip_env"_a.none(), "ref_env"_a.none(),
          "k"_a.none() = 2, "min_sep_samples"_a.none() = nb::none(),
          sig("def top_ncc_peaks(clip_env: " + Env + ", ref_env: " + Env +
              ", k: int = 2, min_sep_samples: int | None = None) -> list[" + Peak + "]"),
          "Up to k positive peaks (lag, value) of the correlation curve, best first, each more than\n"
          "min_sep_samples frames (default the clip's length) from the others.\n\n"
          "Raises ValueError when an envelope is not one-dimensional or holds a value that is not a\n"
          "number; TypeError when k or min_sep_samples is not an integer.");

    // The signature shows the defaults through repr, so help text carries the values in force at
    // load.
    m.def("recover_global_argmax", &seatmend::recover_global_argmax, "clip_env"_a.none(), "ref_env"_a.none(),
          "floor"_a.none() = g_floor, "margin"_a.none() = g_margin,
          sig("def recover_global_argmax(clip_env: " + Env + ", ref_env: " + Env + ", floor: float = " +
              repr_of(g_floor) + ", margin: float = " + repr_of(g_margin) + ") -> " + Peak + " | None"),
          "The best peak over the whole reference when it reaches floor and leads the next separate\n"
          "peak by margin, else None.\n\n"
          "Raises ValueError when an envelope is not one-dimensional or holds a value that is not a\n"
          "number.");

    // Takes the trust floor instead of the global one, and no margin: a rival peak does not matter
    // inside the window. Fractional predictions and windows work too, their bounds being rounded
    // inward to whole lags.
    m.def("recover_ct_window", &seatmend::recover_ct_window, "clip_env"_a.none(), "ref_env"_a.none(),
          "predicted_rel_samples"_a.none(), "window_samples"_a.none(), "floor"_a.none() = t_floor,
          sig("def recover_ct_window(clip_env: " + Env + ", ref_env: " + Env +
              ", predicted_rel_samples: int, window_samples: int, floor: float = " + repr_of(t_floor) +
              ") -> " + Peak + " | None"),
          "The best lag within window_samples of the predicted lag (earliest of equals) when its value\n"
          "reaches floor, else None.\n\n"
          "Raises ValueError when an envelope is not one-dimensional or holds a value that is not a\n"
          "number; TypeError when the predicted lag or the window is not a number.");
}

void add_pass_functions(nb::module_& m) {
    // A borrowed handle: the lambdas below reach the module's dict through it without keeping the
    // module alive. A counted reference would tie module and functions into a cycle.
    nb::handle self = m;
    // These three become defaults of apply_seatmend and stay at their load values, even if the
    // module attributes are rebound later.
    const nb::object env_hz = m.attr("PLACEMENT_ENV_HZ");
    const nb::object floor = m.attr("TRUST_PLACEMENT_NCC_FLOOR");
    const nb::object window = m.attr("CT_REPLACE_WINDOW_SEC");
    const std::string Rec = "vontra_ko.config.CorvaneResult";
    const std::string Recs = "list[" + Rec + "]";
    auto sig = [](const std::string& text) { return nb::sig(text.c_str()); };

    // The status set is looked up on the module at each call, hence the lambda that passes the
    // module along; helpers that need no setting are bound directly.
    m.def(
        "_placed_intervals", [self](nb::handle results) { return seatmend::placed_intervals(self, results); },
        "results"_a.none(), sig("def _placed_intervals(results: " + Recs + ") -> " + Recs),
        "The records of a placed status with a non-zero duration, in order.");
    // Records of equal duration keep their order in `placed`, so the outcome is repeatable when
    // the list is cut.
    m.def(
        "_reference_candidates",
        [self](nb::handle target, nb::handle placed) {
            return seatmend::reference_candidates(self, target, placed);
        },
        "target"_a.none(), "placed"_a.none(),
        sig("def _reference_candidates(target: " + Rec + ", placed: " + Recs + ") -> " + Recs),
        "Up to _REFERENCE_TOP_N placed records of other clips, longest first.");
    // Both ends count as inside: a reference at 100 s lasting 60 s covers a span from 120 s
    // lasting 40 s, which ends exactly at 160. A reference without a duration is taken as zero
    // long.
    m.def("_covers", &seatmend::covers, "ref"_a.none(), "global_offset_sec"_a.none(), "dur_sec"_a.none(),
          sig("def _covers(ref: " + Rec + ", global_offset_sec: float, dur_sec: float) -> bool"),
          "Whether the reference's span holds the span starting at global_offset_sec.");
    // Takes the first match and not the tightest, so the order of refs decides; with the order of
    // _reference_candidates that is the longest covering record.
    m.def("_pick_ct_reference", &seatmend::pick_ct_reference, "refs"_a.none(),
          "predicted_global_sec"_a.none(), "dur_sec"_a.none(),
          sig("def _pick_ct_reference(refs: " + Recs + ", predicted_global_sec: float, dur_sec: float) -> " +
              Rec + " | None"),
          "The first reference that covers the predicted span, or None.");
    // Works out the frame number before it writes anything, so a failing product leaves the record
    // as it was. An offset of 0.5 s at 25 frames a second is 12.5 and is stored as 12. The
    // record's current status is copied to its gate status, and the status itself is not touched.
    m.def("_replace", &seatmend::replace, "r"_a.none(), "new_offset_sec"_a.none(), "ncc"_a.none(),
          "frame_rate"_a.none(), "gate"_a.none(),
          sig("def _replace(r: " + Rec +
              ", new_offset_sec: float, ncc: float, frame_rate: float, gate: str) -> None"),
          "Moves a record to a recovered offset with its correlation and gate reason.");

    // Uses the same target test and candidate choice as apply_seatmend, so the two agree as long
    // as records and settings do not change in between. Change the selection in one and the other
    // must follow, or the pass will miss envelopes.
    m.def(
        "recovery_reference_ids",
        [self](nb::handle results) { return seatmend::recovery_reference_ids(self, results); },
        "results"_a.none(), sig("def recovery_reference_ids(results: " + Recs + ") -> set[str]"),
        "The clip ids whose envelopes apply_seatmend looks up: every recoverable target and each\n"
        "of its candidate references; empty when there is no target.\n\n"
        "Raises AttributeError when a result is not a result record.");

    // Changes the records in place and returns those same objects, only the re-placed ones, in the
    // order of `results`. A lag becomes seconds through env_hz: lag 250 at 50 per second puts the
    // clip 5 s after the reference's offset. An env_hz that differs from the rate of the envelopes
    // would therefore misplace each recovered clip.
    m.def(
        "apply_seatmend",
        [self](nb::handle results, nb::handle envelopes, nb::handle creation_times, nb::handle env,
               nb::handle fl, nb::handle ct_window, nb::handle frame_rate) {
            // All arguments are plain handles, so the compiler would accept two of them swapped;
            // keep this order in step with the declaration and with the names listed below.
            return seatmend::apply_seatmend(self, results, envelopes, creation_times, env, fl, ct_window,
                                            frame_rate);
        },
        "results"_a.none(), "envelopes"_a.none(), "creation_times"_a.none(), "env_hz"_a.none() = env_hz,
        "floor"_a.none() = floor, "ct_window_sec"_a.none() = window, "frame_rate"_a.none() = nb::float_(25.0),
        sig("def apply_seatmend(results: " + Recs +
            ", envelopes: collections.abc.Mapping[str, numpy.typing.ArrayLike | None], "
            "creation_times: collections.abc.Mapping[str, float | None], env_hz: int = " +
            repr_of(env_hz) + ", floor: float = " + repr_of(floor) +
            ", ct_window_sec: float = " + repr_of(window) + ", frame_rate: float = 25.0) -> " + Recs),
        "Re-places the clips demoted by the placement or clock gate, from a creation-time window\n"
        "or an unambiguous global envelope peak; their status stays \"pending_review\". Returns them.\n\n"
        "Raises AttributeError when a result is not a result record, and ValueError when an envelope\n"
        "it uses is not a one-dimensional array of numbers.");
}

}  // namespace

NB_MODULE(seatmend, m) {
    m.doc() =
        "Envelope placement recovery: the full correlation curve of a clip's loudness envelope\n"
        "inside a reference, its separated peaks, the creation-time window and global searches,\n"
        "and the pass that re-places clips demoted by the placement and clock gates.";
    // The order of these four calls matters: the state comes first because the bound functions
    // depend on it, and the imports precede both add functions, which read their defaults from the
    // module. A failed import throws here and stops the load.
    make_state();
    bind_imports(m);
    add_curve_functions(m);
    add_pass_functions(m);
}
