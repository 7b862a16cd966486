// Running work on the main thread from any thread.
//
// `on_main(loop, work)` runs `work` at once when called on the main thread (no time limit);
// from any other thread it posts the work to the main loop and waits up to 3 s for its value.
// A work that runs later than that still runs, and its value is dropped.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "engine/clock.h"
#include "engine/result.h"
#include "native_host/main_loop.h"

namespace native_host {

inline constexpr const char* kMainTimeoutText = "il main thread non ha risposto in tempo";
inline constexpr std::chrono::seconds kMainWait{3};

// Waits for `f` until `clock` passes `deadline`, looking every millisecond (so a manual
// clock's advance is seen at once). Whether the value is ready.
template <class T>
bool wait_until(std::future<T>& f, const engine::clock::Clock& clock, engine::clock::Nanos deadline) {
    for (;;) {
        if (f.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return true;
        if (clock.now() >= deadline) return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
}

template <class F>
auto on_main(MainLoop& loop, F work, const engine::clock::Clock& clock = engine::clock::system_clock())
    -> engine::Result<decltype(work()), std::string> {
    using T = decltype(work());
    using R = engine::Result<T, std::string>;
    if (loop.is_main_thread()) return R(work());
    const auto deadline = clock.now() + kMainWait;
    auto reply = std::make_shared<std::promise<T>>();
    auto value = reply->get_future();
    if (auto refused = loop.post([reply, work = std::move(work)]() mutable { reply->set_value(work()); }))
        return R(engine::Err(std::move(*refused)));
    // A dropped task breaks the promise: that is a ready future without a value.
    if (!wait_until(value, clock, deadline)) return R(engine::Err(std::string(kMainTimeoutText)));
    try {
        return R(value.get());
    } catch (const std::future_error&) {
        return R(engine::Err(std::string(kMainTimeoutText)));
    }
}

}  // namespace native_host
