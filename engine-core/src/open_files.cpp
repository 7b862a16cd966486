/*
 * Reads the process's descriptor limits, raises the soft one towards the hard one, and derives
 * from the soft limit, read anew when no cap is set, how many clip files may stay open.
 */
#include "engine/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>

namespace engine {

namespace {

uint64_t value_of(rlim_t v) {
    return v == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

// The kernel's ceiling on a process's descriptors: a hard limit of "unlimited" cannot be
// given to the soft one beyond it.
std::optional<uint64_t> kernel_ceiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    uint64_t n = 0;
    if (in >> n && n > 0) return n;
    return std::nullopt;
}

}  // namespace

OpenFileLimit open_file_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return {};
    return {value_of(r.rlim_cur), value_of(r.rlim_max)};
}

OpenFileLimit raise_open_file_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return {};
    if (r.rlim_cur != r.rlim_max) {
        rlimit up = r;
        if (up.rlim_max == RLIM_INFINITY) {
            if (const auto ceiling = kernel_ceiling()) up.rlim_cur = static_cast<rlim_t>(*ceiling);
        } else {
            up.rlim_cur = up.rlim_max;
        }
        // A ceiling below the present soft limit must not lower it. A failed setrlimit needs no
        // handling here, since the limits are read back and returned as they are.
        if (up.rlim_cur > r.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &up);
    }
    return open_file_limit();
}

size_t OpenFileBudget::cap() const {
    const size_t set = cap_.load(std::memory_order_relaxed);
    if (set != 0) return set;
    const uint64_t soft = open_file_limit().soft;
    // A quarter of the soft limit within fixed bounds: 1024 gives 256, 20 gives 8, unlimited gives
    // 4096.
    return static_cast<size_t>(std::clamp<uint64_t>(soft / 4, 8, 4096));
}

OpenFileBudget& clip_file_budget() {
    static OpenFileBudget budget;
    return budget;
}

}  // namespace engine
