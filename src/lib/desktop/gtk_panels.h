// The open panels on GTK 3: a native file chooser, modal and transient for the main window
// (import, which needs files and folders at once, is a file chooser dialog with a "Use this
// folder" button). One modal dialog at a time: a panel asked for while one is up is refused.
#pragma once

#include <gtk/gtk.h>

#include <atomic>

#include "lib/desktop/cube_picker.h"

namespace quarn_ko::desktop_app {

class GtkPanels : public cube_picker::PanelHost {
public:
    // The main window, set once it is open (any thread may read it).
    void set_main_window(GtkWindow* window) { main_.store(window); }
    bool has_main_window() override { return main_.load() != nullptr; }
    std::optional<std::string> show(cube_picker::PickerKind kind, cube_picker::PickerOptions options,
                                    Reply reply) override;

private:
    std::atomic<GtkWindow*> main_{nullptr};
};

// A GTK response as the panel's: accept 1, cancel or closed 0, anything else -1.
long panel_response(int gtk_response);

}  // namespace quarn_ko::desktop_app
