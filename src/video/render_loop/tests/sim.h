// The wall simulator shared by the render loop's tests and benchmark: a manual clock and host
// time, a scripted engine anchor, real feeders over a fake source of 16x16 NV12 frames whose
// luma is 16 + frame number, the CPU compositor and a headless layer. Rounds run on the
// caller's thread; one pixel per cell tells which frame the wall shows.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/video_clock.h"
#include "platform/wall_view/headless_layer.h"
#include "video/render_loop/render_loop.h"

namespace video::render_loop::sim {

// Frames of every clip (25 fps, 1920 samples each); frame k has luma 16 + k mod 200.
inline constexpr int64_t kFrames = 400;

// A 16x16 NV12 picture with luma 16 + n, BT.709 video range.
inline media::PixelBuffer luma_picture(int64_t n) {
    media::PixelBuffer slot;
    {
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_NV12;
        f->width = f->height = 16;
        f->colorspace = AVCOL_SPC_BT709;
        f->color_range = AVCOL_RANGE_MPEG;
        av_frame_get_buffer(f, 0);
        for (int y = 0; y < 16; ++y) std::fill_n(f->data[0] + y * f->linesize[0], 16, static_cast<uint8_t>(16 + n));
        for (int y = 0; y < 8; ++y) std::fill_n(f->data[1] + y * f->linesize[1], 16, uint8_t{128});
        slot = std::make_shared<const media::Frame>(f, media::kFourcc420v, true);
    }
    return slot;
}

// Frames k * 1920 of a 25 fps source; tagged with their source frame after an exact seek.
class LumaSource final : public FrameSource<DecodedFrame> {
public:
    // `next` holds at frames from `*stall` on (until the feeder stops or `*stall` moves).
    explicit LumaSource(std::shared_ptr<std::atomic<int64_t>> stall = nullptr) : stall_(std::move(stall)) {}
    Result<SourceInfo, DecodeError> open(const std::string&, const DecodeSpec&) override { return reset(false); }
    Result<SourceInfo, DecodeError> open_frame(const std::string&, const DecodeSpec&) override { return reset(true); }
    Result<std::optional<DecodedFrame>, DecodeError> next() override {
        while (stall_ && next_ >= stall_->load() && !(stop_ && stop_->load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (next_ >= kFrames) return std::optional<DecodedFrame>();
        const int64_t k = next_++;
        last_ = k;
        DecodedFrame f;
        auto& picture = pictures_[k % 200];
        if (!picture) picture = luma_picture(k % 200);
        f.pixel_buffer = picture;
        f.pts_s = static_cast<double>(k) / 25.0;
        f.pts_samples = k * 1920;
        return std::optional<DecodedFrame>(std::move(f));
    }
    Result<void, DecodeError> seek(double seconds) override {
        exact_ = false;
        next_ = std::clamp<int64_t>(static_cast<int64_t>(std::floor(seconds * 25.0 + 1e-9)), 0, kFrames);
        return {};
    }
    Result<void, DecodeError> seek_frame(const engine::SourceFrame& frame) override {
        exact_ = true;
        next_ = frame.index;
        return {};
    }
    std::optional<engine::SourceFrame> source_frame() const override {
        if (!exact_ || !last_) return std::nullopt;
        return engine::SourceFrame{*last_, {25, 1}};
    }
    void on_thread_start() override {}
    void set_stop_signal(std::shared_ptr<std::atomic<bool>> stop) override { stop_ = std::move(stop); }

private:
    Result<SourceInfo, DecodeError> reset(bool exact) {
        exact_ = exact;
        next_ = 0;
        last_.reset();
        pictures_.clear();  // a file opened again decodes into new buffers
        SourceInfo info;
        info.width = info.height = 16;
        info.nominal_fps = 25;
        return info;
    }
    int64_t next_ = 0;
    std::optional<int64_t> last_;
    bool exact_ = false;
    std::map<int64_t, media::PixelBuffer> pictures_;  // the open file's pictures
    std::shared_ptr<std::atomic<int64_t>> stall_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

struct Cell {
    std::string id, device;
    layout::CellRole role = layout::CellRole::OnAir;
    layout::ViewRect rect{};
};

class Sim {
public:
    static constexpr uint32_t kWidth = 64, kHeight = 32;

    // Cameras named in `cells` get a lane each; "B" and cameras beginning with "S" or "C" and
    // "D" have 25 fps clips without frame timing, all others frame-exact clips. "X" has none.
    explicit Sim(const std::vector<Cell>& cells, std::vector<std::string> cameras = {"A", "B", "C", "D"}) {
        timeline::VideoTimeline t;
        t.generation = "sim-1";
        for (const auto& cam : cameras) {
            timeline::VideoClip c;
            c.clip_name = cam;
            c.source = "/sim/" + cam + ".mov";
            c.length_samples = kFrames * 1920;
            if (cam == "A") c.clipclock = engine::Clipclock{1, {25, 1}, 0, kFrames, 0};
            else c.fps = 25;
            std::vector<timeline::VideoClip> clips{c};
            const std::string key = timeline::video_lane_key(clips);
            t.lanes.emplace_back(cam, key, std::move(clips));
        }
        timeline::set_timeline(std::move(t));
        layer = std::make_shared<wall_view::HeadlessLayer>(kWidth, kHeight);
        layout_store = std::make_shared<LayoutStore>(std::make_shared<const layout::Layout>());
        set_cells(cells);
        registry = std::make_shared<FeederRegistry>();
        stats = std::make_shared<stats::Stats>();
        stop = std::make_shared<std::atomic<bool>>(false);
        Environment env;
        env.control = [this]() -> std::optional<EngineHandle> {
            if (++lookups <= missing_engine) return std::nullopt;
            return EngineHandle{[this] { return anchor(); },
                                [this] { return faulted.load(); }};
        };
        env.latency_ns = [this] { return latency_ns.load(); };
        env.host_ticks = [this] { return host.load(); };
        env.clock = &clock;
        env.sleep = [](std::chrono::nanoseconds) {};
        env.make_source = [this] { return std::make_unique<LumaSource>(stall); };
        env.locate_cost = [this](const std::string& cam, bool proxy) -> std::optional<std::chrono::nanoseconds> {
            if (record_cost_asks) cost_asks.emplace_back(cam, proxy);
            auto it = costs.find(cam);
            if (it == costs.end()) return std::nullopt;
            return it->second;
        };
        env.drawable_wait = std::chrono::milliseconds(50);
        renderer = std::make_unique<compositor::CpuRenderer>(1);
        env_ = env;
        loop = std::make_unique<RenderLoop>(layout_store, registry, stats, stop, env);
    }
    // A new loop over the same wall (after changing the engine's script).
    void restart_loop() {
        loop->stop_feeders();
        loop = std::make_unique<RenderLoop>(layout_store, registry, stats, stop, env_);
    }
    ~Sim() {
        loop->stop_feeders();
        loop.reset();
        timeline::clear();
        playback::clear();
        reframe::clear();
    }

    // Cells side by side, 32 x 32 each unless a rectangle is given.
    void set_cells(const std::vector<Cell>& cells) {
        layout::Layout l;
        l.view_rect = {0, 0, kWidth, kHeight};
        for (size_t i = 0; i < cells.size(); ++i) {
            layout::ViewRect r = cells[i].rect;
            if (r.width == 0) r = {static_cast<double>(32 * (i % 2)), 0, 32, 32};
            l.cells.push_back({cells[i].id, cells[i].device, r, cells[i].role});
        }
        layout_store->store(std::make_shared<const layout::Layout>(std::move(l)));
    }
    void program(std::vector<std::tuple<std::string, int64_t, int64_t>> spans) {
        std::vector<timeline::ProgramZoom> z;
        for (auto& [cam, a, b] : spans) z.push_back({cam, a, b, 1, 1, 25});
        timeline::set_program_zoom(std::move(z));
    }

    void locate(int64_t pos) { set_anchor(pos, 0, engine::TransportState::Located); }
    void play_from(int64_t pos) { set_anchor(pos, 1, engine::TransportState::Playing); }
    void advance(std::chrono::nanoseconds d) {
        host += static_cast<uint64_t>(d.count());
        clock.advance(d);
    }
    int64_t position() const {
        return engine::video_clock::session_pos_at(*anchor(), latency_ns.load(), host.load(), 1, 1);
    }
    // The anchor as the engine's callback last published it: while rolling, at the current
    // host time.
    std::optional<engine::SessionAnchor> anchor() const {
        std::lock_guard l(m_);
        auto a = anchor_;
        if (a && a->rate != 0 && !frozen_anchor) {
            // Republished every 100 ms of host time (4800 samples exactly).
            const uint64_t periods = (host.load() - a->host_ticks) / 100'000'000;
            a->pos_samples += static_cast<int64_t>(periods) * 4'800;
            a->host_ticks += periods * 100'000'000;
            a->pos_now = a->pos_samples;
        }
        return a;
    }

    // One round; the loop's clock moves 1 ms per round (host time moves only by `advance`).
    Outcome round() {
        clock.advance(std::chrono::milliseconds(1));
        Outcome o = loop->turn(*layer, *renderer);
        layer->vsync();
        return o;
    }
    // Rounds until `pred` holds (feeders run on their own threads); false after `rounds`.
    bool settle(const std::function<bool()>& pred, int rounds = 3000) {
        for (int i = 0; i < rounds; ++i) {
            round();
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return false;
    }
    // The frame number (mod 200) the presented picture shows at the centre of cell `i`; -1 for none.
    int64_t shown(size_t i) const {
        const auto p = layer->last_presented();
        const auto l = layout_store->load();
        if (!p || !p->image || i >= l->cells.size()) return -1;
        const auto r = l->cell_px(i, 1.0);
        const uint32_t x = r.x + r.width / 2, y = r.y + r.height / 2;
        if (x >= p->image->width || y >= p->image->height) return -1;
        const uint8_t* px = p->image->pixels.data() + (size_t{y} * p->image->width + x) * 4;
        if (px[3] == 0) return -1;
        return std::lround(px[1] * 219.0 / 255.0);
    }
    uint64_t presented_count() const {
        const auto p = layer->last_presented();
        return p ? p->count : 0;
    }

    engine::clock::ManualClock clock;
    std::atomic<uint64_t> host{10'000'000'000};
    std::atomic<uint64_t> latency_ns{0};
    std::atomic<bool> faulted{false};
    std::atomic<bool> frozen_anchor{false};  // the engine stops publishing
    // Decoders hold at this frame and later.
    std::shared_ptr<std::atomic<int64_t>> stall = std::make_shared<std::atomic<int64_t>>(kFrames);
    int missing_engine = 0;                  // engine lookups that find none (a late engine)
    int lookups = 0;
    std::map<std::string, std::chrono::nanoseconds> costs;
    bool record_cost_asks = false;
    std::vector<std::pair<std::string, bool>> cost_asks;  // (camera, proxy) of cost lookups, when recorded
    std::shared_ptr<wall_view::HeadlessLayer> layer;
    std::shared_ptr<LayoutStore> layout_store;
    std::shared_ptr<FeederRegistry> registry;
    std::shared_ptr<stats::Stats> stats;
    std::shared_ptr<std::atomic<bool>> stop;
    std::unique_ptr<compositor::CpuRenderer> renderer;
    std::unique_ptr<RenderLoop> loop;

private:
    void set_anchor(int64_t pos, uint8_t rate, engine::TransportState state) {
        engine::SessionAnchor a;
        a.position.position_kind = engine::PositionKind::Audible;
        a.pos_samples = a.pos_now = pos;
        a.host_ticks = host.load();
        a.rate = rate;
        a.state = state;
        std::lock_guard l(m_);
        anchor_ = a;
    }
    mutable std::mutex m_;
    std::optional<engine::SessionAnchor> anchor_;
    Environment env_;
};

}  // namespace video::render_loop::sim
