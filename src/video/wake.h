// The render thread's wake counter: every command that changes what the wall shows bumps it
// and notifies the render thread waiting between rounds.
#pragma once

#include <chrono>
#include <cstdint>

namespace video::render_loop {

// Adds 1 to the counter and notifies every waiter. Callable from any thread; never blocks
// for longer than the counter's lock.
void wake();
// The current counter value.
uint64_t wake_count();
// Waits until the counter differs from `seen` or `timeout` passes; returns the counter.
uint64_t wait_wake(uint64_t seen, std::chrono::nanoseconds timeout);

}  // namespace video::render_loop
