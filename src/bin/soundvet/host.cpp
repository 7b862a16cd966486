// soundvet's audio host: the engine host's output callback and core cell, driven by hand on a
// manual null output (no thread, no device: the caller pulls every block) or played on the
// system audio output by the engine host itself.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "engine/host/host.h"
#include "engine/output/null_output.h"
#include "soundvet.h"

namespace soundvet {

using namespace engine;

// The manual side: the output the callback is built on, the cell holding the core, and the
// buffer the output's planes are copied into after each call (the manual render buffer).
struct AvfHost::Manual {
    std::unique_ptr<output::AudioSystem> owned;  // the private system, when none was given
    std::shared_ptr<CoreCell> cell = std::make_shared<CoreCell>();
    std::vector<float> left, right;  // max_block each
    uint32_t length = 0;             // frames of the last call
    uint32_t max_block = 0;
    std::unique_ptr<output::AudioOutput> output;
    output::NullOutput* pulled = nullptr;  // the same output, as the manual kind
    bool running = false;
};

EngineConfig engine_config() {
    EngineConfig c;
    c.locate_deadline = std::chrono::milliseconds(250);
    c.max_block_frames = 4096;
    c.lanes = 128;
    // Host ticks are CLOCK_MONOTONIC nanoseconds.
    c.timebase_numer = 1;
    c.timebase_denom = 1;
    return c;
}

std::variant<std::unique_ptr<AvfHost>, std::string> AvfHost::start_manual(RenderCore core, uint32_t max_block,
                                                                          output::AudioSystem* audio) {
    auto r = try_start_manual(std::move(core), max_block, audio);
    if (auto* f = std::get_if<Failure>(&r)) return std::move(f->text);
    return std::move(std::get<std::unique_ptr<AvfHost>>(r));
}

std::variant<std::unique_ptr<AvfHost>, AvfHost::Failure> AvfHost::try_start_manual(RenderCore core,
                                                                                  uint32_t max_block,
                                                                                  output::AudioSystem* audio) {
    // The render core allocates everything it uses when it is built and registers nothing on
    // its first call: there is no warm-up to move onto this thread.
    auto fail = [&](std::string text) -> std::variant<std::unique_ptr<AvfHost>, Failure> {
        return Failure{std::move(core), std::move(text)};
    };
    if (max_block == 0) return fail("blocco di rendering manuale a zero frame");
    auto m = std::make_unique<Manual>();
    m->max_block = std::min<uint32_t>(max_block, static_cast<uint32_t>(output::NullOutput::kMaxFrames));
    if (max_block > output::NullOutput::kMaxFrames)
        return fail(fmt::format("enableManualRenderingMode: al massimo {} frame per blocco",
                                output::NullOutput::kMaxFrames));
    if (audio == nullptr) {
        m->owned = std::make_unique<output::NullAudioSystem>(output::Pacing::Manual);
        audio = m->owned.get();
    }
    Manual* raw = m.get();
    output::RenderBlock block = [cell = m->cell, raw](bool* silent, const Timestamp& t, uint32_t frames,
                                                      std::span<AudioBuffer> buffers) {
        const int status = render_block(*cell, silent, t, frames, buffers);
        const uint32_t n = std::min(frames, raw->max_block);
        if (buffers.size() == 2 && buffers[0].data && buffers[1].data) {
            std::memcpy(raw->left.data(), buffers[0].data, n * sizeof(float));
            std::memcpy(raw->right.data(), buffers[1].data, n * sizeof(float));
            raw->length = n;
        }
        return status;
    };
    auto built = audio->make_output(output::Format{48000, 2}, std::move(block));
    if (auto* e = std::get_if<output::BuildError>(&built)) {
        switch (e->step) {
            case output::BuildStep::Format: return fail("formato 48000 Hz stereo non creato");
            case output::BuildStep::Engine: return fail("uscita audio non creata");
            case output::BuildStep::Node: return fail("sorgente di rendering non creata");
        }
    }
    m->output = std::move(std::get<std::unique_ptr<output::AudioOutput>>(built));
    auto* system = dynamic_cast<output::NullAudioSystem*>(audio);
    m->pulled = dynamic_cast<output::NullOutput*>(m->output.get());
    if (system == nullptr || m->pulled == nullptr || system->pacing() != output::Pacing::Manual)
        return fail("modo manuale: l'uscita audio non si lascia pilotare a mano");
    try {
        m->left.assign(m->max_block, 0.0f);
        m->right.assign(m->max_block, 0.0f);
    } catch (const std::bad_alloc&) {
        return fail("buffer di rendering non allocato");
    }
    if (auto err = m->output->start()) return fail(fmt::format("avvio dell'uscita audio (manuale): {}", *err));
    m->running = true;
    m->cell->core.store(new RenderCore(std::move(core)), std::memory_order_release);
    m->cell->enabled.store(true, std::memory_order_release);
    std::unique_ptr<AvfHost> host(new AvfHost());
    host->manual_ = std::move(m);
    return host;
}

std::variant<std::unique_ptr<AvfHost>, std::string> AvfHost::start(output::AudioSystem& audio, RenderCore core,
                                                                   bool low_latency) {
    auto r = host::AvfHost::try_start(audio, std::make_unique<RenderCore>(std::move(core)), low_latency);
    if (auto* f = std::get_if<host::AvfHost::Failure>(&r)) return std::move(f->text);
    std::unique_ptr<AvfHost> h(new AvfHost());
    h->realtime_ = std::move(std::get<std::unique_ptr<host::AvfHost>>(r));
    return h;
}

AvfHost::~AvfHost() {
    stop();
    if (manual_) {
        // No thread renders a manual output: the core can be taken straight away.
        manual_->cell->enabled.store(false, std::memory_order_seq_cst);
        delete manual_->cell->core.exchange(nullptr, std::memory_order_acq_rel);
        manual_->output.reset();
    }
}

Result<uint32_t, std::string> AvfHost::render_offline_block(uint32_t frames, std::vector<float>& left,
                                                            std::vector<float>& right) {
    if (!manual_) return Err(std::string("il motore non e' in rendering manuale"));
    Manual& m = *manual_;
    if (frames > m.max_block)
        return Err(fmt::format("blocco da {} frame oltre il massimo dichiarato ({})", frames, m.max_block));
    m.length = 0;
    // A stopped output renders nothing: the manual render's error status.
    if (!m.pulled->pull(frames, static_cast<uint64_t>(clock::system_clock().now().count()))) return Err(std::string("renderOffline: stato -1"));
    left.insert(left.end(), m.left.begin(), m.left.begin() + m.length);
    right.insert(right.end(), m.right.begin(), m.right.begin() + m.length);
    return m.length;
}

void AvfHost::stop() {
    if (manual_) {
        if (manual_->running) manual_->output->stop();
        manual_->running = false;
    }
    // Stops the output, puts the device buffer back and drops the core.
    if (realtime_) realtime_->take_core();
}

uint64_t AvfHost::presentation_latency_ns() const {
    if (realtime_) return realtime_->presentation_latency_ns();
    if (manual_ && manual_->output) return host::presentation_ns(manual_->output->presentation_latency_s());
    return 0;
}

std::optional<output::DeviceId> default_output_device(output::AudioSystem& audio) {
    auto d = audio.default_output_device();
    if (d && *d == 0) return std::nullopt;
    return d;
}

std::optional<uint32_t> device_buffer_frames(output::AudioSystem& audio, output::DeviceId dev) {
    return audio.buffer_frame_size(dev);
}

}  // namespace soundvet
