#include "lib/desktop/app.h"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <variant>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend_cleanup/cleanup.h"
#include "cmdline/cmdline.h"
#include "leftover/leftover.h"
#include "backend_cleanup/extraction.h"
#include "backend_cleanup/launch.h"
#include "backend_cleanup/lifecycle.h"
#include "backend_cleanup/port.h"
#include "lib/desktop/commands.h"
#include "lib/desktop/context.h"
#include "lib/desktop/engine_host.h"
#include "lib/desktop/gtk_panels.h"
#include "lib/desktop/media_transport.h"
#include "lib/desktop/menu_bar.h"
#include "lib/desktop/shell_events.h"
#include "native_host/async_runtime.h"
#include "native_host/command_bus.h"
#include "native_host/main_loop.h"
#include "native_host/managed_state.h"
#include "native_player/preview.h"
#include "platform/desktop/updater.h"
#include "platform/desktop/window.h"
#include "platform/mpris/mpris.h"
#include "platform/player/gst_player.h"
#include "platform/wall_view/gtk_wall_view.h"
#include "shown/shown.h"
#include "video/ipc/ipc.h"

namespace quarn_ko::desktop_app {
namespace {

std::string g_program_name;

[[noreturn]] void panic(const std::string& what, const std::string& error = {}) {
    std::fprintf(stderr, "[quarn-ko] %s%s%s\n", what.c_str(), error.empty() ? "" : ": ", error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// Binds 127.0.0.1:0, reads the port, closes the listener.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) panic("failed to find a free localhost port", std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    const int err = errno;
    close(fd);
    if (!ok) panic("failed to find a free localhost port", std::strerror(err));
    return ntohs(addr.sin_port);
}

// A channel argument of a page call, delivered through the window's queue.
class WebChannel : public native_host::Channel {
public:
    explicit WebChannel(::desktop::PageChannel ch) : ch_(std::move(ch)) {}
    bool send(std::string_view json) override { return ch_.send(json); }

private:
    ::desktop::PageChannel ch_;
};

// The system's Now Playing controls: an MPRIS player named after the product.
class MprisNowPlaying : public NowPlaying {
public:
    void install(Handler handler) override { player_.install(std::move(handler)); }
    void publish(const MediaRecord& r) override { player_.publish(r.available, r.title, playback_state(r)); }
    void withdraw() override { player_.withdraw(); }

private:
    mpris::Player player_{"ruxo", "Ruxo"};
};

struct App {
    std::unique_ptr<AppContext> context;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
    native_host::ManagedState states;
    std::shared_ptr<::desktop::Shell> shell;
    GtkApplication* gtk = nullptr;
    bool set_up = false;
    bool documents_delivered = false;
    MprisNowPlaying now_playing;
    GtkPanels panels;
    std::unique_ptr<MediaTransport> media;
    std::unique_ptr<EngineHost> engine;
    // The main thread's task queue (on GLib's default context, which the application runs)
    // and the clip preview player over the main window's page.
    native_host::MainLoop main_loop;
    std::unique_ptr<native_player::Preview> preview;
    // The video wall laid over the main window's page, and what its commands use.
    std::unique_ptr<video::wall_view::GtkWallViewHost> wall_view;
    std::shared_ptr<video::WallHost> wall;
};

App* g_app = nullptr;

// The backend child: its exited flag (shared with the output pump and the stop's watchdog),
// the handle the first stop takes, and its pid.
struct BackendState {
    std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
    backend::ChildSlot slot;
    uint32_t pid = 0;
};

// Stops the backend once; later calls only say so.
void shutdown_backend() {
    auto state = g_app ? g_app->states.get<BackendState>() : nullptr;
    if (!state) return;
    if (!backend::shutdown_once(state->slot, state->exited, state->pid))
        backend::write_log(1, "[quarn-ko] shutdown del backend già eseguito, niente da fare\n");
}

// The shutdown order: services first (the engine's publisher, then the engine), the backend
// last. Safe to repeat.
void on_exit() {
    if (g_app && g_app->wall) video::shutdown(g_app->wall.get());
    if (g_app && g_app->engine) g_app->engine->on_exit();
    shutdown_backend();
}

// This run's own cache folder, when the user's was refused (removed at exit); empty otherwise.
std::string g_run_cache;

// Exit requested, then exit: both run the shutdown order.
void exit_events() {
    if (g_app->media) g_app->media->shutdown();
    cmdline::say("[quarn-ko] RunEvent::ExitRequested\n");
    on_exit();
    if (g_app->media) g_app->media->shutdown();
    cmdline::say("[quarn-ko] RunEvent::Exit\n");
    on_exit();
    if (!g_run_cache.empty()) (void)leftover::remove_unless_held(g_run_cache, leftover::Folders::remove);
    std::fflush(stderr);
}

// The exit events, then the process ends with `code`.
[[noreturn]] void exit_application(int code) {
    exit_events();
    std::_Exit(code);
}

std::optional<std::string> emit_all(std::string_view event, std::string_view payload) {
    return g_app->shell->emit(event, payload);
}

void on_menu_item(const char* id) { handle_menu_event(id, &emit_all, std::cerr); }

// A page's application command, answered from the bus's future off the main thread.
void dispatch_command(::desktop::Invocation inv) {
    native_host::CommandContext ctx;
    ctx.states = &g_app->states;
    ctx.window = inv.window;
    ctx.bytes_payload = inv.bytes_payload;
    for (uint64_t id : inv.channels)
        ctx.channels["__CHANNEL__:" + std::to_string(id)] =
            std::make_shared<WebChannel>(::desktop::PageChannel(g_app->shell, inv.window, id));
    auto reply = std::make_shared<std::future<native_host::Reply>>(
        g_app->bus.invoke(inv.command, inv.bytes_payload ? std::string() : inv.args_json, std::move(ctx)));
    g_app->runtime.spawn_blocking([reply, respond = inv.respond]() {
        const native_host::Reply r = reply->get();
        respond({r.ok, r.body});
        return 0;
    });
}

extern "C" char** environ;

// The development server's origin, which only a development build loads its page from (and so
// trusts, and has its backend trust); empty in any other build.
std::string dev_origin() { return g_app->context->dev_url ? "http://127.0.0.1:5173" : ""; }

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The alert that ends a start which cannot go on: the message on standard error, then a modal
// "Ruxo can't start" dialog with one "Close" button, then exit code 1.
[[noreturn]] void fatal_dialog(const std::string& message) {
    std::fprintf(stderr, "[quarn-ko] FATALE: %s\n", message.c_str());
    std::fflush(stderr);
    if (gdk_display_get_default()) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                                   "%s", "Ruxo can't start");
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Close", GTK_RESPONSE_CLOSE);
        gtk_window_set_title(GTK_WINDOW(dialog), "Ruxo can't start");
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
    std::_Exit(1);
}

// Installs the backend bundle when needed and starts the cleanup of other versions; the
// executable's path, or the refusal of a folder on its way (the process ends through the fatal
// dialog on any other failure).
std::variant<std::string, backend_extraction::Refusal> resolve_backend_exe() {
    backend_extraction::Layout layout;
    layout.resources = QUARN_RESOURCE_DIR;
    layout.user = geteuid();
    if (auto home = backend::user_home(env("HOME"))) layout.home = *home;
    std::string error;
    if (auto data = backend::app_data_folder(env("XDG_CONFIG_HOME"), env("HOME"),
                                             g_app->context->identity.identifier, error))
        layout.app_data = *data;
    else
        layout.app_data_error = error;
    std::string version;
    auto installed = backend_extraction::resolve_backend_exe(layout, &version);
    if (auto* message = std::get_if<std::string>(&installed)) fatal_dialog(*message);
    if (auto* refusal = std::get_if<backend_extraction::Refusal>(&installed)) return *refusal;
    const std::filesystem::path exe = std::get<std::filesystem::path>(installed);
    backend_cleanup::start(*layout.app_data, version);
    return exe.string();
}

// The folders of the window's pages' data and cache: WebKit's own places for this program
// (XDG_DATA_HOME and XDG_CACHE_HOME when absolute, else ~/.local/share and ~/.cache, each joined
// with the program's name), once each is a private folder of the user's; none, with the refusal
// on standard error and in `refused`, when either is not.
std::optional<std::pair<std::string, std::string>> web_data_folders(std::string& refused) {
    const auto home = backend::user_home(env("HOME"));
    const auto base = [&](const char* variable, const char* fallback) -> std::optional<std::filesystem::path> {
        const auto v = env(variable);
        if (v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
        if (!home) return std::nullopt;
        return std::filesystem::path(*home) / fallback;
    };
    const char* program = g_get_prgname() ? g_get_prgname() : "quarn-ko";
    const auto data = base("XDG_DATA_HOME", ".local/share"), cache = base("XDG_CACHE_HOME", ".cache");
    if (!data || !cache) return std::nullopt;
    std::optional<std::filesystem::path> home_path;
    if (home) home_path = *home;
    for (const auto& [folder, variable] : {std::pair{*data / program, "XDG_DATA_HOME"}, std::pair{*cache / program, "XDG_CACHE_HOME"}})
        if (auto why = backend::private_folder(folder, home_path, geteuid(), variable)) {
            std::fprintf(stderr, "[quarn-ko] %s\n", why->c_str());
            std::fflush(stderr);
            refused = *why;
            return std::nullopt;
        }
    return std::pair{(*data / program).string(), (*cache / program).string()};
}

// Starts a backend of the window's own: a port and a key of its own, the executable with
// "--port <port>" and its environment (with the key, which stays off the command line every user
// can read), its state registered and its output forwarded. The endpoint the page is given the
// address by: its end is known the moment the output pump sees it (or the pump ends, or the
// stop's watchdog sees it gone); a folder refused on the installation's way starts nothing, and
// the endpoint carries the refusal for the page to show.
std::shared_ptr<BackendEndpoint> start_backend() {
    const uint16_t port = free_port();
    std::string key_error;
    const auto key = backend::run_key(key_error);
    if (!key) panic("failed to make the backend's key", key_error);
    auto endpoint = std::make_shared<BackendEndpoint>(BackendEndpoint{port, *key});
    auto state = std::make_shared<BackendState>();
    endpoint->exited = state->exited;
    endpoint->tail = std::make_shared<backend::OutputTail>();

    const Identity& id = g_app->context->identity;
    const bool side = is_side_build(id.identifier);
    std::string no_home;
    const auto data_root = backend::data_root(env("HOME"), side, no_home);
    if (!data_root) fatal_dialog(no_home);
    const auto refuse = [&](const std::string& message) {
        std::fprintf(stderr, "[quarn-ko] %s\n", message.c_str());
        std::fflush(stderr);
        endpoint->refused = message;
        return endpoint;
    };
    // The folders the backend's environment names are held to the installation's rule: its data
    // in a folder of the user's own, a cache or run-time folder passed on only when it is one.
    const auto home = backend::user_home(env("HOME"));
    std::optional<std::filesystem::path> home_path;
    if (home) home_path = *home;
    if (auto why = backend::unsafe_folder(*data_root, home_path, geteuid(), "keep its backend's data in", "HOME"))
        return refuse(*why);
    auto resolved = resolve_backend_exe();
    if (auto* refusal = std::get_if<backend_extraction::Refusal>(&resolved)) return refuse(refusal->message);
    const std::string exe = backend::utf8_replace(std::get<std::string>(resolved));
    cmdline::say("[quarn-ko] backend will run on http://127.0.0.1:" + std::to_string(port) + "\n");
    cmdline::say("[quarn-ko] spawning backend: " + shown::name(exe) + "\n");
    const std::filesystem::path exe_path(exe);
    if (!exe_path.has_parent_path()) panic("backend exe has no parent dir");
    const std::string bin_dir = backend::utf8_replace((exe_path.parent_path() / "ffmpeg").string());
    cmdline::say("[quarn-ko] QUARN_BIN_DIR = " + shown::name(bin_dir) + "\n");

    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    // The report service's key is never built in: an inherited QUARN_REPORT_KEY passes through.
    std::vector<std::pair<std::string, std::string>> added = {
        {"QUARN_BIN_DIR", bin_dir},
        {"QUARN_SHELL_EXE", n > 0 ? backend::utf8_replace({self, static_cast<size_t>(n)}) : std::string()},
        {"QUARN_APP_VERSION", id.version},
        {"QUARN_STANDALONE", "1"},
        {"QUARN_HOME", backend::utf8_replace(*data_root)},
        {"QUARN_SIDE_BUILD", side ? "1" : "0"},
        {"QUARN_REPORT_ENDPOINT", QUARN_REPORT_ENDPOINT},
        {"QUARN_DEV_ORIGIN", dev_origin()},
        {backend::kKeyVariable, *key},
        {"PATH", backend::kBackendPath},
    };
    if (home) added.emplace_back("HOME", backend::utf8_replace(*home));
    for (const char* variable : {"XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const auto folder = env(variable);
        if (folder && !folder->empty() && folder->front() == '/' &&
            !backend::unsafe_folder(*folder, home_path, geteuid(), "keep its backend's files in", variable))
            added.emplace_back(variable, *folder);
    }
    std::vector<std::string> inherited;
    for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);

    // The page learns the backend's end the moment the window does.
    endpoint->on_end = [](const std::string& payload) {
        g_app->main_loop.post([payload] {
            if (g_app->shell) g_app->shell->emit_to("main", "quarn://backend-ended", payload);
        });
    };
    auto queue = std::make_shared<backend::EventQueue>();
    std::string error;
    state->slot.child = backend::spawn_child({exe, "--port", std::to_string(port)},
                                             backend::backend_environment(inherited, added), queue, error);
    if (!state->slot.child) panic("failed to spawn the quarn backend process", error);
    state->pid = static_cast<uint32_t>(state->slot.child->pid());
    cmdline::say("[quarn-ko] backend pid = " + std::to_string(state->pid) + "\n");
    g_app->states.manage(state);
    g_app->runtime.spawn_blocking([queue, endpoint] { forward_backend_output(*queue, *endpoint); });
    return endpoint;
}

// The set-up hook: states, the free port and its line, the menu, the main window.
void app_setup(GtkApplication* gtk) {
    if (g_app->set_up) return;
    g_app->set_up = true;
    auto media_state = std::make_shared<MediaState>();
    g_app->states.manage(media_state);
    g_app->media = std::make_unique<MediaTransport>(
        g_app->now_playing, media_state, [](std::string_view event, std::string_view payload) -> std::optional<std::string> {
            if (!g_app->shell) return std::string("the main window is not open");
            return g_app->shell->emit_to("main", event, payload);
        });
    g_app->media->install();
    // The engine's state, with no channel and no publisher: the engine starts with the first
    // engine command that needs it.
    g_app->states.manage(g_app->engine->state());
    // The window's own data and cache, in folders of the user's own that no one else may open;
    // where a folder on the way is refused, the pages keep nothing on disk, and the page says so.
    std::string data_refused;
    const auto data_folders = web_data_folders(data_refused);
    // The page learns the address and the key through the backend_address command, which
    // checks that the backend has not ended and who listens on the port first.
    auto endpoint = start_backend();
    if (!data_refused.empty()) endpoint->notices.push_back(data_refused);
    g_app->states.manage(endpoint);

    const Identity& id = g_app->context->identity;
    g_app->shell = ::desktop::Shell::create(&g_app->context->permissions, {id.product_name, id.version, id.identifier},
                                            &dispatch_command, g_app->context->dev_url
                                                           ? std::optional<std::string>(dev_origin())
                                                           : std::nullopt);
    g_app->shell->set_data_folders(data_folders);
    // The updater replaces the program's own file; the page restarts it through the process plugin.
    ::desktop::updater::Config updates;
    updates.endpoints = g_app->context->updater_endpoints;
    updates.pubkey = g_app->context->updater_pubkey;
    updates.current_version = id.version;
    updates.target = ::desktop::Shell::program_file();
    g_app->shell->set_plugin("updater", [u = std::make_shared<::desktop::updater::Updater>(std::move(updates))](
                                            std::string_view key, const std::string&, ::desktop::Respond respond) {
        u->handle(key, std::move(respond));
    });
    // A restart (after an update) leaves through the same exit order before the program starts again.
    g_app->shell->set_before_restart(&exit_events);
    ::desktop::WindowSpec spec;
    spec.label = "main";
    spec.title = product_name(id.identifier);
    spec.url = g_app->context->dev_url ? *g_app->context->dev_url : std::string(::desktop::kOrigin) + "/index.html";
    std::string error;
    GtkWidget* window = g_app->shell->open_window(spec, gtk, &error);
    if (!window) panic("failed to build main window", error);
    g_app->panels.set_main_window(GTK_WINDOW(window));
    GtkWidget* bar = build_menu_bar({GTK_WINDOW(window), g_app->shell->web_view("main"),
                                     app_menu_texts(is_side_build(id.identifier)), id.version, &on_menu_item});
    gtk_box_pack_start(GTK_BOX(g_app->shell->menu_slot("main")), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    // Closing the last window asks the application to exit.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         exit_application(0);
                         return TRUE;
                     }),
                     nullptr);
}

// The application is up; the documents named on the command line then arrive as the system's
// open requests do (GLib is never handed the command line, so it parses no option).
void on_activate(GtkApplication* gtk, gpointer) {
    app_setup(gtk);
    if (g_app->documents_delivered) return;
    g_app->documents_delivered = true;
    std::vector<GFile*> files;
    for (const std::string& d : ::desktop::Shell::command_line_documents()) files.push_back(g_file_new_for_commandline_arg(d.c_str()));
    if (!files.empty()) g_application_open(G_APPLICATION(gtk), files.data(), static_cast<gint>(files.size()), "");
    for (GFile* f : files) g_object_unref(f);
}

void on_open(GApplication* app, GFile** files, gint n, const gchar*, gpointer) {
    app_setup(GTK_APPLICATION(app));
    std::vector<std::string> urls;
    for (gint i = 0; i < n; ++i) {
        char* uri = g_file_get_uri(files[i]);
        urls.emplace_back(uri);
        g_free(uri);
    }
    cmdline::Stream out(cmdline::standard_output());
    handle_opened(urls, *g_app->states.get<PendingOpen>(), &emit_all, out);
}

}  // namespace

void keep_command_line(int argc, char** argv) {
    g_program_name = argc > 0 ? argv[0] : "quarn-ko";
    ::desktop::Shell::keep_command_line(argc, argv);
}

// The system libraries in this process keep their caches (fontconfig's, dconf's, Mesa's shaders,
// GStreamer's registry) in XDG_CACHE_HOME, else ~/.cache. Where that folder is not the user's own
// (another user's home that a sudo kept), they go into a private folder of this run's instead,
// removed at exit; where the run-time folder (XDG_RUNTIME_DIR) is not, dconf keeps its settings
// in memory. Set before any library reads the environment.
void keep_library_caches_private() {
    const auto home = backend::user_home(env("HOME"));
    std::optional<std::filesystem::path> home_path;
    if (home) home_path = *home;
    const auto cache_env = env("XDG_CACHE_HOME");
    std::optional<std::filesystem::path> cache;
    if (cache_env && !cache_env->empty() && cache_env->front() == '/') cache = *cache_env;
    else if (home_path) cache = *home_path / ".cache";
    const auto refused = cache ? backend::unsafe_folder(*cache, home_path, geteuid(), "keep its caches in",
                                                        "XDG_CACHE_HOME")
                               : std::optional<std::string>("Ruxo has no folder for its caches.");
    if (refused) {
        // In the shared /tmp, whatever TMPDIR says: a folder there is made the user's alone.
        char made[] = "/tmp/quarn-ko-cache-XXXXXX";
        if (::mkdtemp(made)) {
            g_run_cache = made;
            g_setenv("XDG_CACHE_HOME", made, TRUE);
        }
        std::fprintf(stderr, "[quarn-ko] %s This run keeps them in %s, removed when it ends.\n", refused->c_str(),
                     g_run_cache.empty() ? "memory" : shown::name(g_run_cache).c_str());
        std::fflush(stderr);
    }
    const auto runtime = env("XDG_RUNTIME_DIR");
    if (runtime && !runtime->empty() &&
        backend::unsafe_folder(*runtime, home_path, geteuid(), "keep its settings in", "XDG_RUNTIME_DIR"))
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
}

int run() {
    keep_library_caches_private();
    ::desktop::Shell::paint_without_gl();
    auto app = std::make_unique<App>();
    g_app = app.get();
    g_app->states.manage(std::make_shared<PendingOpen>());
    g_app->preview = std::make_unique<native_player::Preview>(
        g_app->main_loop,
        std::make_shared<player::GstPlatform>(
            [] {
                return player::Page{g_app->shell ? GTK_WIDGET(g_app->shell->web_view("main")) : nullptr, true};
            },
            [](std::string_view event, std::string_view payload) -> std::optional<std::string> {
                if (!g_app->shell) return std::string("the main window is not open");
                return g_app->shell->emit(event, payload);
            }));
    g_app->states.manage(std::make_shared<video::VideoState>());
    g_app->wall_view = std::make_unique<video::wall_view::GtkWallViewHost>(
        [](std::string_view label) { return g_app->shell ? g_app->shell->window(label) : nullptr; });
    g_app->wall = std::make_shared<video::WallHost>();
    g_app->wall->loop = &g_app->main_loop;
    g_app->wall->host = g_app->wall_view.get();
    g_app->wall->app_data = []() -> std::optional<std::filesystem::path> {
        std::string error;
        auto data = backend::app_data_folder(env("XDG_CONFIG_HOME"), env("HOME"), g_app->context->identity.identifier,
                                             error);
        if (!data) return std::nullopt;
        return std::filesystem::path(*data);
    };
    g_app->wall->backend_digest = [] {
        return backend_extraction::digest_text(std::filesystem::path(QUARN_RESOURCE_DIR) / "quarn-backend.tar.sha256");
    };
    register_commands(g_app->bus, {[](int code) {
                          g_idle_add(+[](gpointer c) -> gboolean {
                              exit_application(GPOINTER_TO_INT(c));
                              return G_SOURCE_REMOVE;
                          },
                                     GINT_TO_POINTER(code));
                      },
                                     [] {
                                         g_idle_add(+[](gpointer) -> gboolean {
                                             if (g_app->media) g_app->media->publish_current();
                                             return G_SOURCE_REMOVE;
                                         },
                                                    nullptr);
                                         return std::optional<std::string>{};
                                     },
                                     &g_app->panels, g_app->preview.get(), g_app->wall});
    g_app->engine = std::make_unique<EngineHost>(g_app->bus);
    try {
        g_app->context = build_on_large_stack(&build_context);
    } catch (const std::exception& e) {
        panic(e.what());
    }
    g_app->gtk = gtk_application_new(g_app->context->identity.identifier.c_str(), static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_NON_UNIQUE));
    if (!g_app->gtk) panic("error while building Ruxo");
    g_signal_connect(g_app->gtk, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(g_app->gtk, "open", G_CALLBACK(on_open), nullptr);
    // Only the program's name: GLib's option parser would refuse options that are nobody's to
    // read here, and answer --help itself.
    char* argv[] = {g_program_name.data(), nullptr};
    const int status = g_application_run(G_APPLICATION(g_app->gtk), 1, argv);
    exit_application(status);
}

}  // namespace quarn_ko::desktop_app
