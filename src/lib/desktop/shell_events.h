// What the desktop program does with the application's events: documents the system opens,
// the menu's own items, and the texts of the application menu.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_ko::desktop_app {

// The project document the system opened before the interface asked for it.
struct PendingOpen {
    std::mutex mutex;
    std::optional<std::string> path;

    void store(std::string p);
    // Takes the path out, leaving none behind.
    std::optional<std::string> take();
};

// Emits an application event with a JSON payload ("null" for none) to every listener;
// none on success, else the error text.
using Emit = std::function<std::optional<std::string>(std::string_view event, std::string_view payload_json)>;

// The local path of a document address: a hierarchical address whose host is absent or
// "localhost", percent-decoded; none otherwise.
std::optional<std::string> document_path(std::string_view url);

// Whether a path's extension is "qn" (ASCII case ignored; a leading dot is no extension).
bool is_project_document(std::string_view path);

// Documents opened through the system, in order: each logged to `out`; a project document
// stored in `pending` and announced with "quarn://open-project"; anything else skipped.
void handle_opened(const std::vector<std::string>& urls, PendingOpen& pending, const Emit& emit, std::ostream& out);

struct AppMenuTexts {
    std::string product_name, about, hide, quit;
};
AppMenuTexts app_menu_texts(bool side_build);

inline constexpr const char* kQuitItem = "quarn-quit";
inline constexpr const char* kShortcutsItem = "quarn-keyboard-shortcuts";

// A menu item was chosen: the program's two items become events; a failed emit is logged to
// `err`. The program never quits here.
void handle_menu_event(std::string_view item_id, const Emit& emit, std::ostream& err);

// A JSON string literal of a text (invalid UTF-8 shown as U+FFFD).
std::string json_string(std::string_view text);

}  // namespace quarn_ko::desktop_app
