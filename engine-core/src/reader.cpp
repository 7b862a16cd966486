#include "reader.h"

#include <algorithm>
#include <limits>

#include "pcm.h"

namespace engine {

OpenClip::OpenClip(timeline::Clip c, timeline::ClipFormat fmt, uint16_t ch)
    : clip(std::move(c)),
      sidecar_path(pcm::sidecar_path(clip.path)),
      readable_frames(pcm::initial_readable_frames(clip)),
      channels(ch),
      format(fmt),
      state(clip.state) {}

LaneWork::LaneWork(std::string id, std::vector<OpenClip> cs, uint64_t reader_number)
    : lane_id(std::move(id)), clips(std::move(cs)), reader(reader_number) {
    std::stable_sort(clips.begin(), clips.end(), [](const OpenClip& a, const OpenClip& b) {
        return a.clip.start_sample < b.clip.start_sample;
    });
    ends.reserve(clips.size());
    int64_t running = std::numeric_limits<int64_t>::min();
    for (const OpenClip& c : clips) {
        // Positions come from the document unchecked: saturate rather than overflow.
        int64_t end;
        if (__builtin_add_overflow(c.clip.start_sample, std::max<int64_t>(0, c.clip.length_samples), &end)) {
            end = std::numeric_limits<int64_t>::max();
        }
        running = std::max(running, end);
        ends.push_back(running);
    }
}

std::pair<size_t, size_t> LaneWork::candidates(int64_t from, int64_t to) const {
    const auto first = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), from) - ends.begin());
    const auto starts_before = static_cast<size_t>(
        std::partition_point(clips.begin(), clips.end(),
                             [to](const OpenClip& c) { return c.clip.start_sample < to; }) -
        clips.begin());
    return {first, std::max(first, starts_before)};
}

}  // namespace engine
