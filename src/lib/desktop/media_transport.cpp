/*
 * Links a shared playback record to the system's media controls in both directions.
 * publish_current copies the record out to the controls, while the handler given by install checks
 * it and emits an event for the page.
 */
#include "lib/desktop/media_transport.h"

#include <utility>

namespace quarn_ko::desktop_app {

MediaRecord media_record(bool available, std::string title, bool playing) {
    if (!available) return {};
    return {std::move(title), true, playing};
}

void MediaState::store(MediaRecord r) {
    std::lock_guard lock(mutex);
    record = std::move(r);
}

MediaRecord MediaState::copy() {
    std::lock_guard lock(mutex);
    return record;
}

int playback_state(const MediaRecord& r) { return !r.available ? 0 : r.playing ? 1 : 2; }

int handle_remote_command(int index, MediaState& state, const EmitMain& emit) {
    // Only the flag is read under the lock; emit runs after its release, so a listener may use the
    // state without deadlock.
    bool available;
    {
        std::lock_guard lock(state.mutex);
        available = state.record.available;
    }
    if (!available) return kRemoteNoActionableItem;
    const std::string payload = "\"" + std::string(kRemoteWords[index]) + "\"";
    // emit returns an error or none, so a value means failure. Index 2 sends "pause" in quotes.
    return emit(kMediaTransportEvent, payload) ? kRemoteFailed : kRemoteSuccess;
}

MediaTransport::MediaTransport(NowPlaying& system, std::shared_ptr<MediaState> state, EmitMain emit)
    : system_(system), state_(std::move(state)), emit_(std::move(emit)) {}

void MediaTransport::install() {
    // The handler holds its own copies and does not depend on this object's lifetime.
    system_.install([state = state_, emit = emit_](int index) { return handle_remote_command(index, *state, emit); });
    installed_ = true;
}

void MediaTransport::publish_current() { system_.publish(state_->copy()); }

void MediaTransport::shutdown() {
    system_.publish(MediaRecord{});
    if (installed_) system_.withdraw();
    installed_ = false;
}

}  // namespace quarn_ko::desktop_app
