// The application's menu bar on GTK: the application, File, Edit, View, Window and Help menus
// in their order, every item with its action on Linux.
#pragma once

#include <string>

#include "lib/desktop/shell_events.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace quarn_ko::desktop_app {

// What the menu bar acts on.
struct MenuBarSpec {
    GtkWindow* window = nullptr;   // the main window: Hide, Minimize, Maximize, Full Screen, Close Window
    WebKitWebView* view = nullptr; // its page: the Edit items run as the page's editing commands
    AppMenuTexts texts;
    std::string version;  // shown by About beside the product name
    // Called with the item's identifier when Quit or Keyboard Shortcuts is chosen.
    void (*program_item)(const char* id) = nullptr;
};

// Builds the menu bar of the main window and adds its accelerator group (Quit on Ctrl+Q) to the
// window.
//
// About opens a dialog with the product name and the version (one at a time); Hide and Minimize
// minimise the window; Maximize and Full Screen switch the window into that state and back; Close
// Window closes it; Undo, Redo, Cut, Copy, Paste and Select All act on the page's focused text
// through the web view's editing commands, and show the key that does the same in the page.
// Services and Hide Others have no meaning on Linux and are left out.
GtkWidget* build_menu_bar(const MenuBarSpec& spec);

}  // namespace quarn_ko::desktop_app
