#pragma once
// The words of the synchronisation result records, written once for every module: the
// placement statuses, the confidence buckets and the field names that several modules read
// and write. A module interns them at import: all at once through pykit::RecordNames
// (pykit/record_names.h), or the ones it uses into its own state (pykit::interned).
// Plain C++, no Python.

namespace pykit::words {

// Placement statuses (confidence's `Status`).
inline constexpr const char* auto_accepted = "auto_accepted";
inline constexpr const char* pending_review = "pending_review";
inline constexpr const char* timestamp_positioned = "timestamp_positioned";
inline constexpr const char* clockmark_positioned = "clockmark_positioned";
inline constexpr const char* clock_positioned = "clock_positioned";
inline constexpr const char* out_of_set = "out_of_set";
inline constexpr const char* unhooked = "unhooked";
inline constexpr const char* failed = "failed";
inline constexpr const char* manual_override = "manual_override";
inline constexpr const char* parked = "parked";

// Confidence buckets (confidence's `Bucket`; "failed" is also a status).
inline constexpr const char* high = "high";
inline constexpr const char* medium = "medium";
inline constexpr const char* low = "low";

}  // namespace pykit::words

// Field names of the synchronisation result record (the service layer's `CorvaneResult`) that
// the modules read and write.
namespace pykit::fields {

inline constexpr const char* offset_seconds = "offset_seconds";
inline constexpr const char* offset_frames = "offset_frames";
inline constexpr const char* standard_score = "standard_score";
inline constexpr const char* confidence_bucket = "confidence_bucket";
inline constexpr const char* duration_seconds = "duration_seconds";
inline constexpr const char* chronology_expected_sec = "chronology_expected_sec";
inline constexpr const char* chronology_agrees = "chronology_agrees";
inline constexpr const char* manual_override_frames = "manual_override_frames";
inline constexpr const char* gate_reason = "gate_reason";
inline constexpr const char* gate_status = "gate_status";
inline constexpr const char* recovered_via = "recovered_via";
inline constexpr const char* alternative_offset_seconds = "alternative_offset_seconds";
inline constexpr const char* alternative_score = "alternative_score";
inline constexpr const char* placement_ncc = "placement_ncc";
inline constexpr const char* ct_prior_epoch = "ct_prior_epoch";
inline constexpr const char* ct_prior_sec = "ct_prior_sec";
inline constexpr const char* ct_prior_anchors = "ct_prior_anchors";
inline constexpr const char* clockmark_prior_epoch = "clockmark_prior_epoch";
inline constexpr const char* clockmark_offset_frames = "clockmark_offset_frames";
inline constexpr const char* placed_by = "placed_by";
inline constexpr const char* auto_offset_frames = "auto_offset_frames";
inline constexpr const char* post_sync_shift_frames = "post_sync_shift_frames";
inline constexpr const char* auto_placement_snapshot = "auto_placement_snapshot";

}  // namespace pykit::fields
