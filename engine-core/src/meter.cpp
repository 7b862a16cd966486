/*
 * Turns audio samples into levels and spectra that other threads can read. Samples cross from a
 * TapProducer to a TapConsumer through a ring without locks, and MeterState::tick drains them into
 * a history that Analyzer reduces to 64 band bytes. Each tick then publishes the result through
 * MeterFrame, whose sequence counter lets a reader detect a write in progress. MeterThread repeats
 * the tick until it is stopped. The ring relies on one thread at each end, and the frame on a
 * single writer.
 */
#include "engine/meter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <vfft/fft.h>

#include "engine/engine.h"
#include "engine/log.h"
#include "engine/threads.h"

namespace engine::meter {

TapRing::TapRing(size_t cap) : capacity(cap), data(new float[cap]()) {}

size_t TapProducer::room() const {
    // Acquire pairs with the release store in pop, so a slot is reused only after its sample was
    // read. The tail is changed only at this end, so relaxed is enough.
    const size_t head = ring_->head.load(std::memory_order_acquire);
    const size_t tail = ring_->tail.load(std::memory_order_relaxed);
    // Both counters keep growing and are reduced only when indexing, so their difference is the
    // fill: capacity 2048, tail 3000 and head 1000 leave room for 48.
    return ring_->capacity - (tail - head);
}

size_t TapProducer::push(std::span<const float> samples) {
    const size_t n = std::min(room(), samples.size());
    size_t tail = ring_->tail.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i, ++tail) ring_->data[tail % ring_->capacity] = samples[i];
    // Stored after the samples, with release, so a consumer that sees the new tail also sees the
    // data. When the ring is full the surplus input is left out and the smaller count returned.
    ring_->tail.store(tail, std::memory_order_release);
    return n;
}

size_t TapProducer::push_mid(const float* left, const float* right, size_t count) {
    const size_t n = std::min(room(), count);
    size_t tail = ring_->tail.load(std::memory_order_relaxed);
    // The mean of the two channels is stored, so equal signals keep their level and opposite ones
    // cancel to zero.
    for (size_t i = 0; i < n; ++i, ++tail) ring_->data[tail % ring_->capacity] = (left[i] + right[i]) * 0.5f;
    ring_->tail.store(tail, std::memory_order_release);
    return n;
}

size_t TapConsumer::available() const {
    return ring_->tail.load(std::memory_order_acquire) - ring_->head.load(std::memory_order_relaxed);
}

size_t TapConsumer::pop(std::span<float> out) {
    const size_t n = std::min(available(), out.size());
    size_t head = ring_->head.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i, ++head) out[i] = ring_->data[head % ring_->capacity];
    ring_->head.store(head, std::memory_order_release);
    return n;
}

std::pair<TapProducer, TapConsumer> meter_tap(size_t capacity) {
    auto ring = std::make_shared<TapRing>(std::max<size_t>(capacity, 2048));
    return {TapProducer(ring), TapConsumer(ring)};
}

std::pair<float, float> band_range_hz(uint32_t band) {
    const auto edge = [](uint32_t b) {
        return 20.0f * ::powf(1000.0f, static_cast<float>(std::min<uint32_t>(b, 64)) / 64.0f);
    };
    // Adding one to UINT32_MAX would wrap to 0 and give 20 Hz as the upper edge.
    return {edge(band), edge(band == UINT32_MAX ? band : band + 1)};
}

struct Analyzer::Fft {
    vfft::Buffer<float> in{kSize};
    vfft::Buffer<float> out{kSize + 2};  // 1025 complex bins
};

Analyzer::Analyzer() : fft_(std::make_unique<Fft>()) {
    double sum = 0;
    for (size_t i = 0; i < kSize; ++i) {
        // A Hann window, 0 at the first sample and 1 at the middle, which limits leakage between
        // bins.
        window_[i] = static_cast<float>(0.5 * (1 - std::cos(2 * M_PI * static_cast<double>(i) / kSize)));
        sum += window_[i];
    }
    // The window sums to about 1024, so this is about 1/512: with an unnormalised transform, a
    // full-scale sine centred on a bin peaks at 512 and is scaled to 1, or 0 dB.
    scale_ = static_cast<float>(2.0 / sum);
    constexpr float kBinHz = 48000.0f / kSize;
    for (uint32_t b = 0; b < 64; ++b) {
        const auto [lo, hi] = band_range_hz(b);
        // Bins are 23.4 Hz apart. Band 63 starts at 17954 Hz, bin 766, and ends at bin 853. Low
        // bands are narrower than a bin, so bands 0 and 1 both come out as bin 1; bin 0, the
        // constant offset, is skipped and every band keeps at least one bin.
        int64_t first = static_cast<int64_t>(std::floor(lo / kBinHz));
        first = first == 0 ? 1 : std::min<int64_t>(first, 1024);
        int64_t last = std::max<int64_t>(static_cast<int64_t>(std::ceil(hi / kBinHz)) - 1, 0);
        last = std::max(first, std::min<int64_t>(last, 1024));
        bands_[b] = {static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
    }
}

Analyzer::~Analyzer() = default;

std::array<uint8_t, 64> Analyzer::analyze(std::span<const float> samples) {
    std::array<uint8_t, 64> bytes{};
    const size_t n = std::min(samples.size(), kSize);
    float* in = fft_->in.data();
    // Only the newest kSize samples count; a shorter input is placed at the front and followed by
    // zeros.
    std::copy_n(samples.data() + samples.size() - n, n, in);
    std::fill(in + n, in + kSize, 0.0f);
    for (size_t i = 0; i < kSize; ++i) in[i] *= window_[i];
    const std::complex<float>* bins = fft_->out.complex_data();
    try {
        vfft::rfft<float>(in, fft_->out.complex_data(), kSize);
    } catch (...) {
        return bytes;
    }
    for (size_t b = 0; b < 64; ++b) {
        float peak = 0;
        for (size_t k = bands_[b].first; k <= std::min<size_t>(bands_[b].second, 1024); ++k) {
            const float m = std::sqrt(bins[k].real() * bins[k].real() + bins[k].imag() * bins[k].imag());
            if (m > peak) peak = m;  // a NaN magnitude is ignored
        }
        const float db = 20.0f * std::log10(peak * scale_);
        // A silent band has a peak of 0, whose logarithm is minus infinity; it keeps the byte 0.
        if (!std::isfinite(db)) continue;
        // Maps -100 dB to 0 and 0 dB to 255, clamping outside that; -50 dB gives 127.5, stored as
        // 127.
        bytes[b] = static_cast<uint8_t>(std::clamp((db + 100.0f) * 2.55f, 0.0f, 255.0f));
    }
    return bytes;
}

MeterFrame::MeterFrame(size_t lane_capacity) : lane_ids_(lane_capacity), lane_levels_(lane_capacity) {}

// Eight atomic words carry the 64 bytes, so overlapping reads and writes are no data race.
// Agreement between the words comes only from the sequence check in read().
void MeterFrame::store_bytes(std::array<std::atomic<uint64_t>, 8>& dst, const std::array<uint8_t, 64>& src) {
    for (size_t i = 0; i < 8; ++i) {
        uint64_t v;
        std::memcpy(&v, src.data() + 8 * i, 8);
        dst[i].store(v, std::memory_order_relaxed);
    }
}

std::array<uint8_t, 64> MeterFrame::load_bytes(const std::array<std::atomic<uint64_t>, 8>& src) {
    std::array<uint8_t, 64> out;
    for (size_t i = 0; i < 8; ++i) {
        const uint64_t v = src[i].load(std::memory_order_relaxed);
        std::memcpy(out.data() + 8 * i, &v, 8);
    }
    return out;
}

void MeterFrame::write(const Update& u) {
    const uint32_t s = seq_.load(std::memory_order_relaxed);
    // An odd value marks a write in progress, and the final store makes it even again. The plain
    // load and store, rather than an atomic increment, depend on there being one writer.
    seq_.store(s + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const size_t n = std::min(u.lanes.size(), lane_ids_.size());
    for (size_t i = 0; i < n; ++i) {
        lane_ids_[i].store(u.lanes[i].first, std::memory_order_relaxed);
        lane_levels_[i].store(u.lanes[i].second);
    }
    lane_count_.store(static_cast<uint32_t>(n), std::memory_order_relaxed);
    master_.store(u.master);
    if (u.master_spectrum != nullptr) {
        store_bytes(master_spectrum_, *u.master_spectrum);
        // Moves only when a new master spectrum is stored, so a reader can tell a fresh one from
        // the previous one, which stays in place when the pointer is null.
        fft_seq_.fetch_add(1, std::memory_order_relaxed);
    }
    if (u.focus) {
        store_bytes(focus_spectrum_, u.focus->second);
        focus_lane_.store(u.focus->first, std::memory_order_relaxed);
    } else {
        focus_lane_.store(-2, std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    seq_.store(s + 2, std::memory_order_release);
}

// Copies the fields without checking for a concurrent write, so the result may mix two frames;
// read() adds the check.
MeterSnapshot MeterFrame::read_raw() const {
    MeterSnapshot m;
    m.seq = seq_.load(std::memory_order_acquire) / 2;
    const size_t n = std::min<size_t>(lane_count_.load(std::memory_order_relaxed), lane_ids_.size());
    for (size_t i = 0; i < n; ++i) {
        m.lane_ids.push_back(lane_ids_[i].load(std::memory_order_relaxed));
        m.lane_levels.push_back(lane_levels_[i].load());
    }
    m.master = master_.load();
    m.master_spectrum = load_bytes(master_spectrum_);
    const int32_t focus = focus_lane_.load(std::memory_order_relaxed);
    if (focus != -2) m.focus.emplace(focus, load_bytes(focus_spectrum_));
    m.fft_seq = fft_seq_.load(std::memory_order_relaxed);
    return m;
}

// Tries up to eight times for a copy during which the sequence stayed even and unchanged; a
// sequence of 6 yields frame number 3. If no try succeeds, the last raw copy is returned, possibly
// mixed, so the caller never waits without bound.
MeterSnapshot MeterFrame::read() const {
    MeterSnapshot copy = read_raw();
    for (int i = 0; i < 8; ++i) {
        const uint32_t s = seq_.load(std::memory_order_acquire);
        if (s & 1) {
            __builtin_ia32_pause();
            continue;
        }
        copy = read_raw();
        std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == s) {
            copy.seq = s / 2;
            return copy;
        }
    }
    return copy;
}

MeterState::MeterState(TapConsumer master, std::optional<FocusInput> focus, const EngineControl* control,
                       std::shared_ptr<MeterFrame> frame)
    : master_tap_(std::move(master)),
      focus_(std::move(focus)),
      control_(control),
      frame_(std::move(frame)),
      scratch_(8192) {
    // tick() stops adding lanes at this capacity, so the vector does not reallocate while
    // metering.
    lanes_.reserve(frame_->capacity());
    if (focus_) focus_analyzer_ = std::make_unique<Analyzer>();
}

// Empties the tap while keeping the newest kSize samples in history, oldest first, and returns how
// many arrived. After a pop of 500, the history moves down by 500 and the new samples fill its
// end.
size_t MeterState::drain(TapConsumer& tap, std::array<float, Analyzer::kSize>& history) {
    size_t total = 0;
    for (;;) {
        const size_t n = tap.pop(scratch_);
        total += n;
        if (n >= Analyzer::kSize) {
            std::copy_n(scratch_.data() + n - Analyzer::kSize, Analyzer::kSize, history.data());
        } else if (n > 0) {
            std::copy(history.begin() + n, history.end(), history.begin());
            std::copy_n(scratch_.data(), n, history.end() - n);
        }
        // A pop that does not fill the scratch buffer means the ring had run empty; a full one may
        // have left more behind.
        if (n < scratch_.size()) return total;
    }
}

void MeterState::tick() {
    master_count_ += drain(master_tap_, master_history_);
    LaneMeter master;
    lanes_.clear();
    if (control_ != nullptr) {
        master = control_->master_meter();
        for (const LaneState& s : control_->lane_states()) {
            if (lanes_.size() >= frame_->capacity()) break;
            if (const auto m = control_->lane_meter(s.lane_id)) lanes_.emplace_back(s.lane_id, *m);
        }
    }
    bool made = false;
    // Until kSize samples have arrived in total the history still holds its initial content, so no
    // master spectrum is published.
    if (master_count_ >= Analyzer::kSize) {
        master_spectrum_ = master_analyzer_.analyze(master_history_);
        made = true;
    }
    std::optional<std::pair<int32_t, std::array<uint8_t, 64>>> focus;
    if (focus_) {
        const size_t got = drain(focus_->tap, focus_history_);
        focus_count_ += got;
        const int32_t want = focus_->cell->load(std::memory_order_acquire);
        auto clear = [&] {
            focus_history_.fill(0.0f);
            focus_count_ = 0;
            focus_spectrum_.fill(0);
        };
        // The tap was drained before this check, so samples just taken may belong to the previous
        // lane. Clearing drops them along with the old history, and the new lane needs kSize
        // samples before its first analysis.
        if (want != focus_lane_) {
            focus_lane_ = want;
            clear();
            idle_ = 0;
        }
        if (focus_lane_ != -2) {
            if (got > 0) {
                idle_ = 0;
                if (focus_count_ >= Analyzer::kSize)
                    focus_spectrum_ = focus_analyzer_->analyze(focus_history_);
            } else {
                idle_ = idle_ == UINT32_MAX ? idle_ : idle_ + 1;
                // One empty tick keeps the last spectrum, which bridges a late delivery; the
                // second in a row blanks it.
                if (idle_ >= 2) clear();
            }
            focus.emplace(focus_lane_, focus_spectrum_);
        }
    }
    frame_->write({lanes_, master, made ? &master_spectrum_ : nullptr, focus});
}

// The thread owns its state and holds its own copy of the stop pointer, but control is a raw
// pointer and must outlive the thread.
MeterThread MeterThread::spawn(TapConsumer master, std::optional<FocusInput> focus,
                               const EngineControl* control, std::shared_ptr<MeterFrame> frame,
                               clock::milliseconds period) {
    MeterThread t;
    try {
        t.thread_ = threads::start(
            "quarn-meter", [stop = t.stop_,
                            state = std::make_shared<MeterState>(std::move(master), std::move(focus), control,
                                                                 std::move(frame)),
                            period] {
                try {
                    while (!stop->load(std::memory_order_acquire)) {
                        state->tick();
                        std::this_thread::sleep_for(period);
                    }
                } catch (...) {
                    // An internal failure ends the thread; stop() reports nothing.
                }
            });
    } catch (const std::system_error& e) {
        // A failed start is only logged: the returned object has no running thread, and stop() on
        // it skips the join.
        log_line(fmt::format("[engine-meter] thread non avviato: {}", e.code().message()));
    }
    return t;
}

// The flag is checked between ticks, so the join can take a full sleep period plus a tick.
void MeterThread::stop() {
    if (stop_) stop_->store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

}  // namespace engine::meter
