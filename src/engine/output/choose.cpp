/*
 * Picks the audio system from the environment and falls back to the null one, so the caller gets a
 * usable object even without a sound server.
 */
#include "engine/output/choose.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/output/null_output.h"
#include "engine/output/pulse_output.h"
#include "shown/shown.h"

namespace engine::output {

std::unique_ptr<AudioSystem> audio_system_from_env() {
    const char* env = std::getenv("QUARN_AUDIO_OUTPUT");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const std::string choice = env ? env : "";
    if (choice == "null") return std::make_unique<NullAudioSystem>();
    if (!choice.empty() && choice != "pulse")
        std::fprintf(stderr,
                     "[engine] QUARN_AUDIO_OUTPUT=%s non riconosciuto (null o pulse): scelta automatica\n",
                     shown::name(choice).c_str());
    if (auto pulse = PulseAudioSystem::connect()) return pulse;
    std::fprintf(stderr, "[engine] nessun server PulseAudio risponde entro 1 s: uscita audio nulla\n");
    return std::make_unique<NullAudioSystem>();
}

}  // namespace engine::output
