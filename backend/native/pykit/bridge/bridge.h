#pragma once
// The sections of _pykit_bridge: small coroutine functions and thread pieces built on
// pykit/coro.h, pykit/loop.h and pykit/pools.h.
#include <nanobind/nanobind.h>

namespace bridge {

namespace nb = nanobind;

void add_coroutines(nb::module_& m);  // the coroutine object, delegation, errors, async with, time limits
void add_threads(nb::module_& m);     // event sink, progress counters, latch, deliveries, pools
void add_runs(nb::module_& m);        // a first pass under a deadline and a masterless-shaped run

// asyncio.get_running_loop()
nb::object running_loop();

}  // namespace bridge
