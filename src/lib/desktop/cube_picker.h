// Native open panels for the user interface: one at a time (the process-wide guard), run on
// the main thread by a panel host, their answers judged here; and the resolution of links
// among paths picked for import.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_ko::desktop_app::cube_picker {

enum class PickerKind { Lut, ProjectFolder, ProjectFile, Video, Media, Import, SyncXml, RenderFolder };
inline constexpr std::string_view kKindNames[] = {"lut",   "project_folder", "project_file", "video",
                                                  "media", "import",         "sync_xml",     "render_folder"};

struct PickerOptions {
    std::string message;
    std::vector<std::string> types;  // empty: any type
    bool files = false, folders = false, several = false;
};

// The panel's options; a prompt (cut to 120 Unicode scalars) replaces the message of
// project_folder and video only, and only when not empty.
PickerOptions options(PickerKind kind, const std::optional<std::string>& prompt);

// The first `n` Unicode scalars of a UTF-8 text.
std::string cut_scalars(std::string_view text, size_t n);

// A panel's answer: paths, nothing (cancelled) or an error text.
struct Cancelled {};
using PickerResult = std::variant<std::vector<std::string>, Cancelled, std::string>;

// Takes the guard; the "already open" text of the kind when another panel holds it.
std::optional<std::string> acquire_picker(PickerKind kind);
void release_picker();
bool picker_active();

// Judges a panel's answer: response 0 cancel, 1 accepted, other a failure to open.
PickerResult selected_paths(PickerKind kind, long response, const std::vector<std::string>& paths);

// Every path replaced by the file it stands for (links followed); "Could not read: <path>" for
// the first that cannot be resolved.
std::variant<std::vector<std::string>, std::string> resolve_import_aliases(const std::vector<std::string>& paths);

// The main-thread side: whether the window "main" exists, and the hand-off of the panel work
// (none when posted, else the framework's text). The work gets a completion that must be
// called at most once; dropping it unrun counts as closing without a result.
class PanelHost {
public:
    using Reply = std::function<void(PickerResult)>;
    virtual ~PanelHost() = default;
    virtual bool has_main_window() = 0;
    virtual std::optional<std::string> show(PickerKind kind, PickerOptions options, Reply reply) = 0;
};

// The picker flow of one command, run on a runtime worker: guard, window, hand-off, wait,
// import links resolved. The guard is free again before this returns, on every path.
PickerResult pick(PanelHost& host, PickerKind kind, const std::optional<std::string>& prompt);

}  // namespace quarn_ko::desktop_app::cube_picker
