/*
 * Decides whether a window may run a command: framework commands need one matching grant under
 * their exact key, and others pass at once.
 */
#include "platform/desktop/permissions.h"

namespace desktop {

bool is_framework_command(std::string_view key) { return key.starts_with("plugin:"); }

size_t Permissions::grants(std::string_view key) const {
    auto it = permitted_.find(key);
    return it == permitted_.end() ? 0 : it->second.size();
}

std::optional<std::string> Permissions::check(std::string_view key, std::string_view window, bool local_content) const {
    if (!is_framework_command(key)) return std::nullopt;
    // A key without grants falls through to the refusal; a local_only grant matches only local
    // content.
    if (auto it = permitted_.find(key); it != permitted_.end())
        for (const Grant& g : it->second)
            if (g.window == window && (local_content || !g.local_only)) return std::nullopt;
    return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace desktop
