// The demux source: a clip the system reader cannot open is remuxed by ffmpeg into an
// MPEG-TS pipe, parsed, decoded and answered in presentation order, each frame stamped from
// its own PTS. A seek restarts ffmpeg near the target (at the learnt keyframe when the grid
// knows it) and answers the last frame at or before the target, stamped with the target.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "video/decoder.h"
#include "video/ffmpeg.h"
#include "video/transport.h"

namespace video {

// The open request: a decode spec, or a longest-side limit (the subject analysis).
struct MaxSide {
    uint32_t side = 0;
};
using OpenRequest = std::variant<DecodeSpec, MaxSide>;

// The longest-side rule: s = min(M / max(W, H), 1), each side floor(x * s) made even, at
// least 2; 420v, full divisor, Metal-compatible. M <= 1 is unusable.
Result<DecodeSpec, DecodeError> spec_for_max_side(uint32_t max_side, uint32_t width, uint32_t height);

class DemuxSource {
public:
    DemuxSource();
    ~DemuxSource();

    void set_stop_flag(StopFlag stop) { stop_ = std::move(stop); }
    Result<SourceInfo, DecodeError> open_with_spec_cancelled(const std::string& path, const OpenRequest& request,
                                                             const CancelCheck& cancel);
    Result<std::optional<DecodedFrame>, DecodeError> next_cancelled(const CancelCheck& cancel);
    Result<std::optional<DecodedFrame>, DecodeError> next() { return next_cancelled(never_cancel); }
    Result<void, DecodeError> seek(double seconds);
    void cancel() { stop_source(); }

    // Tests: the start time of the current ffmpeg run.
    double start_s() const { return start_s_; }

private:
    void stop_source();
    Result<void, DecodeError> spawn(double x);
    Result<void, DecodeError> restart(double x);
    Result<std::optional<DecodedFrame>, DecodeError> pull(const CancelCheck& cancel);
    Result<void, DecodeError> feed(const CancelCheck& cancel);
    Result<std::optional<DecodedFrame>, DecodeError> seek_positioned(const CancelCheck& cancel, double a, double b,
                                                                     double c);
    bool stopped(const CancelCheck& cancel) const;

    std::optional<double> pending_start_;
    Transport transport_;
    std::optional<double> seek_target_;
    std::optional<int64_t> predicted_keyframe_;
    std::optional<int64_t> previous_keyframe_;
    std::optional<int64_t> last_returned_;
    std::optional<ProbeFacts> facts_;
    std::optional<std::string> path_;
    std::optional<FileKey> key_;
    std::unique_ptr<Pipe> pipe_;
    std::optional<DecodeSpec> spec_;
    std::unique_ptr<Decoder> decoder_;
    StopFlag stop_;
    double start_s_ = 0;
    std::optional<DecodedFrame> held_frame_;
    bool closed_ = false;
};

}  // namespace video
