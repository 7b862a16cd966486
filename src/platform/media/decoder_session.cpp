/*
 * Runs one libavcodec decoder synchronously and matches its output to the submitted units through
 * outstanding_, an ordered count of units per PTS. decode adds an entry and drain removes it when
 * the picture returns, reporting earlier entries as dropped. finish_delayed empties the decoder,
 * reports what is left and makes it ready for new input. Callbacks run on the calling thread
 * inside these calls, and must not invalidate the session, because drain goes on using the decoder
 * afterwards.
 */
#include "platform/media/decoder_session.h"

#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace media {

int DecoderSession::create(Codec codec, const PixelRequest& request, DecodeCallback callback,
                           std::unique_ptr<DecoderSession>& out) {
    const AVCodec* c = avcodec_find_decoder(codec == Codec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!c) return AVERROR_DECODER_NOT_FOUND;
    std::unique_ptr<DecoderSession> s(new DecoderSession());
    s->ctx_ = avcodec_alloc_context3(c);
    s->packet_ = av_packet_alloc();
    s->frame_ = av_frame_alloc();
    if (!s->ctx_ || !s->packet_ || !s->frame_) return AVERROR(ENOMEM);
    // Several feeders decode at once: a few threads per stream.
    s->ctx_->thread_count = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    s->ctx_->pkt_timebase = AVRational{1, 90000};
    s->ctx_->time_base = AVRational{1, 90000};
    int r = avcodec_open2(s->ctx_, c, nullptr);
    if (r < 0) return r;
    s->converter_ = std::make_unique<Converter>(request.fourcc, request.width, request.height,
                                                request.metal_compatible);
    s->callback_ = std::move(callback);
    out = std::move(s);
    return 0;
}

DecoderSession::~DecoderSession() { invalidate(); }

// The libavcodec free functions null the pointers, so a second call, such as the destructor's,
// does nothing. A later decode then answers AVERROR(EINVAL).
void DecoderSession::invalidate() {
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

void DecoderSession::report_dropped_below(int64_t pts, bool all) {
    while (!outstanding_.empty()) {
        // The map is sorted, so the smallest PTS comes first. With 3000 once, 6000 twice and 9000
        // once, a picture at 9000 reports 3000 once and 6000 twice, then stops.
        auto it = outstanding_.begin();
        if (!all && it->first >= pts) break;
        const int64_t p = it->first;
        const uint64_t n = it->second;
        outstanding_.erase(it);
        for (uint64_t i = 0; i < n; ++i) callback_(p, 0, nullptr, true);
    }
}

void DecoderSession::drain() {
    for (;;) {
        int r = avcodec_receive_frame(ctx_, frame_);
        if (r == AVERROR(EAGAIN)) {
            wants_input_ = true;
            return;
        }
        if (r == AVERROR_EOF) return;
        if (r < 0) {
            callback_(0, r, nullptr, true);
            return;
        }
        wants_input_ = false;
        const bool valid = frame_->pts != AV_NOPTS_VALUE;
        const int64_t p = valid ? frame_->pts : 0;
        if (valid) {
            // Drops are reported before the picture itself, which keeps the callbacks in PTS
            // order. Units sharing a PTS are counted, so one picture settles just one of them.
            report_dropped_below(p, false);
            auto it = outstanding_.find(p);
            if (it != outstanding_.end() && --it->second == 0) outstanding_.erase(it);
        }
        PixelBuffer picture;
        int c = converter_->convert(frame_, picture);
        av_frame_unref(frame_);
        callback_(p, c, c < 0 ? nullptr : std::move(picture), valid);
    }
}

int DecoderSession::decode(std::span<const uint8_t> sample, int64_t pts, int64_t dts) {
    if (!ctx_) return AVERROR(EINVAL);
    // av_new_packet adds the padding libavcodec needs behind the data, and the copy means the
    // caller's bytes need to last only for this call.
    int r = av_new_packet(packet_, static_cast<int>(sample.size()));
    if (r < 0) return r;
    std::memcpy(packet_->data, sample.data(), sample.size());
    packet_->pts = pts;
    packet_->dts = dts;
    r = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (r < 0) return r;
    // Counted only once the send succeeded, so a refused unit is not reported as dropped later,
    // and before drain, which may return this very picture.
    ++outstanding_[pts];
    drain();
    return 0;
}

int DecoderSession::finish_delayed() {
    if (!ctx_) return 0;
    int r = avcodec_send_packet(ctx_, nullptr);
    if (r < 0 && r != AVERROR_EOF) return r;
    drain();
    report_dropped_below(0, true);
    // Flushing takes the decoder out of draining so that decode works again; done any earlier, it
    // would discard the held pictures.
    avcodec_flush_buffers(ctx_);
    return 0;
}

}  // namespace media
