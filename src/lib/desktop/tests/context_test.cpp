/*
 * Checks the application context that `build_context` produces: its identity and settings, the
 * permission table for window commands, and the rule that tells a side build by its identifier.
 * The last two tests cover the wrapper that runs a builder on a large stack, returning its context
 * on success and ending the process with code 101 when the builder throws.
 */
#include "lib/desktop/context.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace quarn_ko::desktop_app;

TEST(Context, IdentityAndSettings) {
    const auto c = build_context();
    EXPECT_EQ(c->identity.product_name, "Ruxo");
    EXPECT_EQ(c->identity.main_binary_name, "quarn-ko");
    EXPECT_EQ(c->identity.version, "0.4.0");
    EXPECT_EQ(c->identity.identifier, "tech.tolvey.quarn-ko");
    EXPECT_EQ(c->identity.description, "Ruxo desktop shell");
    EXPECT_FALSE(c->dev_url);
    EXPECT_FALSE(c->csp);
    EXPECT_FALSE(c->asset_protocol);
    // An assertion, not an expectation: the next two lines index the first element and must not
    // run on an empty list.
    ASSERT_EQ(c->updater_endpoints.size(), 1u);
    EXPECT_TRUE(c->updater_endpoints[0].starts_with("https://"));
    EXPECT_TRUE(c->updater_endpoints[0].ends_with("/updates/latest.json"));
    EXPECT_EQ(c->icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.png", "icons/qn-document.icns"}));
}

// Only an exact, lower-case "-beta" at the very end counts. "-beta" alone qualifies, while "beta"
// lacks the hyphen, "a-Beta" differs in case and "a-beta " ends in a space. The product name
// follows the same answer.
TEST(Context, SideBuild) {
    struct Case {
        std::string_view id;
        bool side;
    };
    for (const Case& c : {Case{"tech.tolvey.quarn-ko", false}, Case{"tech.tolvey.quarn-ko-beta", true},
                          Case{"x-beta", true}, Case{"-beta", true}, Case{"beta", false}, Case{"a-Beta", false},
                          Case{"a-beta ", false}}) {
        EXPECT_EQ(is_side_build(c.id), c.side) << c.id;
        EXPECT_EQ(product_name(c.id), c.side ? "Ruxo Beta" : "Ruxo") << c.id;
    }
}

// The main window's table: what the interface may call, and the notable refusals.
TEST(Context, MainWindowPermissions) {
    const auto c = build_context();
    const auto& p = c->permissions;
    // `check` gives nothing when a command is allowed and the refusal text otherwise. The last
    // argument is true for local content, false for remote.
    for (std::string_view ok : {"plugin:window|set_fullscreen", "plugin:window|is_fullscreen", "plugin:app|version",
                                "plugin:app|name", "plugin:event|listen", "plugin:event|emit", "plugin:window|inner_size",
                                "plugin:shell|open", "plugin:updater|check", "plugin:updater|download",
                                "plugin:updater|install", "plugin:updater|download_and_install",
                                "plugin:process|restart"})
        EXPECT_EQ(p.check(ok, "main", true), std::nullopt) << ok;
    for (std::string_view no : {"plugin:window|set_title", "plugin:window|close", "plugin:window|set_size",
                                "plugin:process|exit", "plugin:shell|execute", "plugin:shell|spawn",
                                "plugin:shell|kill", "plugin:app|app_hide", "plugin:webview|set_webview_size"})
        EXPECT_EQ(p.check(no, "main", true), "Command " + std::string(no) + " not allowed by ACL") << no;
    // Another window, or remote content in the main window: nothing of the framework.
    EXPECT_TRUE(p.check("plugin:app|version", "second", true));
    EXPECT_TRUE(p.check("plugin:app|version", "main", false));
    EXPECT_EQ(p.grants("plugin:window|is_fullscreen"), 2u);
    // An application command, with no `plugin:` prefix, passes even from another window and with
    // remote content.
    EXPECT_EQ(p.check("pick_native_paths", "second", false), std::nullopt);
}

// The size is read inside the builder, because `pthread_self` must name the thread the build runs
// on. `stack` can be read afterwards since the call returns only once the context is built. 8u <<
// 20 is 8388608 bytes, or 8 MiB, taken as a minimum.
TEST(Context, BuiltOnItsOwnLargeStack) {
    size_t stack = 0;
    auto c = build_on_large_stack([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return build_context();
    });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->identity.version, "0.4.0");
    EXPECT_GE(stack, 8u << 20);
}

// The statement runs in a child process, so its exit leaves the test runner alive. The pattern is
// anchored at both ends: the child's error output must be this one line, with the exception's text
// after the fixed prefix. GoogleTest runs suites whose names end in "DeathTest" first, before
// other tests have started threads.
TEST(ContextDeathTest, FailingBuildExits101WithOneLine) {
    EXPECT_EXIT(build_on_large_stack([]() -> std::unique_ptr<AppContext> { throw std::runtime_error("bad version"); }),
                testing::ExitedWithCode(101),
                "^\\[quarn-ko\\] creazione del contesto dell'applicazione fallita: bad version\n$");
}
