/*
 * Turns a clip into a pulled sequence of decoded frames, with the caller's thread driving the
 * reading. Opening probes the file and fixes the decode size but starts no process; the first
 * feed, or a seek, spawns ffmpeg. After that pull() alternates between taking a picture from the
 * decoder's queue and feeding it one more access unit from the pipe. The queue is shared with the
 * session's callback, so it is touched under its mutex. A seek only prepares the run, and the next
 * read does the positioning.
 */
#include "video/demux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include "shown/shown.h"

namespace video {

using Clock = std::chrono::steady_clock;

Result<DecodeSpec, DecodeError> spec_for_max_side(uint32_t m, uint32_t w, uint32_t h) {
    if (m <= 1) return Err(DecodeError::unsupported("Invalid source dimensions or max_side"));
    // The cap at 1 means a small picture is never enlarged. With m = 960 a 1920x1080 source gives
    // s = 0.5 and 960x540, while 640x360 keeps its size.
    const double s = std::min(static_cast<double>(m) / std::max(w, h), 1.0);
    DecodeSpec spec;
    spec.width = even_at_least_2(saturating_cast<uint32_t>(std::floor(w * s)));
    spec.height = even_at_least_2(saturating_cast<uint32_t>(std::floor(h * s)));
    spec.resolution_denom = 1;
    spec.pixel_format = PixelFormat::P420v;
    spec.metal_compatible = true;
    return spec;
}

DemuxSource::DemuxSource() : stop_(std::make_shared<std::atomic<bool>>(false)) {}
DemuxSource::~DemuxSource() { stop_source(); }

// Drops the running pipe, the decoder and the frames they hold, but leaves path_, facts_, key_ and
// spec_, which is what lets seek() start again after a cancel or a failure. Without a decoder,
// reads fail until seek() or an open builds a new one.
void DemuxSource::stop_source() {
    pipe_.reset();
    pending_start_.reset();
    predicted_keyframe_.reset();
    decoder_.reset();
    held_frame_.reset();
    closed_ = true;
}

bool DemuxSource::stopped(const CancelCheck& cancel) const {
    return stop_->load(std::memory_order_acquire) || (cancel && cancel());
}

Result<SourceInfo, DecodeError> DemuxSource::open_with_spec_cancelled(const std::string& path,
                                                                      const OpenRequest& request,
                                                                      const CancelCheck& cancel) {
    stop_source();
    path_.reset();
    key_.reset();
    facts_.reset();
    spec_.reset();
    auto key = FileKey::read(path);
    if (!key) return Err(key.error());
    auto facts = probe_cached(*key, path, stop_, cancel);
    if (!facts) return Err(facts.error());
    DecodeSpec spec;
    if (const auto* ds = std::get_if<DecodeSpec>(&request)) {
        spec = ds->resolved(facts->width, facts->height);
    } else {
        auto s = spec_for_max_side(std::get<MaxSide>(request).side, facts->width, facts->height);
        if (!s) return Err(s.error());
        spec = *s;
    }
    path_ = path;
    key_ = std::move(key).value();
    facts_ = *facts;
    spec_ = spec;
    transport_ = Transport(0);
    closed_ = false;
    // Marks a run from zero as due; feed() spawns it on the first read. A seek that comes before
    // that read clears the mark, so no process is started only to be thrown away.
    pending_start_ = 0.0;
    seek_target_.reset();
    last_returned_.reset();
    decoder_ = std::make_unique<Decoder>(spec);
    return SourceInfo{facts->transform, facts->duration_s, facts->width, facts->height, facts->nominal_fps};
}

Result<void, DecodeError> DemuxSource::spawn(double x) {
    if (!path_) return Err(DecodeError::read("nessun file aperto"));
    if (!facts_) return Err(DecodeError::read("metadati assenti"));
    const bool skip = (facts_->format_name == "mov,mp4,m4a,3gp,3g2,mj2" || facts_->format_name == "mxf") &&
                      (!facts_->start_time || *facts_->start_time == 0);
    auto cmd = demux_command_for(*path_, facts_->stream_type, skip, x);
    if (!cmd) return Err(cmd.error());
    auto pipe = Pipe::spawn(*cmd, stop_);
    if (!pipe) return Err(DecodeError::open("ffmpeg: " + pipe.error().text));
    pipe_ = std::move(pipe).value();
    pending_start_.reset();
    // The transport gets the run's start in 90 kHz ticks: x = 2.5 s is 225000.
    transport_ = Transport(round_half_away(x * 90000.0));
    closed_ = false;
    predicted_keyframe_.reset();
    previous_keyframe_.reset();
    // A new run may start earlier than the last one ended, so the order check in pull() has to
    // forget the previous frame.
    last_returned_.reset();
    return {};
}

Result<void, DecodeError> DemuxSource::restart(double x) {
    // This also destroys the decoder, so a caller has to build a new one after a successful
    // restart and before the next pull().
    stop_source();
    if (!path_) return Err(DecodeError::read("nessun file aperto"));
    struct stat st;
    if (::stat(path_->c_str(), &st) != 0)
        return Err(DecodeError::open(shown::name(*path_) + ": " +
                                     std::error_code(errno, std::generic_category()).message()));
    return spawn(x);
}

Result<void, DecodeError> DemuxSource::feed(const CancelCheck& cancel) {
    if (!pipe_) {
        if (pending_start_) {
            if (auto r = spawn(*pending_start_); !r) return r;
        }
        if (!pipe_) return Err(DecodeError::read("pipe ffmpeg chiusa"));
    }
    auto pes = transport_.next(*pipe_, cancel);
    if (!pes) return Err(DecodeError::read(pes.error().text));
    // An empty result is the end of the stream. The pipe has to finish without error before the
    // decoder is flushed, so a failed run is reported as an error and not as a normal end.
    if (!*pes) {
        auto fin = pipe_->finish_cancelled(cancel);
        if (!fin) return Err(DecodeError::read(naming_file(fin.error().text, *path_)));
        pipe_.reset();
        closed_ = true;
        if (!decoder_) return Err(DecodeError::read("nessun decoder aperto"));
        if (auto r = decoder_->flush(); !r) return r;
        {
            std::lock_guard lock(decoder_->shared().mu);
            // No later DTS will come to raise the watermark, so without this flag the last
            // pictures would stay in the queue.
            decoder_->shared().out.queue.flushing = true;
        }
        return {};
    }
    const Pes& p = **pes;
    const std::optional<int64_t> prediction = predicted_keyframe_;
    predicted_keyframe_.reset();
    if (key_) {
        // Half a frame in 90 kHz ticks: 25 fps gives 45000 / 25 = 1800.
        const int64_t tolerance =
            facts_ && facts_->nominal_fps > 0 ? saturating_cast<int64_t>(45000.0 / facts_->nominal_fps) : 1501;
        if (p.random_access) {
            const auto old_previous = previous_keyframe_;
            previous_keyframe_ = p.pts;
            with_grid(*key_, [&](KeyframeGrid& g) { g.observe(prediction, p.pts, true, tolerance, old_previous); });
        } else if (prediction) {
            with_grid(*key_, [&](KeyframeGrid& g) { g.observe(prediction, p.pts, false, tolerance, previous_keyframe_); });
        }
    }
    if (!decoder_) return Err(DecodeError::read("nessun decoder aperto"));
    auto nals = annex_b(p.data);
    if (!nals) return Err(DecodeError::read(nals.error().text));
    return decoder_->submit(p, *nals);
}

Result<std::optional<DecodedFrame>, DecodeError> DemuxSource::pull(const CancelCheck& cancel) {
    if (!decoder_) return Err(DecodeError::read("nessun decoder aperto"));
    bool waiting = false;
    Clock::time_point wait_started{};
    for (;;) {
        std::optional<DecodedFrame> frame;
        uint64_t pending = 0;
        {
            Shared& sh = decoder_->shared();
            // The frame and the pending count come from one locked look. Read separately, a
            // picture arriving in between could leave no frame and a count of zero, which below
            // means the end of the stream.
            std::lock_guard lock(sh.mu);
            if (sh.out.error) {
                std::string e = std::move(*sh.out.error);
                sh.out.error.reset();
                return Err(DecodeError::read(e));
            }
            frame = sh.out.queue.take();
            pending = sh.out.queue.pending_count();
        }
        if (frame) {
            if (last_returned_ && frame->pts_samples < *last_returned_)
                return Err(DecodeError::read("VideoToolbox: frame fuori dall'ordine di visione"));
            last_returned_ = frame->pts_samples;
            return std::optional<DecodedFrame>(std::move(frame));
        }
        // A synchronous decoder that holds pictures for reordering or threads answers only
        // when given more input, so it is fed also above the pending limit.
        if (!closed_ && (pending <= 5 || decoder_->wants_input())) {
            waiting = false;
            if (auto r = feed(cancel); !r) return Err(r.error());
            continue;
        }
        if (pending == 0) return std::optional<DecodedFrame>{};
        if (stopped(cancel)) return Err(DecodeError::read("lettura annullata"));
        // The 15 seconds run from the first wait in a row and start over each time the decoder is
        // fed.
        if (!waiting) {
            waiting = true;
            wait_started = Clock::now();
        }
        if (Clock::now() - wait_started > std::chrono::seconds(15))
            return Err(DecodeError::read("VideoToolbox non risponde"));
        {
            Shared& sh = decoder_->shared();
            std::unique_lock lock(sh.mu);
            // Looked at again under the lock, because a callback may have run since the count was
            // taken and its notify would be missed. The 5 ms limit also lets a cancel be noticed.
            if (!sh.out.error && sh.out.queue.pending_count() >= pending)
                sh.cv.wait_for(lock, std::chrono::milliseconds(5));
        }
        if (!decoder_) return Err(DecodeError::read("nessun decoder aperto"));
    }
}

Result<std::optional<DecodedFrame>, DecodeError> DemuxSource::next_cancelled(const CancelCheck& cancel) {
    if (stopped(cancel)) {
        stop_source();
        return Err(DecodeError::read("lettura annullata"));
    }
    if (held_frame_) {
        std::optional<DecodedFrame> f = std::move(held_frame_);
        held_frame_.reset();
        return f;
    }
    Result<std::optional<DecodedFrame>, DecodeError> r = std::optional<DecodedFrame>{};
    if (seek_target_) {
        const double a = *seek_target_;
        seek_target_.reset();
        if (!spec_) r = Err(DecodeError::read("nessun decoder aperto"));
        else r = seek_positioned(cancel, a, start_s_, facts_ ? facts_->duration_s : 0);
    } else {
        r = pull(cancel);
    }
    if (!r) stop_source();
    return r;
}

Result<void, DecodeError> DemuxSource::seek(double x) {
    if (!std::isfinite(x)) {
        stop_source();
        return Err(DecodeError::unsupported("seek non finito"));
    }
    if (!spec_) return Err(DecodeError::read("nessun decoder aperto"));
    x = static_cast<double>(seconds_to_samples(std::max(x, 0.0))) / 48000.0;
    std::optional<int64_t> prediction;
    if (key_) with_grid(*key_, [&](KeyframeGrid& g) { prediction = g.predict(x); });
    const double start = prediction ? static_cast<double>(*prediction) / 90000.0 : x;
    if (auto r = restart(start); !r) return r;
    // Set after restart(), which clears the prediction both in stop_source() and in spawn().
    predicted_keyframe_ = prediction;
    start_s_ = start;
    seek_target_ = x > 0 ? std::optional<double>(x) : std::nullopt;
    decoder_ = std::make_unique<Decoder>(*spec_);
    return {};
}

Result<std::optional<DecodedFrame>, DecodeError> DemuxSource::seek_positioned(const CancelCheck& cancel, double a,
                                                                              double b, double c) {
    // Half a 48 kHz sample of slack, so a frame whose time equals the target up to rounding still
    // counts as being at it.
    const double e = a + 1.0 / 96000.0;
    // For a target at or past a known duration, frames found before it are not returned; the
    // answer is the end of the stream.
    const bool at_end = c > 0 && a >= c;
    const auto stamped = [&](DecodedFrame f) {
        f.pts_s = a;
        f.pts_samples = seconds_to_samples(a);
        return std::optional<DecodedFrame>(std::move(f));
    };
    for (;;) {
        std::optional<DecodedFrame> candidate;
        bool retry = false;
        for (;;) {
            if (stopped(cancel)) return Err(DecodeError::read("lettura annullata"));
            auto got = pull(cancel);
            if (!got) return Err(got.error());
            if (!*got) {
                if (at_end) return std::optional<DecodedFrame>{};
                if (candidate) return stamped(std::move(*candidate));
                if (b != 0) {
                    retry = true;
                    break;
                }
                return std::optional<DecodedFrame>{};
            }
            DecodedFrame f = std::move(**got);
            if (f.pts_s <= e) {
                candidate = std::move(f);
                continue;
            }
            if (candidate) {
                if (at_end) return std::optional<DecodedFrame>{};
                // This frame lies past the target, which shows that the candidate is the last one
                // at or before it. It is kept for the next read, or it would be lost.
                held_frame_ = std::move(f);
                return stamped(std::move(*candidate));
            }
            if (b != 0 && !at_end) {
                retry = true;
                break;
            }
            return std::optional<DecodedFrame>(std::move(f));
        }
        if (!retry) return std::optional<DecodedFrame>{};
        // The run began after the target's frame, so step back by twice the last gap and at least
        // half a second. With a = 10 and b = 9.9 the next starts are 9.5, 9, 8 and 6. A start of 0
        // ends the retries.
        b = std::max(a - std::max(2 * (a - b), 0.5), 0.0);
        if (auto r = restart(b); !r) return Err(r.error());
        decoder_ = std::make_unique<Decoder>(*spec_);
    }
}

}  // namespace video
