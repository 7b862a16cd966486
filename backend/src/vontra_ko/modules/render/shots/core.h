#pragma once
// The frame arithmetic of mapped spans and shots, free of Python: the checks that turn the
// segments of a compiled drift plan into spans, on 64-bit frame numbers. Callers whose
// numbers do not fit take Python's own arithmetic instead.
#include <cstdint>
#include <optional>

namespace shots {

// Why a plan segment cannot become a span, in the order the checks run.
enum class SegmentFault {
    none,
    overlaps_previous,  // starts before the previous segment ends
    exceeds_source,     // reads past the last frame of the physical source
};

// One segment [start, end) showing source frames from `source_in`, after a previous segment
// ending at `previous_end` (none for the first), on a source of `source_frame_count` frames.
// Touching segments and gaps are fine; ending exactly at the last source frame is fine.
SegmentFault check_segment(std::optional<std::int64_t> previous_end, std::int64_t start, std::int64_t end,
                           std::int64_t source_in, std::int64_t source_frame_count);

// A span's own frame range: at least one output frame, and a source frame of 0 or more.
inline bool valid_span_range(std::int64_t out_f0, std::int64_t out_f1, std::int64_t source_in) {
    return out_f1 > out_f0 && source_in >= 0;
}

}  // namespace shots
