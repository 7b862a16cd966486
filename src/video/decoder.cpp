/*
 * Decodes H.264 or HEVC access units through a media::DecoderSession into a display queue.
 * `submit` keeps the latest parameter sets, builds a session when there is none or a
 * sequence-level set changed, registers the timestamps with the queue and hands over the sample.
 * The session's callback ends in `decoded`, which stores the picture or an error in Shared under
 * its mutex and wakes the waiting threads. The callback holds a plain pointer to Shared, so the
 * session must be torn down before Shared goes.
 */
#include "video/decoder.h"

namespace video {

void decoded(Shared& shared, int64_t pts, int status, media::PixelBuffer picture, bool pts_valid) {
    {
        std::lock_guard lock(shared.mu);
        DisplayQueue<DecodedFrame>& q = shared.out.queue;
        // Status 0 without a picture is no error: the pts stops being pending and `error` stays as
        // it was.
        if (!picture && status == 0) {
            q.lower_pending(pts);
        } else if (status != 0) {
            q.lower_pending(pts);
            shared.out.error = "VideoToolbox: " + std::to_string(status);
        } else if (!pts_valid) {
            q.lower_pending(pts);
            shared.out.error = "VideoToolbox: PTS non valido";
        } else {
            DecodedFrame f;
            f.pixel_buffer = std::move(picture);
            // Ticks of 90 kHz to seconds: a pts of 135000 gives 1.5.
            f.pts_s = static_cast<double>(pts) / 90000.0;
            f.pts_samples = seconds_to_samples(f.pts_s);
            if (auto r = q.push(pts, std::move(f)); !r) shared.out.error = r.error().payload;
        }
    }
    shared.cv.notify_all();
}

Decoder::Decoder(const DecodeSpec& spec) : shared_(std::make_unique<Shared>()), spec_(spec) {}

Decoder::~Decoder() {
    teardown();
    parameter_sets_.clear();
    shared_.reset();  // last: no callback can run on it any more
}

void Decoder::teardown() {
    if (!session_) return;
    // Waits for the pictures in flight before invalidating, so their callbacks still find the
    // session and Shared in place. The parameter sets stay, since `submit` needs them for the next
    // session.
    session_->wait_async();
    session_->invalidate();
    session_.reset();
}

Result<void, DecodeError> Decoder::flush() {
    if (!session_) return {};
    if (int r = session_->finish_delayed(); r < 0)
        return Err(DecodeError::read("VT finish: OSStatus " + std::to_string(r)));
    return {};
}

Result<void, DecodeError> Decoder::submit(const Pes& pes, const std::vector<std::span<const uint8_t>>& nals) {
    const bool hevc = pes.stream_type == 0x24;
    bool changed = false;
    for (auto nal : nals) {
        // The type sits in the header byte, so no NAL may be empty. HEVC 0x42 gives 33, H.264 0x67
        // gives 7.
        const uint8_t type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
        // Sequence-level sets rebuild the session; picture parameter sets (8, 34) are read
        // in-band by the decoder, so several PPS ids never cost the reference pictures.
        const bool sequence = hevc ? (type == 32 || type == 33) : type == 7;
        const bool picture = hevc ? type == 34 : type == 8;
        if (!sequence && !picture) continue;
        auto it = parameter_sets_.find(type);
        // Compared byte by byte, so sets repeated in the stream do not cost a new session. They
        // are kept by type, not by id: a later one replaces the earlier.
        if (it == parameter_sets_.end() || !std::equal(it->second.begin(), it->second.end(), nal.begin(), nal.end())) {
            if (sequence) changed = true;
            parameter_sets_[type].assign(nal.begin(), nal.end());
        }
    }
    std::vector<uint8_t> sample;
    for (auto nal : nals) {
        // Every NAL, parameter sets included, gets a four-byte start code: NALs of 10 and 20 bytes
        // make a sample of 38.
        sample.insert(sample.end(), {0, 0, 0, 1});
        sample.insert(sample.end(), nal.begin(), nal.end());
    }
    if (changed || !session_) {
        // Brings out the old session's delayed pictures before it is torn down.
        if (auto r = flush(); !r) return r;
        teardown();
        for (uint8_t t : hevc ? std::vector<uint8_t>{32, 33, 34} : std::vector<uint8_t>{7, 8}) {
            // Until each needed type has been seen, `submit` ends here without a session, and the
            // next call tries again.
            if (!parameter_sets_.count(t))
                return Err(DecodeError::read("parametro NAL " + std::to_string(t) + " mancante"));
        }
        media::PixelRequest req{fourcc_of(spec_.pixel_format), spec_.width, spec_.height, spec_.metal_compatible};
        Shared* shared = shared_.get();
        int r = media::DecoderSession::create(
            hevc ? media::Codec::Hevc : media::Codec::H264, req,
            [shared](int64_t p, int status, media::PixelBuffer pic, bool valid) {
                decoded(*shared, p, status, std::move(pic), valid);
            },
            session_);
        if (r < 0) return Err(DecodeError::read("VTDecompressionSessionCreate hardware: OSStatus " + std::to_string(r)));
    }
    {
        // The pts is made pending before decode, since the callback may lower it before decode
        // returns. The lock is released first because `decoded` takes the same mutex.
        std::lock_guard lock(shared_->mu);
        if (auto r = shared_->out.queue.advance(pes.dts); !r) return r;
        shared_->out.queue.raise_pending(pes.pts);
    }
    if (int r = session_->decode(sample, pes.pts, pes.dts); r < 0) {
        {
            std::lock_guard lock(shared_->mu);
            shared_->out.queue.dropped(pes.pts);
        }
        return Err(DecodeError::read("VT decode: OSStatus " + std::to_string(r)));
    }
    return {};
}

}  // namespace video
