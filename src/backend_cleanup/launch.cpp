#include "backend_cleanup/launch.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace backend {

namespace {

// The home folder the user database gives `uid`, when it gives an absolute one.
std::optional<std::string> database_home(uid_t uid) {
    std::vector<char> buf(16384);
    for (;;) {
        struct passwd pw{};
        struct passwd* found = nullptr;
        const int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (err == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/') return std::nullopt;
        return std::string(pw.pw_dir);
    }
}

}  // namespace

std::optional<std::string> data_root(const std::optional<std::string>& home, bool side_build, std::string& error) {
    std::optional<std::string> base = home && !home->empty() ? home : database_home(::geteuid());
    if (!base) {
        error = "Couldn't find your home folder: HOME is not set, and the user database gives none for user " +
                std::to_string(::geteuid()) + ". Set HOME and open Ruxo again.";
        return std::nullopt;
    }
    return (std::filesystem::path(*base) / (side_build ? "Quarn-Beta" : "Quarn")).string();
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
