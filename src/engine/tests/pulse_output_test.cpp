// The PulseAudio output on a private server with two null sinks ("a", the default, and "b"):
// a 1 kHz tone played through the engine host and recorded from the sink's monitor matches
// the engine's own render. Skipped only when the pulseaudio program is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pulse/simple.h>

#include "engine/host/commands.h"
#include "engine/host/host.h"
#include "engine/output/choose.h"
#include "engine/output/null_output.h"
#include "engine/output/pulse_output.h"
#include "offline.h"
#include "pulse_server.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer: libpulse is not instrumented, and its lock-free lists, semaphores and
// shared-memory channels read as races between its own threads. Reports whose stacks pass
// through it are left out.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\nrace:libpulse.so\nrace:libpulse-simple.so\n";
}
#endif

using namespace std::chrono_literals;
using namespace engine;
using engine::output::PulseAudioSystem;
using namespace engine::output::testing;

namespace {

// A record stream on a monitor source (libpulse's simple API), read in 10 ms pieces of
// interleaved stereo float on its own thread until it is dropped or holds `max_frames` frames.
class Recorder {
public:
    Recorder(const std::string& server, const std::string& source, size_t max_frames) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
        pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                            static_cast<uint32_t>(-1), 960 * 8};
        int err = 0;
        pa_ = pa_simple_new(server.c_str(), "vontra-test", PA_STREAM_RECORD, source.c_str(), "monitor", &spec,
                            nullptr, &attr, &err);
        if (!pa_) return;
        reader_ = std::thread([this, max_frames] {
            std::vector<float> piece(480 * 2);
            for (size_t frames = 0; frames < max_frames && !stop_; frames += 480) {
                int e = 0;
                if (pa_simple_read(pa_, piece.data(), piece.size() * sizeof(float), &e) != 0) return;
                std::lock_guard lock(m_);
                for (size_t i = 0; i < piece.size(); i += 2) left_.push_back(piece[i]);
            }
        });
    }
    // Appends to `left` the left channel recorded since its end.
    void take(std::vector<float>& left) const {
        std::lock_guard lock(m_);
        left.insert(left.end(), left_.begin() + static_cast<std::ptrdiff_t>(std::min(left.size(), left_.size())),
                    left_.end());
    }
    ~Recorder() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (pa_) pa_simple_free(pa_);
    }

private:
    pa_simple* pa_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::vector<float> left_;
};

double rms(const float* x, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(n));
}

// The largest normalised cross-correlation of `rec` (n samples) with `ref` over lags
// [0, lags).
double correlation_peak(const float* rec, const float* ref, size_t n, size_t lags) {
    double best = -1;
    for (size_t lag = 0; lag < lags; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < n; ++i) {
            xy += static_cast<double>(rec[i]) * ref[i + lag];
            xx += static_cast<double>(rec[i]) * rec[i];
            yy += static_cast<double>(ref[i + lag]) * ref[i + lag];
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

// The first index where the signal rises above -40 dBFS, or n.
size_t onset(const std::vector<float>& x) {
    for (size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > 0.01f) return i;
    return x.size();
}

class PulseOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
        audio_ = server_.start();
        ASSERT_TRUE(audio_) << "the private PulseAudio server did not start";
        tone_ = server_.dir() + "/tone.pcm";
        // A 1 kHz sine at half scale, 10 s.
        ASSERT_TRUE(offline::write_pcm(tone_, 2, kToneFrames, offline::PcmFormat::F32le, [](uint64_t j) {
            return static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(j) / 48000.0));
        }));
        timeline_ = offline::timeline_json(
            {offline::synthetic_lane("TONE", "h-tone",
                                     {offline::synthetic_clip(tone_, 0, kToneFrames, true)})},
            kToneFrames);
    }

    // The engine's own render of the timeline's first second (the null output's manual pull).
    std::vector<float> reference() {
        EngineConfig c;
        c.lanes = 128;
        Engine e = Engine::create(c);
        EXPECT_TRUE(e.control.load_timeline(timeline_).ok());
        offline::OfflineRenderer r(e.control, std::move(*e.core));
        std::vector<float> left;
        EXPECT_TRUE(r.render_range(0, 48000, 512, [&](std::span<const float> l, std::span<const float>) {
            left.insert(left.end(), l.begin(), l.end());
        }));
        e.control.shutdown(5s);
        return left;
    }

    // Pumps the main loop for `d`.
    void pump(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            loop_.run_until_idle();
            std::this_thread::sleep_for(5ms);
        }
    }

    // Pumps the main loop until `done` holds, for at most `limit`; whether it holds.
    template <class F>
    bool pump_until(F done, std::chrono::seconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) pump(10ms);
        return done();
    }

    // Waits until `rec` holds 200 ms of the tone at the reference's level, counted in 10 ms
    // blocks from 250 ms after its onset on. A loaded machine may starve the stream, and the
    // sink then plays silence between the blocks; a wrong level or a distorted tone matches in
    // no block. Waits up to 30 s (the tone lasts 10 s).
    void expect_tone(const Recorder& rec, const std::vector<float>& ref, const char* where) {
        SCOPED_TRACE(where);
        const size_t n = 480, wanted = 20;
        const float* ref_part = ref.data() + 24000;
        std::vector<float> left;
        size_t next = 0, matched = 0, checked = 0;
        double corr = 0, db = 0;
        const bool found = pump_until(
            [&] {
                rec.take(left);
                const size_t at = onset(left);
                if (at == left.size()) return false;
                for (next = std::max(next, at + 12000); next + n <= left.size() && matched < wanted;
                     next += n, ++checked) {
                    corr = correlation_peak(left.data() + next, ref_part, n, 96);
                    db = 20 * std::log10(rms(left.data() + next, n) / rms(ref_part, n));
                    if (corr > 0.99 && std::fabs(db) <= 0.1) ++matched;
                }
                return matched >= wanted;
            },
            30s);
        EXPECT_TRUE(found) << matched << " of " << checked << " blocks match; the last: correlation " << corr
                           << ", level " << db << " dB; recorded " << left.size() << " frames, onset "
                           << onset(left);
    }

    static constexpr uint64_t kToneFrames = 10 * 48000;
    static constexpr size_t kRecordFrames = 30 * 48000;
    PulseServer server_;
    std::unique_ptr<PulseAudioSystem> audio_;
    native_host::MainLoop loop_;
    std::string tone_, timeline_;
};

TEST_F(PulseOutputTest, PlaysTheEngineOnTheDefaultSink) {
    const auto ref = reference();
    ASSERT_EQ(ref.size(), 48000u);
    host::HostContext ctx{*audio_, loop_};
    auto started = host::ensure_started(ctx);
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(*started);
    // Device ids are sink index + 1: "a" is index 0.
    EXPECT_EQ(audio_->default_output_device(), 1u);
    EXPECT_EQ(audio_->nominal_sample_rate(1), 48000.0);
    auto control = host::require_control(ctx);
    ASSERT_TRUE(control.ok());
    ASSERT_TRUE(control->load_timeline(timeline_).ok());

    Recorder rec(server_.server(), "a.monitor", kRecordFrames);
    pump(100ms);
    control->play();
    expect_tone(rec, ref, "sink a");
    EXPECT_GT(ctx.health.latency_ns.load(), 3'000'000u);
    EXPECT_TRUE(host::shutdown_sequence(ctx));
}

// Another program switches the default sink while the engine plays: the host rebuilds its
// output (the default-device notice and our stream's move ask for rebuilds, collapsed when
// they come together) and the tone goes on from the new sink's monitor, at the same level;
// then that sink is suspended and resumed under the stream: a configuration-change rebuild.
// (An idle null sink wakes only every 2 s, so a stream new on it may wait that long for its
// first request: the rebuild's "in onda" is not checked here.)
TEST_F(PulseOutputTest, SinkSwitchMidPlayContinuesOnTheNewSink) {
    const auto ref = reference();
    host::HostContext ctx{*audio_, loop_};
    ASSERT_TRUE(*host::ensure_started(ctx));
    auto control = host::require_control(ctx);
    ASSERT_TRUE(control->load_timeline(timeline_).ok());
    control->play();
    ASSERT_TRUE(pump_until([&] { return control->position() > 4800; })) << "the output never rendered";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run({"pactl", "set-default-sink", "b"}));
    const bool rebuilt = pump_until([&] { return ctx.health.reconfig_count.load() >= 1; });
    pump(300ms);  // a second notice's rebuild, if any
    const std::string lines = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rebuilt) << lines;
    EXPECT_NE(lines.find("[engine] riconfigurazione "), std::string::npos) << lines;
    const auto e = ctx.health.last_event();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->was_playing);
    EXPECT_EQ(audio_->default_output_device(), 2u);
    const int64_t at_switch = e->pos_before;

    {
        Recorder rec(server_.server(), "b.monitor", kRecordFrames);
        expect_tone(rec, ref, "sink b after the switch");
    }
    EXPECT_EQ(control->state(), TransportState::Playing);
    EXPECT_TRUE(pump_until([&] { return control->position() > at_switch + 24000; }));
    EXPECT_NE(ctx.health.state.load(), host::kFaulted);

    // The sink suspended and resumed under the stream: a configuration-change rebuild.
    const uint32_t rebuilds = ctx.health.reconfig_count.load();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(run({"pactl", "suspend-sink", "b", "1"}));
    ASSERT_TRUE(run({"pactl", "suspend-sink", "b", "0"}));
    const bool again = pump_until([&] { return ctx.health.reconfig_count.load() > rebuilds; });
    const std::string resumed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again) << resumed;
    EXPECT_NE(resumed.find("[engine] riconfigurazione configuration-change: "), std::string::npos) << resumed;
    EXPECT_TRUE(host::shutdown_sequence(ctx));
}

// Underflows the server reports while the engine plays (the stream's thread stalled for 300 ms
// by a listener, as a loaded machine stalls a render callback) reach the engine's figures: the
// xruns of engine_stats, and "engine.health" degraded/stale on the page's channel, back to ok
// once the output plays whole for a second.
TEST_F(PulseOutputTest, UnderflowsReachTheStatsAndTheHealth) {
    host::HostContext ctx{*audio_, loop_};
    host::EngineState state;
    native_host::ManagedState states;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    host::register_engine_commands(bus, ctx, state);
    auto page = std::make_shared<native_host::CollectingChannel>();
    auto call = [&](std::string_view name, std::string args = "{}") {
        auto f = bus.invoke(name, std::move(args), {&states, {{"ch", page}}});
        while (f.wait_for(1ms) != std::future_status::ready) loop_.run_until_idle();
        return f.get();
    };
    ASSERT_EQ(call("engine_available"), native_host::Reply::json("true"));
    ASSERT_EQ(call("engine_subscribe", R"({"channel": "ch"})"), native_host::Reply::null());
    auto control = host::require_control(ctx);
    // The tone on a timeline of a minute: the transport plays on past it, rendering silence.
    ASSERT_TRUE(control
                    ->load_timeline(offline::timeline_json(
                        {offline::synthetic_lane("TONE", "h-tone", {offline::synthetic_clip(tone_, 0, kToneFrames, true)})},
                        60 * 48000))
                    .ok());
    control->play();
    ASSERT_TRUE(pump_until([&] { return control->position() > 4800; })) << "the output never rendered";
    // Requests of 4096 frames (170 ms in the server): a loaded machine seldom starves the stream
    // that long, so the health can come back to ok; the stall below still outlasts them.
    ASSERT_TRUE(audio_->set_buffer_frame_size(1, 4096));
    const auto xruns = [&] {
        const std::string stats = call("engine_stats").body;
        return std::stoull(stats.substr(stats.find("\"xrun_total\":") + 13));
    };
    const std::string stale = R"({"type":"engine.health","health":"degraded","detail":"stale"})";
    const std::string ok = R"({"type":"engine.health","health":"ok","detail":"ok"})";
    // The health messages from the `from`-th message on.
    const auto health_since = [&](size_t from) {
        std::vector<std::string> out;
        const auto m = page->messages();
        for (size_t i = from; i < m.size(); ++i)
            if (m[i] == stale || m[i] == ok) out.push_back(m[i]);
        return out;
    };
    // An idle null sink asks for its first samples only after a while: stale until anchors flow.
    ASSERT_TRUE(pump_until(
        [&] {
            const auto h = health_since(0);
            return !h.empty() && h.back() == ok;
        },
        60s));
    const size_t mark = page->messages().size();
    const uint64_t before = xruns();

    std::atomic<bool> stall{true};
    auto staller = audio_->add_listener(1, output::Property::BufferFrameSize, [&] {
        if (stall.exchange(false)) std::this_thread::sleep_for(300ms);
    });
    ASSERT_TRUE(audio_->set_buffer_frame_size(1, 4096));  // its notice runs the listener on that thread
    EXPECT_TRUE(pump_until([&] { return xruns() > before; }));
    EXPECT_GT(control->output_underruns(), 0u);
    EXPECT_LE(control->output_underruns(), audio_->underflows());
    EXPECT_TRUE(pump_until([&] { return health_since(mark).size() == 2; }, 60s));
    EXPECT_EQ(health_since(mark), (std::vector<std::string>{stale, ok}));
    EXPECT_EQ(control->state(), TransportState::Playing);
    state.stop_publisher();
    EXPECT_TRUE(host::shutdown_sequence(ctx));
}

// The notices the host's rebuilds rely on, on an output playing a constant: the default sink
// switched by another program (default-device listeners, the new default, our stream moved
// with it: a configuration change), the sink suspended and resumed (a configuration change),
// and our own buffer-size request granted to our stream and read back.
TEST_F(PulseOutputTest, NoticesAndBufferSize) {
    std::atomic<int> defaults{0}, changes{0}, buffers{0};
    auto l1 = audio_->add_listener(std::nullopt, output::Property::DefaultOutputDevice, [&] { ++defaults; });
    auto l2 = audio_->observe_configuration_change([&] { ++changes; });
    auto l3 = audio_->add_listener(1, output::Property::BufferFrameSize, [&] { ++buffers; });
    ASSERT_TRUE(l1 && l2 && l3);
    EXPECT_EQ(audio_->buffer_frame_size(1), std::nullopt);  // no request, no stream

    auto made =
        audio_->make_output({}, [](bool*, const Timestamp&, uint32_t frames, std::span<AudioBuffer> b) {
            for (auto& buf : b) std::fill_n(buf.data, frames, 0.25f);
            return 0;
        });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<output::AudioOutput>>(made));
    auto out = std::move(std::get<std::unique_ptr<output::AudioOutput>>(made));
    ASSERT_EQ(out->start(), std::nullopt);
    EXPECT_EQ(audio_->buffer_frame_size(1), 512u);
    const double latency = out->presentation_latency_s();
    EXPECT_TRUE(latency >= 0 && latency < 1) << latency;

    EXPECT_TRUE(audio_->set_buffer_frame_size(1, 256));
    EXPECT_TRUE(eventually([&] { return buffers.load() >= 1; }));
    EXPECT_EQ(audio_->buffer_frame_size(1), 256u);
    EXPECT_FALSE(audio_->set_buffer_frame_size(1, 0));
    EXPECT_EQ(changes.load(), 0);

    ASSERT_TRUE(run({"pactl", "suspend-sink", "a", "1"}));
    ASSERT_TRUE(run({"pactl", "suspend-sink", "a", "0"}));
    EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));
    const int after_resume = changes.load();

    ASSERT_TRUE(run({"pactl", "set-default-sink", "b"}));
    EXPECT_TRUE(eventually([&] { return defaults.load() == 1; }));
    EXPECT_EQ(audio_->default_output_device(), 2u);
    EXPECT_TRUE(eventually([&] { return changes.load() > after_resume; }));  // moved to "b"
    out->stop();
    out->stop();  // idempotent
    EXPECT_EQ(defaults.load(), 1);
}

// The presentation latency is what the stream holds, also while an idle null sink, after the
// stream's first fill, waits before it asks again (the server's interpolated read position
// runs on meanwhile, so the live figure falls to 0 there).
TEST_F(PulseOutputTest, PresentationLatencyCoversTheStreamsBuffer) {
    std::atomic<uint64_t> rendered{0};
    auto made = audio_->make_output({}, [&](bool*, const Timestamp&, uint32_t frames, std::span<AudioBuffer> b) {
        for (auto& buf : b) std::fill_n(buf.data, frames, 0.25f);
        rendered += frames;
        return 0;
    });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<output::AudioOutput>>(made));
    auto out = std::move(std::get<std::unique_ptr<output::AudioOutput>>(made));
    ASSERT_EQ(out->start(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return rendered.load() > 0; }));
    const uint64_t first_fill = rendered.load();
    // 512-frame requests: the server holds up to twice that.
    const double buffer = 1024.0 / 48000.0;
    double lowest = 1;
    size_t readings = 0;
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         rendered.load() == first_fill && std::chrono::steady_clock::now() < end; ++readings) {
        lowest = std::min(lowest, out->presentation_latency_s());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(readings, 0u);
    EXPECT_GE(lowest, buffer) << "over " << readings << " readings";
    out->stop();
}

// QUARN_AUDIO_OUTPUT: the system chosen and the line on standard error, with the private
// server answering and with no server at the address.
TEST_F(PulseOutputTest, OutputChosenByTheEnvironment) {
    const std::string none = "unix:" + server_.dir() + "/nobody";
    struct Case {
        const char* value;  // null: unset
        bool server;
        bool pulse;
        std::string line;
    } cases[] = {
        {"null", true, false, ""},
        {"pulse", true, true, ""},
        {nullptr, true, true, ""},
        {"alsa", true, true,
         "[engine] QUARN_AUDIO_OUTPUT=alsa non riconosciuto (null o pulse): scelta automatica\n"},
        {nullptr, false, false, "[engine] nessun server PulseAudio risponde entro 1 s: uscita audio nulla\n"},
        {"pulse", false, false, "[engine] nessun server PulseAudio risponde entro 1 s: uscita audio nulla\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("QUARN_AUDIO_OUTPUT", c.value, 1);
        else
            unsetenv("QUARN_AUDIO_OUTPUT");
        setenv("PULSE_SERVER", c.server ? server_.server().c_str() : none.c_str(), 1);
        testing::internal::CaptureStderr();
        auto sys = output::audio_system_from_env();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        ASSERT_TRUE(sys);
        EXPECT_EQ(dynamic_cast<PulseAudioSystem*>(sys.get()) != nullptr, c.pulse);
        EXPECT_EQ(dynamic_cast<output::NullAudioSystem*>(sys.get()) != nullptr, !c.pulse);
    }
    unsetenv("QUARN_AUDIO_OUTPUT");
    setenv("PULSE_SERVER", server_.server().c_str(), 1);
}

// A server that takes the connection and never answers: given up after the time limit.
TEST_F(PulseOutputTest, SilentServerGivenUpAfterTheLimit) {
    const std::string path = server_.dir() + "/silent";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(PulseAudioSystem::connect("unix:" + path, 200ms), nullptr);
    close(fd);
}

}  // namespace
