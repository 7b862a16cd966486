// What the backend child is started with: its environment over the inherited one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace backend {

// The data root: the user's home joined with "Quarn", or "Quarn-Beta" for the side build. The
// home is HOME unchanged, or where HOME is unset or empty the one the user database gives the
// process's user; none, with the reason in `error`, when neither names one (never a folder
// that other users share).
std::optional<std::string> data_root(const std::optional<std::string>& home, bool side_build, std::string& error);

// The application-data folder: the user's configuration folder (XDG_CONFIG_HOME when it is an
// absolute path, else HOME/.config) joined with the application identifier; none, with the
// reason in `error`, when neither is set.
std::optional<std::string> app_data_folder(const std::optional<std::string>& xdg_config_home,
                                           const std::optional<std::string>& home, const std::string& identifier,
                                           std::string& error);

// The user's home as the program takes it: HOME unchanged when it is set and not empty, else the
// one the user database gives the process's user; none when neither names one.
std::optional<std::string> user_home(const std::optional<std::string>& home);

// Why the program may not run what `folder` holds, as the text the user reads, or none. The
// folder and every folder above it, up to `home` when the folder lies below it (home included)
// or else up to "/", must belong to `user` or root and be writable by no one else; no link on
// the way, wherever it stands, may belong to another user (the links of `user` and root are
// followed). The part of the path that does not exist yet is not looked at: what this program
// makes there is its own. The text says what the folder was for (`purpose`, "run its backend
// from") and which variable may name another (`variable`).
std::optional<std::string> unsafe_folder(const std::filesystem::path& folder,
                                         const std::optional<std::filesystem::path>& home, uid_t user,
                                         std::string_view purpose = "run its backend from",
                                         std::string_view variable = "XDG_CONFIG_HOME");

// Makes `folder` ready to hold what only `user` may read: the folders on its way pass
// `unsafe_folder` (the text naming `variable`); the missing ones are made, readable and writable by the user alone; the folder
// itself must be a folder of the user's own (not a link), which no one else may then open (mode
// 0700, as it is made; one of the user's own left open is made so). None, or why not as the text
// the user reads.
std::optional<std::string> private_folder(const std::filesystem::path& folder,
                                          const std::optional<std::filesystem::path>& home, uid_t user,
                                          std::string_view variable);

// The fixed search path the backend is started with: system folders only, whatever PATH the
// window was given.
inline constexpr const char* kBackendPath = "/usr/local/bin:/usr/bin:/bin";

// The environment the backend is started with, built by the window rather than inherited: the
// variables the window names (`added`, in their order), then those of the inherited
// "NAME=value" entries that a user may pass on and that `added` does not name: the locale (LANG,
// LANGUAGE, LC_*, TZ, a value that names no path), the display (DISPLAY, WAYLAND_DISPLAY), the
// sound server (PULSE_SERVER, PULSE_SINK, PULSE_SOURCE), the user's names (USER, LOGNAME), the
// thread limit (OMP_THREAD_LIMIT), the report service's key (QUARN_REPORT_KEY) and the stand-in
// service's steering (QUARN_STANDIN_*). Nothing else passes: no PATH, PYTHON*, LD_* or other
// variable through which another program could be run inside the backend.
std::vector<std::string> backend_environment(const std::vector<std::string>& inherited,
                                             const std::vector<std::pair<std::string, std::string>>& added);

}  // namespace backend
