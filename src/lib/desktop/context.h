// The application's generated context: identity, where the user interface comes from, the
// updater's settings, the main window's permissions and the embedded assets. Built once, on a
// thread of its own, before the application starts; read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/permissions.h"

namespace quarn_ko::desktop_app {

struct Identity {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::string package_name;
};

struct AppContext {
    Identity identity;
    // Development builds load the interface from this address; release builds from the table.
    std::optional<std::string> dev_url;
    std::vector<std::string> icons;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    bool csp = false;            // no content security policy
    bool asset_protocol = false; // no direct file access from the page
    ::desktop::Permissions permissions;
};

// Builds the context: a straight sequence, reading neither environment nor files.
std::unique_ptr<AppContext> build_context();

// A side-by-side build: identifier of at least 5 bytes ending exactly in "-beta".
bool is_side_build(std::string_view identifier);

// "Ruxo", or "Ruxo Beta" for the side build.
std::string product_name(std::string_view identifier);

// Runs `builder` on a thread with an 8 MiB stack and joins it. An exception inside ends the
// process with exit code 101 after one line on standard error; a thread that cannot start
// throws "unable to create thread with 8MiB stack".
std::unique_ptr<AppContext> build_on_large_stack(const std::function<std::unique_ptr<AppContext>()>& builder);

}  // namespace quarn_ko::desktop_app
