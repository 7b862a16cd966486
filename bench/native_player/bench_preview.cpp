// One play of the clip preview, as the desktop program does it: a window with a page in an
// overlay, the preview player over it, one play of the address given; prints
// "first-frame <ms> <ms>" (milliseconds from the start of main, and from the play) once the
// player shows its first picture, and, for a turned file, "composed <ms> <ms>" once the
// composed item shows its own; then ends. Run by preview_side_by_side.py under a display.
//
//   bench_preview <file path or HLS URL> [rotation]
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/player/gst_player.h"

using namespace quarn_ko::native_player;
using Clock = std::chrono::steady_clock;

namespace {

struct Keep : player::GstPlatform {
    explicit Keep(GtkWidget* page) : GstPlatform([page] { return player::Page{page, true}; }, nullptr) {}
    std::shared_ptr<View> make_view(const native_host::Frame& f) override { return view = GstPlatform::make_view(f); }
    std::optional<std::string> emit(std::string_view event, std::string_view payload) override {
        std::fprintf(stderr, "%.*s %.*s\n", int(event.size()), event.data(), int(payload.size()), payload.data());
        return std::nullopt;
    }
    std::shared_ptr<Item> make_composed_item(const Composed& c) override {
        return composed = GstPlatform::make_composed_item(c);
    }
    std::shared_ptr<View> view;
    std::shared_ptr<Item> composed;
};

}  // namespace

int main(int argc, char** argv) {
    const auto start = Clock::now();
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_preview <address> [rotation]\n");
        return 2;
    }
    const int rotation = argc > 2 ? std::atoi(argv[2]) : 0;
    if (!gtk_init_check(nullptr, nullptr)) return 3;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* page = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(overlay), page);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show_all(window);
    native_host::MainLoop loop;
    auto platform = std::make_shared<Keep>(page);
    Preview preview(loop, platform);
    if (auto err = preview.play(argv[1], {100, 100, 962, 542}, std::nullopt, rotation)) {
        std::fprintf(stderr, "%s\n", err->c_str());
        return 1;
    }
    const auto played = Clock::now();
    auto ms = [&] {
        const auto now = Clock::now();
        return std::to_string(std::chrono::duration<double, std::milli>(now - start).count()) + " " +
               std::to_string(std::chrono::duration<double, std::milli>(now - played).count());
    };
    bool shown = false;
    const auto limit = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < limit) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        auto p = platform->view ? platform->view->player() : nullptr;
        if (p && player::PlayerProbe::prerolled(*p)) {
            if (!shown) {
                shown = true;
                std::printf("first-frame %s\n", ms().c_str());
                std::fflush(stdout);
                if (!needs_composition(is_hls_url(argv[1]), rotation)) _exit(0);
            }
            if (platform->composed && p->current_item() == platform->composed) {
                std::printf("composed %s\n", ms().c_str());
                std::fflush(stdout);
                _exit(0);
            }
        }
        if (p && p->current_item()->failed()) {
            std::fprintf(stderr, "failed: %s\n", p->current_item()->error()->description.c_str());
            _exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    _exit(1);
}
