#include "core.h"

namespace shots {

SegmentFault check_segment(std::optional<std::int64_t> previous_end, std::int64_t start, std::int64_t end,
                           std::int64_t source_in, std::int64_t source_frame_count) {
    if (previous_end && start < *previous_end) return SegmentFault::overlaps_previous;
    // The source end in 128 bits: frame numbers near the ends of the 64-bit range still compare exactly.
    const __int128 source_end = static_cast<__int128>(source_in) + (static_cast<__int128>(end) - start);
    if (source_end > source_frame_count) return SegmentFault::exceeds_source;
    return SegmentFault::none;
}

}  // namespace shots
