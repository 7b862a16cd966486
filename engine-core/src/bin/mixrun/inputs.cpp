/*
 * Reads the render's text inputs under a size cap and records which files a timeline refers to, so
 * that an output landing on one of them can be refused. The constructor walks lanes, clips and bed
 * tiles once, filling a map from device and inode to a description. Along the way it stores the
 * first NUL path and the first raw clip without a usable channel count. It reports neither itself:
 * the caller has to ask for both after construction. Later output checks compare against the
 * identities taken during that walk.
 */
#include "inputs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/files.h"
#include "engine/pcm.h"
#include "shown/shown.h"

namespace mixrun {

engine::Result<std::string, std::string> read_input(const std::string& path, size_t max_bytes, const char* what) {
    auto text = engine::read_regular_file(path, max_bytes);
    if (text) return std::move(*text);
    const int err = text.error();
    // Only these two codes get their own wording; others use the system's text. The shift turns
    // bytes into MiB, so a cap of 268435456 prints as 256.
    const std::string why = err == EINVAL  ? std::string("non e' un file regolare")
                            : err == EFBIG ? fmt::format("piu' di {} MiB, troppi per {}", max_bytes >> 20, what)
                                           : std::string(std::strerror(err));
    return engine::Err(fmt::format("non riesco a leggere {}: {}", shown::name(path), why));
}

RenderInputs::RenderInputs(const engine::timeline::EngineTimeline& tl, const std::string& tl_path,
                           const std::optional<std::string>& params_path)
    : tl_path_(tl_path) {
    // The timeline and parameters go in first because the map keeps the first description of a
    // file: one also listed as a clip is still named as the timeline.
    add(tl_path, fmt::format("la timeline {}", shown::name(tl_path)));
    if (params_path) add(*params_path, fmt::format("il file dei parametri {}", shown::name(*params_path)));
    for (const auto& lane : tl.lanes) {
        const std::string whose = fmt::format("un file della lane {}", shown::quoted(lane.device_id));
        const auto add_lane_file = [&](const std::string& path) {
            // add() drops a NUL path silently, so this call is what records it.
            check_whole(path, whose);
            add(path, fmt::format("{} ({})", whose, shown::name(path)));
        };
        for (const auto& clip : lane.clips) {
            using engine::timeline::ClipFormat, engine::timeline::ClipState;
            const bool raw = clip.format == ClipFormat::S24le || clip.format == ClipFormat::F32le;
            const bool plays = clip.state == ClipState::Ready || clip.state == ClipState::Growing;
            // Presence is tested before the value is read. A count of 8 passes, while 0, 9 or a
            // missing one is recorded, and only for the first such clip.
            if (raw && plays && lane.kind == engine::timeline::LaneKind::Audio && !unplayable_ && !(clip.channels && *clip.channels >= 1 && *clip.channels <= 8))
                unplayable_ = fmt::format("la timeline {} ha nella lane {} la clip {} ({}) in PCM grezzo senza un numero "
                                          "di canali valido (channels {}, servono da 1 a 8): resterebbe muta",
                                          shown::name(tl_path), shown::quoted(lane.device_id),
                                          shown::quoted(clip.clip_name), shown::name(clip.path),
                                          clip.channels ? std::to_string(*clip.channels) : std::string("assente"));
            add_lane_file(clip.path);
            add_lane_file(engine::pcm::sidecar_path(clip.path).string());
            if (clip.source_path) add_lane_file(*clip.source_path);
            if (clip.proxy_path) add_lane_file(*clip.proxy_path);
        }
    }
    if (tl.bed_lane) {
        for (const auto& tile : tl.bed_lane->tiles) {
            check_whole(tile.path, "un file del bed");
            add(tile.path, fmt::format("un file del bed ({})", shown::name(tile.path)));
            const std::string sidecar = engine::pcm::sidecar_path(tile.path).string();
            add(sidecar, fmt::format("un file del bed ({})", shown::name(sidecar)));
        }
    }
}

void RenderInputs::add(const std::string& path, std::string what) {
    struct stat st;
    // c_str() would end at an embedded NUL and stat a different file. Paths that cannot be stat'ed
    // are left out.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return;
    files_.emplace(std::pair{st.st_dev, st.st_ino}, std::move(what));
}

void RenderInputs::check_whole(const std::string& path, const std::string& whose) {
    if (unopenable_ || path.find('\0') == std::string::npos) return;
    unopenable_ = fmt::format("la timeline {} nomina {} con un carattere NUL nel percorso ({}): nessun file si chiama cosi'",
                              shown::name(tl_path_), whose, shown::quoted(path));
}

std::optional<std::string> RenderInputs::refuse_output(const std::string& path) const {
    struct stat st;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Comparing identities rather than spellings also catches an output that reaches an input
    // through a symlink, a hard link or a relative path.
    const auto it = files_.find(std::pair{st.st_dev, st.st_ino});
    if (it == files_.end()) return std::nullopt;
    return fmt::format("{} e' {}: il render non scrive sopra i file che legge", shown::name(path), it->second);
}

}  // namespace mixrun
