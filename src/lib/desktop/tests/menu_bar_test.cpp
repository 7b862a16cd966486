// The menu bar over a page under a private Xvfb: the menus and items in order, none without an
// action, the program's items handed over (Quit also on Ctrl+Q), About's dialog, and the Edit
// items acting on the page's text fields.
#include "lib/desktop/menu_bar.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "platform/desktop/tests/gtk_xvfb.h"
#include "platform/desktop/tests/run_js.h"

// Font and text-rendering caches of the system libraries live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\nleak:libjavascriptcoregtk-4.1.so\n";
}

using namespace quarn_ko::desktop_app;
using desktop::test::pump_until;
using desktop::test::run_js;

namespace {

const auto* const kEnv = testing::AddGlobalTestEnvironment(new desktop::test::XvfbEnvironment);

std::vector<std::string> g_chosen;

std::string label_of(GtkWidget* item) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
    return gtk_menu_item_get_label(GTK_MENU_ITEM(item));
}

std::vector<GtkWidget*> children(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

class MenuBar : public testing::Test {
protected:
    void SetUp() override {
        window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window, 800, 600);
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        bar = build_menu_bar({window, view, app_menu_texts(false), "0.4.0", +[](const char* id) { g_chosen.push_back(id); }});
        gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show_all(GTK_WIDGET(window));
        g_chosen.clear();
    }
    void TearDown() override { gtk_widget_destroy(GTK_WIDGET(window)); }

    // The item `text` of the menu titled `menu`.
    GtkWidget* item(const std::string& menu, const std::string& text) {
        for (GtkWidget* top : children(bar)) {
            if (label_of(top) != menu) continue;
            for (GtkWidget* i : children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))))
                if (label_of(i) == text) return i;
        }
        ADD_FAILURE() << "no item " << menu << " > " << text;
        return nullptr;
    }
    void choose(const std::string& menu, const std::string& text) {
        if (GtkWidget* i = item(menu, text)) gtk_menu_item_activate(GTK_MENU_ITEM(i));
    }
    // Waits until a page expression gives `want` (its JSON text).
    bool page_reaches(const std::string& expression, const std::string& want) {
        std::string last;
        const bool ok = pump_until([&] { return (last = run_js(view, "return " + expression + ";")) == want; });
        EXPECT_TRUE(ok) << expression << " is " << last << ", not " << want;
        return ok;
    }

    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* bar = nullptr;
};

}  // namespace

TEST_F(MenuBar, EveryItemInItsPlaceHasAnAction) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"Ruxo", {"About Ruxo", "-", "Hide Ruxo", "-", "Quit Ruxo"}},
        {"File", {"Close Window"}},
        {"Edit", {"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}},
        {"View", {"Full Screen"}},
        {"Window", {"Minimize", "Maximize", "-", "Close Window"}},
        {"Help", {"Keyboard Shortcuts"}},
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> seen;
    const guint activate = g_signal_lookup("activate", GTK_TYPE_MENU_ITEM);
    for (GtkWidget* top : children(bar)) {
        seen.push_back({label_of(top), {}});
        for (GtkWidget* i : children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))) {
            seen.back().second.push_back(label_of(i));
            if (!GTK_IS_SEPARATOR_MENU_ITEM(i)) {
                EXPECT_TRUE(g_signal_has_handler_pending(i, activate, 0, FALSE)) << label_of(top) << " > " << label_of(i);
            }
        }
    }
    EXPECT_EQ(seen, expected);

    // The program's two items go to the program; Quit also on Ctrl+Q.
    choose("Help", "Keyboard Shortcuts");
    choose("Ruxo", "Quit Ruxo");
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(window), GDK_KEY_q, GDK_CONTROL_MASK));
    EXPECT_EQ(g_chosen, (std::vector<std::string>{kShortcutsItem, kQuitItem, kQuitItem}));
}

// About shows the product's name and version over the window, one dialog however often it is
// chosen.
TEST_F(MenuBar, AboutShowsTheNameAndVersion) {
    auto abouts = [] {
        std::vector<GtkAboutDialog*> found;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
            if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found.push_back(GTK_ABOUT_DIALOG(l->data));
        g_list_free(all);
        return found;
    };
    choose("Ruxo", "About Ruxo");
    choose("Ruxo", "About Ruxo");
    const auto shown = abouts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_STREQ(gtk_about_dialog_get_program_name(shown[0]), "Ruxo");
    EXPECT_STREQ(gtk_about_dialog_get_version(shown[0]), "0.4.0");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown[0])), window);
    gtk_dialog_response(GTK_DIALOG(shown[0]), GTK_RESPONSE_DELETE_EVENT);
    EXPECT_TRUE(abouts().empty());
    choose("Ruxo", "About Ruxo");
    EXPECT_EQ(abouts().size(), 1u);
}

// Select All, Copy, Paste, Cut, Undo and Redo from the menu act on the focused text field.
TEST_F(MenuBar, EditItemsActOnThePageTextFields) {
    webkit_web_view_load_html(view, "<input id=a value='hello world'><input id=b>", "http://localhost/");
    ASSERT_TRUE(page_reaches("document.readyState === 'complete' && !!document.getElementById('b')", "true"));
    // Focusing a field may select its text: the caret is put at its start first.
    const std::string caret_in_a = "const a = document.getElementById('a'); a.focus(); a.setSelectionRange(0, 0); return 0;";
    run_js(view, caret_in_a);
    choose("Edit", "Select All");
    ASSERT_TRUE(page_reaches("(() => { const a = document.getElementById('a'); return [a.selectionStart, a.selectionEnd]; })()", "[0,11]"));
    choose("Edit", "Copy");
    run_js(view, "document.getElementById('b').focus(); return 0;");
    choose("Edit", "Paste");
    ASSERT_TRUE(page_reaches("document.getElementById('b').value", "\"hello world\""));

    run_js(view, caret_in_a);
    choose("Edit", "Select All");
    choose("Edit", "Cut");
    ASSERT_TRUE(page_reaches("document.getElementById('a').value", "\"\""));
    choose("Edit", "Undo");
    ASSERT_TRUE(page_reaches("document.getElementById('a').value", "\"hello world\""));
    choose("Edit", "Redo");
    ASSERT_TRUE(page_reaches("document.getElementById('a').value", "\"\""));
}
