#include "engine/reader.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/log.h"
#include "engine/pcm.h"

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

void OpenClip::read_sidecar(uint64_t reader, std::string_view lane_id) {
    const bool seen_before = sidecar_seen;
    sidecar_seen = true;
    if (format == timeline::ClipFormat::Wav) return;
    const std::optional<pcm::Sidecar> sidecar = pcm::load_sidecar(sidecar_path);
    if (!sidecar) return;
    if (sidecar->sample_rate == 48000 && sidecar->channels == channels && sidecar->format == format) {
        const int64_t n =
            sidecar->state == timeline::ClipState::Ready ? sidecar->frames_total : sidecar->frames_written;
        const int64_t extent = pcm::clamp_extent(n, clip.length_samples);
        readable_frames = seen_before ? std::max(readable_frames, extent) : extent;
        state = sidecar->state;
        return;
    }
    state = timeline::ClipState::Failed;
    if (!seen_before) {
        log_line(fmt::format("[engine-io {}] lane {}: sidecar incoerente per {} ({} Hz, {} canali, {})",
                             reader, lane_id, clip.path, sidecar->sample_rate, sidecar->channels,
                             timeline::display_name(sidecar->format)));
    }
}

void OpenClip::note_nonfinite(uint64_t count, uint64_t reader, std::string_view lane_id) {
    if (count == 0 || nonfinite_logged) return;
    nonfinite_logged = true;
    log_line(fmt::format("[engine-io {}] lane {}: campioni non finiti (NaN/Inf) in {}: suonati come silenzio",
                         reader, lane_id, clip.path));
}

void LaneWork::touch_sidecars(int64_t from, int64_t to) {
    const auto [first, last] = candidates(from, to);
    for (size_t i = first; i < last; ++i) {
        if (!clips[i].sidecar_seen) clips[i].read_sidecar(reader, lane_id);
    }
}

}  // namespace engine
