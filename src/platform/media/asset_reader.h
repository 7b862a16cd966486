// The system reader of MOV/MP4 files: an asset (the probed container and its first video
// track) and a reader started on it at an optional time, handing out converted pictures in
// presentation order with their times as (value, timescale).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/decoder_session.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace media {

struct AssetTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

class Asset {
public:
    // Opens the file at `path`, read as a file whatever its name (media_path.h); answers an
    // empty text on success, else why, naming the path as the caller gave it. Only the MOV/MP4
    // family is taken. `no_video` is set when the container has no video track.
    static std::unique_ptr<Asset> open(const std::string& path, std::string& error, bool& no_video);
    ~Asset();

    double natural_width() const;
    double natural_height() const;
    AssetTransform preferred_transform() const;
    double nominal_frame_rate() const;  // 0 when unknown
    double duration_s() const;          // NaN when unknown
    AVFormatContext* format() const { return fmt_; }
    int stream_index() const { return stream_; }

private:
    Asset() = default;
    AVFormatContext* fmt_ = nullptr;
    int stream_ = -1;
};

struct Sample {
    PixelBuffer picture;
    int64_t value = 0;
    int32_t timescale = 0;  // 0: no usable time
};

class AssetReader {
public:
    enum Status { Reading = 1, Completed = 2, Failed = 3, Cancelled = 4 };

    // Starts reading at the start (the frame whose interval holds it first) or at the beginning.
    // Answers null with `error` set (`start_failed` for a codec with no decoder).
    static std::unique_ptr<AssetReader> start(Asset& asset, const PixelRequest& request,
                                              std::optional<std::pair<int64_t, int32_t>> at, std::string& error);
    ~AssetReader();

    std::optional<Sample> copy_next();
    Status status() const { return status_; }
    const std::string& error() const { return error_; }
    void cancel() { status_ = Cancelled; }

private:
    AssetReader() = default;
    // The next decoded picture (owned by the caller), or null at the end or on failure.
    AVFrame* decode_one();

    Asset* asset_ = nullptr;
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::unique_ptr<Converter> converter_;
    std::deque<AVFrame*> queue_;
    bool input_done_ = false;
    Status status_ = Reading;
    std::string error_;
};

}  // namespace media
