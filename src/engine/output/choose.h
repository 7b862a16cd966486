// The audio system the program plays through, chosen by QUARN_AUDIO_OUTPUT: "null" (the null
// system), "pulse" or unset (the PulseAudio server when one answers within 1 s, else the null
// system with one line on standard error). Any other value is refused with one line on
// standard error and chosen as if unset.
#pragma once

#include <memory>

#include "engine/output/audio_system.h"

namespace engine::output {

std::unique_ptr<AudioSystem> audio_system_from_env();

}  // namespace engine::output
