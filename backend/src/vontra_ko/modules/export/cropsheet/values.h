#pragma once
// The editor's Basic Motion values of a physical reframe motion, without Python: scale in
// percent and centre offset at both ends of a clip for the two editor targets, and the proof
// that the motion is one the effect shows exactly (finite values in the effect's ranges, a
// uniform scale with one clockwise rotation at each end, the picture centre where the motion
// says). Expressions are evaluated in the order and grouping written (no fused multiply-add).
#include <array>

namespace cropsheet {

// One end of the motion, as the motion record holds it.
struct End {
    std::array<double, 6> raw_to_sequence;  // a, b, tx, c, d, ty: raw pixels to sequence pixels
    double scale_px_per_px;
    std::array<double, 2> image_center_px;
};

struct Input {
    End start, end;
    double rotation_cw;
    double raw_w, raw_h;  // W, H of the stored picture
    double seq_w, seq_h;
    bool resolve;  // the "resolve" target: scale and centre relative to the fitted picture
};

enum class Refusal { none, not_representable, not_similarity };

struct Values {
    Refusal refusal = Refusal::none;
    std::array<double, 2> scale{};
    std::array<std::array<double, 2>, 2> center{};  // (horiz, vert) at the start, at the end
};

// |x - y| <= max(1e-12 max(|x|, |y|), 1e-9); NaN is close to nothing.
bool near(double x, double y);

Values motion_values(const Input& in);

}  // namespace cropsheet
