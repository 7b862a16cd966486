// The permission authority of the window's command bridge: framework commands ("plugin:"
// followed by group, "|" and command) pass only when a grant names the calling window and the
// content kind; the application's own commands are never checked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct Grant {
    std::string window;       // window label the grant applies to
    bool local_only = true;   // the application's own content only
};

class Permissions {
public:
    void permit(std::string key, Grant grant) { permitted_[std::move(key)].push_back(std::move(grant)); }
    size_t size() const { return permitted_.size(); }
    size_t grants(std::string_view key) const;

    // None when the command may run; otherwise "Command <key> not allowed by ACL".
    std::optional<std::string> check(std::string_view key, std::string_view window, bool local_content) const;

private:
    std::map<std::string, std::vector<Grant>, std::less<>> permitted_;
};

// Whether a command key names a framework command (and is therefore checked).
bool is_framework_command(std::string_view key);

}  // namespace desktop
