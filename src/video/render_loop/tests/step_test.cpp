// The round's decisions as a table: observations in, actions out (written as text so each case
// reads as one line).
#include "video/render_loop/step.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace video::render_loop {
namespace {

using layout::CellLayout;
using layout::CellRole;

// Host time passed to every tick in these tests. Anchor ages are plain differences from it:
// 1'000'000 for the default anchor, 1'000'000'001 for the stale case.
constexpr uint64_t kNow = 10'000'000'000;

// The defaults give a live anchor: playing at rate 1 and recent enough that the cells get decided.
// A case that needs a dead or paused clock overrides the state, the rate or the age.
engine::SessionAnchor anchor(engine::TransportState state = engine::TransportState::Playing, uint8_t rate = 1,
                             uint64_t host_ticks = kNow - 1'000'000) {
    engine::SessionAnchor a;
    a.pos_samples = 480'000;
    a.pos_now = 480'000;
    a.host_ticks = host_ticks;
    a.rate = rate;
    a.state = state;
    return a;
}

// At 48'000 samples per second one frame of this rate lasts 1920 samples, so frame 25 starts at
// sample 48'000, the position that settled() uses.
const engine::FrameRate k25{25, 1};
engine::SourceFrame frame(int64_t i) { return {i, k25}; }

// Writes the actions in the order tick left them, joined by "; ", so a comparison with the
// expected text checks order and count as well as content.
std::string text(const Decisions& d) {
    std::ostringstream o;
    for (const auto& a : d.actions) {
        if (!o.str().empty()) o << "; ";
        if (const auto* s = std::get_if<Seek>(&a)) {
            o << "seek " << s->cell << " clip " << s->clip;
            // The target is either an exact frame or a time in seconds. Seconds go through the
            // stream's default format, so 1.0 reads as "1" and 1.5 as "1.5".
            if (const auto* f = std::get_if<engine::SourceFrame>(&s->request.target)) o << " frame " << f->index;
            else o << " s " << std::get<timeline::Seconds>(s->request.target).value;
            // A seek without an end position reads "until -".
            o << " until " << (s->until ? std::to_string(*s->until) : "-");
        } else if (const auto* p = std::get_if<Park>(&a)) {
            o << "park " << p->cell;
        } else if (std::holds_alternative<Present>(a)) {
            // The painted clips are read from the entries of Decisions, not from the Present
            // action. Each slot is one observation: the index of its clip, or "-" where the cell
            // has none.
            o << "present [";
            for (size_t i = 0; i < d.entries.size(); ++i)
                o << (i ? "," : "") << (d.entries[i] ? std::to_string(*d.entries[i]) : "-");
            o << "]";
        } else {
            // This is the fallback branch, so an action type added to the variant later would also
            // read as "idle" until it gets its own branch above.
            o << "idle";
        }
    }
    return o.str();
}

// A cell with an active clip 0 at source position 48000 (1 s), exact frame 25, and a last
// request for that clip that is old and was met.
CellObservation settled() {
    // With the default anchor this observation yields just "idle", so whatever else a case expects
    // comes from the fields it changes.
    CellObservation o;
    // target and seek_to start equal. Cases that ask ahead move seek_to, for example to 528'000,
    // and the expected "until" follows it.
    o.target = 480'000;
    o.seek_to = 480'000;
    o.clip = std::pair<size_t, int64_t>{0, 48'000};
    o.exact = frame(25);
    o.lead_exact = frame(25);
    o.requested_clip = 0;
    o.requested_samples = 48'000;
    // The picked picture sits exactly at the clip's position, so the distance is zero, and it is
    // already the one shown, so nothing needs painting.
    o.picked_pts = 48'000;
    o.shown_pts = 48'000;
    // 48'000 samples per second divided by 25 frames. A case that sets this to 0 checks that the
    // distance is then taken as close.
    o.frame_period = 1920;
    o.request_aged = true;
    return o;
}

// One row of the table. roles holds one entry per cell, but the functions in cells are not one per
// cell: all of them are applied to the first observation, one after the other.
struct Case {
    const char* name;
    std::vector<CellRole> roles;
    std::vector<std::function<void(CellObservation&)>> cells;
    std::string expected;
    // The qualified name is needed because the member called anchor hides the function inside the
    // struct. Rows that stop before this field get the live anchor, while std::nullopt means no
    // anchor at all.
    std::optional<engine::SessionAnchor> anchor = render_loop::anchor();
    bool faulted = false;
};

TEST(RenderStep, TickTable) {
    auto fresh = [](CellObservation& o) { o = CellObservation{}; };
    auto nothing = [](CellObservation&) {};
    // Forgetting the last request makes the active clip look as if it had not been asked for,
    // which brings a seek at once.
    auto new_clip = [](CellObservation& o) { o.requested_clip.reset(); o.requested_samples.reset(); };
    // 48'000 - 40'000 leaves the picture 8'000 samples behind, a little over four frames of 1920.
    // A locate_lead of 8'000 just covers that gap. new_picture is what adds the present to the
    // expected text.
    auto far_behind = [](CellObservation& o) { o.picked_pts = 40'000; o.new_picture = true; };
    // Seconds are the position divided by 48'000. Asking ahead gives (48'000 + 24'000) / 48'000 =
    // 1.5, while a clip not yet requested ignores the same lead_ahead and asks for 1. Rounds that
    // paint nothing end in idle, even after a seek.
    const std::vector<Case> cases = {
        // No live clock: exactly [Idle] whatever the cells say.
        {"no anchor", {CellRole::OnAir}, {new_clip}, "idle", std::nullopt},
        {"faulted", {CellRole::OnAir}, {new_clip}, "idle", anchor(), true},
        {"stale", {CellRole::OnAir}, {new_clip}, "idle", anchor(engine::TransportState::Playing, 1, kNow - 1'000'000'001)},
        {"paused anchors never go stale", {CellRole::OnAir}, {new_clip},
         "seek 0 clip 0 frame 25 until 480000; idle", anchor(engine::TransportState::Located, 0, 1)},
        // Settled cells and empty cells.
        {"settled", {CellRole::OnAir}, {nothing}, "idle"},
        {"empty cell, no park", {CellRole::OnAir}, {fresh}, "idle"},
        {"empty cell showing a frame parks", {CellRole::Idle}, {[](CellObservation& o) { o = {}; o.shown_pts = 5; }},
         "park 0; present [-]"},
        {"empty cell with a request parks", {CellRole::Idle}, {[](CellObservation& o) { o = {}; o.requested_clip = 1; }},
         "park 0; present [-]"},
        {"empty cell repaint", {CellRole::Idle}, {[](CellObservation& o) { o = {}; o.repaint = true; }}, "present [-]"},
        // A new clip asks for the target itself; seconds without an exact frame.
        {"new clip exact", {CellRole::OnAir}, {new_clip}, "seek 0 clip 0 frame 25 until 480000; idle"},
        {"other clip seconds", {CellRole::OnAir},
         {[](CellObservation& o) { o.requested_clip = 3; o.exact.reset(); o.target.reset(); o.lead_ahead = 24'000; }},
         "seek 0 clip 0 s 1 until -; idle"},
        // Aging: a request younger than 250 ms is not repeated for the same clip.
        {"young request, far behind", {CellRole::OnAir}, {far_behind, [](CellObservation& o) { o.request_aged = false; }},
         "present [0]"},
        {"aged request, far behind asks ahead", {CellRole::OnAir},
         {far_behind, [](CellObservation& o) { o.lead_exact = frame(50); o.seek_to = 528'000; }},
         "seek 0 clip 0 frame 50 until 528000; present [0]"},
        {"aged, ahead in seconds", {CellRole::OnAir},
         {far_behind, [](CellObservation& o) { o.lead_exact.reset(); o.seek_to.reset(); o.lead_ahead = 24'000; }},
         "seek 0 clip 0 s 1.5 until -; present [0]"},
        {"close within the locate lead", {CellRole::OnAir}, {far_behind, [](CellObservation& o) { o.locate_lead = 8'000; }},
         "present [0]"},
        {"stuck", {CellRole::OnAir}, {[](CellObservation& o) { o.stuck = true; }}, "seek 0 clip 0 frame 25 until 480000; idle"},
        // behind / in_window / same_request.
        {"behind out of window", {CellRole::Program}, {[](CellObservation& o) { o.behind = true; }},
         "seek 0 clip 0 frame 25 until 480000; idle"},
        {"behind, same request", {CellRole::Program}, {[](CellObservation& o) { o.behind = o.same_request = true; }}, "idle"},
        {"behind in window, close", {CellRole::Program}, {[](CellObservation& o) { o.behind = o.in_window = true; }}, "idle"},
        {"nothing picked, ring far ahead", {CellRole::OnAir},
         {[](CellObservation& o) { o.picked_pts.reset(); o.ring_oldest = 60'000; }}, "seek 0 clip 0 frame 25 until 480000; idle"},
        {"nothing picked, ring far ahead, in window", {CellRole::OnAir},
         {[](CellObservation& o) { o.picked_pts.reset(); o.ring_oldest = 60'000; o.in_window = true; }}, "idle"},
        {"frozen without a frame", {CellRole::OnAir}, {[](CellObservation& o) { o.picked_pts.reset(); o.frozen = true; }},
         "seek 0 clip 0 frame 25 until 480000; idle"},
        {"failed a while elsewhere", {CellRole::OnAir},
         {[](CellObservation& o) { o.failed_a_while = true; o.requested_samples = 1; }}, "seek 0 clip 0 frame 25 until 480000; idle"},
        {"unknown frame period counts as close", {CellRole::OnAir}, {far_behind, [](CellObservation& o) { o.frame_period = 0; }},
         "present [0]"},
        // Pre-roll: same position waits; stuck after aging re-asks; a new position asks at once.
        {"preroll same position", {CellRole::Standby}, {[](CellObservation& o) { o.preroll = true; o.request_aged = false; }},
         "idle"},
        {"preroll aged, not stuck", {CellRole::Standby}, {[](CellObservation& o) { o.preroll = true; }}, "idle"},
        {"preroll stuck", {CellRole::Standby}, {[](CellObservation& o) { o.preroll = o.stuck = true; }},
         "seek 0 clip 0 frame 25 until 480000; idle"},
        {"preroll moved", {CellRole::Standby},
         {[](CellObservation& o) { o.preroll = true; o.request_aged = false; o.requested_samples = 1; }},
         "seek 0 clip 0 frame 25 until 480000; idle"},
        // Hold: no seek; paint only for a repaint.
        {"hold", {CellRole::Idle}, {new_clip, [](CellObservation& o) { o.hold = true; o.new_picture = true; }}, "idle"},
        {"hold with repaint", {CellRole::Idle}, {new_clip, [](CellObservation& o) { o.hold = o.repaint = true; }}, "present [0]"},
        
    };
    for (const auto& c : cases) {
        std::vector<CellLayout> cells;
        for (auto r : c.roles) cells.push_back(CellLayout{"c", "CAM", {}, r});
        // Every row starts again from settled observations, so no change leaks from one row into
        // the next.
        std::vector<CellObservation> obs(c.roles.size(), settled());
        // Order matters: a later function sees, and may overwrite, what an earlier one set, as
        // when a row narrows far_behind.
        for (auto& f : c.cells) f(obs[0]);
        Decisions d;
        tick(c.anchor, kNow, 0, c.faulted, cells, obs, d);
        EXPECT_EQ(text(d), c.expected) << c.name;
    }
}

// Seeks are ordered by role and not by cell index: the on-air cell 1 comes before the idle cell 0.
// The park precedes them all and the present closes the round.
TEST(RenderStep, ScrubbingOrderAndEntries) {
    // Cells: idle (new clip), on-air (new clip), program without a clip showing a frame, a
    // fourth observation past the layout (background, new clip).
    const std::vector<CellLayout> cells = {{"a", "A", {}, CellRole::Idle}, {"b", "B", {}, CellRole::OnAir},
                                           {"c", "C", {}, CellRole::Program}};
    std::vector<CellObservation> obs(4, settled());
    // Clearing the requested clip is enough to bring a seek, even though requested_samples still
    // holds 48'000. obs[2] is left out because it is replaced as a whole below.
    for (auto* o : {&obs[0], &obs[1], &obs[3]}) o->requested_clip.reset();
    // A clip index other than 0 shows in the text that the seek and the painted entry really
    // belong to this cell.
    obs[1].clip = std::pair<size_t, int64_t>{2, 48'000};
    obs[2] = CellObservation{};
    // The frame still on show is what makes this empty cell park; an empty cell with nothing shown
    // or requested stays quiet.
    obs[2].shown_pts = 7;
    Decisions d;
    tick(anchor(), kNow, 0, false, cells, obs, d);
    EXPECT_EQ(text(d),
              "park 2; seek 1 clip 2 frame 25 until 480000; seek 0 clip 0 frame 25 until 480000; "
              "seek 3 clip 0 frame 25 until 480000; present [0,2,-,0]");
    // While scrubbing, background cells get no seek; foreground cells still do.
    tick(anchor(engine::TransportState::Scrubbing), kNow, 0, false, cells, obs, d);
    // The same Decisions object is reused, so this also checks that tick drops the previous
    // round's actions. Cells 0 and 3 lose their seeks but keep their painted entries.
    EXPECT_EQ(text(d), "park 2; seek 1 clip 2 frame 25 until 480000; present [0,2,-,0]");
    // The lists keep their room: a second tick reuses them.
    const auto cap = d.actions.capacity();
    // Back to five actions after a round of three. Had the shorter round given room away, the list
    // would have to grow here and its capacity would change.
    tick(anchor(), kNow, 0, false, cells, obs, d);
    EXPECT_EQ(d.actions.capacity(), cap);
}

}  // namespace
}  // namespace video::render_loop
