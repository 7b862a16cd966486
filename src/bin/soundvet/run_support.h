// What both soundvet runs use: clocks and waits, the engine's shutdown on every path, the
// parameters the runs set, the locate targets and the duration check.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.h"
#include "soundvet.h"

namespace soundvet {

using SteadyClock = std::chrono::steady_clock;

inline double ms_since(SteadyClock::time_point t0) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Room made ahead for a list of `n` measurements: at most 2^20 (a longer list grows as it
// fills), so that a huge --cycles or duration never asks for more memory than exists.
inline size_t room_for(double n) {
    return n > 0 ? static_cast<size_t>(std::min(n, 1048576.0)) : 0;
}

// Shuts the engine down (5 s) when the scope ends, on every path.
struct ShutdownOnReturn {
    const engine::EngineControl& control;
    ~ShutdownOnReturn() { control.shutdown(std::chrono::seconds(5)); }
};

// A channel at `gain_db`, every other number 0, no EQ band, enabled, not muted, soloed or
// folded.
inline engine::ChannelParams channel_params(float gain_db) {
    engine::ChannelParams p;
    p.gain_db = gain_db;
    return p;
}

// The master of the timing runs: trim -120 dB (silence), ceiling -1 dB, bed bus at 0 dB.
inline engine::MasterParams silent_master() {
    engine::MasterParams m;
    m.trim_db = -120.0f;
    m.ceiling_db = -1.0f;
    m.bed_bus_gain_db = 0.0f;
    m.bed_bus_solo = false;
    return m;
}

// Cycle m's locate target: floor(frames x (m + 1) / (cycles + 2)), rounded down to even.
inline int64_t locate_target(int64_t frames, uint64_t m, uint64_t cycles) {
    const __int128 t = static_cast<__int128>(frames) * static_cast<__int128>(m + 1) /
                       (static_cast<__int128>(cycles) + 2);
    return static_cast<int64_t>(t) & ~int64_t{1};
}

// Locates to 0, polling every millisecond until the report comes or the stop flag is set;
// the error after 10 s.
inline std::optional<std::string> locate_interruptible(const engine::EngineControl& control) {
    const engine::LocateHandle handle = control.locate(0);
    const auto t0 = SteadyClock::now();
    while (!stop_flag().load(std::memory_order_acquire)) {
        if (handle.poll()) return std::nullopt;
        if (SteadyClock::now() - t0 >= std::chrono::seconds(10)) return std::string("il locate a 0 non ha risposto");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

// Durations beyond this many seconds are refused: no run gets near it, and deadlines stay far
// inside the clock's range.
inline constexpr double kLongestSeconds = 1e9;

inline SteadyClock::duration seconds_of(double s) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(s));
}

// A duration option that cannot be turned into frames and a deadline: not finite, beyond
// kLongestSeconds, or negative when `positive_only`.
inline std::optional<std::string> check_duration(const cmdline::Asked& args, const std::string& name, double minutes,
                                                 bool positive_only) {
    if (std::isfinite(minutes) && std::fabs(minutes) * 60.0 <= kLongestSeconds && (!positive_only || minutes >= 0))
        return std::nullopt;
    return fmt::format("--{}: {} non e' una durata utilizzabile", name, quoted(args.text(name).value_or("")));
}

}  // namespace soundvet
