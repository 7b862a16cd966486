/*
 * Decides which navigator requests take effect and what the overlay may show. An attachment is
 * opened by prepare_attach and enabled by finish_attach; then a lease is acquired, a bind resolves
 * a segment against the timeline and publishes a snapshot, and updates or a close change or remove
 * it. The render side reads that snapshot in navigator_for_paint and reports back through
 * paint_completed. State changes happen under one mutex, while events are built under it but sent
 * after it is released. Epochs, leases, revisions and receipts let late calls be recognised and
 * refused.
 */
#include "video/navigator/runtime.h"

#include <algorithm>
#include <cstdlib>

#include "video/wake.h"

namespace video::navigator {
namespace {

constexpr char kAcquireOnly[] = "Channel is Acquire-only";
constexpr char kNoOwner[] = "navigator has no matching attached owner";
constexpr char kNeedsChannel[] = "navigator acquire requires a Channel";
constexpr char kPendingExhausted[] = "navigator pending leases exhausted";
constexpr char kLeasesExhausted[] = "navigator leases exhausted";
constexpr char kNoTimeline[] = "navigator has no adopted timeline";
constexpr char kUnsupported[] = "unsupported navigator schema";
constexpr char kEpochsExhausted[] = "navigator attachment epochs exhausted";
// Limits the channels of leases other than the current one; the current lease's own channel is not
// counted.
constexpr size_t kMaxPending = 64;
// Below this magnitude a double holds every integer exactly.
constexpr int64_t kLimit53 = int64_t{1} << 53;

// Zero is refused because the controller's counters use it for "nothing yet".
bool served(uint64_t v) { return v >= 1 && v <= kMaxServed; }
bool below_53(int64_t v) { return v > -kLimit53 && v < kLimit53; }
// The pointer test settles shared strings and two nulls cheaply; otherwise the contents decide,
// and a single null is unequal to any text.
bool same_text(const SharedText& a, const SharedText& b) { return a == b || (a && b && *a == *b); }

// Leaves `accepted` as it came in: false for refusals in reserve, but still true in commit_bind,
// where the bind was admitted earlier.
MutationReply fail(MutationReply r, RejectReason why) {
    r.reason = why;
    return r;
}

}  // namespace

bool Ticket::operator==(const Ticket& o) const {
    return lease == o.lease && receipt == o.receipt && same_text(generation, o.generation) &&
           context_id == o.context_id && bind_revision == o.bind_revision;
}

// Counts up before formatting, so the first lease is "1" and 0 can mean that no lease is current.
// Issuing does not make a lease current; its first admitted bind or close does that in reserve.
std::string Controller::acquire() {
    if (last_issued_lease == UINT64_MAX) return {};
    return std::to_string(++last_issued_lease);
}

// The order of the checks matters. Nothing changes until a newer lease takes over, and once the
// revision is recorded it stays spent, even if a later check refuses the request.
MutationReply Controller::reserve(const Head& h, const char* op, const std::string& generation, const Visual* visual,
                                  const std::string* receipt) {
    MutationReply r{h.lease, std::nullopt, op, h.context_id, h.revision, false, false, std::nullopt};
    const std::string_view o(op);
    const auto lease = parse_token(h.lease);
    // With floor 3, current lease 5 and last issued 7, leases 5, 6 and 7 pass while 4 and 8 are
    // stale.
    if (!lease || !(lease_floor < *lease && *lease <= last_issued_lease && *lease >= current_lease))
        return fail(r, RejectReason::StaleLease);
    if (h.schema_version != kSchemaVersion || !served(h.context_id) || !served(h.revision))
        return fail(r, RejectReason::StaleRevision);
    if (o != "close" && (!visual || !valid_visual(*visual))) return fail(r, RejectReason::InvalidVisual);
    // An update cannot take over from the current lease, since it refers to a receipt that a newer
    // lease does not have yet.
    if (o == "update" && *lease != current_lease) return fail(r, RejectReason::UnknownReceipt);
    // A newer lease starts its own numbering, so its revisions and contexts may begin at 1 again.
    // last_receipt is not reset, which keeps receipts distinct across leases.
    if (*lease > current_lease) {
        current_lease = *lease;
        last_revision = closed_through = bound_context = 0;
        clear_binding();
    }
    // Revisions must rise strictly within a lease, so a repeated or reordered request is refused.
    // Gaps are fine: 4 may be followed by 9.
    if (h.revision <= last_revision) return fail(r, RejectReason::StaleRevision);
    last_revision = h.revision;
    if (o == "close") {
        // Closing a context closes all lower ones too. With context 7 bound, closing 5 leaves the
        // binding alone, while closing 7 or 8 clears it.
        closed_through = std::max(closed_through, h.context_id);
        if (bound_context <= h.context_id) clear_binding();
        r.accepted = true;
        return r;
    }
    // With contexts closed through 5 and 7 bound, 6 is refused although it was not closed, while 7
    // and 8 go on.
    if (!(h.context_id > closed_through && h.context_id >= bound_context)) return fail(r, RejectReason::ClosedContext);
    if (o == "bind") {
        // Moving to a higher context closes the one bound before, so late requests for it are
        // refused.
        if (h.context_id > bound_context) {
            closed_through = std::max(closed_through, bound_context);
            bound_context = h.context_id;
        }
        // The old binding goes at admission, before the new segment is resolved. commit_bind
        // relies on finding both the binding and the receipt empty.
        clear_binding();
        r.accepted = true;
        return r;
    }
    if (!receipt || h.context_id != bound_context || !current_receipt || *current_receipt != *receipt || !binding)
        return fail(r, RejectReason::UnknownReceipt);
    // The binding was resolved against another timeline generation, so it is dropped here;
    // dispatch sees it gone and withdraws the snapshot.
    if (!binding->first.generation || *binding->first.generation != generation) {
        clear_binding();
        return fail(r, RejectReason::GenerationMismatch);
    }
    // Only the visual changes. Clip and receipt stay, so the page goes on using the receipt from
    // its bind.
    binding->second = *visual;
    r.accepted = r.bound = true;
    r.receipt = current_receipt;
    return r;
}

// Checks the controller again because the lock may have been released since reserve: the lease,
// revision and context must still be the ones this bind set.
MutationReply Controller::commit_bind(const Head& h, Binding b, const Visual& visual, MutationReply r) {
    const auto lease = parse_token(h.lease);
    if (!lease || *lease != current_lease || current_lease <= lease_floor) return fail(r, RejectReason::StaleLease);
    if (h.revision != last_revision) return fail(r, RejectReason::StaleRevision);
    if (h.context_id != bound_context || h.context_id <= closed_through) return fail(r, RejectReason::ClosedContext);
    // A receipt or binding already in place means the slot is taken. The counter test comes before
    // the increment, so receipts never wrap to 0.
    if (current_receipt || binding || last_receipt == UINT64_MAX) return fail(r, RejectReason::UnknownReceipt);
    current_receipt = std::to_string(++last_receipt);
    binding.emplace(std::move(b), visual);
    r.bound = true;
    r.receipt = current_receipt;
    return r;
}

std::optional<Binding> resolve(const timeline::VideoTimeline& t, const std::string& expected_generation,
                               const std::string& device_id, const Segment& s, int64_t at_sample,
                               bool legacy_vfr_known) {
    // Lengths are limited before the text is compared with the timeline's own generation.
    if (expected_generation.empty() || expected_generation.size() > 256 || expected_generation != t.generation)
        return std::nullopt;
    if (device_id.empty() || device_id.size() > 256 || s.clip_name.empty() || s.clip_name.size() > 4096 ||
        s.length_samples < 1)
        return std::nullopt;
    if (!below_53(s.start_sample) || !below_53(s.length_samples) || !below_53(s.src_offset_sample) ||
        !below_53(at_sample))
        return std::nullopt;
    // The end is limited like the inputs: a start of 2^53 - 1 with length 1 passes the single
    // checks, but ends at 2^53 and is refused.
    int64_t end = 0;
    if (__builtin_add_overflow(s.start_sample, s.length_samples, &end) || !below_53(end)) return std::nullopt;
    const timeline::VideoLane* lane = nullptr;
    for (const auto& l : t.lanes) {
        if (l.device_id() != device_id) continue;
        // Two lanes for one device make the request ambiguous, so it fails rather than picking the
        // first.
        if (lane) return std::nullopt;
        lane = &l;
    }
    if (!lane) return std::nullopt;
    std::optional<size_t> index;
    for (size_t i = 0; i < lane->clips().size(); ++i) {
        const auto& c = lane->clips()[i];
        if (c.clip_name != s.clip_name || c.start_sample != s.start_sample || c.length_samples != s.length_samples ||
            c.src_offset_sample != s.src_offset_sample)
            continue;
        // The same rule for clips: two clips equal in all four values cannot be told apart.
        if (index) return std::nullopt;
        index = i;
    }
    if (!index) return std::nullopt;
    // The sample must also lead to the clip that was named, which ties the segment to the position
    // the page was showing.
    const auto target = lane->seek_target_at(at_sample);
    if (!target || target->first != *index) return std::nullopt;
    // The texts are copied into shared strings, so the binding outlives both the request and the
    // timeline, and later copies of it stay cheap.
    return Binding{std::make_shared<const std::string>(expected_generation),
                   std::make_shared<const std::string>(device_id), std::make_shared<const std::string>(lane->key()),
                   *index, legacy_vfr_known};
}

Runtime::Runtime() : wake([] { render_loop::wake(); }), cell_(nullptr) {}

// Between prepare_attach and finish_attach the owner is set but this is still false, so requests
// are turned away until the attachment is complete.
bool Runtime::attached_to(std::string_view label) const {
    return state_.attach_finished && state_.owner && *state_.owner == label;
}

// Drops leases older than the current one and keeps newer ones that have not been used yet: with 5
// current, "4" goes, "5" and "6" stay. Both maps follow the same rule, so a channel keeps its
// counter.
void Runtime::prune_leases() {
    const uint64_t current = state_.controller.current_lease;
    auto stale = [current](const std::string& key) {
        const auto t = parse_token(key);
        return !t || *t < current;
    };
    std::erase_if(state_.channels, [&](const auto& e) { return stale(e.first); });
    std::erase_if(state_.event_seqs, [&](const auto& e) { return stale(e.first); });
}

void Runtime::unpublish() {
    if (cell_.load()) cell_.store(nullptr);
}

// Each publish makes a new immutable snapshot, so a reader holding the previous one keeps a
// consistent copy alive.
void Runtime::publish(RenderSnapshot s) { cell_.store(std::make_shared<const RenderSnapshot>(std::move(s))); }

// Needs the lock held. It numbers and builds the event but does not send it; the result pairs it
// with a copy of the sink, so the channel may be erased before emit runs. Empty when the lease has
// no channel.
Runtime::Pending Runtime::event_locked(const Ticket& t, bool available, std::optional<uint64_t> rendered_revision,
                                       std::optional<MatchPrecision> precision, std::optional<std::string> reason) {
    auto seq = state_.event_seqs.find(t.lease);
    if (seq == state_.event_seqs.end()) return std::nullopt;
    // Once the counter reaches the largest served value no further event can be numbered, so the
    // binding and its snapshot are withdrawn.
    if (seq->second >= kMaxServed) {
        state_.controller.clear_binding();
        state_.rendered_receipt.reset();
        unpublish();
        return std::nullopt;
    }
    auto ch = state_.channels.find(t.lease);
    if (ch == state_.channels.end()) return std::nullopt;
    // The number is taken only after a channel was found, so the first event of a lease has
    // event_seq 1.
    seq->second += 1;
    NavigatorEvent e;
    e.type = available ? "navigator.available" : "navigator.invalidated";
    e.lease = t.lease;
    e.context_id = t.context_id;
    e.receipt = t.receipt;
    e.bind_revision = t.bind_revision;
    e.event_seq = seq->second;
    e.generation = t.generation ? *t.generation : std::string();
    e.rendered_revision = rendered_revision;
    e.available = available;
    e.precision = precision;
    e.reason = std::move(reason);
    return std::make_pair(ch->second, std::move(e));
}

// Call this after releasing the lock: the sink is outside code, and one that called back into the
// runtime would deadlock on the mutex. An error text from the sink is dropped.
void Runtime::emit(Pending p) {
    if (p && p->first && *p->first) (void)(*p->first)(p->second);
}

// The string alternative is an error of the whole command. A request judged and refused by the
// controller comes back as a Reply with a reason instead.
std::variant<Reply, std::string> Runtime::dispatch(std::string_view label, const Request& request, EventSink sink) {
    const uint8_t schema = std::visit(
        [](const auto& r) {
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, Acquire>) return r.schema_version;
            else return r.head.schema_version;
        },
        request);
    if (schema != kSchemaVersion) return std::string(kUnsupported);
    const auto* acquire = std::get_if<Acquire>(&request);
    if (sink && !acquire) return std::string(kAcquireOnly);
    // Must come before the lock below, because bind takes the same mutex itself and releases it
    // midway.
    if (const auto* b = std::get_if<Bind>(&request)) return bind(label, *b);

    std::unique_lock lock(mu_);
    if (!attached_to(label)) return std::string(kNoOwner);
    auto& c = state_.controller;
    if (acquire) {
        if (!sink) return std::string(kNeedsChannel);
        size_t pending = 0;
        // Counts channels whose lease is not current. At 64 of them no further lease is issued
        // until a bind or close prunes older ones or a detach clears them all.
        for (const auto& [key, _] : state_.channels) {
            const auto t = parse_token(key);
            if (!t || *t != c.current_lease) ++pending;
        }
        if (pending >= kMaxPending) return std::string(kPendingExhausted);
        std::string lease = c.acquire();
        if (lease.empty()) return std::string(kLeasesExhausted);
        // Channel and counter are created together; event_locked needs both to produce an event.
        state_.channels[lease] = std::move(sink);
        state_.event_seqs[lease] = 0;
        // Released first because `wake` is a replaceable callback and may enter the runtime again.
        lock.unlock();
        wake();
        return Reply{AcquireReply{std::move(lease)}};
    }
    if (!state_.timeline) return std::string(kNoTimeline);
    MutationReply reply;
    if (const auto* u = std::get_if<Update>(&request)) {
        const auto published = cell_.load();
        reply = c.reserve(u->head, "update", state_.timeline->generation, &u->visual, &u->receipt);
        // The ticket is carried over and only the visual and revision change: after a bind at
        // revision 3 and an update at 5, the snapshot has revision 5 but bind_revision 3. Nothing
        // is republished when no snapshot was up.
        if (reply.bound && published && c.binding) {
            publish({published->ticket, c.binding->first, u->visual, u->head.revision, state_.epoch});
        } else if (!reply.bound && !c.binding) {
            unpublish();
            state_.rendered_receipt.reset();
        }
    } else {
        const auto& cl = std::get<Close>(request);
        reply = c.reserve(cl.head, "close", state_.timeline->generation, nullptr, nullptr);
        // Looks at the binding and not at the reply, since an accepted close of a lower context
        // leaves a higher one showing.
        if (!c.binding) {
            unpublish();
            state_.rendered_receipt.reset();
        }
        // The close may have made a newer lease current, which leaves the older channels stale.
        prune_leases();
    }
    lock.unlock();
    wake();
    return Reply{std::move(reply)};
}

// Runs in two phases: admission under the lock, then resolving without it, then a second check
// under the lock before anything is committed. A request that arrives in between can win, and this
// bind then reports why it lost.
std::variant<Reply, std::string> Runtime::bind(std::string_view label, const Bind& b) {
    std::unique_lock lock(mu_);
    if (!attached_to(label)) return std::string(kNoOwner);
    if (!state_.timeline) return std::string(kNoTimeline);
    auto& c = state_.controller;
    MutationReply reply = c.reserve(b.head, "bind", state_.timeline->generation, &b.visual, nullptr);
    prune_leases();
    // A refused bind has not touched the previous binding, so the published snapshot stays as
    // well.
    if (!reply.accepted) return Reply{std::move(reply)};
    // Admission cleared the old binding, so its snapshot has to go before the lock is released.
    unpublish();
    state_.rendered_receipt.reset();
    // Holding the pointer keeps this timeline alive during the unlocked search, and its address
    // later shows whether another one was adopted.
    const TimelinePtr captured = state_.timeline;
    const uint64_t epoch = state_.epoch;
    lock.unlock();
    wake();

    if (between_bind_phases) between_bind_phases();
    auto resolved = resolve(*captured, b.expected_generation, b.device_id, b.segment, b.at_sample, b.legacy_vfr_known);

    lock.lock();
    // `admitted` separates two outcomes. False means the state moved on and the bind no longer
    // counts; true means it was valid but its segment could not be bound, giving accepted true,
    // bound false and a reason.
    auto refuse = [&](RejectReason why, bool admitted) {
        reply.reason = why;
        reply.accepted = admitted;
        return Reply{std::move(reply)};
    };
    const auto lease = parse_token(b.head.lease);
    // Compared first, because after a new attachment the lease and revision values belong to a
    // different installation.
    if (state_.epoch != epoch || !state_.attach_finished || !state_.owner) return refuse(RejectReason::StaleLease, false);
    if (!lease || *lease != c.current_lease || c.current_lease <= c.lease_floor)
        return refuse(RejectReason::StaleLease, false);
    if (b.head.revision != c.last_revision) return refuse(RejectReason::StaleRevision, false);
    if (b.head.context_id != c.bound_context || b.head.context_id <= c.closed_through)
        return refuse(RejectReason::ClosedContext, false);
    if (c.current_receipt || c.binding) return refuse(RejectReason::UnknownReceipt, false);
    // Compares pointers and not generation texts, so any timeline adopted in the gap refuses the
    // bind, even one with the same generation.
    if (state_.timeline != captured) return refuse(RejectReason::GenerationMismatch, false);
    // resolve returns empty for a wrong generation too, so this is tested before `resolved` to
    // give the more exact reason.
    if (b.expected_generation != captured->generation) return refuse(RejectReason::GenerationMismatch, true);
    if (!resolved) return refuse(RejectReason::UnresolvedSegment, true);
    const SharedText generation = resolved->generation;
    reply = c.commit_bind(b.head, *resolved, b.visual, std::move(reply));
    // commit_bind can still refuse, for example when receipts have run out. The binding is then
    // empty and nothing is published.
    if (c.binding && c.current_receipt)
        publish({Ticket{b.head.lease, *c.current_receipt, generation, b.head.context_id, b.head.revision},
                 c.binding->first, b.visual, b.head.revision, state_.epoch});
    lock.unlock();
    wake();
    return Reply{std::move(reply)};
}

// Needs the lock held. Raising the floor to the last issued lease revokes them all: with 7 issued,
// 1 to 7 become stale and the next lease is 8. Build any farewell event before this call, because
// it erases the channels.
void Runtime::detach_locked() {
    auto& c = state_.controller;
    c.lease_floor = c.last_issued_lease;
    c.clear_binding();
    state_.attach_finished = false;
    state_.owner.reset();
    state_.timeline.reset();
    state_.channels.clear();
    state_.event_seqs.clear();
    state_.rendered_receipt.reset();
    unpublish();
}

// The epoch test keeps an attachment that was replaced from drawing a snapshot published for its
// successor.
std::shared_ptr<const RenderSnapshot> Attachment::snapshot() const {
    auto s = runtime ? runtime->cell_.load() : nullptr;
    if (!s || s->epoch != epoch) return nullptr;
    return s;
}

std::variant<Attachment, std::string> prepare_attach(const std::shared_ptr<Runtime>& rt, std::string owner,
                                                     TimelinePtr timeline) {
    std::unique_lock lock(rt->mu_);
    Runtime::Pending ev;
    // The old page is told that its overlay is gone, but only if a snapshot was up. The event has
    // to be built before the detach clears its channel.
    if (auto s = rt->cell_.load()) ev = rt->event_locked(s->ticket, false, std::nullopt, std::nullopt, "attach_replaced");
    rt->detach_locked();
    // The detach has already happened here, so on this error the runtime is left without an owner.
    if (rt->state_.epoch == UINT64_MAX) {
        lock.unlock();
        Runtime::emit(std::move(ev));
        return std::string(kEpochsExhausted);
    }
    // The new epoch makes earlier Attachment values fail their checks in the functions below.
    // Requests stay refused until finish_attach.
    const uint64_t epoch = ++rt->state_.epoch;
    rt->state_.owner = std::move(owner);
    rt->state_.timeline = timeline;
    lock.unlock();
    Runtime::emit(std::move(ev));
    return Attachment{rt, std::move(timeline), epoch};
}

bool finish_attach(const Attachment& a) {
    std::lock_guard lock(a.runtime->mu_);
    auto& st = a.runtime->state_;
    // False when another attachment has replaced this one or it was invalidated before it was
    // finished.
    if (st.epoch != a.epoch || !st.owner) return false;
    st.attach_finished = true;
    return true;
}

bool invalidate(const Attachment& a, std::string_view reason) {
    Runtime& rt = *a.runtime;
    std::unique_lock lock(rt.mu_);
    // A second call finds no owner and returns false, so the event is not sent twice.
    if (rt.state_.epoch != a.epoch || !rt.state_.owner) return false;
    Runtime::Pending ev;
    if (auto s = rt.cell_.load()) ev = rt.event_locked(s->ticket, false, std::nullopt, std::nullopt, std::string(reason));
    rt.detach_locked();
    lock.unlock();
    Runtime::emit(std::move(ev));
    rt.wake();
    return true;
}

// Replaces the timeline within the same epoch. Unlike a detach it keeps leases and channels, so
// the page can bind again with the lease it holds.
bool adopt(const Attachment& a, TimelinePtr timeline) {
    Runtime& rt = *a.runtime;
    std::unique_lock lock(rt.mu_);
    if (rt.state_.epoch != a.epoch || !rt.state_.owner) return false;
    // Adopting the pointer already in use changes nothing, and an existing binding survives.
    if (rt.state_.timeline == timeline) return true;
    Runtime::Pending ev;
    if (auto s = rt.cell_.load()) ev = rt.event_locked(s->ticket, false, std::nullopt, std::nullopt, "timeline_changed");
    rt.state_.timeline = std::move(timeline);
    rt.state_.controller.clear_binding();
    rt.state_.rendered_receipt.reset();
    rt.unpublish();
    lock.unlock();
    Runtime::emit(std::move(ev));
    rt.wake();
    return true;
}

// Turns a finished paint into at most one "available" event per receipt. A report that does not
// fit the current state is dropped silently, as paints may finish after their binding was
// replaced.
void completed(const Attachment& a, const Ticket& ticket, uint64_t revision, MatchPrecision precision,
               const Conditions& c) {
    if (!(c.overlay_drawn && c.presented && c.completed && c.no_error)) return;
    Runtime& rt = *a.runtime;
    std::unique_lock lock(rt.mu_);
    auto& st = rt.state_;
    if (st.epoch != a.epoch || !st.attach_finished || !st.owner) return;
    const auto s = rt.cell_.load();
    if (!s || !(s->ticket == ticket)) return;
    // With a bind at revision 3 and an update at 5, paints of 3, 4 or 5 count and 6 does not.
    if (!(ticket.bind_revision <= revision && revision <= kMaxServed && revision <= s->revision)) return;
    if (st.rendered_receipt && *st.rendered_receipt == ticket.receipt) return;
    auto ev = rt.event_locked(ticket, true, revision, precision, std::nullopt);
    // Marked only when an event was built, so without one a later paint may try again.
    if (ev) st.rendered_receipt = ticket.receipt;
    lock.unlock();
    Runtime::emit(std::move(ev));
}

// Tests from the outside in: generation, the origin's device, lane and clip, then the clip
// expected at `position`, and last the frame itself. The first failure ends it with no match.
std::optional<MatchPrecision> matching(const Binding& b, const timeline::VideoTimeline& t, int64_t position,
                                       const FrameOrigin& origin, bool feeder_accepts,
                                       const std::optional<engine::SourceFrame>& source_frame,
                                       int64_t displayed_samples) {
    if (!feeder_accepts) return std::nullopt;
    if (!b.generation || *b.generation != t.generation) return std::nullopt;
    if (!origin.lane || origin.lane->device_id != *b.device_id || origin.lane->lane_key != *b.lane_key ||
        origin.clip_index != b.clip_index)
        return std::nullopt;
    const timeline::VideoLane* lane = t.lane(*b.device_id);
    if (!lane || lane->key() != *b.lane_key) return std::nullopt;
    const auto target = lane->seek_target_at(position);
    if (!target || target->first != b.clip_index) return std::nullopt;
    // A target with a frame index needs exact equality. The rate is compared part by part, so 60/2
    // does not equal 30/1.
    if (const auto* frame = std::get_if<engine::SourceFrame>(&target->second.target)) {
        if (source_frame && source_frame->index == frame->index &&
            source_frame->frame_rate.numerator == frame->frame_rate.numerator &&
            source_frame->frame_rate.denominator == frame->frame_rate.denominator)
            return MatchPrecision::CanonicalFrame;
        return std::nullopt;
    }
    // Without a frame index the times are compared. The tolerance is one sample when the VFR flag
    // is set, otherwise half a frame but at least one: a frame of 1601 samples allows 800.
    const int64_t tolerance = b.legacy_vfr_known ? 1 : std::max<int64_t>(origin.frame_len_samples / 2, 1);
    const auto samples = target->second.samples();
    if (!samples) return std::nullopt;
    // The difference is taken in 128 bits, because two distant int64 values could overflow a
    // 64-bit subtraction.
    const __int128 d = static_cast<__int128>(displayed_samples) - *samples;
    if ((d < 0 ? -d : d) <= tolerance) return MatchPrecision::LegacyPts;
    return std::nullopt;
}

std::optional<NavigatorPaint> navigator_for_paint(const Attachment& a, const timeline::VideoTimeline& timeline,
                                                  int64_t position, const std::vector<PaintCell>& program_cells) {
    auto snap = a.snapshot();
    // An overlay with zero alpha would be invisible, so it is not drawn and later not reported as
    // shown.
    if (!snap || !(snap->visual.alpha > 0)) return std::nullopt;
    const PaintCell* cell = nullptr;
    for (const auto& c : program_cells) {
        if (c.device_id != *snap->binding.device_id) continue;
        // Two cells with the bound camera leave no single place for the overlay, so none is drawn.
        if (cell) return std::nullopt;
        cell = &c;
    }
    if (!cell || !cell->origin) return std::nullopt;
    const auto m = matching(snap->binding, timeline, position, *cell->origin, cell->feeder_accepts, cell->source_frame,
                            cell->displayed_samples);
    if (!m) return std::nullopt;
    // The paint keeps the snapshot it used, so its completion reports the revision really drawn
    // even if a newer one is published meanwhile.
    return NavigatorPaint{a, std::move(snap), cell->index, *m};
}

void paint_completed(const NavigatorPaint& p, const Conditions& c) {
    completed(p.attachment, p.snapshot->ticket, p.snapshot->revision, p.precision, c);
}

}  // namespace video::navigator
