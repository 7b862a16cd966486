#pragma once
// Pure C++ work spread over threads; no Python here (see threads.h for the GIL side).
#include <cstddef>
#include <functional>

namespace pykit {

// Runs body(i) for i in [0, count) on up to `threads` threads, the calling thread among
// them. Indices are handed out in increasing order. The first exception stops the
// hand-out and is rethrown here once every thread has ended.
void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body);

}  // namespace pykit
