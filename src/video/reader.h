// The system reader source: the first video track of a MOV/MP4 file decoded in presentation
// order, with seeks by time (restarting the reader there) and exact seeks to a source frame,
// after which every frame's exact source frame is checked and reported.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/frames.h"
#include "platform/media/asset_reader.h"
#include "video/demux.h"

namespace video {

class VideoReader {
public:
    // Opens `path` with the request resolved against the track's natural size; only a regular
    // file (links followed) is opened.
    static Result<std::unique_ptr<VideoReader>, DecodeError> open(const std::string& path, const OpenRequest& request);
    ~VideoReader();

    Result<std::optional<DecodedFrame>, DecodeError> next();
    Result<void, DecodeError> seek(double seconds);
    Result<void, DecodeError> seek_frame(const engine::SourceFrame& target);
    std::optional<engine::SourceFrame> source_frame() const { return last_source_frame_; }
    const SourceInfo& info() const { return info_; }
    // Cancels the current reader: the next read answers "lettura annullata: ...".
    void cancel() { reader_->cancel(); }

private:
    VideoReader() = default;

    std::optional<engine::FrameRate> exact_rate_;
    std::optional<engine::SourceFrame> last_source_frame_;
    std::optional<engine::SourceFrame> pending_target_;
    std::unique_ptr<media::Asset> asset_;
    media::PixelRequest output_settings_;
    std::unique_ptr<media::AssetReader> reader_;
    SourceInfo info_;
};

// Floats as the shortest text that reads back ("NaN", "inf" as such).
std::string shortest_float(double x);

}  // namespace video
