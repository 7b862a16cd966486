/*
 * Encodes BGRA pictures into an mp4 or mov file on a thread of its own. The caller takes a pixel
 * buffer from a bounded pool, fills it and appends it with a timestamp; the thread converts it to
 * YCbCr, gives the slot back, encodes and muxes. One mutex guards the free list, the job queue,
 * the flags and the error text, while the status is an atomic that leaves Writing once, for
 * Completed, Failed or Cancelled. finish lets the queue drain and completes the file; cancel and
 * the destructor stop the thread before anything it uses is freed.
 */
#include "platform/writer/writer.h"

#include <unistd.h>

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/media/media_path.h"

namespace platform::writer {
namespace {

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

struct CodecChoice {
    const char* encoder;
    AVPixelFormat format;
};

std::optional<CodecChoice> codec_choice(const std::string& codec) {
    if (codec == "h264") return CodecChoice{"libx264", AV_PIX_FMT_YUV420P};
    if (codec == "hevc") return CodecChoice{"libx265", AV_PIX_FMT_YUV420P};
    if (codec == "prores422hq") return CodecChoice{"prores_ks", AV_PIX_FMT_YUV422P10LE};
    return std::nullopt;
}

}  // namespace

// As many BGRA frames as fit in 1 GiB, held between 2 and 8. 1920x1080 takes 8,294,400 bytes, so
// 129 would fit and 8 are used; 8192x8192 takes 256 MiB and gives 4. The floor of 1 byte avoids
// dividing by zero for an empty size.
size_t pool_capacity(uint32_t width, uint32_t height) {
    const uint64_t frame = std::max<uint64_t>(uint64_t{width} * height * 4, 1);
    return static_cast<size_t>(std::clamp<uint64_t>((uint64_t{1} << 30) / frame, 2, 8));
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    // The slot held so far goes back first, and clearing the source leaves one owner, so a slot is
    // not released twice.
    if (this != &o) {
        if (owner_) owner_->release(slot_);
        owner_ = o.owner_;
        slot_ = o.slot_;
        o.owner_ = nullptr;
    }
    return *this;
}

Buffer::~Buffer() {
    if (owner_) owner_->release(slot_);
}

// Needs a buffer that holds a slot, since owner_ is not checked here. No lock is taken: slots_
// keeps its length once open has returned.
uint8_t* Buffer::data() const { return owner_->slots_[slot_].pixels.data(); }
size_t Buffer::stride() const { return owner_->slots_[slot_].stride; }

std::variant<std::unique_ptr<VideoWriter>, std::string> VideoWriter::open(const Settings& s) {
    // On an early return the destructor frees what was built. The file is unlinked only if pb was
    // opened, so a refusal before avio_open leaves an existing file alone.
    std::unique_ptr<VideoWriter> w(new VideoWriter());
    w->settings_ = s;
    const std::string refused = "Encoder does not support " + s.codec + " at " + std::to_string(s.width) + "x" +
                                std::to_string(s.height);
    const auto choice = codec_choice(s.codec);
    const AVCodec* codec = choice ? avcodec_find_encoder_by_name(choice->encoder) : nullptr;
    if (!codec) return std::string("Video codec unavailable");
    const AVOutputFormat* ofmt = av_guess_format(s.mpeg4 ? "mp4" : "mov", nullptr, nullptr);
    if (!ofmt) return std::string("Video container unavailable");
    // The file as libavformat reads its name: a relative name that looks like a protocol
    // ("pipe:1", "concat:a/b") or an option gets "file:" in front.
    const std::string file = media::safe_media_argument(s.path);
    // With the format given, only memory can fail here.
    if (const int err = avformat_alloc_output_context2(&w->fmt_, ofmt, nullptr, file.c_str()); err < 0 || !w->fmt_)
        return "Cannot open video writer: " + av_text(err < 0 ? err : AVERROR(ENOMEM));
    if (avformat_query_codec(ofmt, codec->id, FF_COMPLIANCE_NORMAL) != 1) return refused;

    w->ctx_ = avcodec_alloc_context3(codec);
    if (!w->ctx_) return "Cannot open video writer: " + av_text(AVERROR(ENOMEM));
    AVCodecContext* c = w->ctx_;
    // The encoder's informational lines (x264's settings, and its statistics after every file)
    // are not the render's to print: they go one level down, below the log's default level,
    // while its warnings and errors stay above it.
    c->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
    c->width = static_cast<int>(s.width);
    c->height = static_cast<int>(s.height);
    c->pix_fmt = choice->format;
    // One tick is 1/fps_num second, the unit of the pts given to append. At 30000/1001 successive
    // pictures are 1001 ticks apart.
    c->time_base = AVRational{1, static_cast<int>(s.fps_num)};
    c->framerate = AVRational{static_cast<int>(s.fps_num), static_cast<int>(s.fps_den)};
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    c->thread_count = 0;
    // Such containers keep the codec's parameter sets in the file header instead of the packets;
    // the flag only works if set before the encoder opens.
    if (w->fmt_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The rate is capped before the cast so a huge value can't turn negative. ProRes ignores the
    // setting here, its profile deciding the quality.
    if (s.bitrate && s.codec != "prores422hq") c->bit_rate = static_cast<int64_t>(std::min<uint64_t>(*s.bitrate, INT64_MAX));
    if (s.codec == "h264") {
        av_opt_set(c->priv_data, "profile", "high", 0);
        av_opt_set(c->priv_data, "coder", "cabac", 0);
    } else if (s.codec == "hevc") {
        av_opt_set(c->priv_data, "x265-params", "log-level=error", 0);
    } else {
        av_opt_set(c->priv_data, "profile", "hq", 0);
    }
    if (avcodec_open2(c, codec, nullptr) < 0) return refused;

    w->stream_ = avformat_new_stream(w->fmt_, nullptr);
    if (!w->stream_) return "Cannot open video writer: " + av_text(AVERROR(ENOMEM));
    // Copied after avcodec_open2 because opening fills in the extradata that the header needs.
    if (const int err = avcodec_parameters_from_context(w->stream_->codecpar, c); err < 0)
        return "Cannot open video writer: " + av_text(err);
    w->stream_->time_base = c->time_base;
    w->stream_->avg_frame_rate = c->framerate;
    if (s.codec == "hevc") w->stream_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');

    int err = 0;
    VONTRA_HOUSE_EXCEPTION("the video encoder writes the file its caller names: the render mode's product, in the "
                           "mode's own staging folder, published through userfile (src/video/publish)",
                           err = avio_open(&w->fmt_->pb, file.c_str(), AVIO_FLAG_WRITE);)
    if (err < 0) return "Cannot open video writer: " + av_text(err);
    AVDictionary* opts = nullptr;
    // Gives the track the same tick as the encoder; otherwise the muxer picks its own timescale.
    av_dict_set_int(&opts, "video_track_timescale", s.fps_num, 0);
    const int header = avformat_write_header(w->fmt_, &opts);
    av_dict_free(&opts);
    if (header < 0) {
        // A write that failed (a full disk) is no refusal of the settings.
        const int failed_write = w->fmt_->pb->error;
        w->close_file(true);
        if (failed_write < 0) return std::string(kWriteFailed) + av_text(failed_write);
        return refused;
    }

    w->frame_ = av_frame_alloc();
    w->packet_ = av_packet_alloc();
    w->sws_ = sws_getContext(c->width, c->height, AV_PIX_FMT_BGRA, c->width, c->height, c->pix_fmt,
                             SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    if (!w->frame_ || !w->packet_ || !w->sws_) {
        w->close_file(true);
        return "Cannot open video writer: " + av_text(AVERROR(ENOMEM));
    }
    // RGB in, BT.709 video-range YCbCr out (swscale's default matrix is BT.601).
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 and 0 after the tables mean full-range input and video-range output; 1 << 16 is 1.0 in
    // 16.16 fixed point, leaving contrast and saturation unchanged.
    sws_setColorspaceDetails(w->sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    w->frame_->format = c->pix_fmt;
    w->frame_->width = c->width;
    w->frame_->height = c->height;
    w->frame_->color_primaries = AVCOL_PRI_BT709;
    w->frame_->color_trc = AVCOL_TRC_BT709;
    w->frame_->colorspace = AVCOL_SPC_BT709;
    w->frame_->color_range = AVCOL_RANGE_MPEG;

    const size_t n = pool_capacity(s.width, s.height);
    w->slots_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        w->slots_[i].stride = size_t{s.width} * 4;
        // Pushed in reverse because try_buffer takes from the back: with n = 3 the list is 2, 1, 0
        // and slot 0 goes out first. A slot just returned is reused before an untouched one.
        w->free_.push_back(n - 1 - i);
    }
    // Started last, when the contexts, frame and slots that run uses are all in place.
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    return w;
}

VideoWriter::~VideoWriter() {
    cancel();
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
    if (fmt_) {
        if (fmt_->pb) close_file(true);
        avformat_free_context(fmt_);
    }
}

// Doesn't wait for a slot: an empty Buffer means all are in use. The Buffer points back to this
// writer, so it must be gone before the writer is.
Buffer VideoWriter::try_buffer() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    const size_t slot = free_.back();
    free_.pop_back();
    // Pixels are allocated on first use, so small renders touch little memory.
    if (slots_[slot].pixels.empty()) slots_[slot].pixels.resize(slots_[slot].stride * settings_.height);
    return Buffer(this, slot);
}

void VideoWriter::release(size_t slot) {
    std::lock_guard lock(mu_);
    free_.push_back(slot);
}

bool VideoWriter::ready_for_more() {
    std::lock_guard lock(mu_);
    // Counts waiting jobs only, not slots that callers hold, so true does not promise that
    // try_buffer succeeds.
    return queue_.size() < slots_.size();
}

bool VideoWriter::append(Buffer buffer, int64_t pts) {
    if (!buffer || buffer.owner_ != this) return false;
    std::lock_guard lock(mu_);
    // On refusal the slot still returns to the pool: the parameter is destroyed after the local
    // lock, so release can take mu_ again.
    if (status() != Status::Writing || finishing_) return false;
    queue_.push_back({buffer.slot_, pts});
    buffer.owner_ = nullptr;  // the slot travels with the job
    cv_.notify_all();
    return true;
}

// Returns at once; done later runs on the encoding thread, after a failure too, so it should look
// at the status. It must not cancel or destroy the writer, as that would join the thread from
// itself. If the thread sees a cancel while waiting for jobs, done is not called.
void VideoWriter::finish(std::function<void()> done) {
    std::lock_guard lock(mu_);
    done_ = std::move(done);
    finishing_ = true;
    cv_.notify_all();
}

void VideoWriter::cancel() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        Status writing = Status::Writing;
        // Only Writing changes to Cancelled; a finished or failed writer keeps its status.
        status_.compare_exchange_strong(writing, Status::Cancelled, std::memory_order_acq_rel);
        cv_.notify_all();
    }
    // A picture already being encoded is completed first, while those still queued are dropped.
    // After the join nothing else touches fmt_.
    if (thread_.joinable()) thread_.join();
    if (status() != Status::Completed && fmt_ && fmt_->pb) close_file(true);
}

std::string VideoWriter::error() const {
    std::lock_guard lock(mu_);
    return error_;
}

void VideoWriter::fail(const std::string& detail) {
    std::lock_guard lock(mu_);
    // The first error is kept, and it is stored before the status changes, so whoever sees Failed
    // finds its text.
    if (error_.empty()) error_ = detail;
    Status writing = Status::Writing;
    status_.compare_exchange_strong(writing, Status::Failed, std::memory_order_acq_rel);
}

void VideoWriter::close_file(bool remove) {
    avio_closep(&fmt_->pb);
    if (remove) ::unlink(settings_.path.c_str());
}

// Sends one picture, then writes out whatever packets are ready: perhaps none while the encoder
// looks ahead, perhaps several. A null frame flushes it, and the loop then runs until end of
// stream. EAGAIN just means more input is needed.
bool VideoWriter::encode(AVFrame* frame) {
    int err = avcodec_send_frame(ctx_, frame);
    if (err < 0) {
        fail(av_text(err));
        return false;
    }
    for (;;) {
        err = avcodec_receive_packet(ctx_, packet_);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
        if (err < 0) {
            fail(av_text(err));
            return false;
        }
        // Writing the header may have changed the stream's time base, so timestamps are converted
        // from the encoder's.
        av_packet_rescale_ts(packet_, ctx_->time_base, stream_->time_base);
        packet_->stream_index = stream_->index;
        // Takes over the packet's data and leaves packet_ blank for the next round.
        err = av_interleaved_write_frame(fmt_, packet_);
        if (err < 0) {
            fail(av_text(err));
            return false;
        }
    }
}

void VideoWriter::run() {
    for (;;) {
        std::optional<Job> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stop_ || !queue_.empty() || finishing_; });
            // Checked before the queue, so a cancel wins over waiting pictures; finishing_ alone
            // ends the loop only once the queue is empty.
            if (stop_) return;
            if (!queue_.empty()) {
                job = queue_.front();
                queue_.pop_front();
            }
        }
        if (!job) break;  // finishing, and every queued picture is encoded
        bool ok = status() == Status::Writing;
        if (ok) {
            // The first picture allocates the planes. Later the encoder may still hold references
            // to them, so they are replaced if shared, or the next conversion would overwrite a
            // picture not yet encoded.
            const int err = frame_->buf[0] ? av_frame_make_writable(frame_) : av_frame_get_buffer(frame_, 0);
            if (err < 0) {
                fail(av_text(err));
                ok = false;
            }
        }
        if (ok) {
            // Read without the lock: the slot isn't on the free list until release, so no caller
            // can be handed it meanwhile.
            const Slot& slot = slots_[job->slot];
            const uint8_t* src[1] = {slot.pixels.data()};
            const int src_stride[1] = {static_cast<int>(slot.stride)};
            sws_scale(sws_, src, src_stride, 0, ctx_->height, frame_->data, frame_->linesize);
        }
        // Given back before encoding, as the pixels now live in frame_, so the caller can fill it
        // while the encoder works.
        release(job->slot);
        if (!ok) continue;  // a failed writer drains its queue so the pool refills
        frame_->pts = job->pts;
        encode(frame_);
    }
    std::function<void()> done;
    {
        std::lock_guard lock(mu_);
        // Moved out under the lock but called without it, so done can call error, which locks mu_.
        done = std::move(done_);
    }
    // The encoder's held-back packets must be written before the trailer, which closes the index
    // of the file.
    if (status() == Status::Writing && encode(nullptr)) {
        const int err = av_write_trailer(fmt_);
        if (err < 0) fail(av_text(err));
        else if (fmt_->pb->error < 0) fail(av_text(fmt_->pb->error));
    }
    if (status() == Status::Writing) {
        avio_closep(&fmt_->pb);
        Status writing = Status::Writing;
        status_.compare_exchange_strong(writing, Status::Completed, std::memory_order_acq_rel);
    }
    if (done) done();
}

}  // namespace platform::writer
