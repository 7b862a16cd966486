/*
 * Builds a table that pairs each Python string member of a struct with its C text, then walks it
 * once to fill the struct. Most of the texts come from the constants in words.h, so C++ code that
 * reads a record and the shared vocabulary use the same spelling. The members start as null
 * objects and become usable only after the fill has run, which creates Python strings and so needs
 * the GIL.
 */
#pragma once
// The words of the synchronisation result record (pykit/words.h) interned once per module:
// a module's state that reads result records derives from RecordNames
// (`struct State : pykit::RecordNames { ... }`) and fills it at import with
// intern_record_names(state), instead of listing the same names itself.
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <utility>

#include "pykit/capi.h"
#include "pykit/words.h"

namespace pykit {

// Each member owns a reference, so the strings live as long as the state that derives from this
// struct, and destroying that state releases them and needs the GIL.
struct RecordNames {
    // Fields of the result record.
    nanobind::object clip_id, device_id, clip_name, status, creation_time;
    nanobind::object offset_seconds, offset_frames, standard_score, confidence_bucket, duration_seconds;
    // manual_override_frames is a key of the record, while manual_override further down is a
    // status value; the two are not interchangeable.
    nanobind::object chronology_expected_sec, chronology_agrees, manual_override_frames;
    nanobind::object gate_reason, gate_status, recovered_via, placement_ncc;
    nanobind::object ct_prior_epoch, ct_prior_sec, ct_prior_anchors, clockmark_prior_epoch, clockmark_offset_frames;
    nanobind::object placed_by, auto_offset_frames, post_sync_shift_frames, auto_placement_snapshot;
    // Placement statuses.
    nanobind::object auto_accepted, pending_review, timestamp_positioned, clockmark_positioned, clock_positioned;
    nanobind::object out_of_set, unhooked, manual_override, parked;
};

// Takes the base by reference, so a derived module state can be passed directly and its own
// members are filled.
inline void intern_record_names(RecordNames& n) {
    namespace f = fields;
    namespace w = words;
    // A member added to the struct needs a row here too: without one it still compiles but stays
    // null. The first five keys are spelled out as literals, so a change in words.h does not reach
    // them.
    const std::pair<nanobind::object RecordNames::*, const char*> all[] = {
        {&RecordNames::clip_id, "clip_id"},
        {&RecordNames::device_id, "device_id"},
        {&RecordNames::clip_name, "clip_name"},
        {&RecordNames::status, "status"},
        {&RecordNames::creation_time, "creation_time"},
        {&RecordNames::offset_seconds, f::offset_seconds},
        {&RecordNames::offset_frames, f::offset_frames},
        {&RecordNames::standard_score, f::standard_score},
        {&RecordNames::confidence_bucket, f::confidence_bucket},
        {&RecordNames::duration_seconds, f::duration_seconds},
        {&RecordNames::chronology_expected_sec, f::chronology_expected_sec},
        {&RecordNames::chronology_agrees, f::chronology_agrees},
        {&RecordNames::manual_override_frames, f::manual_override_frames},
        {&RecordNames::gate_reason, f::gate_reason},
        {&RecordNames::gate_status, f::gate_status},
        {&RecordNames::recovered_via, f::recovered_via},
        {&RecordNames::placement_ncc, f::placement_ncc},
        {&RecordNames::ct_prior_epoch, f::ct_prior_epoch},
        {&RecordNames::ct_prior_sec, f::ct_prior_sec},
        {&RecordNames::ct_prior_anchors, f::ct_prior_anchors},
        {&RecordNames::clockmark_prior_epoch, f::clockmark_prior_epoch},
        {&RecordNames::clockmark_offset_frames, f::clockmark_offset_frames},
        {&RecordNames::placed_by, f::placed_by},
        {&RecordNames::auto_offset_frames, f::auto_offset_frames},
        {&RecordNames::post_sync_shift_frames, f::post_sync_shift_frames},
        {&RecordNames::auto_placement_snapshot, f::auto_placement_snapshot},
        {&RecordNames::auto_accepted, w::auto_accepted},
        {&RecordNames::pending_review, w::pending_review},
        {&RecordNames::timestamp_positioned, w::timestamp_positioned},
        {&RecordNames::clockmark_positioned, w::clockmark_positioned},
        {&RecordNames::clock_positioned, w::clock_positioned},
        {&RecordNames::out_of_set, w::out_of_set},
        {&RecordNames::unhooked, w::unhooked},
        {&RecordNames::manual_override, w::manual_override},
        {&RecordNames::parked, w::parked},
    };
    // n.*member applies the row's member pointer to this instance; the assignment drops whatever
    // the member held before, so a second call simply refills it.
    for (const auto& [member, text] : all) n.*member = interned(text);
}

}  // namespace pykit
