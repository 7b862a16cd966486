// The engine channel's messages to the user interface and the per-tick grouping of the engine
// core's events. Every message is a JSON object whose first key is "type"; level values go
// through `q` and are written in their shortest single-precision form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/stats.h"

namespace engine::host {

// At most this many engine-event messages per tick.
inline constexpr size_t kMaxEventsPerTick = 256;

// A level for the wire: 0 for NaN and below 0, 8 above 8, else rounded to 4 decimals (halves
// away from zero) in single precision.
float q(float x);
// Appends q(x) in its shortest single-precision form (as std::to_chars writes it).
void write_level(std::string& out, float x);

std::string lane_message(const event::Lane& e);
std::string underrun_message(const event::Underrun& e);
std::string error_message(std::string_view code, std::string_view message, bool fatal);
std::string health_message(uint8_t state);
// "engine.anchor" (positions unclamped); `host_ns` is the anchor's host time in nanoseconds.
std::string anchor_message(const PositionedAnchor& a, uint64_t host_ns, uint64_t latency_ns);

// The messages of one tick's events: lane messages (a lane's later event replaces its earlier
// one in place), then underruns (one per lane, the last count), then every error; the first
// 256, plus an "events-dropped" error with the number of the rest when there were more.
std::vector<std::string> group_events(std::span<const EngineEvent> events);

// "engine.meters": lanes as [id, peak l, peak r, rms l, rms r], the master levels, the 64
// master bands (zeros without a spectrum) and, with a focus spectrum, "focus". Writes into
// `out` (cleared first) so a caller can reuse its buffer.
struct MetersInput {
    uint32_t seq = 0;
    uint32_t fft_seq = 0;
    std::span<const std::pair<uint32_t, LaneMeter>> lanes;
    LaneMeter master;
    const std::array<uint8_t, 64>* bands = nullptr;
    std::optional<std::pair<uint32_t, std::array<uint8_t, 64>>> focus;
};
void write_meters(std::string& out, const MetersInput& m);

}  // namespace engine::host
