// The MPEG-TS reader of ffmpeg's remux pipe: 188-byte packets into complete video PES
// packets with unwrapped 90 kHz timestamps, and Annex B access units into NAL units. Strict:
// a lost packet, a PES without a PTS or a bad header ends the read with an error; it never
// resynchronises.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "video/ffmpeg.h"

namespace video {

struct Pes {
    std::vector<uint8_t> data;
    int64_t pts = 0;
    int64_t dts = 0;
    bool random_access = false;
    uint8_t stream_type = 0;
};

class Transport {
public:
    Transport() = default;
    explicit Transport(std::optional<int64_t> last_dts) : last_dts_(last_dts) {}

    // The next complete video PES, none at the end of the stream, or an error.
    IoResult<std::optional<Pes>> next(ByteReader& input, const CancelCheck& cancel);
    // Emits the PES being assembled (none when nothing is open).
    IoResult<std::optional<Pes>> finish();
    // Feeds PSI bytes of the PAT or the PMT.
    engine::Result<void, IoError> table(uint16_t pid, bool unit_start, std::span<const uint8_t> payload);

    std::optional<int64_t> last_dts() const { return last_dts_; }
    std::optional<uint16_t> video_pid() const { return video_pid_; }
    uint8_t stream_type() const { return stream_type_; }

private:
    std::optional<int64_t> last_dts_;
    std::vector<uint8_t> section_;
    std::vector<uint8_t> pes_buffer_;
    std::optional<uint16_t> pmt_pid_;
    std::optional<uint16_t> video_pid_;
    std::optional<uint8_t> last_continuity_;
    bool pes_random_access_ = false;
    uint8_t stream_type_ = 0;
};

// One 33-bit timestamp from its five PES header bytes.
IoResult<int64_t> timestamp(std::span<const uint8_t, 5> b);
// The NAL units of an access unit, as slices of `data`, trailing zeros trimmed.
IoResult<std::vector<std::span<const uint8_t>>> annex_b(std::span<const uint8_t> data);

}  // namespace video
