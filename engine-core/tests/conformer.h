// A stand-in for the backend's conformer: writes a clip's headerless PCM (s24le or f32le, 1 to
// 8 channels) and its sidecar, in growing mode appending samples before it rewrites the
// sidecar (through a temporary file and a rename, as the conformer does), and WAV files.
// Sample values are a known function of frame and channel, exact in 24 bits.
#pragma once

#include <filesystem>
#include <string>

#include "engine/timeline.h"

namespace engine::test {

// The sample the conformer writes at `frame` of channel `ch`.
float conformed_value(int64_t frame, int ch);

// What the sidecar claims, when it should disagree with the file.
struct ConformerKnobs {
    int sample_rate = 48000;    // written into the sidecar
    int sidecar_channels = -1;  // -1: the file's own
};

class Conformer {
public:
    using Knobs = ConformerKnobs;
    explicit Conformer(std::filesystem::path clip, timeline::ClipFormat format = timeline::ClipFormat::S24le,
                       int channels = 2, Knobs knobs = {});
    // Appends `frames` frames (continuing the value sequence) and publishes "growing".
    void append(int64_t frames);
    // Publishes "ready" with frames_total = the frames written.
    void finish();
    // Publishes "failed".
    void fail();
    int64_t written() const { return written_; }
    const std::filesystem::path& path() const { return clip_; }

private:
    void publish(std::string_view state);
    std::filesystem::path clip_;
    std::filesystem::path sidecar_;
    timeline::ClipFormat format_;
    int channels_;
    Knobs knobs_;
    int64_t written_ = 0;
};

// A whole WAV file of `frames` conformed frames: 16-bit integers, or 32-bit floats.
void write_wav(const std::filesystem::path& p, int64_t frames, int channels, int sample_rate = 48000,
               bool float32 = false);

}  // namespace engine::test
