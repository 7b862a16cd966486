// The desktop window on GTK 3 + WebKitGTK 4.1: one web view per window with the page bridge
// (`window.__QUARN_INTERNALS__`: invoke, listen, channels) installed at document start in the
// top frame, the embedded assets served under "quarn://localhost/", framework commands
// ("plugin:*") checked against the permission table, application commands handed to the
// program's command handler, and events and channel messages delivered in sending order
// through one main-loop queue.
//
// Only messages from the top frame of our own content carry the bridge's per-process token;
// anything else (a subframe, a foreign page) is not answered, and the window never navigates
// to a foreign top-level address.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "platform/desktop/permissions.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebView WebKitWebView;

namespace desktop {

inline constexpr const char* kScheme = "quarn";
inline constexpr const char* kOrigin = "quarn://localhost";

struct WindowSpec {
    std::string label = "main";
    std::string title;
    int width = 1440, height = 900;
    int min_width = 1024, min_height = 700;
    std::string init_script;  // runs before the page's own scripts on every load
    std::string url;          // the entry page ("quarn://localhost/index.html" or the dev server)
};

// One reply of a command: ok with a JSON text, or an error text.
struct Answer {
    bool ok = true;
    std::string body;
};
using Respond = std::function<void(Answer)>;

// An application command from a page: the name, the JSON text of its arguments (empty when the
// call carried a bytes payload), whether it was bytes, the calling window's label, the ids of
// the channels it passed, and the one-shot responder (callable from any thread).
struct Invocation {
    std::string command;
    std::string args_json;
    bool bytes_payload = false;
    std::string window;
    std::vector<uint64_t> channels;
    Respond respond;
};

class Shell;

// A channel to one page: `send` queues a JSON message (any thread), delivered in order.
class PageChannel {
public:
    PageChannel(std::weak_ptr<Shell> shell, std::string window, uint64_t id);
    bool send(std::string_view json);
    uint64_t id() const { return id_; }

private:
    std::weak_ptr<Shell> shell_;
    std::string window_;
    uint64_t id_;
};

struct FrameworkInfo {
    std::string name, version, identifier;
};

class Shell : public std::enable_shared_from_this<Shell> {
public:
    using CommandHandler = std::function<void(Invocation)>;
    using MenuHandler = std::function<void(std::string_view item)>;
    // A framework plugin served by the program: the command key ("plugin:<group>|<command>"),
    // its JSON arguments and the responder (callable from any thread).
    using PluginHandler = std::function<void(std::string_view key, const std::string& args_json, Respond respond)>;

    // Main thread, after gtk_init. `dev_origin` is the development server's origin, if any.
    static std::shared_ptr<Shell> create(const Permissions* permissions, FrameworkInfo info, CommandHandler handler,
                                         std::optional<std::string> dev_origin = std::nullopt);
    ~Shell();

    // Main thread, before the first window: where its pages' data (storage, cookies) and cache
    // are kept, each folder the program's own; none keeps nothing on disk (a session that ends
    // with the program). Without a call, WebKit's own folders.
    void set_data_folders(std::optional<std::pair<std::string, std::string>> data_and_cache);

    // Main thread: builds a window; null with `error` set on failure.
    GtkWidget* open_window(const WindowSpec& spec, GtkApplication* app, std::string* error);
    GtkWidget* window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;
    // The box the menu bar goes into, above the web view's overlay.
    GtkWidget* menu_slot(std::string_view label) const;

    // Any thread: emits an application event to every window's listeners (payload JSON text);
    // the error text when no window can take it.
    std::optional<std::string> emit(std::string_view event, std::string_view payload_json);
    std::optional<std::string> emit_to(std::string_view window, std::string_view event, std::string_view payload_json);
    // Any thread: one channel message.
    bool send_channel(std::string_view window, uint64_t id, std::string_view json);
    // Main thread: files dropped on a window's page (the drop's URI list and its position in
    // the page) become the event "quarn://file-drop" {paths, position} to that window; a drop
    // that names no local file sends nothing. False when nothing was sent.
    bool drop_files(std::string_view window, const std::vector<std::string>& uris, double x, double y);

    // The bridge script installed in every page (with this shell's token).
    std::string bridge_script() const;
    // Messages refused because they did not come from our own top frame.
    uint64_t refused_messages() const;

    // Main thread: serves the permitted commands of `group` ("updater") with `handler`.
    void set_plugin(std::string group, PluginHandler handler);
    // Main thread: what `process|restart` runs before the program starts again (the program's
    // exit order, so that nothing it started outlives it).
    void set_before_restart(std::function<void()> hook);

    // The command line kept for `process|restart` (the framework's copy), with the program's
    // file as it was named at start: a restart after an update runs the new file at that path,
    // not the replaced one that /proc/self/exe still names.
    static void keep_command_line(int argc, char** argv);
    // Before GTK starts: GDK paints the windows through cairo alone, unless the user's GDK_GL
    // says otherwise. The program lays widgets of its own over the page (the video wall, the clip
    // preview), each in a child window of the web view's overlay; on its GL path GDK clears such a
    // child window, when it is shown, with the window's background over the page's frame that the
    // web view drew in GL, and a band of that background covers the page under it until the
    // page's next frame.
    static void paint_without_gl();
    // The program's file ("" when it could not be read at start).
    static std::string program_file();
    // The documents named on the kept command line, in order: every argument after the
    // program's own name that is no option. An argument starting with "-" is an option, which
    // the framework leaves alone (it neither reads nor refuses one).
    static std::vector<std::string> command_line_documents();

    struct Impl;

private:
    Shell() = default;
    std::unique_ptr<Impl> impl_;
};

// The local paths named by a drop's URI list, in its order: only "file:" addresses of this
// machine (no host, or "localhost") that decode to an absolute path; anything else is left out.
std::vector<std::string> file_drop_paths(const std::vector<std::string>& uris);

// Whether an address belongs to our own content (the embedded origin or the dev server).
bool is_own_content(std::string_view uri, const std::optional<std::string>& dev_origin);

}  // namespace desktop
