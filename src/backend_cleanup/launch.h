// What the backend child is started with: its environment over the inherited one.
#pragma once

#include <optional>
#include <string>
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

// The inherited "NAME=value" entries with each added variable replacing one of the same name,
// the added ones in their order at the end.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited,
                                           const std::vector<std::pair<std::string, std::string>>& added);

}  // namespace backend
