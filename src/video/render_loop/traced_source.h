// A frame source that writes pause-trace lines around the opens, seeks and first frames of the
// source it wraps. The render loop wraps new feeders' sources in it while the trace is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "video/source.h"

namespace video::render_loop {

// Whether a value of QUARN_VIDEO_PAUSE_TRACE turns the trace on: exactly "1".
bool trace_enabled_by(const char* value);

// One pause-trace line: "[video-pause] host_ns=<ns> event=<event> <fields>".
void write_trace(uint64_t host_ns, std::string_view event, std::string_view fields);

class TracedSource final : public FrameSource<DecodedFrame> {
public:
    // `number` from `next_number`; `host_ns` gives the host time of each line.
    TracedSource(std::unique_ptr<FrameSource<DecodedFrame>> inner, uint64_t number, std::function<uint64_t()> host_ns);
    // The process-wide source numbers: 1, 2, ...
    static uint64_t next_number();

    Result<SourceInfo, DecodeError> open(const std::string& path, const DecodeSpec& spec) override;
    Result<SourceInfo, DecodeError> open_frame(const std::string& path, const DecodeSpec& spec) override;
    Result<std::optional<DecodedFrame>, DecodeError> next() override;
    Result<void, DecodeError> seek(double seconds) override;
    Result<void, DecodeError> seek_frame(const engine::SourceFrame& frame) override;
    std::optional<engine::SourceFrame> source_frame() const override { return inner_->source_frame(); }
    void on_thread_start() override { inner_->on_thread_start(); }
    void set_stop_signal(std::shared_ptr<std::atomic<bool>> stop) override { inner_->set_stop_signal(std::move(stop)); }

private:
    std::string head() const;
    template <class Call>
    auto timed_open(const std::string& path, Call&& call);
    template <class Call>
    auto timed_seek(const std::string& where, Call&& call);

    std::unique_ptr<FrameSource<DecodedFrame>> inner_;
    uint64_t number_;
    std::function<uint64_t()> host_ns_;
    std::string path_;
    bool first_ = false;
};

}  // namespace video::render_loop
