// The engine control, the timeline load with its lane groups, the service thread, and the
// engine end to end: load, locate, play into a buffer offline, shut down.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "conformer.h"
#include "control.h"
#include "engine/threads.h"
#include "held_files.h"
#include "support.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using timeline::Clip;
using timeline::ClipFormat;
using timeline::ClipState;
using timeline::EngineTimeline;
using timeline::Lane;
using timeline::LaneKind;

// Devices by folder (the last folder name), so tests can put lanes on different volumes;
// reads of "held" files may wait on a latch.
class VolumeFiles : public test::HeldFiles {
public:
    int device_of(const std::string& path, uint64_t* dev) override {
        // The base class looks first, so a path that does not exist keeps its own error code. A
        // found path gets a number made from its parent folder's name: two files in "v1" share a
        // device, a file in "v2" is meant to sit on another. The `| 1` keeps the number from being
        // 0, which is the key volume_of gives for no clips.
        uint64_t ignored;
        const int rc = FileOps::device_of(path, &ignored);
        if (rc != 0) return rc;
        *dev = std::hash<std::string>{}(std::filesystem::path(path).parent_path().filename().string()) | 1;
        return 0;
    }
};

class Engines : public ::testing::Test {
protected:
    // The engine gets a bare pointer to files_, which the fixture owns. That is why TearDown waits
    // for the threads to end before the fixture is destroyed.
    EngineConfig config(size_t lanes = 8) {
        EngineConfig c;
        c.lanes = lanes;
        c.locate_deadline = 5s;  // generous: no test waits for it to pass unless it means to
        c.files = &files_;
        return c;
    }
    // A raw stereo clip of `frames` conformed frames in folder `volume`.
    Clip clip(const std::string& volume, const std::string& name, int64_t start, int64_t frames) {
        // The folder has to exist before the conformer opens its file in it. The audio is really
        // written to disk, so a test that needs a missing or odd file removes it again by the
        // returned path.
        std::filesystem::create_directories(dir_ / volume);
        const auto path = dir_ / volume / (name + ".s24");
        test::Conformer c(path);
        c.append(frames);
        c.finish();
        Clip k;
        k.clip_name = name;
        k.path = path.string();
        k.start_sample = start;
        k.length_samples = frames;
        k.channels = 2;
        k.format = ClipFormat::S24le;
        k.state = ClipState::Ready;
        return k;
    }
    // The hash is taken as given and not worked out from the clips. A test that changes a lane's
    // clips has to pass a new hash too, as the reload test does with "hb" and "hb2".
    static Lane lane(const std::string& device, const std::string& hash, std::vector<Clip> clips) {
        Lane l;
        l.device_id = device;
        l.role = "r";
        l.kind = LaneKind::Audio;
        l.enabled = true;
        l.lane_hash = hash;
        l.clips = std::move(clips);
        return l;
    }
    static std::string doc(std::vector<Lane> lanes, std::optional<timeline::BedLane> bed = {},
                           std::string gen = "g1") {
        // The timeline is 10 s long at 48 kHz, 480000 samples. It is turned into JSON text because
        // load_timeline takes text, so its parsing is tested along with the load.
        EngineTimeline t;
        t.schema_version = 1;
        t.sample_rate = 48000;
        t.generation = std::move(gen);
        t.length_samples = 10 * 48000;
        t.lanes = std::move(lanes);
        t.bed_lane = std::move(bed);
        t.grid.state = "ready";
        return timeline::to_json(t);
    }
    // Hands out the state without taking state_mutex. A test that reads it while another thread
    // loads or shuts down has to lock the mutex itself, as the prefill test does.
    static ControlState& state(const Engine& e) { return e.control.inner()->state; }
    static std::vector<EngineEvent> drain(Channel<EngineEvent>::Receiver& rx,
                                          std::chrono::milliseconds wait = 200ms) {
        // The wait starts afresh for each event, so the call returns only after `wait` has passed
        // with no event, or when the channel reports some other status than an item. A steady flow
        // of events can keep it here much longer than `wait`.
        std::vector<EngineEvent> out;
        for (;;) {
            std::optional<EngineEvent> e;
            if (rx.receive_for(wait, e) != Channel<EngineEvent>::Status::Item) return out;
            out.push_back(std::move(*e));
        }
    }
    // Polls `done` up to a generous limit.
    static bool eventually(const std::function<bool()>& done) {
        // 20000 rounds of at least 1 ms give a limit of 20 s or more. The condition is tested
        // before the sleep, so one that already holds costs no time. It may run many times, so a
        // condition with side effects has to bear that.
        for (int i = 0; i < 20000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Reaper threads and readers let go are never joined: wait until they are done with the
    // test's files before the fixture goes.
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return threads::live() == 0; }));
    }

    // Members are destroyed in reverse order, so the folder is declared first to be removed last.
    test::TempDir dir_;
    test::LogCapture log_;
    VolumeFiles files_;
};

TEST_F(Engines, ControlOperations) {
    Engine e = Engine::create(config(128));
    const EngineControl& c = e.control;
    auto events = c.events();
    // With 128 lanes the ids run from 0 to 127, so 128 is the first one refused. The refusal
    // arrives as an event, not as a return value, so the receiver is taken before the call.
    c.set_channel(128, ChannelParams{});
    EXPECT_EQ(drain(events), (std::vector<EngineEvent>{event::Error{"lane-id", "nessun canale 128", false}}));
    c.set_master(MasterParams{});  // the defaults: nothing to publish
    EXPECT_EQ(c.inner()->param_stamp_ns.load(), 0u);
    // A NaN and an out-of-range value still count as a change from the defaults, so this call is
    // published and the stamp leaves 0.
    c.set_master({std::nanf(""), -1, 0, false});
    EXPECT_NE(c.inner()->param_stamp_ns.load(), 0u);
    EXPECT_FALSE(c.session_anchor());
    EXPECT_FALSE(c.positioned_anchor());
    c.set_meter_focus(-1);
    EXPECT_EQ(c.inner()->shared->focus_request.load(), -1);
    // No focus is stored as -2, so it stays distinct from the -1 requested above.
    c.set_meter_focus(std::nullopt);
    EXPECT_EQ(c.inner()->shared->focus_request.load(), -2);

    // The transport table.
    Shared& sh = *c.inner()->shared;
    EXPECT_EQ(c.state(), TransportState::Stopped);
    // Pausing a stopped engine changes nothing; it does not move to Located.
    c.pause();
    EXPECT_EQ(c.state(), TransportState::Stopped);
    c.play();  // from Stopped: located first, then playing once the (no) lanes are ready
    EXPECT_TRUE(eventually([&] { return c.state() == TransportState::Playing; }));
    c.pause();
    // Nothing renders in this test, so the fade set by the pause is not counted down and still
    // holds its full 240 when play clears it.
    EXPECT_EQ(sh.fade_remaining.load(), 240u);
    c.play();  // cancels the fade
    EXPECT_EQ(sh.fade_remaining.load(), 0u);
    EXPECT_EQ(c.state(), TransportState::Playing);
    // The state is written directly, so the pause out of Scrubbing can be checked without a real
    // scrub. It lands in Located at once, with no fade in between.
    sh.state.store(static_cast<uint8_t>(TransportState::Scrubbing));
    c.pause();
    EXPECT_EQ(c.state(), TransportState::Located);
    c.play();
    // From Located, play takes effect within the call. From Stopped, further up, the state had to
    // be polled because a locate came first.
    EXPECT_EQ(c.state(), TransportState::Playing);
    EXPECT_NE(c.inner()->play_stamp_ns.load(), 0u);
    // A pause whose audio output renders nothing ends by the watchdog.
    c.pause();
    EXPECT_TRUE(eventually([&] { return c.state() == TransportState::Located; }));
    c.stop_at(96000);
    EXPECT_EQ(sh.stop_at.load(), 96000);
    c.stop_at(std::nullopt);
    // Clearing the stop stores the marker kNoStop in the same atomic that held 96000, so a reader
    // has one value to look at.
    EXPECT_EQ(sh.stop_at.load(), Shared::kNoStop);

    // A locate on an engine without lanes reports at once.
    const auto report = c.locate(4800).wait(10s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->pos, 4800);
    EXPECT_EQ(report->position.position_floor_samples, 4800);
    EXPECT_EQ(report->position.position_kind, PositionKind::Editorial);
    // With no lanes, 0 ready out of 0 is complete, so the report neither waits for the deadline
    // nor names a starved lane.
    EXPECT_EQ(report->lanes, 0u);
    EXPECT_EQ(report->ready_lanes, 0u);
    EXPECT_TRUE(report->starved.empty());
    EXPECT_FALSE(report->timed_out);
    EXPECT_EQ(c.position(), 4800);

    c.shutdown(1s);
    c.shutdown(1s);  // returns at once
    EXPECT_EQ(c.state(), TransportState::Stopped);
    // The shutdown is final: a later load returns an error and does not bring the engine back.
    const auto load = c.load_timeline(doc({}));
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().text(), "motore gia' spento");
}

TEST_F(Engines, WithoutAServiceThread) {
    // This has to come before create, which starts the service thread. The failed start uses up
    // the single failure asked for, and create still returns an engine whose control can be
    // called.
    threads::fail_next_starts(1, EAGAIN);
    Engine e = Engine::create(config());
    const EngineControl& c = e.control;
    // State and position are set although no service thread runs. Only the report is lost, so the
    // handle stays empty.
    LocateHandle h = c.locate(700);
    EXPECT_EQ(c.state(), TransportState::Located);
    EXPECT_EQ(c.position(), 700);
    EXPECT_FALSE(h.poll());
    // wait consumes the handle, hence the move and the poll before it. The 10 s are a limit that
    // is not used up here.
    EXPECT_FALSE(std::move(h).wait(10s));  // at once: no report will come
    c.scrub(900);                          // dropped
    EXPECT_EQ(c.position(), 700);
    c.shutdown(20ms);
}

TEST_F(Engines, LoadLocatePlayAndShutDown) {
    Engine e = Engine::create(config());
    const EngineControl& c = e.control;
    auto events = c.events();
    // Lane ids are positions in this list. The video lane takes id 0 but is not played, so the two
    // audio lanes are 1 and 2 in the load report and have the meters, while lane_meter(0) is
    // empty.
    std::vector<Lane> lanes = {lane("cam", "hv", {}), lane("a", "ha", {clip("v1", "a", 0, 96000)}),
                               lane("b", "hb", {clip("v1", "b", 1000, 96000)})};
    lanes[0].kind = LaneKind::Video;
    std::filesystem::create_directories(dir_ / "v2");
    test::write_wav(dir_ / "v2" / "tile.WAV", 96000, 2);  // no sidecar needed
    timeline::BedLane bed;
    // The second tile names a file that was not written. The load succeeds all the same, and the
    // tile keeps its span: start 96000 plus length 100 gives the end 96100 checked below.
    bed.bed_key = "bk";
    bed.tiles = {{(dir_ / "v2" / "tile.WAV").string(), 0, 96000, 0.5f},
                 {(dir_ / "v2" / "gone.s24").string(), 96000, 100, 1.0f}};
    const auto load = c.load_timeline(doc(lanes, bed));
    ASSERT_TRUE(load) << load.error();
    EXPECT_EQ(load->generation, "g1");
    EXPECT_EQ(load->swapped, (std::vector<uint32_t>{1, 2, kBedLaneId}));
    EXPECT_TRUE(load->reopened.empty());
    EXPECT_FALSE(load->timed_out);  // Stopped: no prefill
    ASSERT_EQ(load->lanes.size(), 3u);
    EXPECT_EQ(load->lanes[2].device_id, "bed");
    EXPECT_EQ(c.generation(), "g1");
    const auto snap = c.inner()->snapshot->load();
    ASSERT_TRUE(snap->bed);
    EXPECT_EQ(snap->bed->spans, (std::vector<BedSpan>{{0, 96000, 0.5f}, {96000, 96100, 1.0f}}));

    const auto report = c.seek(0).wait(20s);
    ASSERT_TRUE(report);
    // Two audio lanes and the bed make three. The bed is ready at position 0 although its second
    // tile, which starts at 96000, has no file.
    EXPECT_EQ(report->lanes, 3u);
    EXPECT_EQ(report->ready_lanes, 3u);
    EXPECT_FALSE(report->timed_out);
    EXPECT_EQ(c.state(), TransportState::Playing);
    std::vector<float> l(512), r(512);
    bool heard = false;
    for (int i = 0; i < 20; ++i) {
        // The times step by 10666667 ns, the length of 512 samples at 48 kHz rounded to a whole
        // nanosecond. One block that is not silent is enough for `heard`.
        const RenderInfo info = e.core->render(l, r, 512, {true, 1000 + static_cast<uint64_t>(i) * 10666667});
        heard = heard || !info.silent;
    }
    EXPECT_TRUE(heard);
    // 20 blocks of 512 move the position by exactly 10240 samples, silent blocks included.
    EXPECT_EQ(c.position(), 20 * 512);
    const auto anchor = c.session_anchor();
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->rate, 1);
    // Once audio has been rendered the anchor is Audible. A locate with nothing rendered reports
    // Editorial, as the control test checks.
    EXPECT_EQ(anchor->position.position_kind, PositionKind::Audible);
    EXPECT_GT(c.lane_meter(1)->peak_left, 0.0f);
    EXPECT_GT(c.lane_meter(kBedLaneId)->peak_left, 0.0f);
    EXPECT_FALSE(c.lane_meter(0));
    // The lane watch reports each lane once.
    const auto ev = drain(events, 300ms);
    size_t lane_events = 0;
    for (const auto& x : ev) lane_events += std::holds_alternative<event::Lane>(x);
    EXPECT_GE(lane_events, 3u);
    c.shutdown(1s);
    EXPECT_TRUE(c.lane_states().empty());
    EXPECT_EQ(c.master_meter(), LaneMeter{});
}

TEST_F(Engines, ReloadsReuseWhatDidNotChange) {
    Engine e = Engine::create(config());
    const EngineControl& c = e.control;
    const Clip a = clip("v1", "a", 0, 48000), b = clip("v1", "b", 0, 48000), d = clip("v1", "d", 0, 48000),
               x = clip("v2", "x", 0, 48000);
    const std::vector<Lane> first = {lane("a", "ha", {a}), lane("b", "hb", {b}), lane("d", "hd", {d}),
                                     lane("x", "hx", {x})};
    ASSERT_TRUE(c.load_timeline(doc(first)));
    // A copy, because later loads replace the list in the state and the old ids are needed for
    // comparison.
    const std::vector<Placed> before = state(e).placed;
    // Goes from the lane to its group and returns the address of the group's slots. An unchanged
    // address stands for a reader that was kept.
    const auto slots_of = [&](size_t lane) {
        return state(e).groups[state(e).placed[lane].group].slots().get();
    };
    // This address is only compared later and not followed, so it does not matter here whether the
    // group still lives.
    const LaneSlots* v2 = slots_of(3);
    // The same timeline again: nothing is started, everything kept.
    auto same = c.load_timeline(doc(first));
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->swapped.empty());
    EXPECT_TRUE(same->reopened.empty());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(state(e).placed[i].source_uid, before[i].source_uid);
        EXPECT_EQ(state(e).placed[i].dsp_slot, before[i].dsp_slot);
    }
    // One changed clip on the volume of three lanes: that lane is swapped, the other two
    // reopened; the lane on the other volume keeps its reader.
    std::vector<Lane> changed = first;
    // The device id stays "b" while hash and clip change. The lane therefore keeps its lane_uid
    // and DSP slot and is reported as swapped. Lanes 0 and 2 share its volume, so they get new
    // sources without being changed themselves.
    changed[1] = lane("b", "hb2", {clip("v1", "b2", 0, 48000)});
    auto one = c.load_timeline(doc(changed));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->swapped, std::vector<uint32_t>{1});
    EXPECT_EQ(one->reopened, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(slots_of(3), v2);
    EXPECT_EQ(state(e).placed[0].lane_uid, before[0].lane_uid);  // kept identity, new ring
    EXPECT_NE(state(e).placed[0].source_uid, before[0].source_uid);
    EXPECT_EQ(state(e).placed[1].lane_uid, before[1].lane_uid);  // matched by device
    EXPECT_EQ(state(e).placed[1].dsp_slot, before[1].dsp_slot);
    // A lane moving from index 2 to 5 takes its parameters along.
    ChannelParams p;
    p.gain_db = -7;
    c.set_channel(2, p);
    std::vector<Lane> moved = changed;
    // Three lanes without clips go in before index 2, so "d" moves from 2 to 5. The gain of -7 was
    // set under the old id and has to turn up in the writer of the new one.
    moved.insert(moved.begin() + 2, {lane("e1", "he1", {}), lane("e2", "he2", {}), lane("e3", "he3", {})});
    ASSERT_TRUE(c.load_timeline(doc(moved)));
    EXPECT_EQ(state(e).writers[5].last().gain_db, -7.0f);
    // An empty timeline retires every group and frees every DSP slot.
    ASSERT_TRUE(c.load_timeline(doc({})));
    EXPECT_TRUE(state(e).placed.empty());
    EXPECT_TRUE(state(e).groups.empty());
    // All slots are back in the free list, one more than the 8 lanes that config() asks for.
    EXPECT_EQ(state(e).free_dsp_slots.size(), 9u);
    c.shutdown(1s);
}

TEST_F(Engines, LanesBeyondTheCapacityStayMute) {
    Engine e = Engine::create(config(128));
    auto events = e.control.events();
    std::vector<Lane> lanes;
    for (int i = 0; i < 130; ++i) lanes.push_back(lane(fmt::format("d{}", i), fmt::format("h{}", i), {}));
    lanes[0].kind = LaneKind::Video;  // video lanes count in the numbering
    const auto load = e.control.load_timeline(doc(lanes));
    ASSERT_TRUE(load);
    // Of the 130 lanes, ids 128 and 129 are over the limit. The video lane uses up id 0 but has no
    // entry in the report, so 128 - 1 = 127 lanes are left.
    EXPECT_EQ(load->lanes.size(), 127u);
    std::vector<EngineEvent> errors;
    // Other kinds of event may come in between, so only the errors are kept, in the order they
    // arrived.
    for (EngineEvent& ev : drain(events, 100ms)) {
        if (std::holds_alternative<event::Error>(ev)) errors.push_back(std::move(ev));
    }
    EXPECT_EQ(errors, (std::vector<EngineEvent>{
                          event::Error{"lanes-cap", "lane 128 oltre il tetto di 128: resta muta", false},
                          event::Error{"lanes-cap", "lane 129 oltre il tetto di 128: resta muta", false}}));
    EXPECT_FALSE(e.control.load_timeline("{"));
    e.control.shutdown(1s);
}

TEST_F(Engines, ShutdownDuringThePrefillFailsTheLoad) {
    Engine e = Engine::create(config());
    const EngineControl& c = e.control;
    ASSERT_TRUE(c.load_timeline(doc({lane("a", "ha", {clip("v1", "a", 0, 48000)})}, {}, "old")));
    // A load while Stopped does not pre-fill, so the engine has to be moved to Located before the
    // load that is to be interrupted.
    ASSERT_TRUE(c.locate(0).wait(20s));  // Located: the next load pre-fills
    // The hold is set only now, after the first timeline has been read and located. It concerns
    // the clip named "held" in the next load.
    files_.set_hold(true);
    std::optional<Result<LoadReport, EngineError>> result;
    std::thread loader([&] {
        result.emplace(c.load_timeline(doc({lane("b", "hb", {clip("v1", "held", 0, 48000)})}, {}, "new")));
    });
    // Once a reader waits on the held file, the load is in its prefill and cannot finish until the
    // hold is lifted.
    ASSERT_TRUE(files_.wait_for_reader(20s));
    std::thread stopper([&] { c.shutdown(200ms); });
    // The hold may be lifted only after the shutdown has marked the state. Otherwise the prefill
    // could complete first and the load would succeed.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(c.inner()->state_mutex);
        return state(e).shut_down;
    }));
    files_.set_hold(false);
    loader.join();
    stopper.join();
    // The loader thread writes the result, so it is read only after the join. The first test asks
    // whether the load returned, the second whether it failed.
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ((*result).error().text(), "timeline cambiata durante il prefill");
    // The new timeline is not published when its prefill is cut off, so the old generation stays
    // in place.
    EXPECT_EQ(c.generation(), "old");
}

TEST_F(Engines, ScrubsMakeAtMostOneGrainPerInterval) {
    Engine e = Engine::create(config());
    const EngineControl& c = e.control;
    ASSERT_TRUE(c.load_timeline(doc({lane("a", "ha", {clip("v1", "a", 0, 48000)})})));
    c.scrub(1000);
    c.scrub(1200);  // within 30 ms of the first
    // The position follows the second scrub even though that scrub makes no grain of its own.
    EXPECT_TRUE(eventually([&] { return c.position() == 1200; }));
    EXPECT_EQ(c.state(), TransportState::Scrubbing);
    EXPECT_TRUE(eventually([&] { return c.stats().grains == 1; }));
    // 50 ms is longer than the 30 ms interval, so a grain that was merely put off would have
    // raised the count by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.stats().grains, 1u);
    c.shutdown(1s);
}

TEST_F(Engines, LaneWatchReportsMissingFiles) {
    Engine e = Engine::create(config());
    const EngineControl& c = e.control;
    // The clip is written first so that its path and length are valid, then removed, which leaves
    // a timeline that names a file that is gone.
    Clip gone = clip("v1", "gone", 0, 48000);
    std::filesystem::remove(gone.path);
    ASSERT_TRUE(
        c.load_timeline(doc({lane("a", "ha", {clip("v1", "a", 0, 48000)}), lane("m", "hm", {gone})})));
    auto events = c.events();
    const auto report = c.locate(0).wait(20s);
    ASSERT_TRUE(report);
    // The locate still reports when a lane has no file. That lane is listed as starved, by its id.
    EXPECT_EQ(report->starved, std::vector<uint32_t>{1});
    std::optional<event::Lane> missing;
    ASSERT_TRUE(eventually([&] {
        // drain takes the events out of the channel, so a match is stored in `missing`, which
        // lasts from one poll to the next.
        for (EngineEvent& ev : drain(events, 5ms)) {
            if (auto* l = std::get_if<event::Lane>(&ev);
                l && l->lane_id == 1 && l->status == LaneStatus::Missing)
                missing = *l;
        }
        return missing.has_value();
    }));
    EXPECT_EQ(missing->error, "Missing");
    EXPECT_EQ(missing->device_id, "m");
    // The lane is loaded and then located, yet the missing file is logged once.
    EXPECT_EQ(log_.count(fmt::format("lane m: {} -> Missing", gone.path)), 1u);
    c.shutdown(1s);
}

// A pipe under a clip's name must not stall its reader: that lane is refused, the other plays.
TEST_F(Engines, AFifoClipIsRefusedAndTheOtherLanesPlay) {
    EngineConfig cfg = config();
    cfg.locate_deadline = 2s;
    Engine e = Engine::create(cfg);
    const EngineControl& c = e.control;
    Clip fifo = clip("v2", "fifo", 0, 48000);
    // mkfifo fails if the path exists, so the regular file has to go first. The pipe lies in "v2"
    // and the playing clip in "v1", which puts the two lanes on different devices.
    std::filesystem::remove(fifo.path);
    ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
    ASSERT_TRUE(
        c.load_timeline(doc({lane("a", "ha", {clip("v1", "a", 0, 96000)}), lane("f", "hf", {fifo})})));
    const auto report = c.seek(0).wait(20s);
    ASSERT_TRUE(report);
    // The refused lane is counted as starved and not waited for, so the locate ends before its 2 s
    // deadline.
    EXPECT_FALSE(report->timed_out);
    EXPECT_EQ(report->starved, std::vector<uint32_t>{1});
    std::vector<float> l(512), r(512);
    for (int i = 0; i < 20; ++i) e.core->render(l, r, 512, {true, 1000 + static_cast<uint64_t>(i) * 10666667});
    EXPECT_GT(c.lane_meter(0)->peak_left, 0.0f);
    EXPECT_EQ(log_.count(fmt::format("lane f: {} -> Io({})", fifo.path, EINVAL)), 1u);
    c.shutdown(1s);
}

TEST_F(Engines, VolumeKeysOfFilesNotThereYet) {
    Clip a, b;
    a.path = "/Volumes/Rec/take1/a.wav";
    b.path = "/Volumes/Rec/take2/b.wav";
    // Neither file exists, and the two lie in different take folders under /Volumes/Rec. They
    // still get the same key, so both would be read as one volume.
    EXPECT_EQ(volume_of({a}), 8138672990496948722ull);
    EXPECT_EQ(volume_of({b}), 8138672990496948722ull);
    EXPECT_EQ(volume_of({}), 0u);
    Clip here;
    here.path = clip("v9", "h", 0, 10).path;
    uint64_t dev;
    // volume_of is given no file operations, so its answer is compared with the real device number
    // and not with the made-up one of VolumeFiles.
    ASSERT_EQ(system_files().device_of(here.path, &dev), 0);
    EXPECT_EQ(volume_of({a, here}), dev);  // the first clip that exists
}

// A service thread that does not end within the shutdown's limit is let go; while the process
// exits it may still read the clock and use the file operations, which must outlive the exit.
TEST(EngineExit, ThreadsLetGoMayStillReadTheClockAndTheFilesAtExit) {
    // In this style the child process runs the test binary again from the start, so it does not
    // inherit threads from earlier tests in a half-copied state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> running{false};
            std::thread([&running] {
                for (;;) {
                    (void)clock::system_clock().now();
                    // Closing -1 fails without touching a real file. The call is here to go
                    // through the file operations object while the process exits.
                    system_files().close(-1);
                    // Set after both calls, so the main thread does not exit before the loop has
                    // used the clock and the files once. The flag is a local, but std::exit does
                    // not unwind the stack, so the reference stays valid.
                    running.store(true);
                }
            }).detach();
            while (!running.load()) std::this_thread::yield();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace engine
