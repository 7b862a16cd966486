// The wall's compositor on the CPU: one pass draws every cell of a layout into a BGRA8
// premultiplied target (byte-compatible with cairo's ARGB32 on little-endian machines), with
// each cell's picture converted, graded, turned, zoomed or reframed, fitted into the cell and
// cut around the layout's holes; the export pass draws one frame into an output picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// One cell's picture for one pass.
struct CellFrame {
    Picture picture;
    float zoom = 1;         // program zoom, used only without a mapping
    uint16_t rotation = 0;  // 90, 180, 270 turn the source; anything else counts as 0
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

class CpuRenderer {
public:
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

    // One frame into `output`, opaque black around it: with `matrix` the frame fills the output
    // through it, otherwise the crop window (centre and size, normalised to the source) is
    // scaled onto the output with the frame's zoom. Errors are the export's texts.
    std::optional<std::string> render_export(const Target& output, const std::optional<CellFrame>& frame,
                                             const lut::CubeLut* lut, const std::optional<reframe::UvMatrix>& matrix,
                                             render::float2 center, render::float2 crop);

private:
    lut::CubeLut identity_ = lut::identity_cube(2);
};

}  // namespace video::compositor
