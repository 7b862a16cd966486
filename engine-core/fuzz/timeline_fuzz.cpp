// Any text either loads as a timeline that writes and reads back unchanged, or is refused
// with a message in one of the documented forms.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/timeline.h"

namespace {

using namespace engine::timeline;

bool finite_levels(const std::vector<Envelope>& envelopes) {
    for (const Envelope& e : envelopes) {
        for (const EnvelopePoint& p : e.points) {
            if (!std::isfinite(p.level)) return false;
        }
    }
    return true;
}

// The written form has no spelling for infinite single-precision levels and gains.
bool writable(const EngineTimeline& t) {
    for (const Lane& l : t.lanes) {
        if (!finite_levels(l.envelopes)) return false;
    }
    if (t.bed_lane) {
        if (!finite_levels(t.bed_lane->envelopes)) return false;
        for (const BedTile& tile : t.bed_lane->tiles) {
            if (!std::isfinite(tile.gain_linear)) return false;
        }
    }
    return true;
}

bool known_form(std::string_view m) {
    const std::string_view at_line = " at line ";
    if (m.starts_with("timeline illeggibile: "))
        return m.find(at_line) != std::string_view::npos && m.find(" column ") != std::string_view::npos;
    return m.starts_with("schema_version ") || m.starts_with("sample_rate ") ||
           m == "clipclock requires a video lane" || m.starts_with("clipclock ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto t = load_json(text);
    if (!t) {
        if (!known_form(t.error().text())) std::abort();
        return 0;
    }
    if (writable(*t)) {
        const auto back = load_json(to_json(*t));
        if (!back || !(*back == *t)) std::abort();
    }
    return 0;
}
