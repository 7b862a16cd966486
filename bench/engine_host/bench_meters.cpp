// One 129-lane "engine.meters" message (128 lanes and the bed, master, 64 bands, focus): our
// writer into a reused buffer beside nlohmann-json's dump() of the same document built
// beforehand (so the peer is timed on serialisation alone). Alternating rounds, medians.
// Run by hand: cmake --build build/release --target bench_engine_host_meters.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "engine/host/messages.h"

using namespace engine;
using namespace engine::host;

// Times two serialisers on one set of meter values: seeded numbers fill the input struct, the same
// values are copied into a JSON document, and nine rounds of 2000 calls a side give the medians
// printed at the end.
int main() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 1.2f);
    std::vector<std::pair<uint32_t, LaneMeter>> lanes;
    for (uint32_t i = 0; i < 128; ++i) lanes.push_back({i, {u(rng), u(rng), u(rng), u(rng)}});
    lanes.push_back({4294967295u, {u(rng), u(rng), u(rng), u(rng)}});
    std::array<uint8_t, 64> bands{};
    for (auto& b : bands) b = static_cast<uint8_t>(rng());
    // The struct takes the address of `bands`, so that array must outlive `m`; the focus pair
    // holds its own copy.
    MetersInput m{42, 7, lanes, {u(rng), u(rng), u(rng), u(rng)}, &bands, std::make_pair(3u, bands)};

    nlohmann::json doc = nlohmann::json::object();
    doc["type"] = "engine.meters";
    doc["seq"] = m.seq;
    doc["fft_seq"] = m.fft_seq;
    auto arr = nlohmann::json::array();
    // Applying `q` while the document is built keeps its cost out of the peer's time.
    for (const auto& [id, l] : lanes) arr.push_back({id, q(l.peak_left), q(l.peak_right), q(l.rms_left), q(l.rms_right)});
    doc["lanes"] = arr;
    doc["master"] = {q(m.master.peak_left), q(m.master.peak_right), q(m.master.rms_left), q(m.master.rms_right)};
    doc["bands"] = bands;
    // Pairs that each start with a string make nlohmann build an object here, while the plain list
    // for "master" becomes an array.
    doc["focus"] = {{"lane_id", 3}, {"bands", bands}};

    std::string ours;
    std::string peer;
    const int calls = 2000;
    std::vector<double> t_ours, t_peer;
    for (int round = 0; round < 9; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        // Each dump() returns a new string, so the peer's time includes creating it.
        for (int i = 0; i < calls; ++i) peer = doc.dump();
        auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) write_meters(ours, m);
        auto t2 = std::chrono::steady_clock::now();
        t_peer.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
        t_ours.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / calls);
    }
    std::sort(t_ours.begin(), t_ours.end());
    std::sort(t_peer.begin(), t_peer.end());
    // With nine sorted samples, index 9 / 2 = 4 is the middle one.
    const double o = t_ours[t_ours.size() / 2], p = t_peer[t_peer.size() / 2];
    // A ratio above 1 means our writer is faster: 30 us against 10 us prints 3.00.
    std::printf("129-lane meters message: ours %.2f us (%zu bytes), nlohmann dump %.2f us (%zu bytes), peer/ours %.2f\n", o,
                ours.size(), p, peer.size(), p / o);
    return 0;
}
