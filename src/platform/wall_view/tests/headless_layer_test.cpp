// The headless wall layer: the pool of three drawables, shown in order, returned once a newer
// one is shown; the 60 Hz mode paces a render thread; PNG output.
#include "platform/wall_view/headless_layer.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <filesystem>
#include <thread>

#include <unistd.h>

namespace video::wall_view {
namespace {

using namespace std::chrono_literals;

TEST(WallLayer, PoolOfThreeShownInOrder) {
    HeadlessLayer layer(4, 2);
    auto a = layer.next_drawable(0ms), b = layer.next_drawable(0ms), c = layer.next_drawable(0ms);
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(layer.next_drawable(5ms));  // three in flight
    a->pixels[0] = 1;
    b->pixels[0] = 2;
    layer.present(a);
    layer.present(b);
    EXPECT_FALSE(layer.last_presented());
    layer.vsync();
    EXPECT_EQ(layer.last_presented()->image->pixels[0], 1);
    EXPECT_FALSE(layer.next_drawable(0ms));  // the shown one is still on screen
    layer.vsync();
    EXPECT_EQ(layer.last_presented()->image->pixels[0], 2);
    EXPECT_EQ(layer.last_presented()->count, 2u);
    auto d = layer.next_drawable(0ms);  // a came back
    ASSERT_TRUE(d);
    EXPECT_EQ(d.get(), a.get());
    layer.vsync();  // nothing queued: nothing changes
    EXPECT_EQ(layer.last_presented()->count, 2u);
    // A new size gives drawables of that size; 0x0 gives none.
    layer.set_size(8, 8);
    layer.present(c);
    layer.present(d);
    layer.vsync();
    layer.vsync();
    auto e = layer.next_drawable(0ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->width, 8u);
    EXPECT_EQ(e->pixels.size(), 8u * 8 * 4);
    layer.set_size(0, 0);
    EXPECT_FALSE(layer.next_drawable(0ms));
}

TEST(WallLayer, SixtyHertzPacesARenderThread) {
    HeadlessLayer layer(16, 16);
    layer.start_60hz();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> painted{0};
    std::thread render([&] {
        while (!stop.load()) {
            auto d = layer.next_drawable(1s);
            if (!d) continue;
            d->pixels[0] = static_cast<uint8_t>(painted.load());
            layer.present(std::move(d));
            ++painted;
        }
    });
    std::this_thread::sleep_for(150ms);
    stop = true;
    render.join();
    layer.stop_60hz();
    const auto shown = layer.last_presented();
    ASSERT_TRUE(shown);
    // Paced by the display: no more than a few pictures ahead of what was shown.
    EXPECT_GE(shown->count, 2u);
    EXPECT_LE(painted.load(), shown->count + HeadlessLayer::kInFlight + 1);
}

TEST(WallLayer, WritesPng) {
    HeadlessLayer layer(3, 2);
    EXPECT_TRUE(layer.write_png("/nonexistent/x.png"));  // nothing shown yet
    auto d = layer.next_drawable(0ms);
    for (size_t i = 0; i < d->pixels.size(); i += 4) {
        d->pixels[i + 2] = 255;  // opaque red in BGRA
        d->pixels[i + 3] = 255;
    }
    layer.present(d);
    layer.vsync();
    const auto path = std::filesystem::temp_directory_path() / ("wall_layer_" + std::to_string(::getpid()) + ".png");
    ASSERT_EQ(layer.write_png(path.string()), std::nullopt);
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(s), 3);
    const uint8_t* px = cairo_image_surface_get_data(s);
    EXPECT_EQ(px[2], 255);
    EXPECT_EQ(px[3], 255);
    cairo_surface_destroy(s);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace video::wall_view
