// The system's Now Playing controls on Linux: an MPRIS 2 player on the session bus
// (org.mpris.MediaPlayer2.<name>, or .instance<pid> when that name is taken) whose PlayPause,
// Play and Pause methods run the program's handler. Without a session bus every operation is a
// silent no-op. Main thread only (the thread whose default main context dispatches D-Bus).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mpris {

// D-Bus error names for the handler's statuses 110 and 200.
inline constexpr const char* kNoItemError = "tech.tolvey.QuarnKo.Error.NoActionableItem";
inline constexpr const char* kFailedError = "tech.tolvey.QuarnKo.Error.CommandFailed";

class Player {
public:
    // `handler(index)` for PlayPause (0), Play (1), Pause (2): 0 success, 110 nothing to act on,
    // other values a failure.
    using Handler = std::function<int(int index)>;

    // `name` is the bus-name suffix; `identity` the player's Identity property.
    Player(std::string name, std::string identity);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Exports the player with its commands disabled and no item.
    void install(Handler handler);
    // Title and state (0 stopped, 1 playing, 2 paused); controls enabled exactly while available.
    void publish(bool available, const std::string& title, int state);
    // Leaves the bus: the object and the name are gone. Harmless when repeated.
    void withdraw();
    // The bus name owned now ("" while none).
    std::string bus_name() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mpris
