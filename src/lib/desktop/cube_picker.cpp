/*
 * Runs one native open panel at a time and turns its answer into paths, a cancellation or an error
 * text. pick takes the process-wide flag, hands the panel work to the host and blocks on a future
 * until the reply is called or dropped. The flag's ownership travels with the reply, so it is
 * released before the waiting caller wakes. selected_paths judges a raw panel response separately,
 * and import selections have their links resolved after the wait.
 */
#include "lib/desktop/cube_picker.h"

#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <memory>

namespace quarn_ko::desktop_app::cube_picker {
namespace {

// True while a picker holds the guard; shared by every kind, so a LUT picker also blocks a project
// picker.
std::atomic<bool> g_active{false};

constexpr size_t kPromptScalars = 120;

bool is_absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

// Looks only at the last path component and ignores ASCII case: "/a/Look.CUBE" passes,
// "/a.cube/look" has no dot in its name, and "/a/.cube" fails because its only dot comes first.
bool has_cube_extension(const std::string& p) {
    const size_t slash = p.rfind('/');
    const std::string name = p.substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == "cube";
}

// The guard handed to the panel work: released once, when the work ends or is dropped.
struct Guard {
    ~Guard() { release_picker(); }
};

}  // namespace

// Counts a lead byte plus its continuation bytes (10xxxxxx) as one scalar, so a cut never splits a
// character. For the bytes C3 A9 61 and n = 1, i steps to 1, then past A9 to 2, and two bytes are
// returned.
std::string cut_scalars(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

// The braces fill message, types, files, folders and several in that order.
PickerOptions options(PickerKind kind, const std::optional<std::string>& prompt) {
    PickerOptions o;
    switch (kind) {
        case PickerKind::Lut: o = {"Select a .cube LUT", {"cube"}, true, false, false}; break;
        case PickerKind::ProjectFolder: o = {"Select project folder", {}, false, true, false}; break;
        case PickerKind::ProjectFile:
            o = {"Select a Ruxo project", {"tech.tolvey.quarn.project", "qn", "public.json", "json"}, true, false, false};
            break;
        case PickerKind::Video: o = {"Select a video file", {"public.movie"}, true, false, false}; break;
        case PickerKind::Media: o = {"", {"public.audio", "public.movie"}, true, false, true}; break;
        case PickerKind::Import: o = {"Choose a folder or clips", {}, true, true, true}; break;
        case PickerKind::SyncXml: o = {"Select Syncaila output XML", {"public.xml"}, true, false, false}; break;
        case PickerKind::RenderFolder: o = {"Choose a folder for rendered videos", {}, false, true, false}; break;
    }
    if ((kind == PickerKind::ProjectFolder || kind == PickerKind::Video) && prompt && !prompt->empty())
        o.message = cut_scalars(*prompt, kPromptScalars);
    return o;
}

// The strong exchange cannot fail spuriously, so a refusal means the flag really was set. Whoever
// gets nullopt must see that release_picker runs once.
std::optional<std::string> acquire_picker(PickerKind kind) {
    bool expected = false;
    if (g_active.compare_exchange_strong(expected, true)) return std::nullopt;
    return kind == PickerKind::Lut ? "A LUT file picker is already open." : "A file picker is already open.";
}

void release_picker() { g_active.store(false); }

bool picker_active() { return g_active.load(); }

// For a LUT the path count is checked before the response, so two paths with response 0 give the
// multiple-files error, not a cancellation.
PickerResult selected_paths(PickerKind kind, long response, const std::vector<std::string>& paths) {
    if (kind == PickerKind::Lut) {
        if (paths.size() > 1) return std::string("The file picker returned multiple files.");
        if (response == 0) return Cancelled{};
        if (response != 1) return std::string("Could not open the LUT file picker.");
        if (paths.empty()) return std::string("The file picker did not return a file path.");
        if (is_absolute(paths[0]) && has_cube_extension(paths[0])) return paths;
        return std::string("Select a .cube LUT file");
    }
    if (response == 0) return Cancelled{};
    if (response != 1) return std::string("Could not open the file picker.");
    const bool several = kind == PickerKind::Media || kind == PickerKind::Import;
    // Media and import accept one or more paths, the other kinds exactly one; a single relative
    // path rejects the whole selection.
    bool ok = !paths.empty() && (several || paths.size() == 1);
    for (const auto& p : paths) ok = ok && is_absolute(p);
    if (!ok) return std::string("The file picker did not return a valid selection.");
    return paths;
}

// Order and repeats are kept, so two links to one file give its path twice. The first failure
// discards what was already resolved.
std::variant<std::vector<std::string>, std::string> resolve_import_aliases(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
        // realpath needs a buffer of at least PATH_MAX bytes. A path with an embedded zero byte is
        // refused because c_str would end there and name a different file.
        char buf[PATH_MAX];
        // Only absolute paths: a relative one would name a file under the program's own folder.
        if (!p.starts_with('/') || p.find('\0') != std::string::npos || !realpath(p.c_str(), buf))
            return "Could not read: " + p;
        out.emplace_back(buf);
    }
    return out;
}

// Blocks until the panel answers, so it must not run on the main thread that has to show the
// panel.
PickerResult pick(PanelHost& host, PickerKind kind, const std::optional<std::string>& prompt) {
    if (auto refused = acquire_picker(kind)) return *refused;
    // Created only after the flag was taken; a refused call must not release another picker's
    // hold.
    auto guard = std::make_shared<Guard>();
    if (!host.has_main_window()) return std::string("The main window is not available.");

    // The one-slot channel: the first reply is kept; the guard is freed before it is sent,
    // and the channel closes when the last holder of the reply drops it.
    struct Slot {
        std::promise<std::optional<PickerResult>> promise;
        std::atomic<bool> sent{false};
        // Setting a promise twice throws, so the exchange lets only the first answer through.
        void put(std::optional<PickerResult> r) {
            if (!sent.exchange(true)) promise.set_value(std::move(r));
        }
    };
    struct Sender {
        std::shared_ptr<Slot> slot;
        std::shared_ptr<Guard> guard;
        // Runs when the last copy of the reply goes. After a normal answer both steps do nothing;
        // otherwise the flag is freed and the waiter gets nullopt.
        ~Sender() {
            guard.reset();
            slot->put(std::nullopt);
        }
    };
    auto slot = std::make_shared<Slot>();
    auto answer = slot->promise.get_future();
    auto sender = std::make_shared<Sender>();
    sender->slot = slot;
    // Moved, not copied: a local copy would keep the flag taken until pick returned, even after
    // the reply.
    sender->guard = std::move(guard);
    if (auto failed = host.show(kind, options(kind, prompt), [sender](PickerResult r) {
            sender->guard.reset();
            sender->slot->put(std::move(r));
        }))
        return *failed;
    // Leaves the reply as the sender's only holder. Without this, a dropped reply would never run
    // ~Sender and the wait below would not end.
    sender.reset();

    std::optional<PickerResult> got = answer.get();
    if (!got)
        return std::string(kind == PickerKind::Lut ? "The LUT file picker closed without a result."
                                                   : "The file picker closed without a result.");
    // The flag is already free here, so another panel may open while links are being resolved.
    if (kind == PickerKind::Import)
        if (auto* paths = std::get_if<std::vector<std::string>>(&*got)) {
            auto resolved = resolve_import_aliases(*paths);
            if (auto* err = std::get_if<std::string>(&resolved)) return *err;
            return std::get<std::vector<std::string>>(std::move(resolved));
        }
    return std::move(*got);
}

}  // namespace quarn_ko::desktop_app::cube_picker
