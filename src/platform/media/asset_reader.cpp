/*
 * Reads the first real video track of a MOV/MP4 container through libavformat and libavcodec and
 * hands out converted pictures. Asset::open probes the file and picks the track;
 * AssetReader::start then opens a decoder, seeks, and may leave up to two decoded pictures in
 * queue_. copy_next empties that queue before it pulls more through decode_one, which start uses
 * as well, so the pictures form one sequence. The reader borrows the asset and moves its demuxer's
 * read position, so the asset must outlive the reader, and two readers on one asset would disturb
 * each other.
 */
#include "platform/media/asset_reader.h"

#include <cmath>
#include <limits>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "mediapath/open_input.h"
#include "platform/media/media_path.h"
#include "shown/shown.h"

namespace media {

namespace {
std::string av_text(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(e, buf, sizeof buf);
    return buf;
}
}  // namespace

// A container without a usable video track gives null with `no_video` true and `error` untouched,
// so callers need to look at the flag before showing the text. On an early return the unique_ptr
// closes whatever was opened.
std::unique_ptr<Asset> Asset::open(const std::string& path, std::string& error, bool& no_video) {
    no_video = false;
    std::unique_ptr<Asset> a(new Asset());
    int r = mediapath::open_input(&a->fmt_, path);
    if (r < 0) {
        error = shown::name(path) + ": " + av_text(r);
        return nullptr;
    }
    const std::string format = a->fmt_->iformat->name;
    // libavformat gives its QuickTime demuxer this whole comma-separated list as its name, so the
    // full string is compared; a test against "mp4" alone would match nothing.
    if (format != "mov,mp4,m4a,3gp,3g2,mj2") {
        error = shown::name(path) + ": contenitore non supportato dal lettore di sistema (" + format + ")";
        return nullptr;
    }
    r = avformat_find_stream_info(a->fmt_, nullptr);
    if (r < 0) {
        error = shown::name(path) + ": " + av_text(r);
        return nullptr;
    }
    for (unsigned i = 0; i < a->fmt_->nb_streams; ++i) {
        const AVStream* s = a->fmt_->streams[i];
        // Cover art appears as a video stream holding one still; without this test a music file
        // with artwork would pass for a video.
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            a->stream_ = static_cast<int>(i);
            break;
        }
    }
    if (a->stream_ < 0) {
        no_video = true;
        return nullptr;
    }
    return a;
}

Asset::~Asset() { avformat_close_input(&fmt_); }

double Asset::natural_width() const { return fmt_->streams[stream_]->codecpar->width; }
double Asset::natural_height() const { return fmt_->streams[stream_]->codecpar->height; }

AssetTransform Asset::preferred_transform() const {
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(fmt_->streams[stream_], AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The matrix is nine int32 values. Those used here are 16.16 fixed point, so 65536 becomes
    // 1.0; entries 2, 5 and 8 have no place in an affine transform. With no complete matrix the
    // defaults give the identity.
    if (!m || size < 9 * sizeof(int32_t)) return {};
    const auto* v = reinterpret_cast<const int32_t*>(m);
    return {v[0] / 65536.0, v[1] / 65536.0, v[3] / 65536.0, v[4] / 65536.0, v[6] / 65536.0, v[7] / 65536.0};
}

double Asset::nominal_frame_rate() const {
    const AVRational r = fmt_->streams[stream_]->avg_frame_rate;
    return r.num && r.den ? av_q2d(r) : 0.0;
}

double Asset::duration_s() const {
    // The container's duration is in microseconds: 2500000 gives 2.5.
    if (fmt_->duration == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(fmt_->duration) / AV_TIME_BASE;
}

std::unique_ptr<AssetReader> AssetReader::start(Asset& asset, const PixelRequest& request,
                                                std::optional<std::pair<int64_t, int32_t>> at, std::string& error) {
    std::unique_ptr<AssetReader> rd(new AssetReader());
    rd->asset_ = &asset;
    AVStream* st = asset.format()->streams[asset.stream_index()];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        error = "nessun decoder per " + std::string(avcodec_get_name(st->codecpar->codec_id));
        return nullptr;
    }
    rd->ctx_ = avcodec_alloc_context3(codec);
    rd->packet_ = av_packet_alloc();
    if (!rd->ctx_ || !rd->packet_) {
        error = av_text(AVERROR(ENOMEM));
        return nullptr;
    }
    int r = avcodec_parameters_to_context(rd->ctx_, st->codecpar);
    rd->ctx_->pkt_timebase = st->time_base;
    // hardware_concurrency may answer 0 when the count is unknown: 0 gives 1 thread, 2 gives 2, 16
    // gives 4.
    rd->ctx_->thread_count = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    if (r >= 0) r = avcodec_open2(rd->ctx_, codec, nullptr);
    if (r < 0) {
        error = av_text(r);
        return nullptr;
    }
    rd->converter_ = std::make_unique<Converter>(request.fourcc, request.width, request.height, request.metal_compatible);
    const int64_t begin = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    int64_t target = std::numeric_limits<int64_t>::min();
    // The start is value over timescale, turned into stream ticks: (1500, 600) is 2.5 s, or 225000
    // in a 1/90000 time base. With a timescale of zero or less the target keeps its minimum and
    // reading begins at the stream's start.
    if (at && at->second > 0) target = av_rescale_q(at->first, AVRational{1, at->second}, st->time_base);
    // The container seek finds the keyframe by decode time, so the first picture decoded from
    // it may be shown after the start: a keyframe shown after pictures decoded behind it, or a
    // start on an open-GOP leading picture that needs the GOP before. Then the decoding starts
    // again from an earlier keyframe, each step back twice as long as the one before (at least
    // half a second), until the first picture is not after the start or the stream's beginning
    // is reached.
    const int64_t half_second = std::max<int64_t>(av_rescale_q(1, AVRational{1, 2}, st->time_base), 1);
    int64_t from = target != std::numeric_limits<int64_t>::min() ? target : begin;
    AVFrame* first = nullptr;
    for (;;) {
        r = av_seek_frame(asset.format(), asset.stream_index(), from, AVSEEK_FLAG_BACKWARD);
        if (r < 0) {
            error = av_text(r);
            return nullptr;
        }
        // Without a start nothing is decoded ahead; the first copy_next does the first decoding.
        if (!at) break;
        first = rd->decode_one();
        if (!first || first->pts == AV_NOPTS_VALUE || first->pts <= target || from <= begin) break;
        av_frame_free(&first);
        // With 600 ticks per second and a beginning of 0, a target of 3000 is tried from 3000,
        // 2700, 2400, 1800, 600 and then 0. The 128-bit arithmetic keeps the doubling and the
        // subtraction from overflowing before the clamp to `begin`.
        const __int128 back = std::max<__int128>(2 * (static_cast<__int128>(target) - from), half_second);
        from = static_cast<__int128>(target) - back <= begin ? begin : static_cast<int64_t>(target - back);
        // The decoder still holds pictures and references from the previous position. In a short
        // file it may also have read to the end before giving its first picture, so the
        // end-of-input mark must be cleared or nothing more would be read.
        avcodec_flush_buffers(rd->ctx_);
        rd->input_done_ = false;
        rd->status_ = Reading;
        rd->error_.clear();
    }
    // The first picture handed out is the one whose interval holds the start: drop pictures
    // while the next one starts at or before it; past the end there is none.
    if (at) {
        // With pictures at 0, 20 and 40 and a target of 30, 0 is dropped because 20 also starts in
        // time, then 20 and 40 are queued. The look-ahead picture has to be kept, since the
        // decoder will not give it again.
        while (first) {
            AVFrame* next = rd->decode_one();
            if (next && next->pts != AV_NOPTS_VALUE && next->pts <= target) {
                av_frame_free(&first);
                first = next;
                continue;
            }
            // The last picture has no successor to bound it, so its duration does: one at 40
            // lasting 20 is dropped for a target of 60 but kept for 59.
            if (!next && first->pts != AV_NOPTS_VALUE && first->pts + std::max<int64_t>(first->pkt_duration, 0) <= target)
                av_frame_free(&first);
            if (first) rd->queue_.push_back(first);
            if (next) rd->queue_.push_back(next);
            break;
        }
    }
    return rd;
}

AssetReader::~AssetReader() {
    for (AVFrame* f : queue_) av_frame_free(&f);
    avcodec_free_context(&ctx_);
    av_packet_free(&packet_);
}

AVFrame* AssetReader::decode_one() {
    AVFrame* f = av_frame_alloc();
    if (!f) {
        status_ = Failed;
        error_ = av_text(AVERROR(ENOMEM));
        return nullptr;
    }
    for (;;) {
        int r = avcodec_receive_frame(ctx_, f);
        if (r >= 0) {
            // Callers compare and export `pts`, so it takes libavcodec's best estimate, which can
            // fill in a time the container left out.
            f->pts = f->best_effort_timestamp;
            return f;
        }
        if (r == AVERROR_EOF) break;
        if (r != AVERROR(EAGAIN)) {
            status_ = Failed;
            error_ = av_text(r);
            break;
        }
        // A null packet puts the decoder into draining, so the pictures it held back for
        // reordering come out before AVERROR_EOF.
        if (input_done_) {
            avcodec_send_packet(ctx_, nullptr);
            continue;
        }
        r = av_read_frame(asset_->format(), packet_);
        if (r < 0) {
            input_done_ = true;
            if (r != AVERROR_EOF) {
                status_ = Failed;
                error_ = av_text(r);
                break;
            }
            continue;
        }
        if (packet_->stream_index == asset_->stream_index()) {
            r = avcodec_send_packet(ctx_, packet_);
            // A corrupt packet is skipped and decoding goes on with the next one; other send
            // errors end the reading.
            if (r < 0 && r != AVERROR_INVALIDDATA) {
                av_packet_unref(packet_);
                status_ = Failed;
                error_ = av_text(r);
                break;
            }
        }
        av_packet_unref(packet_);
    }
    av_frame_free(&f);
    return nullptr;
}

std::optional<Sample> AssetReader::copy_next() {
    // Completed, Failed and Cancelled are final here: even pictures still in the queue are no
    // longer handed out.
    if (status_ != Reading) return std::nullopt;
    AVFrame* f = nullptr;
    if (!queue_.empty()) {
        f = queue_.front();
        queue_.pop_front();
    } else {
        f = decode_one();
    }
    if (!f) {
        // decode_one answers null both at the end and on failure; a status still at Reading tells
        // that it was the end.
        if (status_ == Reading) status_ = Completed;
        return std::nullopt;
    }
    Sample s;
    const AVRational tb = asset_->format()->streams[asset_->stream_index()]->time_base;
    // Multiplying by the numerator leaves the denominator as timescale: pts 2 in a 1001/30000 base
    // becomes 2002 over 30000. A missing or unrepresentable time leaves timescale 0, and the
    // picture is still delivered.
    __int128 v = static_cast<__int128>(f->pts) * tb.num;
    if (f->pts != AV_NOPTS_VALUE && v >= INT64_MIN && v <= INT64_MAX && tb.den > 0) {
        s.value = static_cast<int64_t>(v);
        s.timescale = tb.den;
    }
    int r = converter_->convert(f, s.picture);
    av_frame_free(&f);
    if (r < 0) {
        status_ = Failed;
        error_ = av_text(r);
        return std::nullopt;
    }
    return s;
}

}  // namespace media
