// The engine control's inside, shared by the control operations, the timeline load and the
// service thread: the state behind the control's lock, the lane groups and placements, the
// service thread's commands and the reaper.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "engine/engine.h"

namespace engine {

// One lane group: one I/O reader with its lanes. Dropping it stops and joins the reader, so a
// group is never dropped on the render thread or under the control's state lock.
struct Group {
    ReaderHandle reader;
    uint64_t key = 0;  // the volume key
    const std::shared_ptr<LaneSlots>& slots() const { return reader.slots(); }
};

// One placed lane of the current snapshot.
struct Placed {
    std::string lane_hash;
    std::string device_id;
    size_t group = 0;  // index into the live groups
    size_t ring = 0;   // position among the group's lane slots
    size_t dsp_slot = 0;
    uint64_t lane_uid = 0;
    uint64_t source_uid = 0;
    uint32_t lane_id = 0;
    bool bed = false;
};

// Something the service thread frees once the render thread cannot use it any more.
using Parked = std::variant<Group, std::shared_ptr<const Loaded>>;

namespace svc {
struct Locate {
    std::optional<int64_t> target;
    OneShot<LocateReport>::Sender reply;
    bool play = false;
};
struct Scrub {
    int64_t position;
};
struct Park {
    Parked item;
};
struct Shutdown {};
}  // namespace svc
using SvcCmd = std::variant<svc::Locate, svc::Scrub, svc::Park, svc::Shutdown>;

struct ControlState {
    std::vector<Group> groups;
    std::vector<Placed> placed;
    std::vector<ParamsWriter> writers;   // one per lane id
    std::vector<size_t> free_dsp_slots;  // lanes, lanes - 1, ..., 0; taken from the end
    std::string generation;
    std::optional<HandoffWriter<MasterParams>> master;
    MasterParams master_last;
    uint64_t next_uid = 0;
    size_t lane_cap = 1;
    uint64_t load_count = 0;
    uint64_t locate_count = 0;
    bool shut_down = false;
    // Replaced snapshots that could not be parked with the service thread: freed here once
    // the render thread no longer uses them (at the next load, at shutdown, on destruction).
    std::vector<std::shared_ptr<const Loaded>> retired;
};

struct ControlInner {
    ControlInner(const EngineConfig& c, std::shared_ptr<Shared> sh, std::shared_ptr<SnapshotCell> cell,
                 Channel<SvcCmd>::Sender cmds)
        : commands(std::move(cmds)),
          config(c),
          created(c.clock->now()),
          shared(std::move(sh)),
          snapshot(std::move(cell)) {}
    ~ControlInner();

    Channel<SvcCmd>::Sender commands;
    EngineConfig config;
    clock::Nanos created;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<SnapshotCell> snapshot;
    std::mutex state_mutex;
    ControlState state;
    std::mutex load_lock;
    std::mutex service_handle_mutex;
    std::thread service_handle;
    std::mutex service_exited_mutex;
    bool service_exited = false;
    std::mutex subscribers_mutex;
    std::vector<Channel<EngineEvent>::Sender> subscribers;
    std::atomic<uint64_t> play_stamp_ns{0};
    std::atomic<uint32_t> play_transitions{0};
    // Locates with play sent to the service thread and not finished yet (raised before the
    // send, lowered once the service thread stored Playing).
    std::atomic<uint32_t> resumes_pending{0};
    std::atomic<uint64_t> param_stamp_ns{0};
    std::atomic<uint64_t> param_callbacks{0};

    // Sends the event to every subscriber, dropping those whose receiving end is gone.
    void emit(const EngineEvent& e);
    // Nanoseconds since the engine was built, at least 1.
    uint64_t stamp() const;
    IoContext io_context() const { return {config.clock, config.files, config.timings}; }
    // Lane states of the placed lanes, sorted by lane id (state lock held).
    std::vector<LaneState> lane_states_locked() const;
    // Frees the retired snapshots the render thread no longer uses (state lock held).
    void free_retired_locked();
};

// The state of one placed lane from its slot.
LaneState lane_state_of(const Placed& p, const LaneSlot& slot);

// Reap jobs in flight: retired groups being freed on their own threads.
class Reaper {
public:
    Reaper() : in_flight_(std::make_shared<std::atomic<uint64_t>>(0)) {}
    // Frees `g` on a new thread "engine-reaper-{key}" (not joined); when the thread cannot
    // start, logs and frees it here.
    void reap(Group g) const;
    uint64_t in_flight() const { return in_flight_->load(); }

private:
    std::shared_ptr<std::atomic<uint64_t>> in_flight_;
};

// Stops every group's reader, joins them within one deadline and lets the rest go.
void stop_groups(std::vector<Group>& groups, clock::Nanos limit);

// The service thread's body.
void service(std::weak_ptr<ControlInner> engine, Channel<SvcCmd>::Receiver commands,
             HandoffWriter<GrainBuffer> grains);

}  // namespace engine
