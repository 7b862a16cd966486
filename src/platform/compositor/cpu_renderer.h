// The wall's compositor on the CPU: one pass draws every cell of a layout into a BGRA8
// premultiplied target (byte-compatible with cairo's ARGB32 on little-endian machines), with
// each cell's picture converted, graded, turned, zoomed or reframed, fitted into the cell and
// cut around the layout's holes; the export pass draws one frame into an output picture.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/media/pixel_buffer.h"
#include "video/layout.h"
#include "video/lut.h"
#include "video/reframe.h"
#include "video/render/shaders.h"
#include "video/visual.h"

namespace video::compositor {

enum class PixelFormat : uint8_t { Nv12, P210, Other };

// One decoded picture: luma and chroma planes of an NV12 or P210LE frame.
struct Picture {
    PixelFormat format = PixelFormat::Other;
    render::Plane luma, chroma;
    bool bt2020 = false;  // the frame's YCbCr matrix is BT.2020 (else BT.709 rows)
};

// Whether a decoded picture's YCbCr matrix is BT.2020 (either form); BT.601, BT.709 and
// untagged pictures use the BT.709 rows.
bool matrix_of(const media::PixelBuffer& buffer);
// The planes of a "420v" or "x422" pixel buffer as the compositor samples them, with its
// matrix. Any other buffer, or one with fewer than two readable planes, gives a picture of
// format Other (the pass counts the cell as failed).
Picture picture_of(const media::PixelBuffer& buffer);

// One cell's picture for one pass.
struct CellFrame {
    Picture picture;
    float zoom = 1;         // program zoom, used only without a mapping
    uint16_t rotation = 0;  // 90, 180, 270 turn the source; anything else counts as 0
    media::PixelBuffer buffer = nullptr;  // keeps the planes of a picture made from a pixel buffer alive

    // A cell's frame over a decoded pixel buffer.
    static CellFrame of(media::PixelBuffer buffer, float zoom = 1, uint16_t rotation = 0);
};

struct AskMapping {
    reframe::ReframeAsk ask;
    double frame_aspect = reframe::kDefaultAspect;
    float zoom = 1;
};
struct NoMapping {};
using CellMapping = std::variant<NoMapping, AskMapping, reframe::UvMatrix>;

// BGRA8 premultiplied pixels.
struct Target {
    uint8_t* data = nullptr;
    uint32_t width = 0, height = 0;
    size_t stride = 0;  // bytes per row
};

struct PaintCounts {
    uint64_t drawn = 0, no_picture = 0, skipped = 0, failed = 0;
    bool operator==(const PaintCounts&) const = default;
};

// Export passes only: the viewport every cell uses, in target pixels.
struct PassOptions {
    double x = 0, y = 0, width = 0, height = 0;
};

// What a live pass reports to the navigator once its frame has been handed to the screen: the
// overlay was drawn, the drawable was presented, the pass completed and carries no error (a CPU
// pass that returns has always completed without error).
struct PassReport {
    bool overlay_drawn = false;
    bool presented = false;
    bool completed = true;
    bool no_error = true;
    bool operator==(const PassReport&) const = default;
};
using NavigatorCompletion = std::function<void(const PassReport&)>;

// The parsed LUTs of the current camera assignment, by key.
using LutSet = std::map<lut::LutKey, std::shared_ptr<const lut::CubeLut>>;

class CpuRenderer {
public:
    // Draws with `threads` row bands at once (0: the number of processors, at most 4).
    explicit CpuRenderer(unsigned threads = 0);
    ~CpuRenderer();
    CpuRenderer(const CpuRenderer&) = delete;
    CpuRenderer& operator=(const CpuRenderer&) = delete;

    // Draws `layout` into `target`: cleared to transparent black (opaque black with options).
    // The lists are indexed by cell; shorter lists mean absent for the cells past their end.
    // A navigator (visual, cell index) is drawn over its cell's picture on live passes when
    // its visual is valid and visible, its rectangle lies inside the cell's picture box and
    // touches no hole; `overlay_drawn` tells whether it was.
    PaintCounts render_into(const Target& target, const layout::Layout& layout,
                            const std::vector<std::optional<CellFrame>>& frames,
                            const std::vector<const lut::CubeLut*>& luts, double scale,
                            const std::vector<CellMapping>& mappings, const std::optional<PassOptions>& options,
                            const std::optional<std::pair<navigator::Visual, size_t>>& navigator = std::nullopt,
                            bool* overlay_drawn = nullptr);

    // The live wall's pass: forgets the cached LUTs whose key is not in `lut_set`, takes each
    // cell's LUT by its key from the cache (caching it from the set on first use; a key the set
    // lacks means no LUT), draws like `render_into` without options, then calls `present` (which
    // answers whether the drawable was presented) and, when at least one cell was drawn, reports
    // to `completion` on this thread. When no cell was drawn the completion is dropped unreported.
    PaintCounts render_live(const Target& target, const std::function<bool()>& present, const layout::Layout& layout,
                            const std::vector<std::optional<CellFrame>>& frames,
                            const std::vector<std::optional<lut::LutKey>>& lut_keys, double scale, const LutSet& lut_set,
                            const std::vector<CellMapping>& mappings,
                            const std::optional<std::pair<navigator::Visual, size_t>>& navigator,
                            NavigatorCompletion completion);
    // LUTs cached by the live passes.
    size_t cached_luts() const { return lut_cache_.size(); }

    // One frame into `output`, opaque black around it: with `matrix` the frame fills the output
    // through it, otherwise the crop window (centre and size, normalised to the source) is
    // scaled onto the output with the frame's zoom. Errors are the export's texts.
    std::optional<std::string> render_export(const Target& output, const std::optional<CellFrame>& frame,
                                             const lut::CubeLut* lut, const std::optional<reframe::UvMatrix>& matrix,
                                             render::float2 center, render::float2 crop);

private:
    struct Job;
    class Bands;
    class Overlay;
    // Below this many target pixels a pass is drawn in one band.
    static constexpr uint64_t kBandPixels = 1 << 16;

    lut::CubeLut identity_ = lut::identity_cube(2);
    std::vector<Job> jobs_;  // the pieces of the current pass, kept for their buffers
    std::vector<layout::PxRect> holes_;  // the current pass's holes in pixels
    LutSet lut_cache_;
    std::vector<const lut::CubeLut*> live_luts_;
    std::unique_ptr<Bands> bands_;
    std::unique_ptr<Overlay> overlay_;  // the navigator of the current pass, kept for its buffers
};

}  // namespace video::compositor
