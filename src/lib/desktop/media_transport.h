// Now Playing controls: the user interface tells the program whether it has something to play,
// its title and whether it plays; the program shows that in the system's Now Playing controls
// and turns their media keys into "quarn://media-transport" events for the window "main". The
// program never acts on the engine itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_ko::desktop_app {

struct MediaRecord {
    std::string title;
    bool available = false;
    bool playing = false;
    bool operator==(const MediaRecord&) const = default;
};

// The record the interface sent, kept so that nothing is shown when nothing is available.
MediaRecord media_record(bool available, std::string title, bool playing);

// The managed state: one record behind a mutex, written by the update command and read by the
// remote commands and the publishing task.
struct MediaState {
    std::mutex mutex;
    MediaRecord record;

    void store(MediaRecord r);
    MediaRecord copy();
};

inline constexpr const char* kMediaTransportEvent = "quarn://media-transport";
inline constexpr std::string_view kRemoteWords[3] = {"toggle", "play", "pause"};

// Handler statuses of a remote command.
inline constexpr int kRemoteSuccess = 0;
inline constexpr int kRemoteNoActionableItem = 110;
inline constexpr int kRemoteFailed = 200;

// Playback states of the Now Playing item: none, playing, paused.
int playback_state(const MediaRecord& r);

// The system's Now Playing controls: three remote commands (toggle, play, pause by index) and
// one item. `install` registers the commands, disabled; `publish` enables them exactly while
// available and shows the item (title and state) or clears it; `withdraw` removes the commands.
class NowPlaying {
public:
    using Handler = std::function<int(int index)>;
    virtual ~NowPlaying() = default;
    virtual void install(Handler handler) = 0;
    virtual void publish(const MediaRecord& r) = 0;
    virtual void withdraw() = 0;
};

// Emits an event with a JSON payload to the window "main": none on success, else the error.
using EmitMain = std::function<std::optional<std::string>(std::string_view event, std::string_view payload_json)>;

// A media key or Now Playing control: 110 and nothing emitted while nothing is available,
// else the event with the command's word, 0 when it was emitted and 200 when it was not.
int handle_remote_command(int index, MediaState& state, const EmitMain& emit);

// The three main-thread operations on one system stand-in.
class MediaTransport {
public:
    MediaTransport(NowPlaying& system, std::shared_ptr<MediaState> state, EmitMain emit);
    void install();
    // Publishes whatever the state holds now.
    void publish_current();
    // Clears the item, disables and removes the commands; harmless when repeated.
    void shutdown();

private:
    NowPlaying& system_;
    std::shared_ptr<MediaState> state_;
    EmitMain emit_;
    bool installed_ = false;
};

}  // namespace quarn_ko::desktop_app
