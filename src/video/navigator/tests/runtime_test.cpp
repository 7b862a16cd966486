/*
 * Drives the navigator runtime through the whole life of a binding: attach an owner with a
 * timeline, acquire a lease, bind a clip, update or close it, and report paints. The fixture
 * attaches "main" before each of its tests and turns replies into short strings, so that whole
 * sequences can be compared step by step. A bind publishes a snapshot, and completing a paint of
 * it sends an event to the sink given at acquire. Events gathers these under a mutex because a
 * painter thread may deliver them. Leases, receipts and revisions are counters, so the expected
 * numbers depend on the order of the requests.
 */
#include "video/navigator/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace video::navigator {
namespace {

timeline::VideoClip clip(std::string name, int64_t start, int64_t length) {
    timeline::VideoClip c;
    c.clip_name = std::move(name);
    c.start_sample = start;
    c.length_samples = length;
    return c;
}

// Lane "cam": A [0, 48000), B [48000, 96000); "twin" holds two equal clips; "dup" is two lanes.
TimelinePtr make_timeline(std::string generation) {
    // Each call builds a new object. Two timelines with the same generation text therefore still
    // differ as pointers, which the adoption tests rely on.
    auto t = std::make_shared<timeline::VideoTimeline>();
    t->generation = std::move(generation);
    t->lanes.emplace_back("cam", "k-cam", std::vector{clip("A", 0, 48000), clip("B", 48000, 48000)});
    t->lanes.emplace_back("twin", "k-twin", std::vector{clip("C", 0, 48000), clip("C", 0, 48000)});
    t->lanes.emplace_back("dup", "k-dup1", std::vector{clip("D", 0, 48000)});
    t->lanes.emplace_back("dup", "k-dup2", std::vector{clip("D", 0, 48000)});
    return t;
}

// An opaque-range alpha and a four-corner polygon that the runtime accepts; a test wanting a
// refusal changes one value of it.
Visual visual(double alpha = 0.5) {
    Visual v;
    v.polygon = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
    v.rect_css = {0, 0, 100, 50};
    v.alpha = alpha;
    return v;
}

// Collects what the runtime sends. The sink captures this object by pointer, so the object must
// stay in place for as long as a runtime may call the sink.
struct Events {
    std::mutex m;
    std::vector<NavigatorEvent> got;
    EventSink sink() {
        return std::make_shared<const std::function<std::optional<std::string>(const NavigatorEvent&)>>(
            [this](const NavigatorEvent& e) -> std::optional<std::string> {
                std::lock_guard lock(m);
                got.push_back(e);
                // An empty optional reports that delivery succeeded; a string would be an error.
                return std::nullopt;
            });
    }
    std::vector<NavigatorEvent> take() {
        std::lock_guard lock(m);
        // Swapping in an empty vector means each take() returns just the events since the previous
        // one.
        return std::exchange(got, {});
    }
};

struct NavigatorRuntime : ::testing::Test {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    TimelinePtr tl = make_timeline("g1");
    Events events;
    std::optional<Attachment> att;
    std::string last_receipt;

    void SetUp() override {
        rt->wake = [] {};
        attach(tl);
    }
    // Attaching has two steps, and commands are refused until finish_attach has succeeded. If
    // prepare_attach returns its error string instead of a handle, std::get throws. att is
    // overwritten, so a test that needs the older handle must copy it first.
    void attach(TimelinePtr t, std::string owner = "main") {
        auto a = prepare_attach(rt, std::move(owner), std::move(t));
        att = std::get<Attachment>(a);
        ASSERT_TRUE(finish_attach(*att));
    }
    // The sink defaults to null because acquire is the one request that takes a channel; other
    // requests are refused if they bring one.
    std::variant<Reply, std::string> send(const Request& q, EventSink sink = nullptr, std::string_view label = "main") {
        return rt->dispatch(label, q, std::move(sink));
    }
    // Returns the new lease, or the refusal text behind "error: ", so that a caller can compare
    // either with one string.
    std::string acquire() {
        auto r = send(Acquire{1}, events.sink());
        if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
        return std::get<AcquireReply>(std::get<Reply>(r)).lease;
    }
    static Head head(std::string lease, uint64_t ctx, uint64_t rev) { return Head{1, std::move(lease), ctx, rev}; }
    static Bind bind_req(std::string lease, uint64_t ctx, uint64_t rev, std::string clip_name = "A",
                         std::string device = "cam", std::string gen = "g1", int64_t at = 10) {
        Bind b;
        b.head = head(std::move(lease), ctx, rev);
        b.expected_generation = std::move(gen);
        b.device_id = std::move(device);
        b.segment = {std::move(clip_name), clip_name == "B" ? 48000 : 0, 48000, 0};
        b.at_sample = at;
        b.visual = visual();
        return b;
    }
    // "bound:<receipt>", "accepted", "accepted:<reason>" or the reason of a refused request.
    std::string outcome(const std::variant<Reply, std::string>& r) {
        // Command refusals arrive as a plain string, while protocol refusals arrive as a
        // MutationReply with a reason. The prefix keeps the two apart.
        if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
        const auto& m = std::get<MutationReply>(std::get<Reply>(r));
        if (m.receipt) last_receipt = *m.receipt;
        // Tested before accepted, since a bound reply is accepted as well. The dereference needs a
        // bound reply to carry a receipt, and the last return likewise needs a refused one to
        // carry a reason.
        if (m.bound) return "bound:" + *m.receipt;
        if (m.accepted) return m.reason ? "accepted:" + std::string(reason_text(*m.reason)) : "accepted";
        return std::string(reason_text(*m.reason));
    }
    // arg depends on op: for 'b' it is the clip, with empty meaning "A", and for 'u' the receipt.
    // 'a' ignores all other arguments, and any unlisted letter closes.
    std::string step(char op, std::string lease, uint64_t ctx, uint64_t rev, std::string arg) {
        switch (op) {
        case 'a': return acquire();
        case 'b': return outcome(send(bind_req(lease, ctx, rev, arg.empty() ? "A" : arg)));
        case 'u': return outcome(send(Update{head(lease, ctx, rev), arg, visual()}));
        default: return outcome(send(Close{head(lease, ctx, rev)}));
        }
    }
};

struct Step {
    char op;
    const char* lease;
    uint64_t ctx, rev;
    const char* arg;  // bind: the clip; update: the receipt
    const char* expect;
};

// Issuing lease 2 does not by itself unseat lease 1, which can still bind. The takeover comes when
// a close arrives under lease 2, even for a context that was never bound; after that lease 1 is
// stale. An update under lease 2 with a receipt it does not hold is refused and leaves lease 1
// working.
TEST_F(NavigatorRuntime, LeaseRuleScenarios) {
    // Revisions may skip numbers but not repeat or go back: after 1 and 3, both 2 and 3 are stale.
    // A bind refused for a closed context still uses up its revision, so sending revision 2 again
    // gives stale_revision instead of closed_context. Context ids start at 1, and both ids and
    // revisions end at 9007199254740991, which is 2^53 - 1; values outside are reported as
    // stale_revision.
    const struct {
        const char* name;
        // Step order matters within a scenario, since each expectation builds on the state left by
        // the steps before it. An unresolved segment is accepted but issues no receipt, so the
        // update that follows with receipt "1" finds nothing.
        std::vector<Step> steps;
    } scenarios[] = {
        {"takeover by a close of a newer lease",
         {{'a', "", 0, 0, "", "1"}, {'b', "1", 1, 1, "", "bound:1"}, {'a', "", 0, 0, "", "2"},
          {'c', "2", 5, 1, "", "accepted"}, {'u', "1", 1, 2, "1", "stale_lease"}}},
        {"revisions strictly increase",
         {{'a', "", 0, 0, "", "1"}, {'b', "1", 1, 1, "", "bound:1"}, {'u', "1", 1, 3, "1", "bound:1"},
          {'u', "1", 1, 2, "1", "stale_revision"}, {'u', "1", 1, 3, "1", "stale_revision"}}},
        {"closed contexts",
         {{'a', "", 0, 0, "", "1"}, {'c', "1", 2, 1, "", "accepted"}, {'b', "1", 2, 2, "", "closed_context"},
          {'b', "1", 2, 2, "", "stale_revision"}, {'b', "1", 3, 3, "", "bound:1"},
          {'b', "1", 2, 4, "", "closed_context"}}},
        {"re-binding a context issues a new receipt",
         {{'a', "", 0, 0, "", "1"}, {'b', "1", 1, 1, "", "bound:1"}, {'b', "1", 1, 2, "", "bound:2"},
          {'u', "1", 1, 3, "1", "unknown_receipt"}, {'u', "1", 1, 4, "2", "bound:2"}}},
        {"an update under a newer lease is no takeover",
         {{'a', "", 0, 0, "", "1"}, {'a', "", 0, 0, "", "2"}, {'b', "1", 1, 1, "", "bound:1"},
          {'u', "2", 1, 1, "1", "unknown_receipt"}, {'u', "1", 1, 2, "1", "bound:1"}}},
        {"leases that are not tokens or not issued",
         {{'a', "", 0, 0, "", "1"}, {'b', "007", 1, 1, "", "stale_lease"}, {'b', "+1", 1, 1, "", "stale_lease"},
          {'b', "0", 1, 1, "", "stale_lease"}, {'b', "100000000000000000001", 1, 1, "", "stale_lease"},
          {'b', "2", 1, 1, "", "stale_lease"}}},
        {"head ranges",
         {{'a', "", 0, 0, "", "1"}, {'b', "1", 0, 1, "", "stale_revision"},
          {'b', "1", 9007199254740992ull, 1, "", "stale_revision"}, {'b', "1", 1, 9007199254740992ull, "", "stale_revision"},
          {'b', "1", 9007199254740991ull, 9007199254740991ull, "", "bound:1"}}},
        {"segments that do not resolve",
         {{'a', "", 0, 0, "", "1"}, {'b', "1", 1, 1, "X", "accepted:unresolved_segment"},
          {'b', "1", 1, 2, "B", "accepted:unresolved_segment"},  // at_sample 10 lies in A
          {'u', "1", 1, 3, "1", "unknown_receipt"}}},
    };
    for (const auto& s : scenarios) {
        // A new runtime restarts the counters, which is why every scenario can expect its first
        // lease and first receipt to be "1".
        rt = std::make_shared<Runtime>();
        rt->wake = [] {};
        attach(tl);
        int i = 0;
        for (const auto& st : s.steps)
            EXPECT_EQ(step(st.op, st.lease, st.ctx, st.rev, st.arg), st.expect) << s.name << ", step " << i++;
    }
}

TEST_F(NavigatorRuntime, ResolutionAndGenerationRefusals) {
    const std::string lease = acquire();
    // "C" matches two equal clips and "D" two lanes with one device id, and an ambiguous match
    // counts as unresolved. Clip ranges leave out their end: A covers 0 to 47999, so sample 48000
    // lies outside it, as does -1.
    const struct {
        Bind bind;
        const char* expect;
    } cases[] = {
        {bind_req(lease, 1, 1, "C", "twin"), "accepted:unresolved_segment"},
        {bind_req(lease, 1, 2, "D", "dup"), "accepted:unresolved_segment"},
        {bind_req(lease, 1, 3, "A", "cam", "g0"), "accepted:generation_mismatch"},
        {bind_req(lease, 1, 4, "A", "cam", "g1", 48000), "accepted:unresolved_segment"},
        {bind_req(lease, 1, 5, "A", "cam", "g1", -1), "accepted:unresolved_segment"},
    };
    // Revisions climb from 1 to 5 because an accepted request uses up its revision even when
    // nothing gets bound.
    for (const auto& c : cases) EXPECT_EQ(outcome(send(c.bind)), c.expect) << c.bind.head.revision;
    Bind bad = bind_req(lease, 1, 6);
    // Just above 1, the upper limit for alpha. An invalid visual is refused outright, unlike the
    // cases above, which are accepted without being bound.
    bad.visual.alpha = 1.0000001;
    EXPECT_EQ(outcome(send(bad)), "invalid_visual");
    EXPECT_EQ(rt->snapshot(), nullptr);  // nothing was drawn
    // The reply echoes the lease byte for byte, token or not.
    auto r = std::get<MutationReply>(std::get<Reply>(send(bind_req("007", 1, 7))));
    EXPECT_EQ(r.lease, "007");
    EXPECT_FALSE(r.receipt);
}

TEST_F(NavigatorRuntime, TimelineAdoptedBetweenBindPhases) {
    const std::string lease = acquire();
    // The hook runs inside the bind, after the revision is admitted but before the binding is
    // published. The timeline it adopts has the same generation text, yet the bind must fail, so
    // comparing the texts alone would not be enough.
    rt->between_bind_phases = [&] { ASSERT_TRUE(adopt(*att, make_timeline("g1"))); };
    auto r = std::get<MutationReply>(std::get<Reply>(send(bind_req(lease, 1, 1))));
    EXPECT_FALSE(r.accepted);
    EXPECT_FALSE(r.bound);
    EXPECT_EQ(r.reason, RejectReason::GenerationMismatch);
    // Cleared so that the following binds do not swap the timeline again.
    rt->between_bind_phases = nullptr;
    // The revision was used up by the admission.
    EXPECT_EQ(outcome(send(bind_req(lease, 1, 1))), "stale_revision");
    // The receipt is still "1": the bind that failed between the phases issued none.
    EXPECT_EQ(outcome(send(bind_req(lease, 1, 2))), "bound:1");
}

// Each case also shows which check comes first, because several requests break more than one rule.
TEST_F(NavigatorRuntime, CommandRefusalTexts) {
    auto other = std::make_shared<Runtime>();
    other->wake = [] {};
    EXPECT_EQ(std::get<std::string>(send(Acquire{2}, events.sink())), "unsupported navigator schema");
    // No lease has been issued yet, but the schema is checked before the lease.
    EXPECT_EQ(std::get<std::string>(send(Close{Head{0, "1", 1, 1}})), "unsupported navigator schema");
    EXPECT_EQ(std::get<std::string>(send(bind_req("1", 1, 1), events.sink())), "Channel is Acquire-only");
    EXPECT_EQ(std::get<std::string>(send(Acquire{1}, events.sink(), "other")), "navigator has no matching attached owner");
    // This acquire lacks both an owner and a channel, and the owner is reported. The next line has
    // the owner and so reaches the channel check.
    EXPECT_EQ(std::get<std::string>(other->dispatch("main", Acquire{1}, nullptr)), "navigator has no matching attached owner");
    EXPECT_EQ(std::get<std::string>(send(Acquire{1})), "navigator acquire requires a Channel");
    // Prepared but not finished: refused.
    auto pending = std::get<Attachment>(prepare_attach(other, "main", tl));
    EXPECT_EQ(std::get<std::string>(other->dispatch("main", Acquire{1}, events.sink())),
              "navigator has no matching attached owner");
    // Attached without a timeline.
    attach(nullptr);
    // A lease can be had without a timeline, while bind and close both need one.
    const std::string lease = acquire();
    EXPECT_EQ(std::get<std::string>(send(bind_req(lease, 1, 1))), "navigator has no adopted timeline");
    EXPECT_EQ(std::get<std::string>(send(Close{head(lease, 1, 1)})), "navigator has no adopted timeline");
    // With the counter at its maximum there is no next lease number, and acquire must refuse
    // rather than wrap around to 0.
    rt->inspect([](Runtime::State& s) { s.controller.last_issued_lease = UINT64_MAX; });
    EXPECT_EQ(acquire(), "error: navigator leases exhausted");
    (void)pending;
}

TEST_F(NavigatorRuntime, PendingLeasesAreBounded) {
    std::string newest;
    // None of these leases is used, so all 64 stay pending and fill the limit.
    for (int i = 0; i < 64; ++i) newest = acquire();
    EXPECT_EQ(newest, "64");
    EXPECT_EQ(acquire(), "error: navigator pending leases exhausted");
    EXPECT_EQ(step('c', newest, 1, 1, ""), "accepted");
    // The close under lease 64 took over and dropped the 63 older channels, leaving its own.
    EXPECT_EQ(rt->inspect([](Runtime::State& s) { return s.channels.size(); }), 1u);
    // The refused acquire used no number, so the lease after 64 is 65.
    EXPECT_EQ(acquire(), "65");
    EXPECT_EQ(step('b', "63", 1, 1, ""), "stale_lease");
}

TEST_F(NavigatorRuntime, AvailableOncePerReceipt) {
    const std::string lease = acquire();
    ASSERT_EQ(step('b', lease, 1, 3, ""), "bound:1");
    auto snap = att->snapshot();
    ASSERT_TRUE(snap);
    // Four conditions of a paint, and all must hold for an announcement; further down, the first
    // three are each turned off in turn.
    const Conditions shown{true, true, true, true};
    completed(*att, snap->ticket, snap->revision, MatchPrecision::LegacyPts, shown);
    // The second completion of the same receipt must stay silent, so one event is expected for the
    // two calls.
    completed(*att, snap->ticket, snap->revision, MatchPrecision::LegacyPts, shown);
    auto got = events.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(to_json(got[0]),
              R"({"schema_version":1,"type":"navigator.available","lease":"1","context_id":1,"receipt":"1","bind_revision":3,"event_seq":1,"generation":"g1","rendered_revision":3,"available":true,"precision":"legacy_pts","reason":null})");
    // An update keeps receipt "1", which has already been announced, so completing revision 7
    // sends nothing.
    ASSERT_EQ(step('u', lease, 1, 7, "1"), "bound:1");
    snap = att->snapshot();
    completed(*att, snap->ticket, 7, MatchPrecision::LegacyPts, shown);
    EXPECT_TRUE(events.take().empty());
    // A new receipt is announced again; a revision above the published one, or a paint that was
    // not presented or failed, announces nothing.
    ASSERT_EQ(step('b', lease, 1, 8, ""), "bound:2");
    snap = att->snapshot();
    completed(*att, snap->ticket, 9, MatchPrecision::CanonicalFrame, shown);
    completed(*att, snap->ticket, 8, MatchPrecision::CanonicalFrame, {true, false, true, true});
    completed(*att, snap->ticket, 8, MatchPrecision::CanonicalFrame, {true, true, false, true});
    completed(*att, snap->ticket, 8, MatchPrecision::CanonicalFrame, {false, true, true, true});
    EXPECT_TRUE(events.take().empty());
    // Receipt "2" is still unannounced and now spans revisions 8 to 10. A late paint of 9
    // therefore counts, although the latest one published is 10.
    ASSERT_EQ(step('u', lease, 1, 10, "2"), "bound:2");
    snap = att->snapshot();
    completed(*att, snap->ticket, 9, MatchPrecision::CanonicalFrame, shown);  // 8 <= 9 <= 10
    got = events.take();
    ASSERT_EQ(got.size(), 1u);
    // The silent completions used no sequence number: the first receipt's event was 1 and this one
    // is 2.
    EXPECT_EQ(got[0].event_seq, 2u);
    EXPECT_EQ(got[0].rendered_revision, 9u);
    EXPECT_EQ(got[0].bind_revision, 8u);
}

TEST_F(NavigatorRuntime, AttachmentChanges) {
    const std::string lease = acquire();
    ASSERT_EQ(step('b', lease, 1, 1, ""), "bound:1");
    // The same timeline object: nothing happens.
    EXPECT_TRUE(adopt(*att, tl));
    EXPECT_TRUE(att->snapshot());
    // Another timeline: invalidated, the lease stays valid.
    auto tl2 = make_timeline("g2");
    EXPECT_TRUE(adopt(*att, tl2));
    EXPECT_FALSE(rt->snapshot());
    auto got = events.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, "timeline_changed");
    // The event names the generation the lost binding belonged to, not the newly adopted one.
    EXPECT_EQ(got[0].generation, "g1");
    EXPECT_EQ(got[0].event_seq, 1u);
    EXPECT_EQ(outcome(send(bind_req(lease, 1, 2, "A", "cam", "g2"))), "bound:2");

    // Re-attaching revokes every lease and tells the holder.
    const Attachment old = *att;
    // Unlike adopt, attaching replaces the attachment even though the timeline object is the same.
    attach(tl2);
    got = events.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, "attach_replaced");
    EXPECT_EQ(got[0].event_seq, 2u);
    EXPECT_EQ(outcome(send(bind_req(lease, 1, 3, "A", "cam", "g2"))), "stale_lease");
    // Handles of the older epoch change nothing.
    EXPECT_FALSE(invalidate(old, "stop_previous"));
    EXPECT_FALSE(adopt(old, tl));
    EXPECT_FALSE(finish_attach(old));
    const std::string lease2 = acquire();
    // Lease and receipt numbers run on across attachments, so an old one cannot match a new one.
    // Revisions start over: the new lease binds with revision 1 again.
    EXPECT_EQ(lease2, "2");
    EXPECT_EQ(outcome(send(bind_req(lease2, 1, 1, "A", "cam", "g2"))), "bound:3");
    EXPECT_TRUE(invalidate(*att, "stop_previous"));
    got = events.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].reason, "stop_previous");
    EXPECT_EQ(std::get<std::string>(send(Acquire{1}, events.sink())), "navigator has no matching attached owner");
    // The first invalidate ended the attachment, so its own handle no longer has any effect.
    EXPECT_FALSE(invalidate(*att, "stop_previous"));
}

TEST_F(NavigatorRuntime, EpochsExhausted) {
    // Set directly, as no test could reach this count by attaching.
    rt->inspect([](Runtime::State& s) { s.epoch = UINT64_MAX; });
    EXPECT_EQ(std::get<std::string>(prepare_attach(rt, "main", tl)), "navigator attachment epochs exhausted");
    // SetUp had attached "main", but after the refused prepare the runtime takes no commands for
    // it.
    EXPECT_EQ(std::get<std::string>(send(Acquire{1}, events.sink())), "navigator has no matching attached owner");
}

// The sink calls back into the runtime from within a delivery. If the runtime held a plain mutex
// while calling the sink, completed() would hang here.
TEST_F(NavigatorRuntime, SinkReenteringDispatchDoesNotDeadlock) {
    std::atomic<int> calls{0};
    std::string reply;
    auto sink = std::make_shared<const std::function<std::optional<std::string>(const NavigatorEvent&)>>(
        [&](const NavigatorEvent&) -> std::optional<std::string> {
            ++calls;
            // Revision 2 follows the bind's revision 1, so the close is valid and removes the
            // binding during its own announcement.
            auto r = rt->dispatch("main", Close{head("1", 1, 2)}, nullptr);
            reply = outcome(r);
            return std::string("closed channel");  // the error is dropped
        });
    ASSERT_EQ(std::get<AcquireReply>(std::get<Reply>(send(Acquire{1}, sink))).lease, "1");
    ASSERT_EQ(step('b', "1", 1, 1, ""), "bound:1");
    auto snap = att->snapshot();
    completed(*att, snap->ticket, 1, MatchPrecision::CanonicalFrame, {true, true, true, true});
    // The close made inside the sink raises no event of its own; otherwise the sink would be
    // entered again.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(reply, "accepted");
    EXPECT_FALSE(rt->snapshot());
}

TEST(NavigatorMatching, LegacyToleranceAndGuards) {
    auto tl = make_timeline("g1");
    Binding b{std::make_shared<const std::string>("g1"), std::make_shared<const std::string>("cam"),
              std::make_shared<const std::string>("k-cam"), 0, false};
    FrameOrigin origin{std::make_shared<const LaneBinding>(LaneBinding{"cam", "k-cam"}), 0, 1, 1601, 0};
    // At 24000 the seconds target is 0.5 s, 24000 samples; 1601 / 2 = 800.
    EXPECT_EQ(matching(b, *tl, 24000, origin, true, std::nullopt, 24800), MatchPrecision::LegacyPts);
    // The tolerance works in both directions and includes its edge: 24000 - 800 = 23200 and 24000
    // + 800 = 24800 match, while 24801 does not.
    EXPECT_EQ(matching(b, *tl, 24000, origin, true, std::nullopt, 23200), MatchPrecision::LegacyPts);
    EXPECT_EQ(matching(b, *tl, 24000, origin, true, std::nullopt, 24801), std::nullopt);
    // With this flag set the tolerance shrinks from 800 samples to 1, so 24001 matches and 24002
    // does not.
    b.legacy_vfr_known = true;
    EXPECT_EQ(matching(b, *tl, 24000, origin, true, std::nullopt, 24001), MatchPrecision::LegacyPts);
    EXPECT_EQ(matching(b, *tl, 24000, origin, true, std::nullopt, 24002), std::nullopt);
    EXPECT_EQ(matching(b, *tl, 24000, origin, false, std::nullopt, 24000), std::nullopt);  // feeder moved on
    EXPECT_EQ(matching(b, *tl, 50000, origin, true, std::nullopt, 24000), std::nullopt);   // clip B is showing
    FrameOrigin other = origin;
    // The device is the same but the lane key differs, so a frame from an earlier lane under this
    // name is not taken for the bound one.
    other.lane = std::make_shared<const LaneBinding>(LaneBinding{"cam", "k-old"});
    EXPECT_EQ(matching(b, *tl, 24000, other, true, std::nullopt, 24000), std::nullopt);
    EXPECT_EQ(matching(b, *make_timeline("g2"), 24000, origin, true, std::nullopt, 24000), std::nullopt);
}

TEST_F(NavigatorRuntime, NavigatorForPaint) {
    const std::string lease = acquire();
    ASSERT_EQ(step('b', lease, 1, 1, ""), "bound:1");
    FrameOrigin origin{std::make_shared<const LaneBinding>(LaneBinding{"cam", "k-cam"}), 0, 1, 1601, 0};
    // The cell holds a pointer to origin, so origin must outlive the calls that use the cell.
    PaintCell cell{2, "cam", &origin, true, std::nullopt, 24000};
    auto p = navigator_for_paint(*att, *tl, 24000, {cell});
    ASSERT_TRUE(p);
    // The result names the cell by its own number, 2, and not by its position in the list, which
    // is 0.
    EXPECT_EQ(p->cell, 2u);
    EXPECT_FALSE(navigator_for_paint(*att, *tl, 24000, {cell, cell}));  // two program cells show the camera
    // Completing through the returned paint ends in the same announcement as calling completed()
    // with a ticket and revision.
    paint_completed(*p, {true, true, true, true});
    EXPECT_EQ(events.take().size(), 1u);
}

// Requests, paints and completions from several threads at once (run under TSan).
TEST_F(NavigatorRuntime, ConcurrentCommandsAndPaints) {
    const std::string lease = acquire();
    std::atomic<bool> done{false};
    // The painter reads att and tl without a lock, so the main thread must not attach or reassign
    // them until the join.
    std::thread painter([&] {
        FrameOrigin origin{std::make_shared<const LaneBinding>(LaneBinding{"cam", "k-cam"}), 0, 1, 1601, 0};
        while (!done.load()) {
            if (auto p = navigator_for_paint(*att, *tl, 24000, {PaintCell{0, "cam", &origin, true, std::nullopt, 24000}}))
                paint_completed(*p, {true, true, true, true});
        }
    });
    uint64_t rev = 0;
    for (int i = 0; i < 200; ++i) {
        // Every request takes a fresh revision, so the 200 rounds use 1 to 400 and none is refused
        // for repeating a number.
        send(bind_req(lease, 1, ++rev));
        send(Update{head(lease, 1, ++rev), last_receipt, visual()});
    }
    // Must come before the join, because the painter loops until it sees the flag.
    done = true;
    painter.join();
    // How many events arrive depends on timing, so just their type is checked: binding again must
    // not send an invalidation.
    for (const auto& e : events.take()) EXPECT_EQ(e.type, std::string("navigator.available"));
}

}  // namespace
}  // namespace video::navigator
