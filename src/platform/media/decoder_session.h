// The decompression session the demux decoder drives: an H.264 or HEVC libavcodec decoder
// that takes Annex B access units with their 90 kHz PTS and DTS and calls back, for every
// picture, with the submitted PTS as the picture's reference value, in presentation order.
//
// Decoding is synchronous: `decode` sends the access unit and drains every picture that is
// ready. libavcodec reports no dropped pictures, but returns them in presentation order, so a
// picture with PTS p reports every submitted PTS below p as dropped (no picture, status 0),
// and the final drain reports every PTS still outstanding. Failures are negative AVERROR codes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/media/pixel_buffer.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace media {

enum class Codec : uint8_t { H264, Hevc };

struct PixelRequest {
    uint32_t fourcc = kFourcc420v;
    uint32_t width = 0;   // 0 x 0: the picture's own size
    uint32_t height = 0;
    bool metal_compatible = false;
};

// One callback: `picture` is null for a dropped one; `status` is 0 or a negative AVERROR;
// `pts_valid` is false when the picture came back without a presentation time.
using DecodeCallback =
    std::function<void(int64_t reference_pts, int status, PixelBuffer picture, bool pts_valid)>;

class DecoderSession {
public:
    // Opens the decoder; the parameter sets are read in-band with the first access unit.
    // Answers 0 or a negative AVERROR (then `out` stays empty).
    static int create(Codec codec, const PixelRequest& request, DecodeCallback callback,
                      std::unique_ptr<DecoderSession>& out);
    ~DecoderSession();

    // Decodes one access unit (every NAL after a 00 00 00 01 start code). Answers the send
    // status; receive errors are reported through the callback.
    int decode(std::span<const uint8_t> sample, int64_t pts, int64_t dts);
    // Drains every held picture (end of input).
    int finish_delayed();
    void wait_async() {}
    void invalidate();
    // The decoder's last receive asked for more input before giving a picture.
    bool wants_input() const { return wants_input_; }

private:
    DecoderSession() = default;
    void drain();
    void report_dropped_below(int64_t pts, bool all);

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::unique_ptr<Converter> converter_;
    DecodeCallback callback_;
    std::map<int64_t, uint64_t> outstanding_;
    bool wants_input_ = true;
};

}  // namespace media
