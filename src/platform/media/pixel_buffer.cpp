/*
 * Repacks decoded pictures into pooled NV12 or P210 buffers and gives read access to the result.
 * Converter::convert sets up the scaler and the buffer pool as the input requires, scales into a
 * pooled buffer and wraps it in a Frame, which frees its AVFrame when the last handle goes. Scaler
 * and pool are kept between calls and rebuilt when the geometry, input format or buffer size
 * changes. convert changes this state without a lock, so calls on one Converter must not overlap.
 */
#include "platform/media/pixel_buffer.h"

#include <cstdio>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace media {

Frame::Frame(AVFrame* frame, uint32_t fourcc, bool metal_compatible)
    : frame_(frame), fourcc_(fourcc), metal_compatible_(metal_compatible) {}

Frame::~Frame() { av_frame_free(&frame_); }

int Frame::width() const { return frame_->width; }
int Frame::height() const { return frame_->height; }
int Frame::plane_count() const {
    return av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame_->format));
}

// Sizes are in samples of the plane, rounded up: 1920x1080 NV12 has a 960x540 plane 1, P210 a
// 960x1080 one, each sample a Cb/Cr pair. A bad index gives an empty Plane, whose null data
// lock_readonly turns into nullopt.
Plane Frame::plane(int index) const {
    Plane p;
    if (index < 0 || index >= plane_count()) return p;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame_->format));
    int sw = index == 0 ? 0 : d->log2_chroma_w, sh = index == 0 ? 0 : d->log2_chroma_h;
    p.width = AV_CEIL_RSHIFT(frame_->width, sw);
    p.height = AV_CEIL_RSHIFT(frame_->height, sh);
    p.bytes_per_row = frame_->linesize[index];
    p.data = frame_->data[index];
    return p;
}

YcbcrMatrix Frame::matrix() const {
    switch (frame_->colorspace) {
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return YcbcrMatrix::Bt2020;
        case AVCOL_SPC_BT709: return YcbcrMatrix::Bt709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return YcbcrMatrix::Bt601;
        default: return YcbcrMatrix::None;
    }
}

bool Frame::full_range() const { return frame_->color_range == AVCOL_RANGE_JPEG; }

std::optional<Plane> Frame::lock_readonly(int plane_index) const {
    Plane p = plane(plane_index);
    if (p.data == nullptr) return std::nullopt;
    return p;
}

std::string Frame::debug_text() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "SendPixelBuffer(%dx%d fmt=0x%08x)", width(), height(), fourcc_);
    return buf;
}

int scaler_error(int in_format, int out_format) {
    const bool supported = sws_isSupportedInput(static_cast<AVPixelFormat>(in_format)) > 0 &&
                           sws_isSupportedOutput(static_cast<AVPixelFormat>(out_format)) > 0;
    return supported ? AVERROR(ENOMEM) : AVERROR(EINVAL);
}

namespace {
AVPixelFormat av_format_of(uint32_t fourcc) {
    return fourcc == kFourccX422 ? AV_PIX_FMT_P210LE : AV_PIX_FMT_NV12;
}
// The YUVJ formats mean full range by themselves, even when the picture's color_range is
// unspecified.
bool is_full_range_format(int f) {
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}
}  // namespace

Converter::Converter(uint32_t fourcc, uint32_t width, uint32_t height, bool metal_compatible)
    : fourcc_(fourcc), width_(width), height_(height), metal_(metal_compatible) {}

// Buffers still held by Frames outlive this: FFmpeg frees an uninitialised pool once its last
// buffer is returned.
Converter::~Converter() {
    sws_freeContext(sws_);
    av_buffer_pool_uninit(&pool_);
}

int Converter::convert(const AVFrame* in, PixelBuffer& out) {
    const AVPixelFormat dst_fmt = av_format_of(fourcc_);
    // A target size counts when both sides are set: 1280x0 keeps the input size.
    const int ow = width_ && height_ ? static_cast<int>(width_) : in->width;
    const int oh = width_ && height_ ? static_cast<int>(height_) : in->height;
    if (in->width <= 0 || in->height <= 0 || ow <= 0 || oh <= 0) return AVERROR(EINVAL);
    // The in_ and out_ fields are stored after the context is made, so a failed attempt leaves
    // sws_ null and the next picture tries again.
    if (!sws_ || in->format != in_format_ || in->width != in_w_ || in->height != in_h_ ||
        ow != out_w_ || oh != out_h_) {
        sws_freeContext(sws_);
        sws_ = sws_getContext(in->width, in->height, static_cast<AVPixelFormat>(in->format), ow, oh,
                              dst_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!sws_) return scaler_error(in->format, dst_fmt);
        const bool full = is_full_range_format(in->format) || in->color_range == AVCOL_RANGE_JPEG;
        int* inv_table;
        int src_range, *table, dst_range, brightness, contrast, saturation;
        // Reads the context's tables back so that the ranges can be set without changing the
        // matrices; destination range 0 is video range.
        if (sws_getColorspaceDetails(sws_, &inv_table, &src_range, &table, &dst_range, &brightness,
                                     &contrast, &saturation) >= 0) {
            sws_setColorspaceDetails(sws_, inv_table, full ? 1 : 0, table, 0, brightness, contrast,
                                     saturation);
        }
        in_format_ = in->format;
        in_w_ = in->width;
        in_h_ = in->height;
        out_w_ = ow;
        out_h_ = oh;
    }
    // A pool that could not be made is tried again on the next picture.
    const int size = av_image_get_buffer_size(dst_fmt, ow, oh, 64);
    if (size < 0) return size;
    // Keyed by bytes alone, as the planes are laid out anew for each picture. 160x120 NV12 with
    // rows padded to 64 takes 192*120 + 192*60 = 34560 bytes.
    if (!pool_ || size != pool_size_) {
        av_buffer_pool_uninit(&pool_);
        pool_ = av_buffer_pool_init(static_cast<size_t>(size), nullptr);
        if (!pool_) return AVERROR(ENOMEM);
        pool_size_ = size;
    }
    AVFrame* f = av_frame_alloc();
    if (!f) return AVERROR(ENOMEM);
    f->buf[0] = av_buffer_pool_get(pool_);
    if (!f->buf[0]) {
        av_frame_free(&f);
        return AVERROR(ENOMEM);
    }
    f->format = dst_fmt;
    f->width = ow;
    f->height = oh;
    // The alignment must be the 64 used for the size, or the planes would not fit the buffer.
    int r = av_image_fill_arrays(f->data, f->linesize, f->buf[0]->data, dst_fmt, ow, oh, 64);
    if (r >= 0)
        r = sws_scale(sws_, in->data, in->linesize, 0, in->height, f->data, f->linesize);
    if (r < 0) {
        av_frame_free(&f);
        return r;
    }
    // sws_scale writes pixels only, so timing and colour tags are carried over here; the range tag
    // states what the scaler produced.
    f->pts = in->pts;
    f->color_range = AVCOL_RANGE_MPEG;
    f->colorspace = in->colorspace;
    f->color_primaries = in->color_primaries;
    f->color_trc = in->color_trc;
    // The Frame now owns f. `out` is assigned on success alone; an error leaves the caller's
    // handle as it was.
    out = std::make_shared<const Frame>(f, fourcc_, metal_);
    return 0;
}

}  // namespace media
