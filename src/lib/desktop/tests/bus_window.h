// The program's window for in-process window tests: a shell whose page commands go to a command
// bus the way the program hands them over (answered from the bus's future off the main thread),
// and its main window opened on the test page.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "native_host/async_runtime.h"
#include "native_host/command_bus.h"
#include "platform/desktop/window.h"

namespace desktop::test {

// What a test does with a command's reply before the page has it (off the main thread).
using BeforeReply = std::function<void(const std::string& command, const native_host::Reply& reply)>;

// A shell answering its page's application commands from `bus`; `states`, when given, is the
// managed state the commands see, and `before_reply`, when given, hears each reply first.
inline std::shared_ptr<desktop::Shell> bus_shell(desktop::Permissions* perms, native_host::CommandBus& bus,
                                                 native_host::AsyncRuntime& runtime,
                                                 native_host::ManagedState* states = nullptr,
                                                 BeforeReply before_reply = {}) {
    return desktop::Shell::create(perms, {"Ruxo", "0.4.0", "tech.tolvey.quarn-ko"},
                                  [&bus, &runtime, states, before_reply](desktop::Invocation inv) {
                                      native_host::CommandContext ctx;
                                      ctx.window = inv.window;
                                      ctx.states = states;
                                      auto reply = std::make_shared<std::future<native_host::Reply>>(
                                          bus.invoke(inv.command, inv.args_json, std::move(ctx)));
                                      runtime.spawn_blocking(
                                          [reply, respond = inv.respond, command = inv.command, before_reply] {
                                              const native_host::Reply r = reply->get();
                                              if (before_reply) before_reply(command, r);
                                              respond({r.ok, r.body});
                                              return 0;
                                          });
                                  });
}

// The address of the page the main window opens.
inline constexpr const char* kMainPage = "quarn://localhost/index.html";

// Opens the main window on the test page (800 × 600 unless given); its web view, or null with
// `error` set.
inline WebKitWebView* open_main_window(desktop::Shell& shell, std::string* error, int width = 800, int height = 600) {
    desktop::WindowSpec window;
    window.title = "Ruxo";
    window.width = width;
    window.height = height;
    window.url = kMainPage;
    if (!shell.open_window(window, nullptr, error)) return nullptr;
    return shell.web_view("main");
}

// Puts a menu bar above the window's page, as the program does: the page then starts below it.
// The bar, shown.
inline GtkWidget* add_menu_bar(desktop::Shell& shell, std::string_view label = "main") {
    GtkWidget* bar = gtk_menu_bar_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), gtk_menu_item_new_with_label("File"));
    gtk_box_pack_start(GTK_BOX(shell.menu_slot(label)), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    return bar;
}

}  // namespace desktop::test
