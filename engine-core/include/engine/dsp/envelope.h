// A piecewise-linear gain envelope over session positions: unity before its first point and
// after its last, linear between points, and exactly a point's gain on that point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::timeline {
struct Envelope;
}

namespace engine::dsp::envelope {

struct Point {
    int64_t position = 0;
    float gain = 1;
    bool operator==(const Point&) const = default;
};

class Envelope {
public:
    Envelope() = default;
    // The points, stably sorted by position (of equal positions the later one takes effect).
    explicit Envelope(std::vector<Point> points);
    // A timeline envelope's points; its kind does not matter here.
    static Envelope from(const timeline::Envelope& e);

    const std::vector<Point>& points() const { return points_; }

    // The gain at session position `s`.
    float gain_at(int64_t s) const;
    // v[i] = v[i] x gain_at(s0 + i) for i < n (positions saturate at the int64 range), the
    // gains exactly those of gain_at, found by walking the points instead of a search each.
    void scale(int64_t s0, size_t n, float* v) const;
    // True when the gain is exactly 1 at every position of [s0, s1] for a reason the points
    // show at once: no point inside, and the span lies before the first point, strictly after
    // the last, or between two points of gain 1.
    bool unity_over(int64_t s0, int64_t s1) const;

    bool operator==(const Envelope&) const = default;

private:
    // The gain at `s`, given k = the number of points at or before it.
    float gain_with(size_t k, int64_t s) const;

    std::vector<Point> points_;
};

}  // namespace engine::dsp::envelope
