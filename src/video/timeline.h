// The video timeline: the camera lanes of the adopted engine timeline with their clips, lane
// keys and span tables; the program zoom spans and the on-air shot at a session sample; the
// per-camera LUT store. Each lives in a process-wide snapshot cell read by the render thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/frames.h"
#include "engine/timeline.h"
#include "engine/video_clock.h"

namespace video::lut {
struct CameraLuts;
}

namespace video::timeline {

struct VideoClip {
    std::optional<engine::Clipclock> clipclock;
    std::optional<double> fps;
    std::string clip_name;
    std::optional<std::string> source;
    std::optional<std::string> proxy_path;
    int64_t start_sample = 0;
    int64_t src_offset_sample = 0;
    int64_t length_samples = 0;
    int32_t rotation_deg = 0;
    int32_t rotation_delta_deg = 0;
    std::optional<engine::timeline::ProxyKind> proxy_kind;
};

struct Seconds {
    double value = 0;
};
// Where a feeder seeks: seconds into the source file, or an exact source frame.
struct VideoSeekTarget {
    std::variant<Seconds, engine::SourceFrame> target;
    // The source position in 48 kHz samples; none when the frame's arithmetic fails.
    std::optional<int64_t> samples() const;
};

class VideoLane {
public:
    VideoLane(std::string device_id, std::string key, std::vector<VideoClip> clips);

    const std::string& device_id() const { return device_id_; }
    const std::string& key() const { return key_; }
    const std::vector<VideoClip>& clips() const { return clips_; }
    const std::vector<engine::video_clock::ClipSpan>& spans() const { return spans_; }

    // The clip showing at `position` and the source position in 48 kHz samples there.
    std::optional<std::pair<size_t, int64_t>> active_clip_at(int64_t position) const;
    // The clip showing at `position` and where its feeder seeks.
    std::optional<std::pair<size_t, VideoSeekTarget>> seek_target_at(int64_t position) const;

private:
    std::string device_id_;
    std::string key_;
    std::vector<VideoClip> clips_;
    std::vector<engine::video_clock::ClipSpan> spans_;
};

struct VideoTimeline {
    std::string generation;
    std::vector<VideoLane> lanes;
    // The first lane of `device_id` (byte for byte), or null.
    const VideoLane* lane(std::string_view device_id) const;
};

struct Adopted {
    std::string generation;
    size_t lanes = 0;
};
struct KeptPrevious {
    std::string generation;
    size_t kept = 0;
};
using AdoptOutcome = std::variant<Adopted, KeptPrevious>;

// Reads an engine timeline text and publishes its video lanes. A refused text returns the
// engine's error text and leaves the current timeline; a text without video lanes keeps the
// lanes shown. Does not wake the render thread.
std::variant<AdoptOutcome, std::string> adopt_json(std::string_view json);
std::shared_ptr<const VideoTimeline> timeline();
void set_timeline(VideoTimeline t);

// The file a clip's picture comes from: its source_path, else its path unless that names a
// .pcm or .wav file.
std::optional<std::string> source_of(const engine::timeline::Clip& clip);
// "v1-" and the FNV-1a hash of the clips' identities (without the view suffix).
std::string video_lane_key(const std::vector<VideoClip>& clips);

// One on-air span of the program with its zoom ramp.
struct ProgramZoom {
    std::string device_id;
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    float start_scale = 1;
    float end_scale = 1;
    double frame_rate = 25;
};
struct ProgramZoomTimeline {
    std::vector<ProgramZoom> spans;
    std::string key;
};

std::shared_ptr<const ProgramZoomTimeline> program_zoom();
std::string program_zoom_key(const std::vector<ProgramZoom>& spans);
// Installs the spans unless their key equals the current one; wakes the render loop on a change.
bool set_program_zoom(std::vector<ProgramZoom> spans);
// The camera on air at `position` and its zoom, optionally only among spans of `filter`.
std::optional<std::pair<std::string, float>> program_shot_at(const std::vector<ProgramZoom>& spans,
                                                             int64_t position,
                                                             std::optional<std::string_view> filter);

std::shared_ptr<const lut::CameraLuts> camera_luts();
// Installs `luts` unless its cameras and bypass equal the current ones; wakes on a change.
bool set_camera_luts(lut::CameraLuts luts);

// Empty timeline, no program spans, no LUT assignment.
void clear();

}  // namespace video::timeline

namespace video::playback {

struct PlaybackSettings {
    uint32_t resolution_denom = 1;  // 1, 2, 4 or 8
    bool proxy = true;
    bool operator==(const PlaybackSettings&) const = default;
};

std::shared_ptr<const PlaybackSettings> settings();
// Snaps the divisor to 1, 2, 4 or 8 and stores; true when something changed. Does not wake.
bool set(uint32_t resolution_denom, bool proxy);
void clear();

}  // namespace video::playback
