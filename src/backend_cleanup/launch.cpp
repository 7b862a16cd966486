#include "backend_cleanup/launch.h"

#include <filesystem>

namespace backend {

std::string data_root(const std::optional<std::string>& home, bool side_build) {
    std::filesystem::path base = home ? std::filesystem::path(*home) : std::filesystem::temp_directory_path();
    return (base / (side_build ? "Quarn-Beta" : "Quarn")).string();
}

std::optional<std::string> app_data_folder(const std::optional<std::string>& xdg_config_home,
                                           const std::optional<std::string>& home, const std::string& identifier,
                                           std::string& error) {
    std::filesystem::path config;
    if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/')
        config = *xdg_config_home;
    else if (home && !home->empty())
        config = std::filesystem::path(*home) / ".config";
    else {
        error = "neither XDG_CONFIG_HOME nor HOME is set";
        return std::nullopt;
    }
    return (config / identifier).string();
}

std::vector<std::string> child_environment(const std::vector<std::string>& inherited,
                                           const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::string> env;
    for (const auto& entry : inherited) {
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : added) replaced = replaced || n == name;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [n, v] : added) env.push_back(n + "=" + v);
    return env;
}

}  // namespace backend
