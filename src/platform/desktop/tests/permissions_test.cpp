/*
 * Checks the command permission table: permit adds a grant for a command, and check returns
 * nothing when a call is allowed or the refusal text when it is not.
 */
#include "platform/desktop/permissions.h"

#include <gtest/gtest.h>

using desktop::Permissions;

TEST(Permissions, GrantsNameTheWindowAndTheContent) {
    Permissions p;
    p.permit("plugin:window|set_fullscreen", {"main", true});
    p.permit("plugin:event|listen", {"main", false});
    EXPECT_EQ(p.check("plugin:window|set_fullscreen", "main", true), std::nullopt);
    // The same command and window are refused once the content flag differs from the grant's.
    EXPECT_EQ(p.check("plugin:window|set_fullscreen", "main", false),
              "Command plugin:window|set_fullscreen not allowed by ACL");
    EXPECT_EQ(p.check("plugin:window|set_fullscreen", "other", true),
              "Command plugin:window|set_fullscreen not allowed by ACL");
    EXPECT_EQ(p.check("plugin:event|listen", "main", false), std::nullopt);
    // No grant names this command, so it is refused.
    EXPECT_EQ(p.check("plugin:window|set_title", "main", true), "Command plugin:window|set_title not allowed by ACL");
    // Application commands are outside the table, whatever the window or content.
    EXPECT_EQ(p.check("pick_native_paths", "other", false), std::nullopt);
}
