#pragma once
// The words of the synchronisation result records, written once for every module: the
// placement statuses, the confidence buckets and the field names that several modules read
// and write. A module interns the ones it uses into its state (pykit::interned) at import.
// Plain C++: Python-free cores include it too.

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
