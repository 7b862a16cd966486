#pragma once
// The downbeat module's numeric core (no Python): the logistic of activation scores,
// per-beat maxima of activations, the bar-position Viterbi and the re-laying of the bar
// phase around anchor beats.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace downbeat {

inline constexpr int kStates = 4;
inline constexpr double kEpsilon = 0.02;
inline constexpr double kProbFloor = 0.05;

// 1 / (1 + e^-x) for x >= 0, else e^x / (1 + e^x) (NaN included): never overflows.
void sigmoid(std::span<const double> x, std::span<double> out);

// For every beat, the largest probability among the frames within `radius` of the beat's
// frame (each offset clamped into the activation on its own). A NaN beat reads frame 0,
// one beyond either end of the activation the frame at that end.
std::vector<double> probs_at_beats(std::span<const double> beats, std::span<const double> prob, double fps,
                                   std::int64_t radius);

// The indices of the beats decoded as bar position 0. Probabilities are clipped here.
std::vector<std::size_t> viterbi_downbeats(std::span<const double> down_prob,
                                           std::span<const double> beat_prob, double epsilon);

// numpy's searchsorted(side="left") on sorted values: NaN sorts after every number.
std::size_t left_insertion(std::span<const double> sorted, double x);

// The beat nearest to a finite time: the nearer of its two neighbours, the earlier on a tie.
std::size_t nearest_beat(std::span<const double> beats, double t);

// The downbeat indices after the bar grid is laid again, every fourth beat from each anchor
// (sorted, distinct), inside windows cut halfway to the neighbouring anchors and at gaps.
// `median` is numpy's median (the binding hands in the kit's).
std::set<std::size_t> relay_phase(std::span<const double> beats, const std::set<std::size_t>& original,
                                  const std::vector<std::size_t>& anchors,
                                  double (*median)(std::span<const double>));

}  // namespace downbeat
