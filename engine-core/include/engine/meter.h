// Spectrum metering away from the real-time thread. The render thread feeds two taps
// (single-producer single-consumer rings of mono samples: the master output and the focus
// lane; it takes what fits, earliest first, drops the rest and never waits); the meter thread
// "quarn-meter" drains them every 50 ms into sliding windows of 2048 samples, turns each into
// a 64-band logarithmic spectrum of bytes and publishes both in a MeterFrame that any thread
// reads without locking.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "engine/clock.h"
#include "engine/stats.h"

namespace engine {
class EngineControl;
}

namespace engine::meter {

struct TapRing {
    explicit TapRing(size_t capacity);
    size_t capacity;
    std::unique_ptr<float[]> data;
    std::atomic<size_t> head{0};  // next sample to take (consumer)
    std::atomic<size_t> tail{0};  // next free place (producer)
};

class TapProducer {
public:
    explicit TapProducer(std::shared_ptr<TapRing> r) : ring_(std::move(r)) {}
    // Appends as many of `samples` as fit; returns how many.
    size_t push(std::span<const float> samples);
    // Appends (left[i] + right[i]) x 0.5 for as many frames as fit; returns how many.
    size_t push_mid(const float* left, const float* right, size_t n);

private:
    size_t room() const;
    std::shared_ptr<TapRing> ring_;
};

class TapConsumer {
public:
    explicit TapConsumer(std::shared_ptr<TapRing> r) : ring_(std::move(r)) {}
    // Takes up to out.size() samples, oldest first; returns how many.
    size_t pop(std::span<float> out);
    size_t available() const;

private:
    std::shared_ptr<TapRing> ring_;
};

// A tap of capacity max(capacity, 2048) samples.
std::pair<TapProducer, TapConsumer> meter_tap(size_t capacity);

// The 64 bands run from 20 Hz to 20 kHz, logarithmically: (20 x 1000^(b/64),
// 20 x 1000^((b+1)/64)) Hz in single precision, the band index capped at 64.
std::pair<float, float> band_range_hz(uint32_t band);

// One spectrum analyser: periodic Hann window, 2048-point real FFT, band table and scale, all
// made once.
class Analyzer {
public:
    static constexpr size_t kSize = 2048;
    Analyzer();
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    // The spectrum of the last min(len, 2048) samples: per band the largest bin magnitude
    // in dB full scale, as a byte: 0 at -100 dB and below, 255 at 0 dB and above, 2.55 steps
    // per dB. Silence or a failed transform gives zeros.
    std::array<uint8_t, 64> analyze(std::span<const float> samples);

    // The bins of each band, first and last inclusive (bin 0 is never used).
    const std::array<std::pair<uint16_t, uint16_t>, 64>& bands() const { return bands_; }

private:
    struct Fft;
    std::unique_ptr<Fft> fft_;
    std::array<float, kSize> window_{};
    std::array<std::pair<uint16_t, uint16_t>, 64> bands_{};
    float scale_ = 0;
};

// A consistent copy of a MeterFrame.
struct MeterSnapshot {
    std::vector<uint32_t> lane_ids;
    std::vector<LaneMeter> lane_levels;
    LaneMeter master;
    std::array<uint8_t, 64> master_spectrum{};
    std::optional<std::pair<int32_t, std::array<uint8_t, 64>>> focus;  // lane id and spectrum
    uint32_t seq = 0;                                                  // completed writes
    uint32_t fft_seq = 0;
    bool operator==(const MeterSnapshot&) const = default;
};

// The meter thread's published levels and spectra. Written by one thread under a sequence
// counter (odd while writing); read by any.
class MeterFrame {
public:
    explicit MeterFrame(size_t lane_capacity);

    // A copy checked against the counter, up to 8 tries; then the last copy as it is.
    MeterSnapshot read() const;
    // A plain copy with no check; its seq is the counter as read, halved.
    MeterSnapshot read_raw() const;

    struct Update {
        std::span<const std::pair<uint32_t, LaneMeter>> lanes;
        LaneMeter master;
        const std::array<uint8_t, 64>* master_spectrum = nullptr;  // none: keep the last one
        std::optional<std::pair<int32_t, std::array<uint8_t, 64>>> focus;
    };
    // The writer's side (the meter thread only).
    void write(const Update& u);

    size_t capacity() const { return lane_ids_.size(); }

private:
    static void store_bytes(std::array<std::atomic<uint64_t>, 8>& dst, const std::array<uint8_t, 64>& src);
    static std::array<uint8_t, 64> load_bytes(const std::array<std::atomic<uint64_t>, 8>& src);

    std::vector<std::atomic<uint32_t>> lane_ids_;
    std::vector<AtomicLaneMeter> lane_levels_;
    std::atomic<uint32_t> lane_count_{0};
    AtomicLaneMeter master_;
    std::array<std::atomic<uint64_t>, 8> master_spectrum_{};
    std::array<std::atomic<uint64_t>, 8> focus_spectrum_{};
    std::atomic<uint32_t> seq_{0};
    std::atomic<uint32_t> fft_seq_{0};
    std::atomic<int32_t> focus_lane_{-2};
};

// The focus tap's consuming end and the focus cell it follows.
struct FocusInput {
    TapConsumer tap;
    std::shared_ptr<const std::atomic<int32_t>> cell;
};

// The meter thread's state; `tick` is one pass of its loop (tests drive it directly).
class MeterState {
public:
    MeterState(TapConsumer master, std::optional<FocusInput> focus, const EngineControl* control,
               std::shared_ptr<MeterFrame> frame);
    void tick();

private:
    // Drains a tap into a 2048-sample history; returns the samples taken.
    size_t drain(TapConsumer& tap, std::array<float, Analyzer::kSize>& history);

    TapConsumer master_tap_;
    std::optional<FocusInput> focus_;
    const EngineControl* control_;
    std::shared_ptr<MeterFrame> frame_;
    Analyzer master_analyzer_;
    std::array<float, Analyzer::kSize> master_history_{};
    std::vector<float> scratch_;
    uint64_t master_count_ = 0;
    std::array<uint8_t, 64> master_spectrum_{};
    std::vector<std::pair<uint32_t, LaneMeter>> lanes_;
    // Focus.
    std::unique_ptr<Analyzer> focus_analyzer_;
    std::array<float, Analyzer::kSize> focus_history_{};
    uint64_t focus_count_ = 0;
    std::array<uint8_t, 64> focus_spectrum_{};
    int32_t focus_lane_ = -2;
    uint32_t idle_ = 0;
};

// The "quarn-meter" thread: a tick every period (50 ms plus the tick) until stopped.
class MeterThread {
public:
    // Starts the thread; when it cannot start, logs "[engine-meter] thread non avviato: ..."
    // and the frame stays as created.
    static MeterThread spawn(TapConsumer master, std::optional<FocusInput> focus,
                             const EngineControl* control, std::shared_ptr<MeterFrame> frame,
                             clock::milliseconds period = clock::milliseconds(50));
    MeterThread(MeterThread&&) noexcept = default;
    MeterThread& operator=(MeterThread&&) noexcept = default;
    ~MeterThread() { stop(); }
    // Sets the stop flag and joins the thread (after its current tick or sleep).
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    MeterThread() = default;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

}  // namespace engine::meter
