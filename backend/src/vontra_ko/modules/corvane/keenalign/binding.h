#pragma once
// What the binding files of keenalign share: the module's state (interned field names and
// texts, library types), the drift-state services looked up per call, record access, exact
// values of record numbers, the frame-rate helpers and the kept-result helpers.
#include <nanobind/nanobind.h>

#include <optional>
#include <span>
#include <vector>

#include <gmpxx.h>

#include "core.h"

namespace keenalign_py {

namespace nb = nanobind;

struct State {
    nb::object fraction;         // fractions.Fraction
    nb::object pure_posix_path;  // pathlib.PurePosixPath
    nb::object zero;             // the int 0
    nb::object one;              // the int 1
    nb::object empty_tuple;
    // Field and member names.
    nb::str clip_id, device_id, clip_name, status, placed_by, offset_frames, offset_seconds,
        manual_override_frames, auto_offset_frames, clockmark_offset_frames, post_sync_shift_frames,
        auto_placement_snapshot, drift, row, document_fps, numerator, denominator, version, context,
        reference_rows, audio_devices, solver_origin_ids, update, deep, global_axis;
    // Texts the module writes or compares.
    nb::str auto_accepted, timestamp_positioned, parked, camera, audio, identity_unresolved,
        relative_placement_changed, lane_mark, slash;
};

State& state();

// ---- records -------------------------------------------------------------------------

// getattr(obj, name), setattr(obj, name, value), obj[key], obj[key] = value, obj.get(key).
nb::object attr(nb::handle obj, nb::handle name);
void set_attr(nb::handle obj, nb::handle name, nb::handle value);
nb::object item(nb::handle obj, nb::handle key);
void set_item(nb::handle obj, nb::handle key, nb::handle value);
nb::object get(nb::handle mapping, nb::handle key);

// The items of a list, borrowed from it.
std::vector<nb::handle> handles_of(const nb::list& list);

// r.model_copy(update=update, deep=True): the record's own deep copy.
nb::object deep_copy(nb::handle record, nb::handle update);

// The decimal value of a number: a float is the shortest decimal that reads back as it
// (29.97 is 2997/100), an int or a Fraction its own value.
mpq_class decimal_value(nb::handle x);
// The same as a Fraction (a Fraction is handed back as it is).
nb::object decimal_fraction(nb::handle x);
// Fraction(x): the exact value of a stored frame count.
mpq_class exact_value(nb::handle x);

// {"numerator": "...", "denominator": "..."}: the decimal value of `fps` as texts.
nb::object fps_map(nb::handle fps);

// ---- services ----------------------------------------------------------------------

// The drift-state services, imported on first use within one call of the module.
class Drift {
public:
    nb::object stale(nb::handle record, nb::handle reason);
    nb::object translate(nb::handle record, nb::handle move, nb::handle offset_frames,
                         nb::handle document_fps, bool global_axis);
    void discard(nb::handle record);

private:
    nb::object stale_, translate_, discard_;
};

// frame_from_seconds(seconds, fps) and rescale_frame(frame, old_fps, fps) of the timing
// service, read from the module's globals.
nb::object frame_from_seconds(nb::handle self, nb::handle seconds, nb::handle fps);
nb::object rescale_frame(nb::handle self, nb::handle frame, nb::handle old_fps, nb::handle fps);

// ---- frame rates -------------------------------------------------------------------

// exact_frame_rate(fps), or None when it refuses the value (TypeError, ValueError,
// ZeroDivisionError, OverflowError); with its exact value.
struct Rate {
    nb::object obj;
    std::optional<mpq_class> exact;
};
Rate rate_or_none(nb::handle self, nb::handle fps);

bool trusted_seconds(nb::handle row);

// The rows of a previous result list as the rate inference sees them, and what they say
// about the current rate.
struct PreviousRates {
    std::vector<keenalign::RateRow> rows;
    keenalign::RateFacts facts;
};
PreviousRates assess_previous(std::span<const nb::handle> prev, const Rate& rate);

// The inferred rate as an object: the very entry of KNOWN_FPS, or a new Fraction.
nb::object rate_object(nb::handle self, const std::optional<keenalign::InferredRate>& rate);

// The rate to rescale previous frame fields from, or None; writes the warning
// "corvane.smart.reframe_unknown_base" when the rows are not on the current base and no
// rate can be found for them.
nb::object reframe_base(nb::handle self, const PreviousRates& previous, const Rate& rate, bool prev_empty);

// ---- kept results and snapshots ------------------------------------------------------

nb::object snapshot_frame_rate(nb::handle self, nb::handle snapshot);
void reframe_snapshot(nb::handle self, nb::handle snapshot, nb::handle fps, Drift& drift);

// How previous results are carried: the current rate, the rate to rescale from (None) and
// whether a rescale is due from an unknown rate; `fps_usable` is whether exact_frame_rate
// accepts `fps`.
struct Carry {
    nb::object fps;
    bool fps_usable = false;
    nb::object old_fps;
    bool reframe_unknown = false;
};
// How the entry points carry previous results onto `fps` (`rate` is what exact_frame_rate
// made of it): the rescale basis from reframe_base, which may write its warning.
Carry carry_onto(nb::handle self, nb::handle fps, const Rate& rate, const PreviousRates& previous,
                 bool prev_empty);
// The carried copy of a previous result with `ids` set on it. `trusted` is the row's
// trusted-seconds answer when the caller knows it already.
nb::object kept_result(nb::handle self, nb::handle r, const Carry& carry, nb::handle ids, Drift& drift,
                       std::optional<bool> trusted = std::nullopt);

// The witness seconds of a previous result, or None.
nb::object witness_seconds(nb::handle row, nb::handle previous_fps, const std::optional<mpq_class>& previous);

// The parked copy, without any position, of a result whose identity cannot be trusted.
nb::object unresolved(nb::handle row, Drift& drift);

bool is_firm(nb::handle self, nb::handle r);

// ---- keys ------------------------------------------------------------------------------

// The keys blocked inside any of the inventories, logged once when there are any.
nb::object collision_keys(nb::handle self, std::span<const nb::handle> inventories);

// ---- the functions of each binding file ----------------------------------------------

void add_key_functions(nb::module_& m);
void add_rate_functions(nb::module_& m);
void add_kept_functions(nb::module_& m);
void add_merge_functions(nb::module_& m);

}  // namespace keenalign_py
