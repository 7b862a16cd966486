/*
 * Assembles the application's fixed context from constants and compile-time macros, and runs a
 * context builder on a thread with a larger stack. build_on_large_stack hands run_builder a pair
 * holding the builder's address and an empty result slot; the thread fills the slot, and the
 * caller joins it before taking the result. The builder is a parameter, so the thread code does
 * not depend on build_context. Separately, the ending of an identifier decides which product name
 * is shown.
 */
#include "lib/desktop/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#ifndef QUARN_UPDATER_ENDPOINT
#define QUARN_UPDATER_ENDPOINT ""
#endif
#ifndef QUARN_UPDATER_PUBKEY
#define QUARN_UPDATER_PUBKEY ""
#endif

namespace quarn_ko::desktop_app {
namespace {

// The framework commands the main window may call: the default sets of the app, event,
// window (read-only), webview (read-only), path, image, resources, menu and tray groups, and
// the explicit grants (fullscreen, shell open, the updater, process restart).
constexpr const char* kDefaultSets[] = {
    "app|version", "app|name", "app|tauri_version", "app|identifier", "app|bundle_type",
    "event|listen", "event|unlisten", "event|emit", "event|emit_to",
    "window|get_all_windows", "window|scale_factor", "window|inner_position", "window|outer_position",
    "window|inner_size", "window|outer_size", "window|is_fullscreen", "window|is_minimized",
    "window|is_maximized", "window|is_focused", "window|is_decorated", "window|is_resizable",
    "window|is_maximizable", "window|is_minimizable", "window|is_closable", "window|is_visible",
    "window|is_enabled", "window|is_always_on_top", "window|title", "window|current_monitor",
    "window|primary_monitor", "window|monitor_from_point", "window|available_monitors",
    "window|cursor_position", "window|theme",
    "webview|get_all_webviews", "webview|webview_position", "webview|webview_size",
    "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|dirname",
    "path|extname", "path|basename", "path|is_absolute",
    "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
    "resources|close",
    "menu|new", "menu|append", "menu|prepend", "menu|insert", "menu|remove", "menu|remove_at",
    "menu|items", "menu|get", "menu|popup", "menu|create_default", "menu|set_as_app_menu",
    "menu|set_as_window_menu", "menu|text", "menu|set_text", "menu|is_enabled", "menu|set_enabled",
    "menu|set_accelerator", "menu|set_as_windows_menu_for_nsapp", "menu|set_as_help_menu_for_nsapp",
    "menu|is_checked", "menu|set_checked", "menu|set_icon",
    "tray|new", "tray|get_by_id", "tray|remove_by_id", "tray|set_icon", "tray|set_menu",
    "tray|set_tooltip", "tray|set_title", "tray|set_visible", "tray|set_temp_dir_path",
    "tray|set_icon_as_template", "tray|set_show_menu_on_left_click",
};
// window|is_fullscreen also stands in the default sets, so build_context passes it to permit
// twice.
constexpr const char* kExplicit[] = {
    "window|is_fullscreen", "window|set_fullscreen", "shell|open",
    "updater|check", "updater|download", "updater|install", "updater|download_and_install",
    "process|restart",
};

// The cast must name exactly the pair type that build_on_large_stack creates, since void* carries
// no type to check. No exception may leave a thread's entry function, so both handlers end the
// process here and the caller never sees a failed build.
void* run_builder(void* arg) {
    auto* job = static_cast<std::pair<const std::function<std::unique_ptr<AppContext>()>*, std::unique_ptr<AppContext>>*>(arg);
    try {
        job->second = (*job->first)();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quarn-ko] creazione del contesto dell'applicazione fallita: %s\n", e.what());
        std::fflush(stderr);
        // _Exit runs no atexit handlers or static destructors and need not flush streams, hence
        // the flush before it.
        std::_Exit(101);
    } catch (...) {
        std::fprintf(stderr, "[quarn-ko] creazione del contesto dell'applicazione fallita\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return nullptr;
}

}  // namespace

bool is_side_build(std::string_view identifier) {
    // The match is case-sensitive and "-beta" alone, exactly 5 bytes, already counts; "x-beta"
    // matches, "x-Beta" and "x-beta2" do not.
    return identifier.size() >= 5 && identifier.ends_with("-beta");
}

std::string product_name(std::string_view identifier) { return is_side_build(identifier) ? "Ruxo Beta" : "Ruxo"; }

std::unique_ptr<AppContext> build_context() {
    auto c = std::make_unique<AppContext>();
    // The values are positional and follow the field order of Identity, so reordering that struct
    // would silently mix up these strings.
    c->identity = {"Ruxo", "quarn-ko", "0.4.0", "tech.tolvey.quarn-ko", "Ruxo desktop shell", "quarn-ko"};
#ifdef QUARN_DEV_SERVER
    c->dev_url = "http://127.0.0.1:5173/";
#endif
    c->icons = {"icons/icon.icns", "icons/icon.png", "icons/qn-document.icns"};
    c->updater_endpoints = {QUARN_UPDATER_ENDPOINT};
    c->updater_pubkey = QUARN_UPDATER_PUBKEY;
    // Keys take the form "plugin:group|command", for example "plugin:app|version".
    for (const char* k : kDefaultSets) c->permissions.permit(std::string("plugin:") + k, {"main", true});
    for (const char* k : kExplicit) c->permissions.permit(std::string("plugin:") + k, {"main", true});
    return c;
}

std::unique_ptr<AppContext> build_on_large_stack(const std::function<std::unique_ptr<AppContext>()>& builder) {
    // The job lives on this stack frame and holds only a pointer to the builder; both stay valid
    // because the function does not return before the thread has ended.
    std::pair<const std::function<std::unique_ptr<AppContext>()>*, std::unique_ptr<AppContext>> job{&builder, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &run_builder, &job);
    // The attributes are needed only during creation, so they are released before the result is
    // checked, on success and failure alike.
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
    // Joining also makes the thread's write to job.second visible here.
    pthread_join(thread, nullptr);
    return std::move(job.second);
}

}  // namespace quarn_ko::desktop_app
