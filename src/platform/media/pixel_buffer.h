// Decoded pictures as shared, immutable pixel buffers, and the converter that makes them.
//
// A `PixelBuffer` is a shared handle to one `Frame`, which owns a reference-counted AVFrame.
// Copying the handle is the retain (one atomic increment, no pixel copy), dropping it the
// release; handles may cross threads. Two layouts are made: "420v" (NV12, video range) and
// "x422" (P210, 10 bits in the high bits of 16, video range).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct AVFrame;
struct AVBufferPool;
struct SwsContext;

namespace media {

inline constexpr uint32_t kFourcc420v = 0x34323076;  // '420v'
inline constexpr uint32_t kFourccX422 = 0x78343232;  // 'x422'

enum class YcbcrMatrix : uint8_t { None, Bt601, Bt709, Bt2020 };

struct Plane {
    int width = 0;
    int height = 0;
    int bytes_per_row = 0;
    const uint8_t* data = nullptr;
};

class Frame {
public:
    // Takes ownership of `frame` (freed with the Frame).
    Frame(AVFrame* frame, uint32_t fourcc, bool metal_compatible);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    int width() const;
    int height() const;
    uint32_t fourcc() const { return fourcc_; }
    int plane_count() const;
    Plane plane(int index) const;
    YcbcrMatrix matrix() const;
    bool full_range() const;
    bool metal_compatible() const { return metal_compatible_; }
    // The planes for reading; none when the buffer holds no pixel data.
    std::optional<Plane> lock_readonly(int plane_index = 0) const;
    // "SendPixelBuffer(WxH fmt=0x%08x)".
    std::string debug_text() const;
    const AVFrame* av_frame() const { return frame_; }

private:
    AVFrame* frame_;
    uint32_t fourcc_;
    bool metal_compatible_;
};

using PixelBuffer = std::shared_ptr<const Frame>;

// Why libswscale made no context between two pixel formats (AVERROR codes): ENOMEM when it
// takes both (then only memory can have failed), else EINVAL.
int scaler_error(int in_format, int out_format);

// Converts decoded pictures to one output layout and size with libswscale, into pooled
// buffers (one pool for the current input format and size). Full-range input becomes video
// range. Same-size 4:2:0 8-bit input to "420v" is a lossless repack.
class Converter {
public:
    // `width`/`height` 0 keep each picture's own size.
    Converter(uint32_t fourcc, uint32_t width, uint32_t height, bool metal_compatible);
    ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // The converted picture (pts copied), or the negative AVERROR code.
    int convert(const AVFrame* picture, PixelBuffer& out);

private:
    uint32_t fourcc_;
    uint32_t width_, height_;
    bool metal_;
    SwsContext* sws_ = nullptr;
    AVBufferPool* pool_ = nullptr;
    int pool_size_ = 0;
    int in_format_ = -1, in_w_ = 0, in_h_ = 0, out_w_ = 0, out_h_ = 0;
};

}  // namespace media
