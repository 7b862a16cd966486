// The engine timeline: the JSON description of one session for playback (lanes of clips on
// the 48 kHz session clock, the crowd-bed lane, gain envelopes, and facts the engine carries
// for the user interface and the video side), and `load_json`, the one way such a text
// becomes an `EngineTimeline`. The engine's loading path and the video timeline both use it,
// so both accept and refuse exactly the same documents.
//
// Records are plain values that own their texts and lists, with fields in declaration order
// (the order the writer puts them in).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/frames.h"
#include "engine/result.h"

namespace engine::json {
class Reader;
}

namespace engine::timeline {

enum class LaneKind : uint8_t { Audio, Video };
enum class ClipState : uint8_t { Ready, Growing, Pending, Failed, Missing };
enum class ClipFormat : uint8_t { S24le, F32le, Wav, Proxy };
enum class EnvKind : uint8_t { Swell, Bed };
enum class ProxyKind : uint8_t { Generated, Attached };

// JSON texts: "audio", "ready", "s24le", "swell", "generated", ...
std::string_view json_name(LaneKind v);
std::string_view json_name(ClipState v);
std::string_view json_name(ClipFormat v);
std::string_view json_name(EnvKind v);
std::string_view json_name(ProxyKind v);
// Display name of a clip format in log lines: "S24le", "F32le", "Wav", "Proxy".
std::string_view display_name(ClipFormat v);

struct Grid {
    std::string state;
    std::optional<std::string> detail;
    bool operator==(const Grid&) const = default;
};

struct Skipped {
    std::string clip_id;
    std::string reason;
    bool operator==(const Skipped&) const = default;
};

// [position, level]: a session sample and a linear level.
struct EnvelopePoint {
    int64_t position = 0;
    float level = 0;
    bool operator==(const EnvelopePoint&) const = default;
};

// Points in the order the document gives them (the engine orders them when it builds its
// envelopes).
struct Envelope {
    EnvKind kind = EnvKind::Swell;
    std::vector<EnvelopePoint> points;
    bool operator==(const Envelope&) const = default;
};

struct BedTile {
    std::string path;
    int64_t start_sample = 0;
    int64_t length_samples = 0;
    float gain_linear = 0;
    bool operator==(const BedTile&) const = default;
};

struct BedLane {
    std::vector<BedTile> tiles;
    std::string bed_key;
    std::vector<Envelope> envelopes;
    bool operator==(const BedLane&) const = default;
};

struct Clip {
    std::string clip_name;
    std::string path;
    std::optional<std::string> source_path;
    int64_t start_sample = 0;
    int64_t src_offset_sample = 0;
    int64_t length_samples = 0;
    std::optional<uint16_t> channels;
    std::optional<ClipFormat> format;
    ClipState state = ClipState::Missing;
    std::optional<int64_t> frames_written;
    std::optional<double> fps;
    int32_t rotation_deg = 0;
    std::optional<std::string> proxy_path;
    std::optional<ProxyKind> proxy_kind;
    int32_t rotation_delta_deg = 0;
    std::optional<Clipclock> clipclock;
    bool operator==(const Clip&) const = default;
};

struct Lane {
    std::string device_id;
    std::string role;
    LaneKind kind = LaneKind::Audio;
    bool enabled = false;
    std::optional<std::string> group;
    std::string lane_hash;
    std::optional<std::string> mapping_view_hash;
    std::vector<Clip> clips;
    std::vector<Envelope> envelopes;
    bool operator==(const Lane&) const = default;
};

struct EngineTimeline {
    uint32_t schema_version = 0;
    std::string generation;
    uint32_t sample_rate = 0;
    int64_t lane0_samples = 0;
    int64_t length_samples = 0;
    std::vector<Lane> lanes;
    std::optional<BedLane> bed_lane;
    std::vector<Skipped> skipped;
    std::vector<int64_t> drops_samples;
    std::optional<std::vector<int64_t>> beats_samples;  // absent and empty differ
    Grid grid;
    bool operator==(const EngineTimeline&) const = default;
};

// Why a timeline text was refused; displays as its message, unchanged.
struct TimelineError {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const TimelineError&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const TimelineError& e) { return os << e.message; }
};

// Reads a whole engine timeline text; only schema version 1 at 48000 Hz is accepted, and
// every clip with frame timing must sit in a video lane and agree with its sample fields.
// Pure: no side effects, safe to call from several threads on their own texts.
Result<EngineTimeline, TimelineError> load_json(std::string_view text);

// Field readers shared with other documents.
// A canonical decimal integer string: optional "-", then digits without leading zeros,
// never "-0"; the value must fit 64 bits.
int64_t read_decimal_i64(json::Reader& r);
// The proxy kind, read leniently: exactly "generated" or "attached", anything else
// (well-formed) reads as none.
std::optional<ProxyKind> read_proxy_kind_lenient(json::Reader& r);
// One of the enumerations of the document, by its JSON text.
ClipState read_clip_state(json::Reader& r);
ClipFormat read_clip_format(json::Reader& r);

// The compact written form: keys in declaration order, absent values as null except a
// missing "clipclock" and "mapping_view_hash" (left out), the frame-timing integers as
// canonical decimal strings, floats in their shortest round-trip form (non-finite as null).
std::string to_json(const EngineTimeline& t);
void write_decimal_i64(std::string& out, int64_t v);

}  // namespace engine::timeline
