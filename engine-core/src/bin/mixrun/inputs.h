// The files a render reads: the timeline and the parameters file, read whole only when they are
// regular files within their size, and the set of every file the render takes in, against
// which each file it would write is checked before anything is written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "engine/result.h"
#include "engine/timeline.h"

namespace mixrun {

// The largest timeline read. A clip's record is about 400 bytes plus its paths (some 700 with
// real paths); 256 MiB hold over 350,000 of them, thousands per lane on each of the engine's
// 128 lanes, far beyond any event, while the text and the engine's two readings of it stay
// within a few hundred MB.
inline constexpr size_t kMaxTimelineBytes = size_t{256} << 20;
// The largest parameters file read. It sets at most one channel per loaded lane (128), each
// with up to 8 bands: about 3 KB a channel written out loosely, some 400 KB in all; 16 MiB
// leave room for indentation and members the reader passes over.
inline constexpr size_t kMaxParamsBytes = size_t{16} << 20;

// The whole text of the file at `path`, or "non riesco a leggere {}: {}" with the reason: the
// system's, a file that is not regular, or one over `max_bytes` (`what` names the kind of
// file in that text, "una timeline").
engine::Result<std::string, std::string> read_input(const std::string& path, size_t max_bytes, const char* what);

// Every existing file a render reads, by identity (device and inode, links followed), each
// with the words that name it in a refusal.
class RenderInputs {
public:
    // The timeline file, the parameters file (when given), and per lane each clip's file, its
    // source and proxy and the sidecar beside it; the bed's tiles and their sidecars.
    RenderInputs(const engine::timeline::EngineTimeline& tl, const std::string& tl_path,
                 const std::optional<std::string>& params_path);
    // Refuses an output `path` that is one of the inputs: "{} e' {}: il render non scrive sopra
    // i file che legge". None when it is not, or does not exist yet.
    std::optional<std::string> refuse_output(const std::string& path) const;
    // Refuses a timeline that names a file with a NUL in its path, which the system would open
    // only up to the NUL (a file none of these checks saw): "la timeline {} nomina {} con un
    // carattere NUL nel percorso ({}): nessun file si chiama cosi'" (the timeline, whose file
    // it is, the path quoted). None when every path is whole.
    std::optional<std::string> unopenable() const { return unopenable_; }
    // Refuses a timeline with a clip that would play as silence for want of a channel count: a
    // raw one (s24le or f32le, ready or growing) whose `channels` is missing or not 1 to 8.
    // "la timeline {} ha nella lane {} la clip {} ({}) in PCM grezzo senza un numero di canali
    // valido (channels {}, servono da 1 a 8): resterebbe muta". None when every such clip has one.
    std::optional<std::string> unplayable() const { return unplayable_; }

private:
    void add(const std::string& path, std::string what);
    void check_whole(const std::string& path, const std::string& whose);
    std::string tl_path_;
    std::map<std::pair<dev_t, ino_t>, std::string> files_;
    std::optional<std::string> unopenable_, unplayable_;
};

}  // namespace mixrun
