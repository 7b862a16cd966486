// By hand: the engine host's rebuilds and its output's timing, side by side with a peer in one
// run. Build: cmake --build build/release --target bench_engine_host_sink_switch.
//
// 1. "buco": the rebuild gap (ms, from the device change to the end of the finisher) over 50
//    switches of the default output while playing, on the paced null system and on a private
//    PulseAudio server with two null sinks ("pactl set-default-sink" as another program would).
// 2. Underflows of our PulseAudio stream playing the engine for 10 s, beside pacat playing
//    10 s of silence with the same buffer attributes (tlength 2F, minreq F frames), F = 512
//    and 256.
// 3. Callback intervals of the paced null output (256-frame periods) beside a bare
//    clock_nanosleep loop on the same absolute deadlines: p50, p99 and max, in microseconds.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/host.h"
#include "engine/output/null_output.h"
#include "engine/output/pulse_output.h"
#include "pulse_server.h"

using namespace engine;
using namespace std::chrono_literals;
using engine::output::testing::on_path;
using engine::output::testing::PulseServer;

namespace {

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void summary(const char* what, const std::vector<double>& v, const char* unit) {
    std::printf("%-44s n=%3zu  p50 %8.1f  p90 %8.1f  p99 %8.1f  max %8.1f %s\n", what, v.size(), pct(v, 0.5),
                pct(v, 0.9), pct(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()), unit);
}

uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Standard output to /dev/null while alive (the rebuilds' report lines).
struct Quiet {
    Quiet() {
        std::fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    int saved;
};

// Plays, switches the default output `n` times with `do_switch(i)` and collects each rebuild's
// gap; counts the rebuilds that ended positioned and on air.
template <class Switch>
std::vector<double> switches(host::HostContext& ctx, int n, Switch do_switch, int* on_air) {
    std::vector<double> gaps;
    auto control = host::require_control(ctx);
    control->play();
    *on_air = 0;
    Quiet quiet;
    for (int i = 0; i < n; ++i) {
        const uint32_t before = ctx.health.reconfig_count.load();
        do_switch(i);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (ctx.health.reconfig_count.load() == before && std::chrono::steady_clock::now() < end) {
            ctx.loop.run_until_idle();
            std::this_thread::sleep_for(1ms);
        }
        // Let a second notice of the same switch be served before the next one.
        for (int k = 0; k < 50; ++k) {
            ctx.loop.run_until_idle();
            std::this_thread::sleep_for(2ms);
        }
        if (auto e = ctx.health.last_event()) {
            gaps.push_back(static_cast<double>(e->gap_ms));
            *on_air += e->positioned && e->on_air;
        }
    }
    return gaps;
}

// Runs `argv` (no shell) for at most `limit`; its standard error (first 1 MiB).
std::string run_stderr(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(fds[1], 2);
        close(fds[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string err;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        if (err.size() < (1u << 20)) err.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    output::testing::end_child(pid);
    return err;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Intervals between calls (us) of a paced null output with 256-frame periods, for `calls`.
std::vector<double> null_intervals(int calls) {
    output::NullAudioSystem sys(output::Pacing::Paced);
    sys.change_buffer_size(1, 256);
    std::vector<uint64_t> stamps(static_cast<size_t>(calls) + 16);
    std::atomic<size_t> seen{0};
    auto made = sys.make_output({}, [&](bool*, const Timestamp&, uint32_t frames, std::span<AudioBuffer> b) {
        const size_t i = seen.load(std::memory_order_relaxed);
        if (i < stamps.size()) {
            stamps[i] = mono_ns();
            seen.store(i + 1, std::memory_order_release);
        }
        for (auto& buf : b) std::fill_n(buf.data, frames, 0.0f);
        return 0;
    });
    auto out = std::move(std::get<std::unique_ptr<output::AudioOutput>>(made));
    (void)out->start();
    while (seen.load(std::memory_order_acquire) < static_cast<size_t>(calls) + 1) std::this_thread::sleep_for(5ms);
    out->stop();
    std::vector<double> v;
    for (int i = 1; i <= calls; ++i) v.push_back(static_cast<double>(stamps[i] - stamps[i - 1]) / 1000.0);
    return v;
}

// The same periods from a bare clock_nanosleep loop.
std::vector<double> bare_intervals(int calls) {
    const uint64_t period = 256ull * 1'000'000'000ull / 48000ull;
    std::vector<double> v;
    uint64_t deadline = mono_ns() + period, last = 0;
    for (int i = 0; i <= calls; ++i) {
        timespec ts{static_cast<time_t>(deadline / 1'000'000'000u), static_cast<long>(deadline % 1'000'000'000u)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        const uint64_t now = mono_ns();
        if (i > 0) v.push_back(static_cast<double>(now - last) / 1000.0);
        last = now;
        deadline += period;
    }
    return v;
}

}  // namespace

int main() {
    constexpr int kSwitches = 50;
    {
        output::NullAudioSystem audio(output::Pacing::Paced);
        audio.set_default_device(2);
        audio.set_default_device(1);
        native_host::MainLoop loop;
        host::HostContext ctx(audio, loop);
        if (!ensure_started(ctx).ok()) return 1;
        int on_air = 0;
        const auto gaps = switches(ctx, kSwitches, [&](int i) { audio.set_default_device(i % 2 ? 1 : 2); }, &on_air);
        summary("buco, null system (paced)", gaps, "ms");
        std::printf("%-44s %d of %zu\n", "  positioned and on air within 500 ms", on_air, gaps.size());
    }
    if (!on_path("pulseaudio") || !on_path("pactl")) {
        std::printf("pulseaudio or pactl not installed: the PulseAudio parts are left out\n");
    } else {
        PulseServer server;
        auto audio = server.start();
        if (!audio) {
            std::printf("the private PulseAudio server did not start\n");
            return 1;
        }
        {
            native_host::MainLoop loop;
            host::HostContext ctx(*audio, loop);
            if (!ensure_started(ctx).ok()) return 1;
            int on_air = 0;
            const auto gaps = switches(ctx, kSwitches, [&](int i) {
                (void)output::testing::run({"pactl", "set-default-sink", i % 2 ? "a" : "b"});
            }, &on_air);
            summary("buco, PulseAudio null sinks (pactl)", gaps, "ms");
            std::printf("%-44s %d of %zu\n", "  positioned and on air within 500 ms", on_air, gaps.size());
            host::shutdown_sequence(ctx);
        }
        (void)output::testing::run({"pactl", "set-default-sink", "a"});
        const std::string silence = server.dir() + "/silence.raw";
        {
            std::vector<float> zeros(48000 * 2 * 10, 0.0f);
            FILE* f = std::fopen(silence.c_str(), "wb");
            std::fwrite(zeros.data(), sizeof(float), zeros.size(), f);
            std::fclose(f);
        }
        for (uint32_t frames : {512u, 256u}) {
            native_host::MainLoop loop;
            host::HostContext ctx(*audio, loop);
            ctx.low_latency = frames == 256;
            if (!ensure_started(ctx).ok()) return 1;
            const uint64_t before = audio->underflows();
            host::require_control(ctx)->play();
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < end) {
                loop.run_until_idle();
                std::this_thread::sleep_for(5ms);
            }
            const uint64_t ours = audio->underflows() - before;
            const uint64_t xruns = host::require_control(ctx)->stats().xrun_total;
            host::shutdown_sequence(ctx);
            const std::string err =
                run_stderr({"pacat", "-v", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                            "--latency=" + std::to_string(2 * frames * 8), "--process-time=" + std::to_string(frames * 8),
                            silence},
                           30s);
            std::printf("underflows in 10 s at %u frames: ours %llu (engine xruns %llu), pacat %zu\n", frames,
                        static_cast<unsigned long long>(ours), static_cast<unsigned long long>(xruns),
                        count(err, "Stream underrun"));
        }
    }
    const int calls = 600;  // 3.2 s of 256-frame periods
    summary("interval, paced null output (256 frames)", null_intervals(calls), "us");
    summary("interval, bare clock_nanosleep loop", bare_intervals(calls), "us");
    return 0;
}
