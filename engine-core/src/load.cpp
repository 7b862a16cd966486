// Timeline loading: lane wants from the document, matching against the placed lanes, new
// lane groups per storage volume with their readers pre-filled at the transport position, and
// the commit that switches the render core to the new snapshot in one store.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "control.h"
#include "engine/log.h"
#include "engine/pcm.h"
#include "saturate.h"

namespace engine {
namespace {

using timeline::ClipFormat;
using timeline::ClipState;

// The path's components as the volume key sees them: "/" for a root, "." only at the start,
// ".." kept, empty ones skipped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t at = 0;
    if (path.starts_with('/')) {
        out.emplace_back("/");
        at = 1;
    } else if (path == "." || path.starts_with("./")) {
        out.emplace_back(".");
        at = 1;
    }
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view c = path.substr(at, end - at);
        if (!c.empty() && c != ".") out.push_back(c);
        at = end + 1;
    }
    return out;
}

uint64_t rotl(uint64_t x, int b) {
    return x << b | x >> (64 - b);
}

bool raw_playable(const std::optional<ClipFormat>& f, const std::optional<uint16_t>& ch) {
    return (f == ClipFormat::S24le || f == ClipFormat::F32le) && ch && *ch >= 1 && *ch <= 8;
}

bool playable(const timeline::Clip& c) {
    return (c.state == ClipState::Ready || c.state == ClipState::Growing) &&
           (c.format == ClipFormat::Wav || raw_playable(c.format, c.channels));
}

bool wav_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return ext == ".wav";
}

struct Want {
    std::string lane_hash, device_id, name;
    std::vector<timeline::Clip> clips;
    std::vector<dsp::envelope::Envelope> envelopes;
    std::vector<BedSpan> spans;
    uint64_t volume = 0;
    uint32_t lane_id = 0;
    bool enabled = true;
    bool bed = false;
};

// The bed's tiles as clips: WAV tiles directly, others through their sidecars.
std::vector<timeline::Clip> tile_clips(const timeline::BedLane& bed) {
    std::vector<timeline::Clip> clips;
    for (const timeline::BedTile& t : bed.tiles) {
        timeline::Clip c;
        c.clip_name = c.path = t.path;
        c.start_sample = t.start_sample;
        c.length_samples = std::max<int64_t>(0, t.length_samples);
        if (wav_extension(t.path)) {
            c.format = ClipFormat::Wav;
            c.state = ClipState::Ready;
        } else {
            const std::optional<pcm::Sidecar> s = pcm::load_sidecar(pcm::sidecar_path(t.path));
            if (!s || !(s->state == ClipState::Ready || s->state == ClipState::Growing)) continue;
            if (!(s->format == ClipFormat::Wav || raw_playable(s->format, s->channels))) continue;
            c.format = s->format;
            c.state = s->state;
            c.channels = s->channels;
            c.frames_written = s->frames_written;
        }
        clips.push_back(std::move(c));
    }
    return clips;
}

// Every lane slot of the new groups has done its part of a locate.
bool all_settled(const std::vector<Group>& groups) {
    for (const Group& g : groups) {
        for (const auto& slot : *g.slots()) {
            if (!slot->ring.ready.load(std::memory_order_acquire)) return false;
            if (slot->ring.buffered() >= Io::kPrefill) continue;
            const LaneStatus s = slot->load_status().status;
            if (!(is_error(s) || s == LaneStatus::Growing)) return false;
        }
    }
    return true;
}

}  // namespace

uint64_t siphash13(std::string_view bytes) {
    uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
             v3 = 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const size_t n = bytes.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m;
        std::memcpy(&m, bytes.data() + i, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t b = uint64_t{n} << 56;
    for (size_t k = 0; i + k < n; ++k) b |= uint64_t{static_cast<uint8_t>(bytes[i + k])} << (8 * k);
    v3 ^= b;
    round();
    v0 ^= b;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t volume_of(const std::vector<timeline::Clip>& clips, FileOps& files) {
    if (clips.empty()) return 0;
    for (const timeline::Clip& c : clips) {
        uint64_t dev;
        if (files.device_of(c.path, &dev) == 0) return dev;
    }
    std::string data;
    const std::vector<std::string_view> parts = components(clips[0].path);
    for (size_t i = 0; i < std::min<size_t>(parts.size(), 3); ++i) {
        const uint64_t len = parts[i].size();
        data.append(reinterpret_cast<const char*>(&len), 8);
        data.append(parts[i]);
    }
    return siphash13(data);
}

dsp::envelope::Envelope to_dsp_envelope(const timeline::Envelope& e) {
    return dsp::envelope::Envelope::from(e);
}

Result<LoadReport, EngineError> EngineControl::load_timeline_timed(std::string_view json) const {
    ControlInner& in = *inner_;
    std::lock_guard load_lock(in.load_lock);
    auto doc = timeline::load_json(json);
    if (!doc) return Err(EngineError{doc.error().message});
    const timeline::EngineTimeline& t = *doc;
    size_t lane_cap;
    {
        std::lock_guard lock(in.state_mutex);
        lane_cap = in.state.lane_cap;
    }
    // What the new timeline asks for: one want per audio lane within the lane cap (a lane
    // beyond it is reported and stays mute), with its playable clips, and one for the bed.
    std::vector<Want> wants;
    for (size_t j = 0; j < t.lanes.size(); ++j) {
        const timeline::Lane& lane = t.lanes[j];
        if (lane.kind == timeline::LaneKind::Video) continue;
        if (j >= lane_cap) {
            in.emit(event::Error{
                "lanes-cap", fmt::format("lane {} oltre il tetto di {}: resta muta", j, lane_cap), false});
            continue;
        }
        Want w;
        w.lane_hash = lane.lane_hash;
        w.device_id = w.name = lane.device_id;
        for (const timeline::Clip& c : lane.clips) {
            if (playable(c)) w.clips.push_back(c);
        }
        for (const timeline::Envelope& e : lane.envelopes) w.envelopes.push_back(to_dsp_envelope(e));
        w.volume = volume_of(w.clips, *in.config.files);
        w.lane_id = static_cast<uint32_t>(j);
        w.enabled = lane.enabled;
        wants.push_back(std::move(w));
    }
    if (t.bed_lane) {
        const timeline::BedLane& bed = *t.bed_lane;
        Want w;
        for (const timeline::BedTile& tile : bed.tiles) {
            w.spans.push_back({tile.start_sample,
                               sat_add(tile.start_sample, std::max<int64_t>(0, tile.length_samples)),
                               tile.gain_linear});
        }
        std::stable_sort(w.spans.begin(), w.spans.end(),
                         [](const BedSpan& a, const BedSpan& b) { return a.start < b.start; });
        w.clips = tile_clips(bed);
        w.lane_hash = bed.bed_key;
        w.device_id = w.name = "bed";
        for (const timeline::Envelope& e : bed.envelopes) w.envelopes.push_back(to_dsp_envelope(e));
        w.volume = volume_of(w.clips, *in.config.files);
        w.lane_id = kBedLaneId;
        w.bed = true;
        wants.push_back(std::move(w));
    }

    // Matching, under the state lock: each want takes the placed lane with its lane hash
    // (identical, keeps its reader), else one of its device (reuses its DSP slot). A lane that
    // is not identical is swapped and its volume's group is rebuilt, so every lane of that
    // volume needs a new reader.
    struct Match {
        std::optional<size_t> placed;
        bool identical = false;
    };
    std::vector<Match> matches(wants.size());
    std::vector<uint32_t> swapped;
    std::set<uint64_t> rebuild;
    std::vector<bool> needs_reader(wants.size());
    uint64_t load_count;
    {
        std::lock_guard lock(in.state_mutex);
        if (in.state.shut_down) return Err(EngineError{"motore gia' spento"});
        load_count = in.state.load_count;
        const std::vector<Placed>& placed = in.state.placed;
        std::vector<bool> taken(placed.size());
        for (size_t w = 0; w < wants.size(); ++w) {
            auto find = [&](auto same) -> std::optional<size_t> {
                for (size_t i = 0; i < placed.size(); ++i) {
                    if (!taken[i] && placed[i].bed == wants[w].bed && same(placed[i])) return i;
                }
                return std::nullopt;
            };
            matches[w].placed = find([&](const Placed& pl) { return pl.lane_hash == wants[w].lane_hash; });
            matches[w].identical = matches[w].placed.has_value();
            if (!matches[w].placed)
                matches[w].placed =
                    find([&](const Placed& pl) { return pl.device_id == wants[w].device_id; });
            if (matches[w].placed) taken[*matches[w].placed] = true;
            if (!matches[w].identical) {
                swapped.push_back(wants[w].lane_id);
                rebuild.insert(wants[w].volume);
            }
        }
        for (size_t w = 0; w < wants.size(); ++w) {
            needs_reader[w] = !matches[w].identical ||
                              rebuild.count(in.state.groups[placed[*matches[w].placed].group].key) != 0;
        }
    }
    // One new reader group per volume, in order of first appearance.
    std::vector<std::pair<uint64_t, std::vector<size_t>>> plan;
    for (size_t w = 0; w < wants.size(); ++w) {
        if (!needs_reader[w]) continue;
        auto g =
            std::find_if(plan.begin(), plan.end(), [&](const auto& p) { return p.first == wants[w].volume; });
        if (g == plan.end()) {
            plan.emplace_back(wants[w].volume, std::vector<size_t>{});
            g = plan.end() - 1;
        }
        g->second.push_back(w);
    }
    std::vector<Group> fresh;
    for (const auto& [key, members] : plan) {
        std::vector<LaneSpec> group_lanes;
        for (size_t w : members) group_lanes.push_back({wants[w].name, wants[w].clips});
        fresh.push_back(Group{Reader::spawn(key, group_lanes, in.io_context()), key});
    }

    // Prefill at the transport position, then commit unless the engine moved on: a locate
    // during the prefill starts it again until the deadline, after which the groups are sent
    // to the latest position and the load reports the timeout.
    const clock::Clock& clk = *in.config.clock;
    const clock::Nanos deadline = clk.now() + in.config.locate_deadline;
    bool timed_out = false;
    std::unique_lock lock(in.state_mutex, std::defer_lock);
    for (;;) {
        uint64_t locate_count;
        int64_t p;
        TransportState state;
        {
            std::lock_guard l(in.state_mutex);
            locate_count = in.state.locate_count;
            p = in.shared->position.load(std::memory_order_acquire);
            state = in.shared->transport();
        }
        if (state != TransportState::Stopped) {
            std::vector<OneShot<LocateOutcome>::Receiver> replies;
            for (Group& g : fresh) replies.push_back(g.reader.locate(p));
            for (const auto& r : replies) {
                if (!r.wait_for(std::max<clock::Nanos>(deadline - clk.now(), clock::Nanos(0))))
                    timed_out = true;
            }
            while (!all_settled(fresh)) {
                const clock::Nanos now = clk.now();
                if (now >= deadline) {
                    timed_out = true;
                    break;
                }
                std::this_thread::sleep_for(
                    std::min<clock::Nanos>(deadline - now, std::chrono::milliseconds(1)));
            }
        }
        lock.lock();
        if (in.state.shut_down || in.state.load_count != load_count) {
            lock.unlock();
            Reaper reaper;
            for (Group& g : fresh) reaper.reap(std::move(g));
            return Err(EngineError{"timeline cambiata durante il prefill"});
        }
        if (in.state.locate_count == locate_count) break;
        if (clk.now() < deadline) {
            lock.unlock();
            continue;
        }
        const int64_t now_p = in.shared->position.load(std::memory_order_acquire);
        for (Group& g : fresh) g.reader.locate(now_p);
        timed_out = true;
        break;
    }

    // Commit, part one: placements. Identical lanes keep their group, ring and DSP slot;
    // lanes of the new groups keep a matched lane's DSP slot or take a free one with default
    // parameters; the DSP slots of lanes no longer wanted go back to the free list.
    ControlState& st = in.state;
    ++st.load_count;
    std::vector<ChannelParams> copies;
    for (const ParamsWriter& w : st.writers) copies.push_back(w.last());
    std::vector<Group> old_groups = std::move(st.groups);
    std::vector<Placed> old_placed = std::move(st.placed);
    st.groups.clear();
    st.placed.clear();
    std::vector<Group> groups;
    std::vector<std::optional<size_t>> moved(old_groups.size());
    std::vector<std::optional<Placed>> placed(wants.size());
    std::vector<uint32_t> reopened;
    auto carry_params = [&](const Want& w, const Placed& old) {
        if (!w.bed && w.lane_id != old.lane_id && w.lane_id < st.writers.size() &&
            old.lane_id < copies.size()) {
            st.writers[w.lane_id].write(copies[old.lane_id]);
        }
    };
    std::vector<bool> matched_old(old_placed.size());
    for (size_t w = 0; w < wants.size(); ++w) {
        if (matches[w].placed) matched_old[*matches[w].placed] = true;
        if (!matches[w].identical) continue;
        const Placed& old = old_placed[*matches[w].placed];
        if (needs_reader[w]) {
            reopened.push_back(wants[w].lane_id);
            continue;
        }
        if (!moved[old.group]) {
            moved[old.group] = groups.size();
            groups.push_back(std::move(old_groups[old.group]));
        }
        placed[w] =
            Placed{wants[w].lane_hash, wants[w].device_id, *moved[old.group], old.ring,    old.dsp_slot,
                   old.lane_uid,       old.source_uid,     wants[w].lane_id,  wants[w].bed};
        carry_params(wants[w], old);
    }
    for (size_t i = 0; i < old_placed.size(); ++i) {
        if (!matched_old[i]) st.free_dsp_slots.push_back(old_placed[i].dsp_slot);
    }
    for (size_t g = 0; g < plan.size(); ++g) {
        const size_t index = groups.size();
        groups.push_back(std::move(fresh[g]));
        for (size_t k = 0; k < plan[g].second.size(); ++k) {
            const size_t w = plan[g].second[k];
            Placed pl{wants[w].lane_hash, wants[w].device_id, index, k, 0, 0, 0,
                      wants[w].lane_id,   wants[w].bed};
            if (matches[w].placed) {
                const Placed& old = old_placed[*matches[w].placed];
                pl.dsp_slot = old.dsp_slot;
                pl.lane_uid = old.lane_uid;
                pl.source_uid = st.next_uid++;
                carry_params(wants[w], old);
            } else {
                pl.lane_uid = st.next_uid;
                pl.source_uid = st.next_uid + 1;
                st.next_uid += 2;
                // The free list holds a slot for every lane and the bed, so it never runs out.
                assert(!st.free_dsp_slots.empty());
                pl.dsp_slot = st.free_dsp_slots.empty() ? 0 : st.free_dsp_slots.back();
                if (!st.free_dsp_slots.empty()) st.free_dsp_slots.pop_back();
                if (!wants[w].bed && wants[w].lane_id < st.writers.size()) {
                    ChannelParams defaults;
                    defaults.enabled = wants[w].enabled;
                    st.writers[wants[w].lane_id].write(defaults);
                }
            }
            placed[w] = pl;
        }
    }

    // The switch: the new snapshot in one store; the replaced one and the groups no longer
    // used go to the service thread to be freed once the render thread lets go of them.
    auto next = std::make_shared<Loaded>();
    next->generation = t.generation;
    next->length_samples = t.length_samples;
    for (size_t w = 0; w < wants.size(); ++w) {
        if (!placed[w]) throw std::logic_error("ogni lane e' piazzata");
        const Placed& pl = *placed[w];
        if (wants[w].bed) {
            next->bed =
                LoadedBed{groups[pl.group].slots(), pl.ring,       pl.dsp_slot, pl.lane_uid, pl.source_uid,
                          wants[w].envelopes,       wants[w].spans};
        } else {
            next->lanes.push_back(LoadedLane{wants[w].device_id, wants[w].lane_hash, groups[pl.group].slots(),
                                             pl.ring, pl.dsp_slot, pl.lane_uid, pl.source_uid,
                                             wants[w].envelopes, wants[w].lane_id});
        }
    }
    std::shared_ptr<const Loaded> replaced = in.snapshot->store(std::move(next));
    if (auto back = in.commands.send_or_return(svc::Park{std::move(replaced)})) {
        st.retired.push_back(
            std::move(std::get<std::shared_ptr<const Loaded>>(std::get<svc::Park>(*back).item)));
    }
    std::vector<Group> unsent;
    for (size_t g = 0; g < old_groups.size(); ++g) {
        if (moved[g]) continue;
        if (auto back = in.commands.send_or_return(svc::Park{std::move(old_groups[g])})) {
            unsent.push_back(std::move(std::get<Group>(std::get<svc::Park>(*back).item)));
        }
    }
    // Commit, part two: the control state follows the new snapshot.
    st.groups = std::move(groups);
    for (auto& pl : placed) st.placed.push_back(std::move(*pl));
    st.generation = t.generation;
    in.shared->focus_request.store(-2, std::memory_order_seq_cst);
    in.free_retired_locked();
    LoadReport report{t.generation, in.lane_states_locked(), std::move(swapped), std::move(reopened),
                      timed_out};
    lock.unlock();
    // Groups the service thread could not take are reaped here, outside the state lock.
    Reaper reaper;
    for (Group& g : unsent) reaper.reap(std::move(g));
    return report;
}

}  // namespace engine
