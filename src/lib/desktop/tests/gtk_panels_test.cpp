// The GTK open panels on a private Xvfb: one panel shown for a picker command and closed with
// Escape (a cancel), a second panel refused while the first is up.
#include "lib/desktop/gtk_panels.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/desktop/tests/xvfb.h"
#include "testing/child_of_test.h"

// Font and text-rendering caches of the system libraries live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\n";
}

using namespace quarn_ko::desktop_app;
using namespace quarn_ko::desktop_app::cube_picker;

namespace {

int run_tool(const std::vector<std::string>& args) {
    const pid_t pid = test_support::spawn_child(args);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void pump_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

TEST(GtkPanels, EscapeCancelsAndASecondPanelIsRefused) {
    desktop::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.start());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Ruxo");
    gtk_widget_show(window);
    GtkPanels panels;
    EXPECT_FALSE(panels.has_main_window());
    panels.set_main_window(GTK_WINDOW(window));

    auto picked = std::async(std::launch::async, [&] { return pick(panels, PickerKind::Lut, std::nullopt); });
    bool seen = false;
    for (int i = 0; i < 400 && !seen; ++i) {
        pump_for(std::chrono::milliseconds(25));
        seen = run_tool({"xdotool", "search", "--name", "^Select a .cube LUT$"}) == 0;
    }
    ASSERT_TRUE(seen);

    // Another panel while this one is up: refused by the modal check (the guard is bypassed).
    std::promise<PickerResult> refused;
    ASSERT_FALSE(panels.show(PickerKind::Video, options(PickerKind::Video, std::nullopt),
                             [&](PickerResult r) { refused.set_value(std::move(r)); }));
    pump_for(std::chrono::milliseconds(50));
    auto second = refused.get_future();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(std::get<std::string>(second.get()), "Close the current dialog before choosing a file or folder.");

    run_tool({"xdotool", "search", "--name", "^Select a .cube LUT$", "windowfocus", "--sync", "key", "Escape"});
    for (int i = 0; i < 400 && picked.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
        pump_for(std::chrono::milliseconds(25));
    ASSERT_EQ(picked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(picked.get()));
    EXPECT_FALSE(picker_active());
    EXPECT_EQ(panel_response(GTK_RESPONSE_ACCEPT), 1);
    EXPECT_EQ(panel_response(GTK_RESPONSE_DELETE_EVENT), 0);
    EXPECT_EQ(panel_response(GTK_RESPONSE_NONE), -1);
    gtk_widget_destroy(window);
}
