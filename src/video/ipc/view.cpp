/*
 * Keeps the wall rectangle last asked for in one process-wide record and compares live rectangles
 * with it. set_wall_rect stores the request, and each wall_halves call measures against it and
 * moves the episode state on, so a displacement that comes and goes between two calls is not
 * noticed. The mutex guards the two optionals, while the fixup count is an atomic that wall_fixups
 * reads without the lock.
 */
#include "video/ipc/view.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace video::view {
namespace {

struct Tracking {
    std::mutex m;
    std::optional<ViewRect> asked;
    std::optional<std::array<double, 2>> last_fixup;
    std::atomic<bool> off{false};
    std::atomic<uint32_t> fixups{0};
};
// Never destroyed: commands may still read it while the process exits.
Tracking& tracking() {
    static Tracking* t = new Tracking;
    return *t;
}

}  // namespace

std::optional<ViewRect> wall_rect() {
    std::lock_guard lock(tracking().m);
    return tracking().asked;
}

void set_wall_rect(std::optional<ViewRect> r) {
    std::lock_guard lock(tracking().m);
    tracking().asked = r;
}

std::pair<std::optional<ViewRect>, std::optional<ViewRect>> wall_halves(const std::optional<ViewRect>& live) {
    Tracking& t = tracking();
    std::lock_guard lock(t.m);
    const auto asked = t.asked;
    bool off = false;
    if (live && asked)
        off = std::fabs(live->x - asked->x) >= 0.5 || std::fabs(live->y - asked->y) >= 0.5 ||
              std::fabs(live->width - asked->width) >= 0.5 || std::fabs(live->height - asked->height) >= 0.5;
    if (off) {
        const bool was_off = t.off.exchange(true);
        std::array<double, 2> d{live->x - asked->x, live->y - asked->y};
        // Within an episode each axis keeps the larger offset by magnitude, with its sign: (3, -1)
        // followed by (-2, -4) leaves (3, -4). The first call of a new episode skips this, so the
        // old maximum is overwritten.
        if (was_off && t.last_fixup)
            for (int i = 0; i < 2; ++i)
                if (!(std::fabs(d[i]) > std::fabs((*t.last_fixup)[i]))) d[i] = (*t.last_fixup)[i];
        t.last_fixup = d;
    } else if (t.off.exchange(false)) {
        t.fixups.fetch_add(1);
    }
    return {live, asked};
}

uint32_t wall_fixups() { return tracking().fixups.load(); }

std::optional<std::array<double, 2>> wall_last_fixup() {
    std::lock_guard lock(tracking().m);
    return tracking().last_fixup;
}

void reset_tracking() {
    Tracking& t = tracking();
    std::lock_guard lock(t.m);
    t.asked.reset();
    t.last_fixup.reset();
    t.off = false;
    t.fixups = 0;
}

}  // namespace video::view
