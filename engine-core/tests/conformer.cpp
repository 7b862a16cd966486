/*
 * Produces PCM test files whose samples can be recomputed from frame and channel, either as raw
 * audio with a JSON sidecar or as a whole WAV file. Conformer counts the frames written so that
 * successive appends continue one sequence. Samples go to disk before the sidecar claims them,
 * while finish and fail only rewrite the sidecar.
 */
#include "conformer.h"

#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "engine/pcm.h"
#include "support.h"

namespace engine::test {

// The numerator runs from -1000 to 1000 for frames from 0 up, and dividing by 2^13 is exact in a
// float. Frame 0 of channel 0 is -1000/8192, which is -1024000 in 24 bits and -4000 in 16.
float conformed_value(int64_t frame, int ch) {
    return static_cast<float>((frame * 7 + ch * 3) % 2001 - 1000) / 8192.0f;
}

Conformer::Conformer(std::filesystem::path clip, timeline::ClipFormat format, int channels, Knobs knobs)
    : clip_(std::move(clip)),
      sidecar_(pcm::sidecar_path(clip_)),
      format_(format),
      channels_(channels),
      knobs_(knobs) {}

void Conformer::append(int64_t frames) {
    std::string bytes;
    for (int64_t f = written_; f < written_ + frames; ++f) {
        for (int ch = 0; ch < channels_; ++ch) {
            const float v = conformed_value(f, ch);
            if (format_ == timeline::ClipFormat::F32le) {
                bytes.append(reinterpret_cast<const char*>(&v), 4);
            } else {
                const auto i = static_cast<int32_t>(std::lround(v * 8388608.0));
                bytes += {static_cast<char>(i), static_cast<char>(i >> 8), static_cast<char>(i >> 16)};
            }
        }
    }
    // The temporary stream closes at the end of this statement, so the bytes are handed to the
    // system before publish reports them.
    std::ofstream(clip_, std::ios::binary | std::ios::app)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    written_ += frames;
    publish("growing");
}

void Conformer::finish() {
    publish("ready");
}

void Conformer::fail() {
    publish("failed");
}

void Conformer::publish(std::string_view state) {
    const auto tmp = sidecar_.string() + ".tmp";
    // Doubled braces are literal ones to fmt. frames_total stays 0 until the state is ready, and a
    // negative sidecar_channels falls back to the real channel count.
    write_file(tmp, fmt::format(
                        R"({{"schema_version":1,"sample_rate":{},"channels":{},"format":"{}",)"
                        R"("frames_total":{},"frames_written":{},"state":"{}",)"
                        R"("source":{{"rel_path":"s.wav","size":1,"mtime":0}}}})",
                        knobs_.sample_rate, knobs_.sidecar_channels < 0 ? channels_ : knobs_.sidecar_channels,
                        timeline::json_name(format_), state == "ready" ? written_ : 0, written_, state));
    // A rename replaces the old sidecar in one step on POSIX, so a reader does not meet
    // half-written JSON.
    std::filesystem::rename(tmp, sidecar_);
}

void write_wav(const std::filesystem::path& p, int64_t frames, int channels, int sample_rate, bool float32) {
    std::string data;
    for (int64_t f = 0; f < frames; ++f) {
        for (int ch = 0; ch < channels; ++ch) {
            const float v = conformed_value(f, ch);
            if (float32) {
                data.append(reinterpret_cast<const char*>(&v), 4);
            } else {
                const auto i = static_cast<int16_t>(std::lround(v * 32768.0));
                data += {static_cast<char>(i), static_cast<char>(i >> 8)};
            }
        }
    }
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
        return s;
    };
    const int bits = float32 ? 32 : 16;
    const uint32_t align = static_cast<uint32_t>(channels * bits / 8);
    // 16 is the length of the fields after it, 2+2+4+4+2+2 bytes; format code 3 is float and 1 is
    // integer PCM. Two 16-bit channels at 48000 give align 4 and 192000 bytes a second.
    const std::string fmt_chunk = "fmt " + le(16, 4) + le(float32 ? 3 : 1, 2) + le(channels, 2) +
                                  le(sample_rate, 4) + le(sample_rate * align, 4) + le(align, 2) +
                                  le(bits, 2);
    const std::string body = "WAVE" + fmt_chunk + "data" + le(static_cast<uint32_t>(data.size()), 4) + data;
    // The RIFF size counts everything after its own field: 36 bytes of headers plus the data.
    write_file(p, "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body);
}

}  // namespace engine::test
