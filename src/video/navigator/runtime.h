// The reframe navigator's state: the lease controller that judges the page's requests, the
// attachment of the wall to one render-thread installation (an epoch) and one web view (the
// owner), the lease holders' event channels, and the published snapshot of what the overlay
// shows, which the render thread reads without locking.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/frames.h"
#include "video/navigator/protocol.h"
#include "video/snapshot_cell.h"
#include "video/source.h"
#include "video/timeline.h"

namespace video::navigator {

using SharedText = std::shared_ptr<const std::string>;

// A resolved segment: the clip of a camera lane of one timeline generation.
struct Binding {
    SharedText generation;
    SharedText device_id;
    SharedText lane_key;
    size_t clip_index = 0;
    bool legacy_vfr_known = false;
};

// The identity of a published binding.
struct Ticket {
    std::string lease;
    std::string receipt;
    SharedText generation;
    uint64_t context_id = 0;
    uint64_t bind_revision = 0;
    bool operator==(const Ticket& o) const;
};

struct RenderSnapshot {
    Ticket ticket;
    Binding binding;
    Visual visual;
    uint64_t revision = 0;
    uint64_t epoch = 0;
};

class Controller {
public:
    std::optional<std::string> current_receipt;
    std::optional<std::pair<Binding, Visual>> binding;
    uint64_t last_issued_lease = 0;
    uint64_t lease_floor = 0;
    uint64_t current_lease = 0;
    uint64_t last_revision = 0;
    uint64_t closed_through = 0;
    uint64_t bound_context = 0;
    uint64_t last_receipt = 0;

    // The next lease's text; empty when the counter is exhausted.
    std::string acquire();
    // Admission of a bind, update or close ("bind", "update", "close").
    MutationReply reserve(const Head& head, const char* op, const std::string& generation, const Visual* visual,
                          const std::string* receipt);
    // Completes an admitted bind with its resolved binding.
    MutationReply commit_bind(const Head& head, Binding binding, const Visual& visual, MutationReply reply);
    void clear_binding() {
        binding.reset();
        current_receipt.reset();
    }
};

using TimelinePtr = std::shared_ptr<const timeline::VideoTimeline>;

// The segment's clip in `timeline` when it names exactly one clip of exactly one lane, and
// the lane's clip at `at_sample` is that clip.
std::optional<Binding> resolve(const timeline::VideoTimeline& timeline, const std::string& expected_generation,
                               const std::string& device_id, const Segment& segment, int64_t at_sample,
                               bool legacy_vfr_known);

class Runtime;

// One installation of the wall's render thread, tied to the runtime.
struct Attachment {
    std::shared_ptr<Runtime> runtime;
    TimelinePtr timeline;
    uint64_t epoch = 0;

    // The published snapshot when it belongs to this epoch. Lock-free.
    std::shared_ptr<const RenderSnapshot> snapshot() const;
};

// What the paint hands back once its frame was shown.
struct Conditions {
    bool overlay_drawn = false;
    bool presented = false;
    bool completed = false;
    bool no_error = false;
};

class Runtime {
public:
    Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Judges one request of the web view `label`; an error text is the command's error.
    std::variant<Reply, std::string> dispatch(std::string_view label, const Request& request, EventSink sink);
    std::shared_ptr<const RenderSnapshot> snapshot() const { return cell_.load(); }

    // Runs between a bind's admission and its re-check, without the lock (tests).
    std::function<void()> between_bind_phases;
    // Called after every change the render thread should see (the wall's wake by default).
    std::function<void()> wake;

    // Test access to the state, under the lock.
    template <class F>
    auto inspect(F&& f) {
        std::lock_guard lock(mu_);
        return f(state_);
    }

    struct State {
        Controller controller;
        std::optional<std::string> owner;
        std::optional<std::string> rendered_receipt;
        std::map<std::string, EventSink, std::less<>> channels;
        std::map<std::string, uint64_t, std::less<>> event_seqs;
        uint64_t epoch = 0;
        TimelinePtr timeline;
        bool attach_finished = false;
    };

private:
    friend std::variant<Attachment, std::string> prepare_attach(const std::shared_ptr<Runtime>&, std::string,
                                                                TimelinePtr);
    friend bool finish_attach(const Attachment&);
    friend bool invalidate(const Attachment&, std::string_view);
    friend bool adopt(const Attachment&, TimelinePtr);
    friend void completed(const Attachment&, const Ticket&, uint64_t, MatchPrecision, const Conditions&);
    friend struct Attachment;

    using Pending = std::optional<std::pair<EventSink, NavigatorEvent>>;
    bool attached_to(std::string_view label) const;
    void prune_leases();
    void unpublish();
    void publish(RenderSnapshot s);
    Pending event_locked(const Ticket& t, bool available, std::optional<uint64_t> rendered_revision,
                         std::optional<MatchPrecision> precision, std::optional<std::string> reason);
    static void emit(Pending p);
    void detach_locked();
    std::variant<Reply, std::string> bind(std::string_view label, const Bind& b);

    mutable std::mutex mu_;
    State state_;
    SnapshotCell<RenderSnapshot> cell_;
};

// Opens a new epoch for `owner` with `timeline`; every lease issued so far is revoked.
std::variant<Attachment, std::string> prepare_attach(const std::shared_ptr<Runtime>& runtime, std::string owner,
                                                     TimelinePtr timeline);
bool finish_attach(const Attachment& a);
bool invalidate(const Attachment& a, std::string_view reason);
bool adopt(const Attachment& a, TimelinePtr timeline);
// The paint of `revision` of the ticket's binding reached the screen.
void completed(const Attachment& a, const Ticket& ticket, uint64_t revision, MatchPrecision precision,
               const Conditions& conditions);

// Whether the displayed frame shows the bound segment at the session position, and how.
std::optional<MatchPrecision> matching(const Binding& binding, const timeline::VideoTimeline& timeline,
                                       int64_t position, const FrameOrigin& origin, bool feeder_accepts,
                                       const std::optional<engine::SourceFrame>& source_frame,
                                       int64_t displayed_samples);

// What a paint draws of the navigator: the snapshot over one program cell.
struct NavigatorPaint {
    Attachment attachment;
    std::shared_ptr<const RenderSnapshot> snapshot;
    size_t cell = 0;
    MatchPrecision precision = MatchPrecision::CanonicalFrame;
};

// One program cell as a paint sees it.
struct PaintCell {
    size_t index = 0;
    std::string_view device_id;
    const FrameOrigin* origin = nullptr;  // the shown frame's origin; null when it has none
    bool feeder_accepts = false;
    std::optional<engine::SourceFrame> source_frame;
    int64_t displayed_samples = 0;
};

// The navigator for one paint: only when exactly one program cell shows the bound camera and
// its frame matches the binding at `position`.
std::optional<NavigatorPaint> navigator_for_paint(const Attachment& a, const timeline::VideoTimeline& timeline,
                                                  int64_t position, const std::vector<PaintCell>& program_cells);
// Reports a shown paint of `p` to its runtime.
void paint_completed(const NavigatorPaint& p, const Conditions& c);

}  // namespace video::navigator
