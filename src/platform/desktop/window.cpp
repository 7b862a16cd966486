/*
 * Hosts web pages in GTK windows and carries messages between each page and the native program. A
 * page calls through the injected bridge; on_message checks the sender, then hands the call to a
 * registered plugin, a built-in command or the program's handler, and the answer returns through a
 * responder on the main loop. In the other direction, emit, emit_to and send_channel append JSON
 * items to a locked outbox, which drain empties into one script per window. GTK and WebKit objects
 * are touched on the main thread, while answers and queued items may come from other threads. Data
 * folders must be set before the windows that use them open.
 */
#include "platform/desktop/window.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/desktop/assets.h"
#include "shown/shown.h"

namespace desktop {
namespace {

// Injected at document start with @TOKEN@ replaced by the shell's token, which stays a constant of
// the closure and goes out with every message. A successful reply is JSON text and is parsed here,
// while an error is thrown as a plain string. Channel ids are collected while the arguments are
// serialised: "__CHANNEL__:7" loses its first 12 characters and gives 7. Binary arguments travel
// as empty text with the bytes flag set. Array positions in deliver must match the
// "[kind,key,payload]" items built natively: kind 0 is an event, any other kind a channel.
constexpr const char* kBridge = R"JS(
(() => {
  if (window.__QUARN_INTERNALS__) return;
  const handler = window.webkit.messageHandlers.quarn;
  const token = "@TOKEN@";
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }
  const invoke = (cmd, args) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const ids = [];
    // Channels travel as "__CHANNEL__:<id>" (their toJSON): the bridge's own and the interface's.
    const text = bytes ? "" : JSON.stringify(args === undefined ? {} : args, function (key, value) {
      if (typeof value === "string" && /^__CHANNEL__:\d+$/.test(value)) ids.push(Number(value.slice(12)));
      return value;
    });
    return handler.postMessage({ token, cmd: String(cmd), args: text, bytes, channels: ids }).then(
      (reply) => JSON.parse(reply),
      (error) => { throw typeof error === "string" ? error : (error && error.message) || String(error); });
  };
  const listen = async (event, callback) => {
    const id = await invoke("plugin:event|listen", { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return () => {
      const map = listeners.get(event);
      if (map) map.delete(id);
      return invoke("plugin:event|unlisten", { event, eventId: id });
    };
  };
  const deliver = (batch) => {
    for (const [kind, key, payload] of batch) {
      try {
        if (kind === 0) {
          const map = listeners.get(key);
          if (map) for (const callback of [...map.values()]) callback({ event: key, payload });
        } else {
          const channel = channels.get(key);
          if (channel) channel.onmessage(payload);
        }
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, "__QUARN_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__QUARN_INTERNALS__", { value: Object.freeze({ invoke, listen, Channel }) });
  // The user interface's host: listeners get the payload, and channels are made by the page
  // under ids of its own.
  Object.defineProperty(window, "__QUARN_HOST__", {
    value: Object.freeze({
      invoke,
      listen: (event, handler) => listen(event, (e) => handler(e.payload)),
      channel: (id, onmessage) => { channels.set(id, { onmessage }); },
    }),
  });
})();
)JS";

std::vector<std::string>& saved_argv() {
    static std::vector<std::string> argv;
    return argv;
}

std::string& saved_program() {
    static std::string path;
    return path;
}

// Four 32-bit values, each padded to eight hex digits, give 32 characters; without the padding
// 0x2a would add "2a" instead of "0000002a" and the length would vary.
std::string random_token() {
    std::string t;
    for (int i = 0; i < 4; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", g_random_int());
        t += buf;
    }
    return t;
}

// Gives a quoted JSON string that can be spliced into a script or a reply. Invalid UTF-8 is
// replaced rather than thrown on, so a bad byte in a title or event name cannot raise an exception
// inside a GTK callback.
std::string js_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view prefix = "quarn://localhost";
    std::optional<assets::Served> served;
    if (uri.starts_with(prefix)) served = assets::serve(uri.substr(prefix.size()));
    WebKitURISchemeResponse* response;
    if (served) {
        const size_t size = served->bytes.size();
        // g_bytes_new copies the data, so the stream stays valid after `served` goes out of scope,
        // even when WebKit reads it later.
        GBytes* bytes = g_bytes_new(served->bytes.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", served->media_type.c_str());
        // The response takes ownership of the headers here, which is why they are not released
        // below as the stream and the bytes are.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    } else {
        GInputStream* stream = g_memory_input_stream_new();
        response = webkit_uri_scheme_response_new(stream, 0);
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
        g_object_unref(stream);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Serves the program's own scheme in `ctx` (the default context once, and each context of a
// shell's own when it is made).
void register_scheme(WebKitWebContext* ctx) {
    webkit_web_context_register_uri_scheme(ctx, kScheme, &serve_asset, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
}

// The flag belongs to the process, not to a shell, so creating a second shell does not register
// the scheme on the shared default context again.
void register_scheme_once() {
    static bool done = false;
    if (done) return;
    done = true;
    register_scheme(webkit_web_context_get_default());
}

}  // namespace

bool is_own_content(std::string_view uri, const std::optional<std::string>& dev_origin) {
    const auto under = [&](std::string_view origin) {
        return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
    };
    return under(kOrigin) || (dev_origin && under(*dev_origin));
}

// One open window. Its address is the user data of the signal handlers, so it must not move while
// they are connected; the map holds it by unique_ptr for that reason. The widget pointers are
// borrowed, and the window is destroyed in the shell's destructor.
struct WindowRec {
    Shell::Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* menu_slot = nullptr;
    WebKitWebView* view = nullptr;
    bool fullscreen = false;
    // The URI list of the drag over the page, read when the page asked for its data.
    std::vector<std::string> drag_uris;
};

// Deliveries to the pages, in sending order, drained on the main loop.
struct Outbox {
    // Guards `items` and `scheduled` together; they have to change under one lock or an item could
    // be left waiting with no drain to pick it up.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> items;  // window, "[kind,key,payload]"
    bool scheduled = false;
    // Weak, because the shell owns the outbox through its Impl and a strong pointer back would
    // keep both alive for ever.
    std::weak_ptr<Shell> shell;
};

struct Shell::Impl {
    // Borrowed: the permissions object must outlive the shell, since on_message reads it for each
    // framework command.
    const Permissions* permissions = nullptr;
    FrameworkInfo info;
    CommandHandler handler;
    std::optional<std::string> dev_origin;
    std::string token;
    std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
    std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
    // Counts the messages on_message turned away; read through refused_messages.
    std::atomic<uint64_t> refused{0};
    uint64_t next_listener = 1;
    std::weak_ptr<Shell> self;
    std::map<std::string, PluginHandler, std::less<>> plugins;
    std::function<void()> before_restart;
    // The web context of the shell's own data folders (or of no folder); null: the default one.
    WebKitWebContext* context = nullptr;

    void queue(std::string window, std::string item);
    std::optional<Answer> plugin(WindowRec& w, std::string_view key, const std::string& args_json);
};

namespace {

// Runs on the main loop with its own shared pointer to the outbox, so it can still run after the
// shell is gone; the items are then discarded.
gboolean drain(gpointer data) {
    auto* outbox = static_cast<std::shared_ptr<Outbox>*>(data);
    std::vector<std::pair<std::string, std::string>> items;
    {
        std::lock_guard lock((*outbox)->mutex);
        // Swapping keeps the lock short, and the flag is cleared under the same lock: an item
        // queued after this point schedules a new drain instead of counting on this one.
        items.swap((*outbox)->items);
        (*outbox)->scheduled = false;
    }
    auto shell = (*outbox)->shell.lock();
    if (!shell) return G_SOURCE_REMOVE;
    // One script per window, the items in their order.
    std::map<std::string, std::string> scripts;
    // The map would visit windows by label; this list keeps the order in which each window first
    // appeared in the batch.
    std::vector<std::string> order;
    for (auto& [window, item] : items) {
        auto& s = scripts[window];
        if (s.empty()) order.push_back(window);
        // Items are joined with commas inside one array: [0,"a",1] and [1,7,null] for the same
        // window become [[0,"a",1],[1,7,null]]. An item is never empty, so an empty string
        // reliably marks a window's first one.
        s += (s.empty() ? "" : ",") + item;
    }
    for (const auto& window : order) {
        WebKitWebView* view = shell->web_view(window);
        // A label without a window is skipped here, which is how send_channel can queue without
        // looking the window up.
        if (!view) continue;
        // The leading test makes the script do nothing in a document where the bridge has not been
        // installed, rather than throw.
        const std::string script = "window.__QUARN_DELIVER__ && window.__QUARN_DELIVER__([" + scripts[window] + "]);";
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
}

// One message's reply, answered once on the main loop; a reply dropped unanswered (the handler
// never called its responder) is answered with an error so the page's promise settles.
struct ReplySlot {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Set by the first responder call, on whatever thread that is, and read on the main loop by
    // release_slot.
    std::atomic<bool> answered{false};
};

// Runs after the last copy of the responder and any posted answer are gone, so nobody can still
// answer when `answered` is read. It gives back the two references taken in responder.
gboolean release_slot(gpointer data) {
    auto* s = static_cast<ReplySlot*>(data);
    if (!s->answered.load()) webkit_script_message_reply_return_error_message(s->reply, "the command was dropped without a reply");
    webkit_script_message_reply_unref(s->reply);
    g_object_unref(s->context);
    delete s;
    return G_SOURCE_REMOVE;
}

// Carries an answer to the main loop. Its share of the slot keeps the reply and context alive
// until deliver_answer has used them.
struct PostedAnswer {
    std::shared_ptr<ReplySlot> slot;
    Answer answer;
};

gboolean deliver_answer(gpointer data) {
    // Taking ownership first frees the posted answer on return; if that drops the last share of
    // the slot, release_slot is scheduled.
    std::unique_ptr<PostedAnswer> p(static_cast<PostedAnswer*>(data));
    if (p->answer.ok) {
        // The body is passed as a JavaScript string holding JSON, not as an object, because the
        // bridge parses it. An error body goes out as plain text.
        JSCValue* v = jsc_value_new_string(p->slot->context, p->answer.body.c_str());
        webkit_script_message_reply_return_value(p->slot->reply, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(p->slot->reply, p->answer.body.c_str());
    }
    return G_SOURCE_REMOVE;
}

// The responder of one message: answers once, on the main loop, from any thread.
Respond responder(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto* raw = new ReplySlot{webkit_script_message_reply_ref(reply), static_cast<JSCContext*>(g_object_ref(context))};
    // The last copy may be dropped on a worker thread, so the deleter does not release the WebKit
    // and JavaScript objects itself but posts release_slot to the main loop.
    std::shared_ptr<ReplySlot> slot(raw, [](ReplySlot* s) { g_idle_add(&release_slot, s); });
    return [slot](Answer a) {
        // The exchange lets exactly one caller through, even when two threads answer at once;
        // later answers are ignored.
        if (slot->answered.exchange(true)) return;
        g_idle_add(&deliver_answer, new PostedAnswer{slot, std::move(a)});
    };
}

// A missing property or one that is not a string gives "", so a malformed message needs no
// separate handling by the caller.
std::string string_prop(JSCValue* obj, const char* name) {
    JSCValue* v = jsc_value_object_get_property(obj, name);
    std::string out;
    if (jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
    }
    g_object_unref(v);
    return out;
}

// "updater" of "plugin:updater|check".
std::string_view plugin_group(std::string_view key) {
    // Drops the first seven characters without comparing them, so the key must already be known as
    // a framework command. The min keeps a shorter key from overrunning. "updater|check" is then
    // cut at '|'; with no '|' the whole rest is the group.
    key.remove_prefix(std::min(key.size(), std::string_view("plugin:").size()));
    return key.substr(0, key.find('|'));
}

// Entry point of the page's calls. Returning TRUE tells WebKit the message was handled, in the
// refused case too.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    Shell::Impl* impl = w->impl;
    const char* uri = webkit_web_view_get_uri(w->view);
    // Only our own top frame carries the token; anything else is not answered.
    if (!jsc_value_is_object(value) || string_prop(value, "token") != impl->token || !uri ||
        !is_own_content(uri, impl->dev_origin)) {
        // Refused messages are only counted; no responder exists yet, so nothing of the command is
        // run.
        impl->refused.fetch_add(1);
        return TRUE;
    }
    Invocation inv;
    inv.command = string_prop(value, "cmd");
    inv.args_json = string_prop(value, "args");
    {
        JSCValue* b = jsc_value_object_get_property(value, "bytes");
        inv.bytes_payload = jsc_value_to_boolean(b);
        g_object_unref(b);
        JSCValue* ids = jsc_value_object_get_property(value, "channels");
        if (jsc_value_is_array(ids)) {
            JSCValue* len = jsc_value_object_get_property(ids, "length");
            const int n = jsc_value_to_int32(len);
            g_object_unref(len);
            for (int i = 0; i < n; ++i) {
                JSCValue* id = jsc_value_object_get_property_at_index(ids, static_cast<guint>(i));
                // JavaScript numbers arrive as doubles, which hold whole ids exactly up to 2^53.
                inv.channels.push_back(static_cast<uint64_t>(jsc_value_to_double(id)));
                g_object_unref(id);
            }
        }
        g_object_unref(ids);
    }
    inv.window = w->label;
    // Made before any dispatch, so from here on each path settles the page's promise: if a handler
    // drops the responder unused, release_slot sends the error.
    inv.respond = responder(reply, jsc_value_get_context(value));
    if (is_framework_command(inv.command)) {
        // The permission check comes before both the plugin lookup and the built-in commands, so
        // neither can run for a window that is refused.
        if (auto refused = impl->permissions->check(inv.command, w->label, true)) {
            inv.respond({false, *refused});
        } else if (auto p = impl->plugins.find(plugin_group(inv.command)); p != impl->plugins.end()) {
            // Registered plugins are looked up before the built-ins, so a plugin takes over its
            // whole group. It owns the responder now and may answer later from another thread.
            p->second(inv.command, inv.args_json, std::move(inv.respond));
        } else if (auto answer = impl->plugin(*w, inv.command, inv.args_json)) {
            inv.respond(std::move(*answer));
        } else {
            inv.respond({false, "Command " + inv.command + " not found"});
        }
        return TRUE;
    }
    // Commands outside the framework go to the handler given to create. It learns the calling
    // window from `inv` and answers through the responder, at once or later.
    impl->handler(std::move(inv));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Requests for a new window are dropped whatever their address; windows come from
        // open_window.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // FALSE leaves the decision to WebKit's default, here for response decisions and below for
    // navigations that passed the check.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // about:blank and about:srcdoc hold no content from elsewhere.
    if (!uri || (!is_own_content(uri, w->impl->dev_origin) && !std::string_view(uri).starts_with("about:"))) {
        // Refuses navigation away from the program's own content. This also covers the first load
        // in open_window, so a window's URL must lie under an accepted origin or start with
        // "about:".
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// The page reads a drag's data while the pointer moves over it, before the drop: the URI list
// is kept for the drop. Both handlers leave the web view's own handling in place.
void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer user) {
    auto* w = static_cast<WindowRec*>(user);
    gchar** uris = gtk_selection_data_get_uris(data);
    // Data of another type gives no list; the URIs read earlier in the drag are then kept.
    if (!uris) return;
    w->drag_uris.clear();
    for (gchar** u = uris; *u; ++u) w->drag_uris.emplace_back(*u);
    g_strfreev(uris);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer user) {
    auto* w = static_cast<WindowRec*>(user);
    // Takes the list and leaves an empty one, so these URIs cannot be reported again by a later
    // drop.
    const auto uris = std::exchange(w->drag_uris, {});
    if (auto shell = w->impl->self.lock()) shell->drop_files(w->label, uris, x, y);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // Follows the state the window system reports, not the request: is_fullscreen can still give
    // the old value just after set_fullscreen, until this event arrives.
    static_cast<WindowRec*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

}  // namespace

void Shell::Impl::queue(std::string window, std::string item) {
    bool schedule = false;
    {
        std::lock_guard lock(outbox->mutex);
        outbox->items.emplace_back(std::move(window), std::move(item));
        // Only the caller that turns the flag from false to true schedules a drain. Three items
        // queued before it runs cause one drain and, for one window, one script.
        schedule = !std::exchange(outbox->scheduled, true);
    }
    // Runs at default priority, ahead of answers, which g_idle_add posts at idle priority; an item
    // queued before a command answers is therefore handed to the page first. The source owns a
    // heap copy of the shared pointer, deleted with the source.
    if (schedule)
        g_idle_add_full(G_PRIORITY_DEFAULT, &drain, new std::shared_ptr<Outbox>(outbox),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Outbox>*>(p); });
}

// The framework's own commands that this host implements; none for the others.
std::optional<Answer> Shell::Impl::plugin(WindowRec& w, std::string_view key, const std::string& args_json) {
    // Parsing without exceptions yields a discarded value for bad JSON. It is not an object, so
    // `text` gives "" and the commands that need a value see it as absent.
    const nlohmann::json args = nlohmann::json::parse(args_json.empty() ? "{}" : args_json, nullptr, false);
    const auto text = [&](const char* k) {
        return args.is_object() && args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : std::string();
    };
    if (key == "plugin:app|version") return Answer{true, js_string(info.version)};
    if (key == "plugin:app|name") return Answer{true, js_string(info.name)};
    if (key == "plugin:app|identifier") return Answer{true, js_string(info.identifier)};
    // The host keeps no list of subscriptions: events go to the window regardless, and the bridge
    // picks the listeners. The id only has to be unique for the page to remove its callback later.
    if (key == "plugin:event|listen") return Answer{true, std::to_string(next_listener++)};
    if (key == "plugin:event|unlisten") return Answer{true, "null"};
    if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
        const std::string payload = args.is_object() && args.contains("payload") ? args["payload"].dump() : "null";
        auto shell = self.lock();
        // emit and emit_to return an error text on failure and nullopt on success, so a value here
        // means the event was not queued.
        auto failed = key == "plugin:event|emit" ? shell->emit(text("event"), payload)
                                                 : shell->emit_to(text("target"), text("event"), payload);
        return failed ? Answer{false, *failed} : Answer{true, "null"};
    }
    if (key == "plugin:window|is_fullscreen") return Answer{true, w.fullscreen ? "true" : "false"};
    if (key == "plugin:window|set_fullscreen") {
        if (!args.is_object() || !args.contains("value") || !args["value"].is_boolean())
            return Answer{false, "invalid args `value` for command `set_fullscreen`: expected a boolean"};
        if (args["value"].get<bool>()) gtk_window_fullscreen(GTK_WINDOW(w.window));
        else gtk_window_unfullscreen(GTK_WINDOW(w.window));
        return Answer{true, "null"};
    }
    if (key == "plugin:window|title") return Answer{true, js_string(gtk_window_get_title(GTK_WINDOW(w.window)))};
    if (key == "plugin:window|scale_factor")
        return Answer{true, std::to_string(gtk_widget_get_scale_factor(w.window))};
    // Measures the web view rather than the window, so the height of the menu slot is not
    // included.
    if (key == "plugin:window|inner_size") {
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(w.view));
        const int height = gtk_widget_get_allocated_height(GTK_WIDGET(w.view));
        return Answer{true, "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}"};
    }
    if (key == "plugin:shell|open") {
        const std::string target = text("path");
        const bool allowed = target.starts_with("https://") || target.starts_with("http://") ||
                             target.starts_with("mailto:") || target.starts_with("tel:");
        if (!allowed) return Answer{false, "Not allowed to open path " + shown::name(target)};
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
            Answer a{false, error ? error->message : "cannot open " + shown::name(target)};
            g_clear_error(&error);
            return a;
        }
        return Answer{true, "null"};
    }
    if (key == "plugin:process|restart") {
        std::vector<char*> argv;
        // The pointers refer to the strings in saved_argv, which live as long as the process.
        // execv needs the list to end in a null pointer.
        for (auto& a : saved_argv()) argv.push_back(a.data());
        argv.push_back(nullptr);
        // execv replaces the process without running destructors, so whatever must be finished or
        // saved has to happen in this hook.
        if (before_restart) before_restart();
        // The path saved at start is preferred because /proc/self/exe keeps meaning the file that
        // was started; after a package is renamed over it, the saved path leads to the new one.
        execv(saved_program().empty() ? "/proc/self/exe" : saved_program().c_str(), argv.data());
        // Reached only when execv failed. The process goes on, although the hook has already run.
        return Answer{false, std::string("restart failed: ") + std::strerror(errno)};
    }
    // on_message asks the registered plugins first, so this answer is given only when no "updater"
    // plugin was set.
    if (key.starts_with("plugin:updater|")) return Answer{false, "the updater has no signing key in this build"};
    return std::nullopt;
}

std::shared_ptr<Shell> Shell::create(const Permissions* permissions, FrameworkInfo info, CommandHandler handler,
                                     std::optional<std::string> dev_origin) {
    register_scheme_once();
    std::shared_ptr<Shell> s(new Shell());
    s->impl_ = std::make_unique<Impl>();
    s->impl_->permissions = permissions;
    s->impl_->info = std::move(info);
    s->impl_->handler = std::move(handler);
    s->impl_->dev_origin = std::move(dev_origin);
    s->impl_->token = random_token();
    // These weak pointers can be set only once a shared_ptr owns the shell. They let drain and the
    // drop handler notice that it is gone.
    s->impl_->outbox->shell = s;
    s->impl_->self = s;
    return s;
}

Shell::~Shell() {
    if (!impl_) return;
    for (auto& [label, w] : impl_->windows) {
        WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(w->view);
        // Handlers are disconnected before the window is destroyed, since destroying it can emit
        // signals and the records passed to them are about to be freed. The manager is reached
        // through the view, so this cannot come after the destroy.
        g_signal_handlers_disconnect_by_data(m, w.get());
        g_signal_handlers_disconnect_by_data(w->view, w.get());
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        gtk_widget_destroy(w->window);
    }
    if (impl_->context) g_object_unref(impl_->context);
}

// Call this at start, before the program's file may be replaced: restart, program_file and
// command_line_documents all read what is stored here.
void Shell::keep_command_line(int argc, char** argv) {
    saved_argv().assign(argv, argv + argc);
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    // readlink does not end the text with a zero and cuts it silently when the buffer is full. A
    // length equal to the buffer size is therefore treated as failure and gives "", and restart
    // falls back to /proc/self/exe.
    saved_program() = n > 0 && static_cast<size_t>(n) < sizeof path ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// FALSE keeps a GDK_GL value the user has already set. It must run before GDK is initialised, as
// the variable is read then.
void Shell::paint_without_gl() { g_setenv("GDK_GL", "disable", FALSE); }

// Returns "" when keep_command_line has not run or could not read the path.
std::string Shell::program_file() { return saved_program(); }

// Skips the program name, empty arguments and all that begin with '-': {"prog", "a.txt", "--sync",
// "-"} gives {"a.txt"}.
std::vector<std::string> Shell::command_line_documents() {
    std::vector<std::string> documents;
    const auto& argv = saved_argv();
    VONTRA_HOUSE_EXCEPTION("the window takes no option: every argument is a document to open, and one that starts "
                           "with '-' is left to the toolkit",
                           for (size_t i = 1; i < argv.size(); ++i)
                               if (!argv[i].empty() && argv[i][0] != '-') documents.push_back(argv[i]);)
    return documents;
}

// A second handler for the same group replaces the first. The group is the bare name, such as
// "updater", as plugin_group cuts it from the key.
void Shell::set_plugin(std::string group, PluginHandler handler) { impl_->plugins[std::move(group)] = std::move(handler); }

void Shell::set_before_restart(std::function<void()> hook) { impl_->before_restart = std::move(hook); }

std::string Shell::bridge_script() const {
    std::string s = kBridge;
    // 7 is the length of "@TOKEN@"; the quotes around it in the script stay and make the token a
    // JavaScript string.
    s.replace(s.find("@TOKEN@"), 7, impl_->token);
    return s;
}

uint64_t Shell::refused_messages() const { return impl_->refused.load(); }

// Works once, and only for windows opened afterwards: a view is tied to its context when created,
// so earlier windows stay on the default one. Without folders the context is ephemeral and keeps
// website data in memory.
void Shell::set_data_folders(std::optional<std::pair<std::string, std::string>> data_and_cache) {
    if (impl_->context) return;
    WebKitWebsiteDataManager* data =
        data_and_cache ? webkit_website_data_manager_new("base-data-directory", data_and_cache->first.c_str(),
                                                         "base-cache-directory", data_and_cache->second.c_str(), nullptr)
                       : webkit_website_data_manager_new_ephemeral();
    impl_->context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager, so ours can go.
    g_object_unref(data);
    // Scheme registration belongs to a context; without this the pages of the new one could not
    // load the program's own assets.
    register_scheme(impl_->context);
}

// Builds the window on the main thread and returns a borrowed widget, or null with `error` filled
// in when the label is taken or the bridge cannot be registered. The record enters the map only at
// the end, so a failure leaves nothing registered.
GtkWidget* Shell::open_window(const WindowSpec& spec, GtkApplication* app, std::string* error) {
    if (impl_->windows.count(spec.label)) {
        if (error) *error = "a window labelled " + spec.label + " already exists";
        return nullptr;
    }
    auto w = std::make_unique<WindowRec>();
    w->impl = impl_.get();
    w->label = spec.label;
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    const std::string bridge = bridge_script();
    // The order matters: the bridge is added first, so the window's own script can already use it.
    // Both run in the top frame only, so embedded frames get no bridge.
    for (const std::string* src : {&bridge, &spec.init_script}) {
        if (src->empty()) continue;
        WebKitUserScript* script = webkit_user_script_new(src->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(manager, "script-message-with-reply-received::quarn", G_CALLBACK(on_message), w.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quarn", nullptr)) {
        if (error) *error = "cannot register the command bridge";
        g_object_unref(manager);
        return nullptr;
    }
    w->view = impl_->context ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                                            "user-content-manager", manager, nullptr))
                             : WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w.get());
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w.get());

    w->window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), spec.width, spec.height);
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // An empty box above the page, filled by whoever asks for menu_slot. It is packed without
    // expanding, so the page gets the rest of the height.
    w->menu_slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(w->view));
    gtk_box_pack_start(GTK_BOX(box), w->menu_slot, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), overlay, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), box);
    // Loading starts after the scripts and signal handlers are in place, so the first document
    // gets the bridge and its navigation goes through on_decide_policy.
    webkit_web_view_load_uri(w->view, spec.url.c_str());
    gtk_widget_show_all(w->window);
    // Read before the record is moved into the map, because `w` is null after that.
    GtkWidget* result = w->window;
    impl_->windows.emplace(spec.label, std::move(w));
    return result;
}

GtkWidget* Shell::window(std::string_view label) const {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second->window;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second->view;
}

GtkWidget* Shell::menu_slot(std::string_view label) const {
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second->menu_slot;
}

std::optional<std::string> Shell::emit(std::string_view event, std::string_view payload_json) {
    // The window list is only changed on the main thread before events flow; labels are copied.
    std::vector<std::string> labels;
    for (auto& [label, w] : impl_->windows) labels.push_back(label);
    if (labels.empty()) return std::string("no window is open");
    // The payload is spliced in as it stands and must be valid JSON: event "saved" with payload
    // {"n":1} becomes [0,"saved",{"n":1}]. One bad payload would break the script that carries the
    // whole batch for that window.
    for (auto& label : labels) impl_->queue(label, "[0," + js_string(event) + "," + std::string(payload_json) + "]");
    return std::nullopt;
}

std::optional<std::string> Shell::emit_to(std::string_view window, std::string_view event, std::string_view payload_json) {
    if (!impl_->windows.count(window)) return "window not found: " + std::string(window);
    impl_->queue(std::string(window), "[0," + js_string(event) + "," + std::string(payload_json) + "]");
    return std::nullopt;
}

// True means queued, not received: an unknown window is skipped in drain, and an unknown channel
// id is ignored by the bridge.
bool Shell::send_channel(std::string_view window, uint64_t id, std::string_view json) {
    impl_->queue(std::string(window), "[1," + std::to_string(id) + "," + std::string(json) + "]");
    return true;
}

std::vector<std::string> file_drop_paths(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const auto& uri : uris) {
        // The conversion below takes a C string and would stop at an embedded zero, turning the
        // URI into a different, shorter path.
        if (uri.find('\0') != std::string::npos) continue;
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
        // The path must also be valid UTF-8, because it is sent to the page as JSON text. Both
        // pointers may be null here, and g_free accepts that.
        const bool local = path && (!host || std::string_view(host) == "localhost") && path[0] == '/' &&
                           g_utf8_validate(path, -1, nullptr);
        if (local) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return paths;
}

// Returns true when the event was queued; false when no usable path remains or the window does not
// exist. The page gets the paths together with the drop position, which is relative to the web
// view.
bool Shell::drop_files(std::string_view window, const std::vector<std::string>& uris, double x, double y) {
    const auto paths = file_drop_paths(uris);
    if (paths.empty()) return false;
    nlohmann::json payload = {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}};
    return !emit_to(window, "quarn://file-drop", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

PageChannel::PageChannel(std::weak_ptr<Shell> shell, std::string window, uint64_t id)
    : shell_(std::move(shell)), window_(std::move(window)), id_(id) {}

// Returns false once the shell is gone, so a long-running sender can tell when to stop. The
// channel holds the shell weakly and does not keep it alive between sends.
bool PageChannel::send(std::string_view json) {
    auto s = shell_.lock();
    return s && s->send_channel(window_, id_, json);
}

}  // namespace desktop
