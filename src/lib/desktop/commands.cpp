#include "lib/desktop/commands.h"

#include <unistd.h>

#include "backend_cleanup/port.h"
#include "lib/desktop/cube_picker.h"
#include "lib/desktop/media_transport.h"
#include "lib/desktop/shell_events.h"
#include "native_host/geometry.h"
#include "native_player/preview.h"
#include "video/ipc/ipc.h"
#include "video/timeline.h"
#include "video/wake.h"

namespace quarn_ko::desktop_app {
namespace {

using native_host::Args;
using native_host::Reply;
using native_host::Run;
using Reader = engine::json::Reader;

native_host::ViewRect rect(const Args& a, std::string_view key) { return a.record(key, native_host::read_view_rect); }

// A record owned by another part: present and well-formed JSON here, read by its owner.
void record(const Args& a, std::string_view key) {
    a.record(key, [](Reader& r) {
        r.skip_value();
        return 0;
    });
}
void optional_record(const Args& a, std::string_view key) {
    if (a.given(key)) record(a, key);
}

// The JSON arguments of the wall's commands, in table order; the framework-supplied `window`
// and `state` take no key.
const std::pair<std::string_view, std::function<void(const Args&)>> kWall[] = {
    {"video_attach", [](const Args& a) {
         rect(a, "rect");
         a.optional<double>("page_height");
         a.optional<double>("top_guard");
     }},
    {"video_set_rect", [](const Args& a) {
         rect(a, "rect");
         a.optional<double>("page_height");
         a.optional<double>("top_guard");
     }},
    {"video_detach", [](const Args&) {}},
    {"video_set_hidden", [](const Args& a) { a.required<bool>("hidden"); }},
    {"video_set_layout",
     [](const Args& a) {
         rect(a, "view_rect");
         record(a, "cells");
         optional_record(a, "holes");
         a.required<double>("scale");
         optional_record(a, "program_zoom");
     }},
    {"video_set_luts", [](const Args& a) {
         record(a, "luts");
         a.required<bool>("bypass");
     }},
    {"video_set_reframe", [](const Args& a) { record(a, "reframe"); }},
    {"video_set_reframe_navigator", [](const Args& a) { record(a, "request"); }},
    {"video_stats", [](const Args&) {}},
    {"video_shutdown", [](const Args&) {}},
};

// A picker's answer as the command's reply: a JSON array of paths, null, or the error text.
Reply picker_reply(cube_picker::PickerResult result) {
    if (std::holds_alternative<cube_picker::Cancelled>(result)) return Reply::null();
    if (auto* err = std::get_if<std::string>(&result)) return Reply::error(*err);
    std::string out = "[";
    for (const auto& p : std::get<std::vector<std::string>>(result)) out += (out.size() > 1 ? "," : "") + json_string(p);
    return Reply::json(out + "]");
}

}  // namespace

std::string ended_answer(const BackendEndpoint& endpoint) {
    std::string lines = "[";
    if (endpoint.tail)
        for (const std::string& line : endpoint.tail->lines()) lines += (lines.size() > 1 ? "," : "") + json_string(line);
    return "{\"ended\":" + json_string(kBackendEndedText) + ",\"lines\":" + lines + "]}";
}

void forward_backend_output(backend::EventQueue& queue, const BackendEndpoint& endpoint) {
    backend::pump_backend_output(queue, *endpoint.exited, [&](int stream, std::string_view text) {
        if (endpoint.tail) endpoint.tail->add(text);
        backend::write_log(stream, text);
    });
    endpoint.exited->store(true, std::memory_order_release);
    // The page learns it now, not at its next connection.
    if (endpoint.on_end) endpoint.on_end(ended_answer(endpoint));
}

void register_commands(native_host::CommandBus& bus, CommandHooks hooks) {
    // The wall's own commands go first; the placeholders below then keep only the names the
    // wall did not take.
    if (hooks.wall) video::register_video_commands(bus, hooks.wall);
    bus.add("video_available", Run::Inline, [](const Args&) { return Reply::json("false"); });
    bus.add("video_set_playback", Run::Inline, [](const Args& a) {
        const bool proxy = a.required<bool>("proxy");
        const uint32_t denom = a.required<uint32_t>("resolution_denom");
        const bool changed = video::playback::set(denom, proxy);
        if (changed) video::render_loop::wake();
        return Reply::json(changed ? "true" : "false");
    });
    for (const auto& [name, decode] : kWall)
        bus.add(std::string(name), Run::Inline, [decode = decode](const Args& a) {
            decode(a);
            return Reply::error(kNoWallText);
        });

    bus.add("xray_native_available", Run::Inline, [](const Args&) { return Reply::json("true"); });
    // The preview player's answers: null, or the error text.
    auto answer = [](std::optional<std::string> error) { return error ? Reply::error(*error) : Reply::null(); };
    bus.add("xray_native_play", Run::Inline, [hooks, answer](const Args& a) {
        const std::string path = a.required<std::string>("path");
        const auto r = rect(a, "rect");
        const auto page_height = a.optional<double>("page_height");
        const int32_t rotation = a.optional<int32_t>("rotation").value_or(0);
        if (!hooks.preview) return Reply::error(kNoPlayerText);
        return answer(hooks.preview->play(path, r, page_height, rotation));
    });
    bus.add("xray_native_set_rect", Run::Inline, [hooks, answer](const Args& a) {
        const auto r = rect(a, "rect");
        const auto page_height = a.optional<double>("page_height");
        if (!hooks.preview) return Reply::error(kNoPlayerText);
        return answer(hooks.preview->set_rect(r, page_height));
    });
    bus.add("xray_native_stop", Run::Inline, [hooks, answer](const Args&) {
        if (!hooks.preview) return Reply::error(kNoPlayerText);
        return answer(hooks.preview->stop());
    });

    bus.add("pick_native_paths", Run::Task, [hooks](const Args& a) {
        const auto kind = static_cast<cube_picker::PickerKind>(
            a.record("kind", [](Reader& r) { return r.read_enum(cube_picker::kKindNames, "a picker kind"); }));
        const auto prompt = a.optional<std::string>("prompt");
        if (!hooks.panels) return Reply::error(kNoPickerText);
        return picker_reply(cube_picker::pick(*hooks.panels, kind, prompt));
    });
    bus.add("pick_cube_file", Run::Task, [hooks](const Args&) {
        if (!hooks.panels) return Reply::error(kNoPickerText);
        auto result = cube_picker::pick(*hooks.panels, cube_picker::PickerKind::Lut, std::nullopt);
        if (auto* paths = std::get_if<std::vector<std::string>>(&result))
            return paths->empty() ? Reply::null() : Reply::json(json_string(paths->front()));
        return picker_reply(std::move(result));
    });
    bus.add("resolve_import_paths", Run::Task, [](const Args& a) {
        std::vector<std::string> paths;
        a.record("paths", [&paths](Reader& r) {
            r.begin_array();
            while (r.next_element()) paths.push_back(r.read_string());
            return 0;
        });
        auto resolved = cube_picker::resolve_import_aliases(paths);
        if (auto* err = std::get_if<std::string>(&resolved)) return Reply::error(*err);
        return picker_reply(std::get<std::vector<std::string>>(std::move(resolved)));
    });

    bus.add("pending_open_project", Run::Inline, [](const Args& a) {
        auto path = a.state<PendingOpen>()->take();
        return Reply::json(path ? json_string(*path) : "null");
    });
    bus.add("media_transport_update", Run::Inline, [hooks](const Args& a) {
        const bool available = a.required<bool>("available");
        std::string title = a.required<std::string>("title");
        const bool playing = a.required<bool>("playing");
        a.state<MediaState>()->store(media_record(available, std::move(title), playing));
        if (hooks.post_media_publish)
            if (auto err = hooks.post_media_publish()) return Reply::error(*err);
        return Reply::null();
    });
    bus.add("quit_confirmed", Run::Inline, [hooks](const Args&) {
        if (hooks.request_exit) hooks.request_exit(0);
        return Reply::null();
    });
    // The backend's address and key, {base, key}: asked by the page before each connection to
    // the backend, and given only while the window's own backend has not ended and a program of
    // the user's own listens on the port. While nobody listens there yet the answer is
    // {listening: false} (the page keeps waiting for its backend); while another user's program
    // does, a refusal with the text the page shows. Once the backend has ended the answer is
    // {ended, lines} (what the page shows, and the backend's last lines), and {refused} when the
    // window did not start it.
    bus.add("backend_address", Run::Task, [](const Args& a) {
        const auto endpoint = a.state<BackendEndpoint>();
        // Every answer carries the window's notices for the user.
        const auto answer = [&](const std::string& json) {
            if (endpoint->notices.empty()) return Reply::json(json);
            std::string notices = "[";
            for (const std::string& n : endpoint->notices) notices += (notices.size() > 1 ? "," : "") + json_string(n);
            return Reply::json(json.substr(0, json.size() - 1) + ",\"notices\":" + notices + "]}");
        };
        if (!endpoint->refused.empty()) return answer("{\"refused\":" + json_string(endpoint->refused) + "}");
        const auto ended = [&] { return answer(ended_answer(*endpoint)); };
        const auto over = [&] { return endpoint->exited && endpoint->exited->load(std::memory_order_acquire); };
        if (over()) return ended();
        const backend::PortCheck check = backend::check_port(endpoint->port, geteuid());
        // The backend may have ended while the tables were read: its port is no longer its own.
        if (over()) return ended();
        switch (check.state) {
            case backend::PortState::refused:
                return Reply::error(check.refusal);
            case backend::PortState::not_listening:
                return answer("{\"listening\":false}");
            case backend::PortState::own:
                break;
        }
        return answer("{\"base\":" + json_string("http://127.0.0.1:" + std::to_string(endpoint->port)) +
                      ",\"key\":" + json_string(endpoint->key) + "}");
    });
}

}  // namespace quarn_ko::desktop_app
