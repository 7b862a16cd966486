// Opening a clip through the source that works for it: the system reader first, the ffmpeg
// demux source when the system reader cannot open the file or finds no video in it; which one
// worked is remembered per file identity. `ReaderSource` is the frame source the feeders drive.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "video/demux.h"
#include "video/reader.h"
#include "video/source.h"

namespace video {

// The asset-reader VideoReader or the DemuxSource of one clip, owned by one thread.
class ClipReader {
public:
    explicit ClipReader(std::unique_ptr<VideoReader> r) : v_(std::move(r)) {}
    explicit ClipReader(std::unique_ptr<DemuxSource> d) : v_(std::move(d)) {}

    Result<std::optional<DecodedFrame>, DecodeError> next_cancelled(const CancelCheck& cancel);
    Result<std::optional<DecodedFrame>, DecodeError> next() { return next_cancelled(never_cancel); }
    Result<void, DecodeError> seek(double seconds);
    void cancel();
    bool is_demux() const { return std::holds_alternative<std::unique_ptr<DemuxSource>>(v_); }
    VideoReader* asset_reader();
    // Duration and nominal rate for the offline render and the analysis (both kinds).
    const SourceInfo& info() const { return info_; }
    void set_info(const SourceInfo& i) { info_ = i; }

private:
    std::variant<std::unique_ptr<VideoReader>, std::unique_ptr<DemuxSource>> v_;
    SourceInfo info_;
};

// The process-wide remembered choice: true when the demux source opened the file.
std::optional<bool> remembered_choice(const FileKey& key);
void remember_choice(const FileKey& key, bool demux);
size_t remembered_count();

struct Selected {
    ClipReader reader;
    bool demux;
};
Result<Selected, DecodeError> select(bool prefer_demux, const OpenRequest& request, const StopFlag& stop,
                                     const std::string& path, const CancelCheck& cancel);
Result<ClipReader, DecodeError> open_clip_with_spec_cancelled(const std::string& path, const OpenRequest& request,
                                                              const StopFlag& stop, const CancelCheck& cancel);
inline Result<ClipReader, DecodeError> open_clip_with_spec(const std::string& path, const DecodeSpec& spec,
                                                           const StopFlag& stop) {
    return open_clip_with_spec_cancelled(path, spec, stop, never_cancel);
}

class ReaderSource final : public FrameSource<DecodedFrame> {
public:
    Result<SourceInfo, DecodeError> open(const std::string& path, const DecodeSpec& spec) override;
    Result<std::optional<DecodedFrame>, DecodeError> next() override;
    Result<void, DecodeError> seek(double seconds) override;
    Result<SourceInfo, DecodeError> open_frame(const std::string& path, const DecodeSpec& spec) override;
    Result<void, DecodeError> seek_frame(const engine::SourceFrame& frame) override;
    std::optional<engine::SourceFrame> source_frame() const override;
    void on_thread_start() override;
    void set_stop_signal(StopFlag stop) override { stop_ = std::move(stop); }

private:
    std::optional<ClipReader> reader_;
    StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace video
