#pragma once
// The arithmetic of the DJ feed choice, free of Python: where the three sample windows of a
// source lie, the raw score of one source's evidence, the bass dynamics ratio of a low-band
// envelope's mean and deviation, and the order of the scored sources.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace vontra::deckline {

// One sample window: start and length in seconds.
struct Window {
    double start;
    double length;
};

// The three windows around 20 %, 50 % and 80 % of the duration, each at most 60 s long,
// held inside the file and never starting before 0.
std::array<Window, 3> window_starts(double duration);

// ((1.2 m - 1.2 c) + 0.28 h) + 0.15 b, each product on its own, unrounded.
double raw_score(double music, double crowd, double hint, double bass);

// dev / ((|mean| + dev) + 1e-9), held below 1.0; a ratio that is not a number (a non-finite
// envelope) gives 0.0, as an envelope that cannot be read does.
double bass_ratio(double mean, double deviation);

// One scored source: its rounded score and its device id as code points.
struct Scored {
    double score;
    std::u32string id;
};

// Whether a ranks before b: higher score first, then the smaller id; a score that is not a
// number ranks after every number.
bool ranks_before(const Scored& a, const Scored& b);

// The indices of the first and second sources in rank order (the second absent with one
// source). `scored` must not be empty.
std::pair<std::size_t, std::optional<std::size_t>> top_two(std::span<const Scored> scored);

// The winner's lead: its score less the runner-up's, or its own score when it stands alone.
inline double margin_of(double first, std::optional<double> second) {
    return second ? first - *second : first;
}

}  // namespace vontra::deckline
