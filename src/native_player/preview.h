// The clip preview player: one player view laid over a rectangle of the page, playing a local
// file or an HLS stream, turning rotated footage upright (a composed item for files, the view
// itself for streams), and telling the interface through "xray://playback-fallback" and
// "xray://rotation-fallback" when the native path failed or cannot show the rotation.
//
// The player objects behind `Platform` are used on the main thread only; the commands touch
// only the generation counter and post to the main thread. Each play starts a playback
// watcher, a composition worker when the file needs one, and a composed-item watcher once a
// composition is installed: unnamed threads, never joined, each ending once the generation
// moved on (a newer play or a stop).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native_host/geometry.h"
#include "native_host/main_loop.h"
#include "native_player/rotated_composition.h"

namespace quarn_ko::native_player {

inline constexpr const char* kPlaybackFallbackEvent = "xray://playback-fallback";
inline constexpr const char* kRotationFallbackEvent = "xray://rotation-fallback";

// An error of the player, an item or an asset: a domain and code when known, and a description.
struct PlayerError {
    std::optional<std::string> domain;
    std::optional<int64_t> code;
    std::string description;
};

// The first entry of an HLS stream's error log.
struct ErrorLogEvent {
    std::optional<std::string> domain;
    std::optional<int64_t> status;
    std::optional<std::string> comment;
};

// "domain=<d> code=<c> description=<text>", "unavailable" for a missing domain or code.
std::string format_avfoundation_reason(const std::optional<std::string>& domain, std::optional<int64_t> code,
                                       std::string_view description);
// The reason of an error, or of no error with `fallback` as its description.
std::string ns_error_reason(const std::optional<PlayerError>& error, std::string_view fallback);

// An http or https address whose part before the first "?" ends in ".m3u8" (lower case).
bool is_hls_url(std::string_view text);
// Whether a stream address parses as a URL at all.
bool parses_as_url(std::string_view text);

// The view's frame and the turn of its layer (a, b, c, d; no translation) for a rotation: a
// quarter turn swaps width and height about the frame's centre.
struct PlayerFrame {
    native_host::Frame frame;
    video::Transform layer;
    bool operator==(const PlayerFrame&) const = default;
};
PlayerFrame set_player_frame(const native_host::Frame& frame, int32_t rotation);

// {"diagnosticOnly":..,"path":..,"reason":..} and {"path":..,"rotation":..,"reason":..}.
std::string playback_fallback_payload(std::string_view path, std::string_view reason, bool diagnostic_only);
std::string rotation_fallback_payload(std::string_view path, int32_t rotation, std::string_view reason);
// The standard-error line written with every rotation fallback (newline included).
std::string rotation_log_line(std::string_view path, int32_t rotation);

// A composition ready for the main thread: the file and the turned picture's geometry.
struct Composed {
    std::string path;
    Composition composition;
};
// Probes the file and builds its composition for `rotation`, or the reason it cannot.
std::variant<Composed, std::string> compose(const std::string& path, int32_t rotation);

// The platform's player objects (main thread only).
class Item {
public:
    virtual ~Item() = default;
    virtual bool failed() const = 0;
    virtual std::optional<PlayerError> error() const = 0;
    // HLS only: the first entry of the stream's error log, if any.
    virtual std::optional<ErrorLogEvent> first_error_log() const = 0;
};

class Player {
public:
    virtual ~Player() = default;
    virtual std::shared_ptr<Item> current_item() const = 0;
    virtual void replace_current_item(std::shared_ptr<Item> item) = 0;
    virtual std::optional<PlayerError> error() const = 0;
    virtual bool failed() const = 0;
};

class View {
public:
    virtual ~View() = default;
    // Puts the view back on its parent, in front of everything else there.
    virtual void bring_to_front() = 0;
    virtual void set_frame(const PlayerFrame& frame) = 0;
    virtual void set_player(std::shared_ptr<Player> player) = 0;
    virtual std::shared_ptr<Player> player() const = 0;
    virtual void remove() = 0;
};

class Platform {
public:
    virtual ~Platform() = default;
    // The frame of the page rectangle in the view that hosts the player (inset 1.0).
    virtual native_host::Frame target_frame(const native_host::ViewRect& rect, std::optional<double> page_height) = 0;
    virtual std::shared_ptr<View> make_view(const native_host::Frame& frame) = 0;
    // A player of the address (file path or stream URL) with its plain item, not started.
    virtual std::shared_ptr<Player> make_player(const std::string& address, bool hls) = 0;
    // The plain item of a file, and the item carrying a composition.
    virtual std::shared_ptr<Item> make_item(const std::string& path) = 0;
    virtual std::shared_ptr<Item> make_composed_item(const Composed& composed) = 0;
    // An application event to every listener; the error text when it cannot be sent.
    virtual std::optional<std::string> emit(std::string_view event, std::string_view payload) = 0;
};

class Preview {
public:
    // The composition probe, replaceable in tests.
    using Composer = std::function<std::variant<Composed, std::string>(const std::string&, int32_t)>;

    // `log` takes the standard-error lines (the rotation fallback's); none writes them there.
    Preview(native_host::MainLoop& loop, std::shared_ptr<Platform> platform, Composer composer = &compose,
            std::function<void(std::string_view)> log = nullptr);
    ~Preview();

    // xray_native_play: none, or the error text.
    std::optional<std::string> play(const std::string& path, const native_host::ViewRect& rect,
                                    std::optional<double> page_height, int32_t rotation);
    // xray_native_set_rect and xray_native_stop: none, or the main loop's refusal.
    std::optional<std::string> set_rect(const native_host::ViewRect& rect, std::optional<double> page_height);
    std::optional<std::string> stop();

    uint64_t generation() const;
    // Threads of this player still running (watchers and workers).
    int running_threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quarn_ko::native_player
