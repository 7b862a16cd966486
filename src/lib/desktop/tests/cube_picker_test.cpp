/*
 * Checks the file picker commands from the bus down to a fake panel host, and the plain functions
 * behind them directly. A command started on the bus runs while the test thread goes on, so a test
 * can hold one panel open, try others against it, then feed the fake a result and read the reply
 * from the future. A single guard allows one picker at a time, and a test has to end each panel it
 * opened before it finishes. The table and prompt tests call the selection and option functions
 * with no bus at all.
 */
#include "lib/desktop/cube_picker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "lib/desktop/commands.h"

using namespace quarn_ko::desktop_app;
using namespace quarn_ko::desktop_app::cube_picker;
using native_host::Reply;
namespace fs = std::filesystem;

namespace {

// Panels that stay open until the test answers them (or drops them, or refuses them).
struct FakePanels : PanelHost {
    // Guards the list of open panels, which a command fills through show() while the test thread
    // polls it. The flags below are not covered, so they are changed only between commands.
    std::mutex mutex;
    std::vector<std::pair<PickerOptions, Reply>> open;
    bool window = true;
    std::optional<std::string> refuse;
    bool drop = false;
    bool has_main_window() override { return window; }
    std::optional<std::string> show(PickerKind, PickerOptions o, Reply reply) override {
        if (refuse) return refuse;
        // Returning without storing the reply destroys it unanswered, though the host reported no
        // error; the command must then end with its "closed without a result" text.
        if (drop) return std::nullopt;
        std::lock_guard lock(mutex);
        open.emplace_back(std::move(o), std::move(reply));
        return std::nullopt;
    }
    // Waits for the panel to be up, then ends it with `r`.
    PickerOptions answer(PickerResult r) {
        // There is no time limit: if the command was refused before reaching show(), this loops
        // forever.
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (!open.empty()) {
                    auto [o, reply] = std::move(open.front());
                    open.erase(open.begin());
                    // Runs with the mutex still held, so the reply must not call back into show()
                    // on this thread.
                    reply(std::move(r));
                    return o;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

class Pickers : public testing::Test {
protected:
    void SetUp() override { register_commands(bus, {nullptr, nullptr, &panels}); }
    // The picker's active state is asked for without naming a bus, so a guard left taken here
    // would make later tests fail too.
    void TearDown() override { EXPECT_FALSE(picker_active()); }
    std::future<Reply> start(std::string_view name, std::string args) {
        native_host::CommandContext ctx;
        ctx.window = "main";
        return bus.invoke(name, std::move(args), std::move(ctx));
    }
    // Blocks until the reply is in, so it suits only requests that end by themselves. One that
    // opens a panel needs start() followed by answer().
    Reply call(std::string_view name, std::string args) { return start(name, std::move(args)).get(); }
    // Declared before the runtime and the bus, so it is destroyed after them and the pointer given
    // to the commands stays good for as long as they exist.
    FakePanels panels;
    native_host::AsyncRuntime runtime;
    native_host::CommandBus bus{runtime};
};

}  // namespace

TEST_F(Pickers, OneAtATimeCancelThenANewPanel) {
    // The wait below lets this request take the guard first; otherwise the next call could open
    // its own panel and block with nobody to answer it.
    auto first = start("pick_native_paths", R"({"kind":"video","prompt":"Which clip?"})");
    while (!picker_active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The refusal is worded for the kind being asked for, not the one open: a video panel is up,
    // yet LUT requests hear about a LUT picker.
    EXPECT_EQ(call("pick_cube_file", "{}"), Reply::error("A LUT file picker is already open."));
    EXPECT_EQ(call("pick_native_paths", R"({"kind":"lut"})"), Reply::error("A LUT file picker is already open."));
    EXPECT_EQ(call("pick_native_paths", R"({"kind":"media"})"), Reply::error("A file picker is already open."));
    EXPECT_EQ(panels.answer(Cancelled{}).message, "Which clip?");
    EXPECT_EQ(first.get(), Reply::null());

    // Starting again straight after the first reply requires the guard to be free by the time that
    // reply is delivered.
    auto second = start("pick_cube_file", "{}");
    panels.answer(std::vector<std::string>{"/luts/Film.CUBE"});
    EXPECT_EQ(second.get(), Reply::json("\"/luts/Film.CUBE\""));
    auto third = start("pick_cube_file", "{}");
    panels.answer(Cancelled{});
    EXPECT_EQ(third.get(), Reply::null());
    auto fourth = start("pick_native_paths", R"({"kind":"media"})");
    panels.answer(std::vector<std::string>{"/a b.wav", "/c\".mov"});
    // This command answers an array even for several files, with the quote in the second name
    // escaped, while pick_cube_file answers a bare string.
    EXPECT_EQ(fourth.get(), Reply::json(R"(["/a b.wav","/c\".mov"])"));
}

// Every early end frees the guard and answers its own text.
TEST_F(Pickers, EarlyEndsFreeTheGuard) {
    panels.window = false;
    EXPECT_EQ(call("pick_native_paths", R"({"kind":"import"})"), Reply::error("The main window is not available."));
    panels.window = true;
    panels.refuse = "main loop gone";
    EXPECT_EQ(call("pick_cube_file", "{}"), Reply::error("main loop gone"));
    panels.refuse.reset();
    panels.drop = true;
    EXPECT_EQ(call("pick_cube_file", "{}"), Reply::error("The LUT file picker closed without a result."));
    EXPECT_EQ(call("pick_native_paths", R"({"kind":"sync_xml"})"), Reply::error("The file picker closed without a result."));
    panels.drop = false;
    auto failed = start("pick_native_paths", R"({"kind":"video"})");
    panels.answer(std::string("Could not open the file picker."));
    EXPECT_EQ(failed.get(), Reply::error("Could not open the file picker."));
    // A bad kind is refused before the guard is looked at.
    EXPECT_FALSE(call("pick_native_paths", R"({"kind":"folder"})").ok);
}

TEST(PickerAnswers, SelectedPathsTable) {
    using P = std::vector<std::string>;
    const std::string bad_lut = "Select a .cube LUT file", bad = "The file picker did not return a valid selection.";
    struct Case {
        PickerKind kind;
        long response;
        P paths;
        PickerResult want;
    };
    // For a LUT the number of paths is judged before a cancelling response: 0 with two paths is an
    // error, 0 with one is a cancel. A cancelled project file never has its relative path judged.
    const Case cases[] = {
        {PickerKind::Lut, 1, {"/x/look.CUBE"}, P{"/x/look.CUBE"}},
        {PickerKind::Lut, 1, {"x/look.cube"}, bad_lut},
        {PickerKind::Lut, 1, {"/x/look.cube.txt"}, bad_lut},
        {PickerKind::Lut, 1, {"/x/.cube"}, bad_lut},
        {PickerKind::Lut, 1, {}, std::string("The file picker did not return a file path.")},
        {PickerKind::Lut, 0, {"/a.cube", "/b.cube"}, std::string("The file picker returned multiple files.")},
        {PickerKind::Lut, 0, {"/a.cube"}, Cancelled{}},
        {PickerKind::Lut, 3, {"/a.cube"}, std::string("Could not open the LUT file picker.")},
        {PickerKind::Video, 1, {"/a.mov", "/b.mov"}, bad},
        {PickerKind::Video, 1, {}, bad},
        {PickerKind::Import, 1, {"/a", "/b"}, P{"/a", "/b"}},
        {PickerKind::Media, 1, {"/a", "b"}, bad},
        {PickerKind::RenderFolder, 2, {"/a"}, std::string("Could not open the file picker.")},
        {PickerKind::ProjectFile, 0, {"relative"}, Cancelled{}},
    };
    for (const Case& c : cases) {
        const PickerResult got = selected_paths(c.kind, c.response, c.paths);
        // Compares which kind of outcome came back; for a cancel, which carries no value, this is
        // the whole check.
        EXPECT_EQ(got.index(), c.want.index()) << static_cast<int>(c.kind) << " " << c.response;
        if (auto* s = std::get_if<std::string>(&c.want)) {
            EXPECT_EQ(std::get<std::string>(got), *s);
        }
        if (auto* p = std::get_if<P>(&c.want)) {
            EXPECT_EQ(std::get<P>(got), *p);
        }
    }
}

TEST(PickerAnswers, PromptIsCutAndOnlyTwoKindsUseIt) {
    std::string prompt;
    for (int i = 0; i < 200; ++i) prompt += (i % 2 ? "\xC3\xA8" : "a");  // "è" every other scalar
    const std::string message = options(PickerKind::ProjectFolder, prompt).message;
    EXPECT_EQ(message, cut_scalars(prompt, 120));
    // The cut counts characters, not bytes: 120 of them are 60 one-byte "a" and 60 two-byte "è",
    // so 180 bytes.
    EXPECT_EQ(message.size(), 60u + 60u * 2u);
    EXPECT_EQ(options(PickerKind::Video, std::string()).message, "Select a video file");
    EXPECT_EQ(options(PickerKind::Media, prompt).message, "");
    EXPECT_EQ(options(PickerKind::Lut, prompt).message, "Select a .cube LUT");
    const PickerOptions import = options(PickerKind::Import, std::nullopt);
    EXPECT_TRUE(import.files && import.folders && import.several && import.types.empty());
}

TEST_F(Pickers, ImportLinksAreResolved) {
    const fs::path dir = fs::temp_directory_path() / ("quarn-picker-" + std::to_string(getpid()));
    fs::create_directories(dir / "clips");
    fs::create_directory_symlink(dir / "clips", dir / "link");
    // The expected path is made canonical because the temporary folder may itself lie behind a
    // link; the link's own path stays unresolved to serve as input.
    const std::string clips = fs::canonical(dir / "clips").string(), link = (dir / "link").string();

    auto picked = start("pick_native_paths", R"({"kind":"import"})");
    panels.answer(std::vector<std::string>{link});
    EXPECT_EQ(picked.get(), Reply::json("[\"" + clips + "\"]"));

    EXPECT_EQ(call("resolve_import_paths", R"({"paths":[]})"), Reply::json("[]"));
    EXPECT_EQ(call("resolve_import_paths", "{\"paths\":[\"" + link + "\"]}"), Reply::json("[\"" + clips + "\"]"));
    const std::string missing = (dir / "gone.mov").string();
    // One unreadable path fails the whole request and is named in the error, so the good link
    // before it yields no partial list.
    EXPECT_EQ(call("resolve_import_paths", "{\"paths\":[\"" + link + "\",\"" + missing + "\"]}"),
              Reply::error("Could not read: " + missing));
    // a dropped or picked path names what it says: relative paths are refused
    EXPECT_EQ(call("resolve_import_paths", R"({"paths":["clips"]})"), Reply::error("Could not read: clips"));
    fs::remove_all(dir);
}
