#include "core.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pulsepad {
namespace {

// Python's round() to an integer (halves to even), refusing NaN and infinities.
double round_checked(double x) {
    if (std::isnan(x)) throw RoundError(true);
    if (std::isinf(x)) throw RoundError(false);
    return std::nearbyint(x);
}

// statistics.median of values that hold no NaN: the middle one, or the mean of the two.
double median(std::vector<double> v) {
    const std::size_t n = v.size();
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (n % 2 == 1) return *mid;
    return (*std::max_element(v.begin(), mid) + *mid) / 2;
}

struct Beat {
    double t, bar;
};

// About how many times stepping by `bar` lays within `room`: an estimate for the cap, not the
// loop's own count. A bar that does not advance never leaves the room.
double steps_within(double room, double bar) {
    if (!(room >= 0)) return 0;
    if (!(bar > 0)) return INFINITY;
    return room / bar + 1;
}

void refuse_stall() {
    throw GridRefused("downbeat grid cannot be extended: the bar is below the resolution of its times");
}

}  // namespace

Clean is_clean(double delta, double bar, const Constants& k) {
    if (bar <= 0) return {false, 0.0};
    const double n = round_checked(delta / bar);
    if (n < 1) return {false, 0.0};
    const double by_bar = k.clean_tol_bar * bar;
    const double by_span = k.clean_tol_span * delta;
    const double tol = by_span > by_bar ? by_span : by_bar;
    return {std::fabs(delta - n * bar) <= tol, n};
}

std::vector<double> fill_downbeat_gaps(std::vector<double> certi, double session_start, double session_end,
                                       const Constants& k) {
    if (!std::is_sorted(certi.begin(), certi.end())) std::sort(certi.begin(), certi.end());
    if (certi.size() < 2) return certi;
    std::vector<double> plausible;
    for (std::size_t i = 0; i + 1 < certi.size(); ++i) {
        const double d = certi[i + 1] - certi[i];
        if (k.min_bar_sec <= d && d <= k.max_bar_sec) plausible.push_back(d);
    }
    if (plausible.empty()) return certi;

    // Follow the tempo: keep the downbeats that lie a whole number of bars after the last kept
    // one; a one-bar step moves the running bar towards the measured interval.
    double bar_ref = median(std::move(plausible));
    std::vector<Beat> kept{{certi[0], bar_ref}};
    for (std::size_t i = 1; i < certi.size(); ++i) {
        const double t = certi[i];
        const double delta = t - kept.back().t;
        const Clean c = is_clean(delta, bar_ref, k);
        if (!c.clean) continue;
        if (c.k == 1) bar_ref = (1 - k.tempo_ema) * bar_ref + k.tempo_ema * delta;
        kept.push_back({t, bar_ref});
    }
    if (kept.size() == 1) return {certi[0]};

    // Refuse, before laying anything, a grid without end or beyond the cap.
    if (session_start == -INFINITY || session_end == INFINITY)
        throw GridRefused("session bounds must be finite to extend the downbeat grid to them");
    const Beat first = kept.front(), last = kept.back();
    const double low = session_start - 1e-6, high = session_end + 1e-6;
    std::vector<double> parts(kept.size() - 1, 0.0);
    double total = static_cast<double>(kept.size()) + steps_within(first.t - low, first.bar) +
                   steps_within(high - last.t, last.bar);
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
        const double gap = kept[i + 1].t - kept[i].t;
        if (gap <= kept[i].bar * k.gap_factor) continue;
        const double n = round_checked(gap / kept[i].bar);
        parts[i] = n > 2 ? n : 2;
        total += parts[i] - 1;
    }
    if (!(total <= kMaxGridTimes)) throw GridRefused("downbeat grid would hold more than 10000000 bars");

    std::vector<double> filled;
    filled.reserve(static_cast<std::size_t>(total));
    for (double t = first.t - first.bar; t >= low;) {
        filled.push_back(t);
        const double next = t - first.bar;
        if (next == t) refuse_stall();
        t = next;
    }
    std::reverse(filled.begin(), filled.end());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        filled.push_back(kept[i].t);
        if (i + 1 == kept.size() || parts[i] == 0) continue;
        const double gap = kept[i + 1].t - kept[i].t;
        const double step = gap / parts[i];
        for (double j = 1; j < parts[i]; ++j) filled.push_back(kept[i].t + j * step);
    }
    for (double t = last.t + last.bar; t <= high;) {
        filled.push_back(t);
        const double next = t + last.bar;
        if (next == t) refuse_stall();
        t = next;
    }
    return filled;
}

}  // namespace pulsepad
