// The headless host: placement on its virtual page (the guard line), drawable sizes from the
// backing scale, the hidden flag (hiding, covering, detaching) and the wake it gives, a displaced
// wall, a second attach, and the hosts' texts.
#include "platform/wall_view/headless_view_host.h"

#include <gtest/gtest.h>

#include <thread>

#include "video/wake.h"

namespace video::wall_view {
namespace {

TEST(HeadlessViewHost, PlacementScaleHiddenAndDetach) {
    HeadlessViewHost host;
    std::string off;
    std::thread([&] { off = std::get<std::string>(host.attach("main", {0, 0, 10, 10}, std::nullopt, std::nullopt)); }).join();
    EXPECT_EQ(off, kOffMainText);
    EXPECT_EQ(std::get<std::string>(host.attach("other", {0, 0, 10, 10}, std::nullopt, std::nullopt)), kNoWebViewAttachText);
    EXPECT_EQ(host.set_hidden(true), kNoViewText);
    EXPECT_EQ(host.set_rect("main", {0, 0, 10, 10}, std::nullopt, std::nullopt), kNoViewText);
    EXPECT_EQ(host.set_rect("other", {0, 0, 10, 10}, std::nullopt, std::nullopt), kNoWebViewMoveText);

    auto first = std::get<std::shared_ptr<WallLayer>>(host.attach("main", {20, 10, 300, 200}, std::nullopt, 50.0));
    EXPECT_EQ(host.live_wall_rect(), (native_host::ViewRect{20, 50, 300, 200}));  // pushed down to the guard
    EXPECT_EQ(first->drawable_size(), (std::pair<uint32_t, uint32_t>{300, 200}));
    auto layer = std::get<std::shared_ptr<WallLayer>>(host.attach("main", {40, 60, 320, 180}, std::nullopt, std::nullopt));
    EXPECT_TRUE(first->hidden().load());  // the older wall was detached
    EXPECT_EQ(host.layer().get(), layer.get());
    host.set_backing_scale(2);
    EXPECT_EQ(layer->drawable_size(), (std::pair<uint32_t, uint32_t>{640, 360}));
    EXPECT_EQ(layer->scale().load(), 2.0f);
    EXPECT_EQ(host.set_rect("main", {0, 0, 100.4, 50}, std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(layer->drawable_size(), (std::pair<uint32_t, uint32_t>{201, 100}));

    EXPECT_FALSE(layer->hidden().load());
    const uint64_t wakes = render_loop::wake_count();
    host.set_occluded(true);
    EXPECT_TRUE(layer->hidden().load());
    EXPECT_EQ(render_loop::wake_count(), wakes + 1);
    EXPECT_EQ(host.set_hidden(true), std::nullopt);
    host.set_occluded(false);
    EXPECT_TRUE(layer->hidden().load());  // still hidden by the command
    EXPECT_EQ(host.set_hidden(false), std::nullopt);
    EXPECT_FALSE(layer->hidden().load());

    host.displace(3, -2);
    std::optional<native_host::ViewRect> seen;
    std::thread([&] { seen = host.live_wall_rect(); }).join();  // measurements from another thread
    EXPECT_EQ(seen, (native_host::ViewRect{3, -2, 100.4, 50}));
    EXPECT_EQ(host.host_height(), 900.0);
    EXPECT_EQ(host.host_viewport()->height, 900.0);
    host.detach();
    EXPECT_TRUE(layer->hidden().load());
    EXPECT_EQ(host.live_wall_rect(), std::nullopt);
    EXPECT_EQ(host.host_height(), std::nullopt);
    EXPECT_EQ(host.refresh_hidden(), kNoViewText);
}

}  // namespace
}  // namespace video::wall_view
