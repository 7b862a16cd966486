/*
 * Builds a GTK menu bar whose items act on the window or its web view, or pass an identifier to a
 * callback. build_menu_bar allocates one MenuData and hands the same pointer to each item's
 * activate handler; the bar owns it and frees it at its own end. Handlers that serve several items
 * find out which one was chosen from a string attached to the item under a fixed key, so a new
 * item of that kind needs both the handler and the string.
 */
#include "lib/desktop/menu_bar.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quarn_ko::desktop_app {
namespace {

// What the items' handlers share; owned by the menu bar.
struct MenuData {
    // The window and the view are borrowed and must outlive the menu bar's use of them.
    GtkWindow* window;
    WebKitWebView* view;
    // Copies, because the spec passed to build_menu_bar may be gone when About is chosen.
    std::string product_name, version;
    void (*program_item)(const char* id);
    GtkWidget* about = nullptr;  // the About dialog while it is open
};

// Returns the submenu to fill, not the item placed in the bar.
GtkWidget* add_menu(GtkWidget* bar, const char* title) {
    GtkWidget* item = gtk_menu_item_new_with_label(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    return menu;
}

// data is passed to the handler as it is and not freed with the item.
GtkWidget* add_item(GtkWidget* menu, const char* text, GCallback cb, gpointer data) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    g_signal_connect(item, "activate", cb, data);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void add_separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }

void show_about(GtkMenuItem*, gpointer p) {
    auto* m = static_cast<MenuData*>(p);
    // A second choice of About raises the open dialog instead of making another.
    if (m->about) {
        gtk_window_present(GTK_WINDOW(m->about));
        return;
    }
    m->about = gtk_about_dialog_new();
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(m->about);
    gtk_about_dialog_set_program_name(about, m->product_name.c_str());
    gtk_about_dialog_set_version(about, m->version.c_str());
    gtk_about_dialog_set_logo_icon_name(about, nullptr);
    gtk_window_set_transient_for(GTK_WINDOW(m->about), m->window);
    gtk_window_set_modal(GTK_WINDOW(m->about), TRUE);
    g_signal_connect(m->about, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                     nullptr);
    // Clears the pointer however the dialog goes away, so that the next About builds a new one and
    // does not present a destroyed widget.
    g_signal_connect(m->about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) { static_cast<MenuData*>(p)->about = nullptr; }), m);
    gtk_widget_show(m->about);
}

void minimise(GtkMenuItem*, gpointer p) { gtk_window_iconify(static_cast<MenuData*>(p)->window); }

// Asks for closing as the window's close button does, so a delete-event handler can still refuse
// it.
void close_window(GtkMenuItem*, gpointer p) { gtk_window_close(static_cast<MenuData*>(p)->window); }

void toggle_maximized(GtkMenuItem*, gpointer p) {
    GtkWindow* w = static_cast<MenuData*>(p)->window;
    if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
    else
        gtk_window_maximize(w);
}

void toggle_full_screen(GtkMenuItem*, gpointer p) {
    GtkWindow* w = static_cast<MenuData*>(p)->window;
    // Null until the window is realized; it then counts as not full screen, and the item asks for
    // full screen.
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    // The state is read from the window each time instead of kept in a flag, so it stays right
    // when full screen is left by other means.
    if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(w);
    else
        gtk_window_fullscreen(w);
}

void program_item(GtkMenuItem* item, gpointer p) {
    auto* m = static_cast<MenuData*>(p);
    // Without a callback in the spec, the items using this handler do nothing.
    if (m->program_item) m->program_item(static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quarn-item")));
}

void editing_command(GtkMenuItem* item, gpointer p) {
    // The command name was attached to the item in build_menu_bar; an item without it would pass
    // null to WebKit.
    webkit_web_view_execute_editing_command(static_cast<MenuData*>(p)->view,
                                            static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quarn-editing")));
}

}  // namespace

GtkWidget* build_menu_bar(const MenuBarSpec& spec) {
    auto* m = new MenuData{spec.window, spec.view, spec.texts.product_name, spec.version, spec.program_item};
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(spec.window, accel);
    // The window took its own reference above, so dropping this one leaves the group alive as long
    // as the window holds it.
    g_object_unref(accel);
    GtkWidget* bar = gtk_menu_bar_new();
    // Ties the MenuData to the bar: it is deleted when the bar is finalized, and the handlers must
    // not run after that.
    g_object_set_data_full(G_OBJECT(bar), "quarn-menu", m, +[](gpointer p) { delete static_cast<MenuData*>(p); });

    GtkWidget* app = add_menu(bar, spec.texts.product_name.c_str());
    add_item(app, spec.texts.about.c_str(), G_CALLBACK(show_about), m);
    add_separator(app);
    add_item(app, spec.texts.hide.c_str(), G_CALLBACK(minimise), m);
    add_separator(app);
    GtkWidget* quit = add_item(app, spec.texts.quit.c_str(), G_CALLBACK(program_item), m);
    // The identifier is a constant with static lifetime, so no destroy function is given. The cast
    // is only for the signature; the handler reads it as const.
    g_object_set_data(G_OBJECT(quit), "quarn-item", const_cast<char*>(kQuitItem));
    // Ctrl+Q activates the item itself, so the key and the click take the same path through
    // program_item.
    gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);

    add_item(add_menu(bar, "File"), "Close Window", G_CALLBACK(close_window), m);

    // The keys are only shown: the page gets them, and its text fields answer them themselves.
    struct Edit {
        const char *text, *command;
        guint key;
        GdkModifierType mods;
    };
    GtkWidget* edit = add_menu(bar, "Edit");
    // The order here is the order in the menu, and the entry with null text stands for the
    // separator.
    for (const Edit& e : {Edit{"Undo", WEBKIT_EDITING_COMMAND_UNDO, GDK_KEY_z, GDK_CONTROL_MASK},
                          Edit{"Redo", WEBKIT_EDITING_COMMAND_REDO, GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
                          Edit{nullptr, nullptr, 0, GdkModifierType(0)},
                          Edit{"Cut", WEBKIT_EDITING_COMMAND_CUT, GDK_KEY_x, GDK_CONTROL_MASK},
                          Edit{"Copy", WEBKIT_EDITING_COMMAND_COPY, GDK_KEY_c, GDK_CONTROL_MASK},
                          Edit{"Paste", WEBKIT_EDITING_COMMAND_PASTE, GDK_KEY_v, GDK_CONTROL_MASK},
                          Edit{"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL, GDK_KEY_a, GDK_CONTROL_MASK}}) {
        if (!e.text) {
            add_separator(edit);
            continue;
        }
        GtkWidget* item = add_item(edit, e.text, G_CALLBACK(editing_command), m);
        g_object_set_data(G_OBJECT(item), "quarn-editing", const_cast<char*>(e.command));
        // Sets only the text of the label, such as Ctrl+Shift+Z for Redo. Adding these keys to the
        // accelerator group would let the window take them before the page.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), e.key, e.mods);
    }

    add_item(add_menu(bar, "View"), "Full Screen", G_CALLBACK(toggle_full_screen), m);

    GtkWidget* win = add_menu(bar, "Window");
    add_item(win, "Minimize", G_CALLBACK(minimise), m);
    add_item(win, "Maximize", G_CALLBACK(toggle_maximized), m);
    add_separator(win);
    add_item(win, "Close Window", G_CALLBACK(close_window), m);

    GtkWidget* help = add_menu(bar, "Help");
    GtkWidget* shortcuts = add_item(help, "Keyboard Shortcuts", G_CALLBACK(program_item), m);
    // Shares its handler with Quit; this string alone tells the two apart.
    g_object_set_data(G_OBJECT(shortcuts), "quarn-item", const_cast<char*>(kShortcutsItem));
    return bar;
}

}  // namespace quarn_ko::desktop_app
