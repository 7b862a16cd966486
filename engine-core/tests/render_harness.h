// An offline driver of the render core: the shared state, the hand-offs, a core, and lanes
// whose rings are filled by hand. The test plays the engine control itself (positions,
// transport state, parameters, snapshots).
#pragma once

#include <memory>
#include <vector>

#include "engine/mixer.h"

namespace engine::test {

struct LaneSource {
    std::vector<float> left, right;
    int64_t at = 0;  // session position of the first sample
};

class Harness {
public:
    explicit Harness(size_t lanes = 8, size_t block_cap = 4096)
        : shared(std::make_shared<Shared>(lanes + 1)),
          cell(std::make_shared<SnapshotCell>(std::make_shared<Loaded>())) {
        auto [mw, mr] = make_handoff(MasterParams{});
        auto [gw, gr] = make_handoff(GrainBuffer::silent());
        master.emplace(std::move(mw));
        grains.emplace(std::move(gw));
        std::vector<ParamsReader> readers;
        for (size_t i = 0; i < lanes; ++i) {
            auto [w, r] = make_handoff(ChannelParams{});
            writers.emplace_back(std::move(w));
            readers.push_back(std::move(r));
        }
        RenderCore::Channels ch{std::move(readers), std::move(mr), std::move(gr)};
        core = std::make_unique<RenderCore>(cell, shared, std::move(ch), lanes + 1, block_cap, 1, 1);
    }

    // A group of lanes whose rings hold the sources, ready to be consumed.
    static std::shared_ptr<LaneSlots> group(const std::vector<LaneSource>& sources) {
        auto slots = std::make_shared<LaneSlots>();
        for (const LaneSource& s : sources) {
            slots->push_back(std::make_unique<LaneSlot>("l"));
            LaneRing& r = slots->back()->ring;
            r.relocate(s.at);
            r.push(s.left, s.right);
            r.ready.store(true);
        }
        return slots;
    }

    static LoadedLane lane(std::shared_ptr<LaneSlots> slots, size_t ring, size_t dsp_slot, uint32_t lane_id,
                           std::vector<dsp::envelope::Envelope> envelopes = {}) {
        LoadedLane l;
        l.slots = std::move(slots);
        l.ring = ring;
        l.dsp_slot = dsp_slot;
        l.lane_id = lane_id;
        l.lane_uid = 100 + lane_id;
        l.source_uid = 200 + lane_id;
        l.envelopes = std::move(envelopes);
        return l;
    }

    void load(Loaded l) { parked.push_back(cell->store(std::make_shared<Loaded>(std::move(l)))); }

    void set_state(TransportState s) { shared->state.store(static_cast<uint8_t>(s)); }

    // Renders `frames` frames; the host time advances by the frames in nanoseconds at 48 kHz.
    RenderInfo render(size_t frames, bool host_time_valid = true) {
        left.assign(frames, -9.0f);
        right.assign(frames, -9.0f);
        const RenderInfo info = core->render(left, right, frames, {host_time_valid, ticks});
        ticks += frames * 1000000000ull / 48000;
        return info;
    }

    std::shared_ptr<Shared> shared;
    std::shared_ptr<SnapshotCell> cell;
    std::vector<ParamsWriter> writers;
    std::optional<HandoffWriter<MasterParams>> master;
    std::optional<HandoffWriter<GrainBuffer>> grains;
    std::unique_ptr<RenderCore> core;
    std::vector<std::shared_ptr<const Loaded>> parked;  // replaced snapshots, kept alive
    std::vector<float> left, right;
    uint64_t ticks = 1000;
};

}  // namespace engine::test
