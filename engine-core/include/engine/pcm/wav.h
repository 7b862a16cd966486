// WAV header reading and WAV frame decoding for clip playback: RIFF/WAVE files (no RF64) with
// 16-, 24- or 32-bit integer or 32- or 64-bit float samples, at 48 kHz, 1 to 8 channels.
// Everything is read with positional reads on an already open file through one fixed
// 8192-byte buffer: the header's chunks are walked through it (at most 4096 chunks before
// "fmt " and "data" are both found), and frame reading allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/result.h"

namespace engine::pcm {

// Why a WAV header could not be read; displays as its message.
struct WavError {
    std::string message;
    const std::string& text() const { return message; }
    bool operator==(const WavError&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const WavError& e) { return os << e.message; }
};

struct WavInfo {
    uint64_t data_offset = 0;  // first byte of the "data" payload
    uint64_t frames = 0;       // whole frames readable
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t bits = 0;
    bool is_float = false;  // format tag 3 (IEEE float) rather than 1 (integer PCM)

    // Reads the header of the open file `fd`; `path` only names the file in error texts.
    static Result<WavInfo, WavError> from_file(int fd, std::string_view path);

    // None when the file can be played; otherwise why not.
    std::optional<std::string> playable() const;

    // Decodes whole frames from `start_frame` on into `out` (interleaved, room `out_len`
    // samples); returns the frames decoded. Non-finite samples of a float file come out as
    // silence (pcm::silence_nonfinite), their count added to `*nonfinite` when it is given.
    size_t read_frames(int fd, uint64_t start_frame, float* out, size_t out_len,
                       uint64_t* nonfinite = nullptr) const;

    bool operator==(const WavInfo&) const = default;
};

// The refusal text of a header that could not be read: "header illeggibile ({text})".
std::string unreadable_header_text(const WavError& e);

}  // namespace engine::pcm
