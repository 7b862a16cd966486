// What a process leaves beside the files it writes when it ends before it is done: the signals
// that end it early, installed so that a terminal's signal the caller ignores stays ignored;
// temporary entries held while they are written; and the removal of those whose process is
// gone, by the next run that writes there.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace leftover {

// The signals that interrupt a run: SIGTERM from the caller, SIGINT and SIGHUP from a terminal
// (Ctrl+C, a terminal closed).
inline constexpr int kInterruptSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Installs `action` for `sig`, the disposition before it in `previous`. A terminal's signal that
// the caller ignores (nohup, a background job of a script) stays ignored; SIGTERM never does.
// False, with errno set, when the system refuses.
bool install_interrupt(int sig, const struct sigaction& action, struct sigaction& previous);

// Marks an entry (a file or a folder) as in use while it lives: a shared flock on the open file
// it takes over, which every sweep respects, also one run on another machine or container that
// shares the folder (where the process id says nothing).
class Hold {
public:
    // Takes over `fd` (nothing held when it is negative).
    explicit Hold(int fd);
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

private:
    int fd_;
};

// Whether a folder under a removable name is removed with everything in it: only by a caller
// that makes folders under such names; one that writes files leaves a folder alone.
enum class Folders { keep, remove };

// Removes the entry at `path` (with `Folders::remove`, a folder with everything in it) unless it
// is held or another user owns it; a symbolic link or another special file is removed itself,
// never what it points to. 0 when it is gone (or was never there), EBUSY when it is held, EPERM
// when it is another user's, EISDIR for a folder kept, else the system's error number.
int remove_unless_held(const std::string& path, Folders folders);

// Removes the entries of `folder` that a gone process of this user left: those this user owns
// whose name `owner` reads a process id from, when that process no longer exists (a signal-0
// probe answers ESRCH), is not this one, and nobody holds the entry; folders as `folders` says.
// Failures leave the entry where it is.
void remove_abandoned(const std::string& folder,
                      const std::function<std::optional<pid_t>(std::string_view name)>& owner, Folders folders);

// A process that holds a flock, as the kernel's /proc/locks names it, and the user it runs as
// (none when its /proc entry is gone or hidden).
struct LockHolder {
    pid_t pid = 0;
    std::optional<uid_t> uid;
};

// The processes that hold a flock on the file or folder open at `fd` (waiters not counted).
std::vector<LockHolder> lock_holders(int fd);

// The holders as the user reads them: "process 1234 (nobody)", joined with ", "; "another
// process" when none is named.
std::string holders_text(const std::vector<LockHolder>& holders);

}  // namespace leftover
