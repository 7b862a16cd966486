// The demux decoder: every video PES goes to a decompression session built from the stream's
// own parameter sets, and the pictures, stamped from their access unit's PTS, wait in a
// display-order queue until no earlier picture can still arrive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/media/decoder_session.h"
#include "video/transport.h"
#include "video/types.h"

namespace video {

inline constexpr const char* kQueueRefused = "coda di riordino video piena o PTS duplicato";

// Frames in, frames out strictly in presentation order (PTS in 90 kHz ticks).
template <class F>
struct DisplayQueue {
    std::optional<int64_t> watermark;
    std::map<int64_t, F> ready;
    std::map<int64_t, uint64_t> pending;
    bool flushing = false;

    void lower_pending(int64_t pts) {
        auto it = pending.find(pts);
        if (it != pending.end() && --it->second == 0) pending.erase(it);
    }
    void raise_pending(int64_t pts) { ++pending[pts]; }
    // Refused (frame dropped) when 32 frames wait or the PTS is already there.
    Result<void, DecodeError> push(int64_t pts, F frame) {
        lower_pending(pts);
        if (ready.size() >= 32 || ready.count(pts)) return Err(DecodeError::read(kQueueRefused));
        ready.emplace(pts, std::move(frame));
        return {};
    }
    std::optional<F> take() {
        if (ready.empty()) return std::nullopt;
        const int64_t a = ready.begin()->first;
        if (!pending.empty() && pending.begin()->first < a) return std::nullopt;
        if (!(flushing || (watermark && *watermark >= a))) return std::nullopt;
        F f = std::move(ready.begin()->second);
        ready.erase(ready.begin());
        return f;
    }
    Result<void, DecodeError> advance(int64_t dts) {
        if (watermark && *watermark > dts) return Err(DecodeError::read("DTS non monotono nel flusso video"));
        watermark = dts;
        return {};
    }
    void dropped(int64_t pts) { lower_pending(pts); }
    uint64_t pending_count() const {
        uint64_t n = 0;
        for (const auto& [p, c] : pending) n += c;
        return n;
    }
};

struct Output {
    DisplayQueue<DecodedFrame> queue;
    std::optional<std::string> error;
};

struct Shared {
    std::mutex mu;
    Output out;
    std::condition_variable cv;
};

// The session's callback, with `pts` the picture's reference value (its access unit's PTS).
void decoded(Shared& shared, int64_t pts, int status, media::PixelBuffer picture, bool pts_valid);

class Decoder {
public:
    explicit Decoder(const DecodeSpec& spec);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    Result<void, DecodeError> submit(const Pes& pes, const std::vector<std::span<const uint8_t>>& nals);
    Result<void, DecodeError> flush();
    Shared& shared() { return *shared_; }
    // The last receive asked for more input (a synchronous decoder holding pictures back).
    bool wants_input() const { return session_ && session_->wants_input(); }

private:
    void teardown();

    std::unique_ptr<media::DecoderSession> session_;
    std::map<uint8_t, std::vector<uint8_t>> parameter_sets_;
    std::unique_ptr<Shared> shared_;
    DecodeSpec spec_;
};

}  // namespace video
