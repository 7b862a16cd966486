// The window in-process under a private Xvfb, with the test page: the bridge, the permission
// table, channels, assets and the refusals of foreign content.
#include "platform/desktop/window.h"

#include "platform/desktop/tests/gtk_xvfb.h"
#include "platform/desktop/tests/update_server.h"
#include "platform/desktop/tests/run_js.h"
#include "platform/desktop/tests/xtest_pointer.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

namespace fs = std::filesystem;

// Font and text-rendering caches of the system libraries live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpangoft2\nleak:libpango-1.0\nleak:libcairo.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
using namespace desktop;

namespace {

const auto* const kEnv = testing::AddGlobalTestEnvironment(new desktop::test::XvfbEnvironment);
using desktop::test::pump_until;
using desktop::test::run_js;

// A page value read back as JSON: the order of an object's keys in the text the view gives
// back is not stable across the process's earlier scripts, so objects are compared as values.
nlohmann::json json_of(WebKitWebView* view, const std::string& body) {
    const std::string text = run_js(view, body);
    return nlohmann::json::parse(text, nullptr, false);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Window : public testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* k : {"plugin:app|version", "plugin:app|tauri_version", "plugin:event|listen",
                              "plugin:event|unlisten", "plugin:event|emit", "plugin:window|is_fullscreen",
                              "plugin:window|set_fullscreen", "plugin:window|inner_size", "plugin:updater|check",
                              "plugin:updater|download_and_install"})
            perms.permit(k, {"main", true});
        shell = Shell::create(&perms, {"Ruxo", "0.4.0", "tech.tolvey.quarn-ko"}, [](Invocation inv) { handle(std::move(inv)); });
        WindowSpec settings;
        settings.title = "Ruxo";
        settings.width = 1024;
        settings.height = 700;
        settings.url = "quarn://localhost/index.html";
        settings.init_script = "window.__QUARN_API_BASE__ = 'http://127.0.0.1:4242';";
        std::string error;
        // Checked by each test (a fatal failure here would report every test as skipped).
        if (!shell->open_window(settings, nullptr, &error)) {
            setup_error = "no window: " + error;
            return;
        }
        view = shell->web_view("main");
        if (!desktop::test::page_loaded(view, settings.url))
            setup_error = "the test page did not finish loading";
        else if (run_js(view, "return window.__testPageLoaded === true") != "true")
            setup_error = "the test page did not run";
    }
    void SetUp() override { ASSERT_EQ(setup_error, "") << "the window with the test page is not up"; }
    static void TearDownTestSuite() { shell.reset(); }

    // The test's application commands.
    static void handle(Invocation inv) {
        calls.fetch_add(1);
        if (inv.command == "echo") {
            inv.respond({true, inv.bytes_payload ? "\"bytes\"" : (inv.args_json.empty() ? "null" : inv.args_json)});
        } else if (inv.command == "later") {
            std::thread([r = inv.respond] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                r({false, "failed later"});
            }).detach();
        } else if (inv.command == "stream") {
            const auto id = inv.channels.at(0);
            std::thread([id, r = inv.respond] {
                PageChannel ch(shell, "main", id);
                for (int i = 0; i < 1000; ++i) ch.send(std::to_string(i));
                r({true, "null"});
            }).detach();
        } else {
            inv.respond({false, "Command " + inv.command + " not found"});
        }
    }

    static inline Permissions perms;
    static inline std::shared_ptr<Shell> shell;
    static inline WebKitWebView* view = nullptr;
    static inline std::string setup_error;
    static inline std::atomic<int> calls{0};
};

const char* kInvoke = "const q = window.__QUARN_INTERNALS__; const t = async (p) => { try { return await p; } catch (e) { return 'rejected: ' + e; } };";

}  // namespace

TEST_F(Window, BridgeIsThereBeforeThePageAndCommandsRoundTrip) {
    EXPECT_EQ(run_js(view, "return [typeof window.__QUARN_INTERNALS__.invoke, window.__QUARN_API_BASE__]"),
              R"(["function","http://127.0.0.1:4242"])");
    EXPECT_EQ(run_js(view, std::string(kInvoke) + "return JSON.stringify(await q.invoke('echo', {a: 1, b: 'x', c: [true, null]}))"),
              R"("{\"a\":1,\"b\":\"x\",\"c\":[true,null]}")");
    EXPECT_EQ(run_js(view, std::string(kInvoke) + "return await t(q.invoke('later'))"), R"("rejected: failed later")");
    EXPECT_EQ(run_js(view, std::string(kInvoke) + "return await q.invoke('echo', new Uint8Array([1,2]))"), R"("bytes")");
    EXPECT_EQ(run_js(view, std::string(kInvoke) + "return await t(q.invoke('nope'))"), R"("rejected: Command nope not found")");
}

TEST_F(Window, FrameworkCommandsFollowThePermissionTable) {
    const std::string p = kInvoke;
    EXPECT_EQ(run_js(view, p + "return await q.invoke('plugin:app|version')"), R"("0.4.0")");
    EXPECT_EQ(run_js(view, p + "return await t(q.invoke('plugin:window|set_title', {title: 'x'}))"),
              R"("rejected: Command plugin:window|set_title not allowed by ACL")");
    EXPECT_EQ(run_js(view, p + "return await t(q.invoke('plugin:process|exit', {code: 0}))"),
              R"("rejected: Command plugin:process|exit not allowed by ACL")");
    EXPECT_EQ(run_js(view, p + "return await t(q.invoke('plugin:shell|execute', {program: 'sh'}))"),
              R"("rejected: Command plugin:shell|execute not allowed by ACL")");
    EXPECT_EQ(run_js(view, p + "return await t(q.invoke('plugin:app|tauri_version'))"),
              R"("rejected: Command plugin:app|tauri_version not found")");
    // Xvfb runs no window manager, so the switch is asked for but the state stays as it is.
    EXPECT_EQ(run_js(view, p + "return await q.invoke('plugin:window|set_fullscreen', {value: true})"), "null");
    EXPECT_EQ(run_js(view, p + "return typeof await q.invoke('plugin:window|is_fullscreen')"), R"("boolean")");
    EXPECT_EQ(run_js(view, p + "return await t(q.invoke('plugin:window|set_fullscreen', {value: 1}))"),
              R"("rejected: invalid args `value` for command `set_fullscreen`: expected a boolean")");
    run_js(view, p + "return await q.invoke('plugin:window|set_fullscreen', {value: false})");
}

TEST_F(Window, EventsAndChannelsArriveInOrder) {
    const std::string p = kInvoke;
    run_js(view, p + "window.got = []; await q.listen('quarn://quit-requested', (e) => window.got.push(e.payload)); return 1");
    EXPECT_FALSE(shell->emit("quarn://quit-requested", "null"));
    EXPECT_FALSE(shell->emit("quarn://quit-requested", "{\"n\":2}"));
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.got.length") == "2"; }));
    EXPECT_EQ(run_js(view, "return window.got"), R"([null,{"n":2}])");
    EXPECT_TRUE(shell->emit_to("other", "x", "null"));

    run_js(view, p + "window.seen = []; const ch = new q.Channel((m) => window.seen.push(m)); await q.invoke('stream', {channel: ch}); return 1");
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.seen.length") == "1000"; }));
    EXPECT_EQ(run_js(view, "return window.seen.every((m, i) => m === i)"), "true");
}

// Files dropped on the page reach it as paths with the drop's position; addresses that are no
// local file are left out, and a drop of none sends nothing.
TEST_F(Window, DroppedFilesReachThePageAsPaths) {
    run_js(view, "window.drops = []; await window.__QUARN_HOST__.listen('quarn://file-drop', (p) => window.drops.push(p)); return 1");
    EXPECT_FALSE(shell->drop_files("main", {"https://example.invalid/a.mov", "file://elsewhere/etc/passwd", "file:relative"}, 1, 2));
    EXPECT_TRUE(shell->drop_files("main",
                                  {"file:///Volumes/A001/", "https://example.invalid/a.mov", "file://localhost/tmp/a%20b%23c.mov",
                                   "file:///tmp/%FF.mov"},
                                  10.5, 20));
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.drops.length") == "1"; }));
    EXPECT_EQ(json_of(view, "return window.drops"),
              nlohmann::json::parse(R"([{"position":{"x":10.5,"y":20},"paths":["/Volumes/A001/","/tmp/a b#c.mov"]}])"));
    EXPECT_EQ(file_drop_paths({"file:///a/../b", "FILE:///c", "file:///d%00e"}), (std::vector<std::string>{"/a/../b", "/c"}));
}

// A real drag from another window of the display (a GTK drag source, the pointer moved by
// XTest) dropped on the page: the page lets files drop, as the interface does, and hears the
// dropped file's path with the drop's position in the page.
TEST_F(Window, AFileDraggedOntoThePageArrivesAsAPath) {
    run_js(view, "window.realDrops = []; const stop = (e) => e.preventDefault();"
                 "window.addEventListener('dragover', (e) => { stop(e); window.over = [e.clientX, e.clientY]; });"
                 "window.addEventListener('drop', stop);"
                 "await window.__QUARN_HOST__.listen('quarn://file-drop', (p) => window.realDrops.push(p)); return 1");
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source), 160, 160);
    gtk_window_move(GTK_WINDOW(source), 1300, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    GtkTargetEntry uri_list{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
    void (*give)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint) =
        [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint) {
            const gchar* uris[] = {"file:///tmp/dropped%20clip.mov", nullptr};
            gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
        };
    g_signal_connect(box, "drag-data-get", G_CALLBACK(give), nullptr);
    gtk_widget_show_all(source);
    pump_until([&] { return gtk_widget_get_mapped(box); });

    const auto pointer_to = [&](int px, int py) {
        test::pointer_move(px, py);
        pump_until([] { return false; }, std::chrono::milliseconds(30));
    };
    int vx = 0, vy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &vx, &vy);
    pointer_to(1380, 180);
    test::pointer_button(1, true);
    pointer_to(1380, 180);
    for (int i = 1; i <= 20; ++i) pointer_to(1380 + (vx + 300 - 1380) * i / 20, 180 + (vy + 200 - 180) * i / 20);
    pointer_to(vx + 300, vy + 200);
    // The drop lands where the drag was last seen: release once the page has seen it there. A
    // drag source sends the next position only once the page answered the last one, and a motion
    // that came in between is not sent later (a loaded machine answers late, and the drag stayed
    // where it had been seen last): until the page has it, the pointer leaves the spot by one
    // pixel and comes back, which moves the drag again.
    EXPECT_TRUE(pump_until([&] {
        if (run_js(view, "return JSON.stringify(window.over)") == R"("[300,200]")") return true;
        pointer_to(vx + 301, vy + 200);
        pointer_to(vx + 300, vy + 200);
        return false;
    })) << run_js(view, "return JSON.stringify(window.over)");
    test::pointer_button(1, false);
    const bool dropped = pump_until([&] { return run_js(view, "return window.realDrops.length") == "1"; }, std::chrono::seconds(5));
    gtk_widget_destroy(source);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(json_of(view, "return [window.realDrops[0].paths, window.realDrops[0].position]"),
              nlohmann::json::parse(R"([["/tmp/dropped clip.mov"],{"x":300,"y":200}])"));
}

// The interface's host global: the same commands, listeners given the payload, and channels
// the page makes under its own ids.
TEST_F(Window, TheInterfaceFindsItsHost) {
    const std::string h = "const h = window.__QUARN_HOST__;";
    EXPECT_EQ(run_js(view, h + "return await h.invoke('plugin:app|version')"), R"("0.4.0")");
    run_js(view, h + "window.hostGot = []; await h.listen('quarn://show-shortcuts', (p) => window.hostGot.push(p)); return 1");
    EXPECT_FALSE(shell->emit("quarn://show-shortcuts", "{\"n\":1}"));
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.hostGot.length") == "1"; }));
    EXPECT_EQ(run_js(view, "return window.hostGot"), R"([{"n":1}])");
    run_js(view, h + "window.hostSeen = []; h.channel(9001, (m) => window.hostSeen.push(m));"
                     "await h.invoke('stream', {channel: {toJSON: () => '__CHANNEL__:9001'}}); return 1");
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.hostSeen.length") == "1000"; }));
    EXPECT_EQ(run_js(view, "return window.hostSeen.every((m, i) => m === i)"), "true");
}

TEST_F(Window, AssetsAreTheBuildOutputAndLocalFilesAreRefused) {
    const std::string main_js = read_all(fs::path(QUARN_UI_DIST) / "assets/index-T3stPage.js");
    const std::string got = run_js(view, "const r = await fetch('/assets/index-T3stPage.js'); return [r.status, r.headers.get('content-type'), await r.text()]");
    EXPECT_EQ(got, "[200,\"text/javascript\"," + nlohmann::json(main_js).dump() + "]");
    EXPECT_EQ(run_js(view, "const r = await fetch('/assets/index-0ld0ld00.js'); return r.status"), "404");
    EXPECT_EQ(run_js(view, "try { await fetch('file:///etc/hostname'); return 'read'; } catch (e) { return 'refused'; }"),
              R"("refused")");
    EXPECT_EQ(run_js(view, "return document.querySelector('meta[http-equiv=\"Content-Security-Policy\"]') === null"), "true");
}

// The updater plugin as the page calls it: the check's update, then the download and install
// over the program's file; the permission table is consulted first.
TEST_F(Window, TheUpdaterAnswersThePage) {
    const fs::path file = fs::temp_directory_path() / ("quarn-window-update-" + std::to_string(getpid()));
    std::ofstream(file, std::ios::binary) << "old program";
    test::Signer signer("\x11\x22\x33\x44\x55\x66\x77\x88");
    test::Server server;
    server.serve("/pkg", "new program");
    server.serve("/updates/latest.json", test::manifest("0.5.0", server.url("/pkg"), signer.signature("new program")));
    updater::Config config;
    config.endpoints = {server.url("/updates/latest.json")};
    config.pubkey = signer.public_key();
    config.current_version = "0.4.0";
    config.target = file.string();
    shell->set_plugin("updater", [u = std::make_shared<updater::Updater>(config)](std::string_view key, const std::string&,
                                                                                  Respond respond) {
        u->handle(key, std::move(respond));
    });
    const std::string p = kInvoke;
    EXPECT_EQ(run_js(view, p + "const u = await q.invoke('plugin:updater|check'); return [u.version, u.body]"),
              R"(["0.5.0","- Faster sync\n- Fixes"])");
    EXPECT_EQ(run_js(view, p + "return await t(q.invoke('plugin:updater|download'))"),
              R"("rejected: Command plugin:updater|download not allowed by ACL")");
    EXPECT_EQ(read_all(file), "old program");
    EXPECT_EQ(run_js(view, p + "return await q.invoke('plugin:updater|download_and_install')"), "null");
    EXPECT_EQ(read_all(file), "new program");
    fs::remove(file);
}

// A subframe has no bridge and no token: its message runs nothing and gets no value; a
// top-level navigation to a foreign address does not happen.
TEST_F(Window, ForeignContentIsNotAnswered) {
    const int before = calls.load();
    const uint64_t refused = shell->refused_messages();
    run_js(view,
           "const f = document.createElement('iframe'); f.srcdoc = '<p>x</p>'; document.body.appendChild(f);"
           "await new Promise((r) => f.onload = r);"
           "window.sub = 'pending';"
           "f.contentWindow.webkit.messageHandlers.quarn.postMessage({cmd: 'echo', args: '{}', channels: []})"
           ".then((v) => window.sub = v === undefined ? 'nothing' : 'answered', () => window.sub = 'rejected');"
           "return typeof f.contentWindow.__QUARN_INTERNALS__");
    ASSERT_TRUE(pump_until([&] { return shell->refused_messages() == refused + 1; }));
    EXPECT_EQ(calls.load(), before);
    // The page's promise settles with nothing: no command ran, no value came back.
    ASSERT_TRUE(pump_until([&] { return run_js(view, "return window.sub") != R"("pending")"; }));
    EXPECT_EQ(run_js(view, "return window.sub"), R"("nothing")");

    run_js(view, "window.location.href = 'https://example.invalid/'; return 1");
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_STREQ(webkit_web_view_get_uri(view), "quarn://localhost/index.html");
    EXPECT_TRUE(is_own_content("quarn://localhost/a", std::nullopt));
    EXPECT_FALSE(is_own_content("quarn://localhostx/a", std::nullopt));
    EXPECT_TRUE(is_own_content("http://127.0.0.1:5173/", std::string("http://127.0.0.1:5173")));
    EXPECT_FALSE(is_own_content("http://127.0.0.1:51730/", std::string("http://127.0.0.1:5173")));
}

TEST_F(Window, Screenshot) {
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 800);
    ASSERT_TRUE(shot);
    const std::string out = (fs::temp_directory_path() / "quarn_window_test.png").string();
    EXPECT_TRUE(gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
}

// JavaScriptCore releases its own shared objects when a context ends; those releases must run
// the library's own code, not the program's (instrumented, in the sanitized builds) copies.
TEST(LibraryCode, AJavaScriptContextEndsInsideItsOwnLibrary) {
    auto mine = std::make_shared<int>(1);
    mine.reset();
    for (int i = 0; i < 2; ++i) {
        JSCContext* context = jsc_context_new();
        JSCValue* v = jsc_context_evaluate(context, "[1, 2, 3].map((x) => x * 2).length", -1);
        EXPECT_EQ(jsc_value_to_int32(v), 3);
        g_object_unref(v);
        g_object_unref(context);
    }
}
