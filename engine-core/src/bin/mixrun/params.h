// The mix parameters file of mixrun: master section and per-channel settings (gains, pan,
// limiter, EQ bands designed or raw), read strictly and handed to a loaded engine.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace mixrun {

// One designed EQ band; `coeffs` gives the normalised biquad at `sample_rate`.
struct EqBandSpec {
    enum class Type { Highpass, Lowpass, Peaking, Lowshelf, Highshelf };
    Type type = Type::Peaking;
    float freq = 1000, q = 0.7071f, gain_db = 0;
    engine::dsp::biquad::Coeffs coeffs(float sample_rate) const;
};

// Reads the file at `path` (nothing to do without one), checks its channels against the loaded
// lanes and sends the master and channel settings. Returns the error text on failure; settings
// sent before the failure stay applied. `unknown` receives each key of the file that is none of
// those read, with where it stands ("master"."trm_db", "channels"."MIC"."eq"[0]."f"): a
// misspelt key would otherwise leave its setting at the default in silence.
std::optional<std::string> apply_params(const std::optional<std::string>& path, const engine::EngineControl& control,
                                        std::span<const engine::LaneState> lanes, std::vector<std::string>& unknown);

}  // namespace mixrun
