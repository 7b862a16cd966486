// The video file writer: BGRA pictures from a small pool, converted to YCbCr with libswscale
// (BT.709, video range), encoded with libavcodec (x264, x265 or the ProRes encoder) and muxed
// into MP4 or QuickTime with libavformat on a writer thread of its own. The file is only
// complete after `finish`; a writer cancelled or destroyed before that removes what it wrote.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace platform::writer {

struct Settings {
    std::string path;   // the file to create
    bool mpeg4 = true;  // MPEG-4 (the "mp4" muxer), else a QuickTime movie ("mov")
    std::string codec;  // "h264", "hevc" or "prores422hq"
    uint32_t width = 0, height = 0;
    uint32_t fps_num = 0, fps_den = 0;     // frame rate; fps_num is also the track's time scale
    std::optional<uint64_t> bitrate;       // average bits per second (H.264 and HEVC only)
};

// How many pictures may be out of the pool at once: 8, fewer for very large frames so that
// they hold at most 1 GiB, never fewer than 2.
size_t pool_capacity(uint32_t width, uint32_t height);

class VideoWriter;

// How a failure to write the file begins.
inline constexpr std::string_view kWriteFailed = "Cannot write video: ";

// One BGRA picture of the pool, 4 bytes a pixel, rows `stride` bytes apart. Returned to the pool
// when dropped without being appended; must not outlive its writer.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept : owner_(o.owner_), slot_(o.slot_) { o.owner_ = nullptr; }
    Buffer& operator=(Buffer&& o) noexcept;
    ~Buffer();
    uint8_t* data() const;
    size_t stride() const;
    explicit operator bool() const { return owner_ != nullptr; }

private:
    friend class VideoWriter;
    Buffer(VideoWriter* owner, size_t slot) : owner_(owner), slot_(slot) {}
    VideoWriter* owner_ = nullptr;
    size_t slot_ = 0;
};

class VideoWriter {
public:
    enum class Status { Writing, Completed, Failed, Cancelled };

    // Creates the file and writes its header. Errors: "Video container unavailable", "Video codec
    // unavailable", "Cannot open video writer: <reason>", "Encoder does not support <codec> at
    // <W>x<H>" (the container or the encoder refuses the settings), and `kWriteFailed` followed
    // by the reason when the header could not be written (a full disk).
    static std::variant<std::unique_ptr<VideoWriter>, std::string> open(const Settings& settings);
    // Cancels the writing unless `finish` completed it.
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // A free picture of the pool, or none while `pool_capacity` pictures are out (taken, queued
    // or being encoded).
    Buffer try_buffer();
    // The writer thread can take another picture now.
    bool ready_for_more();
    // Queues `buffer` for encoding at `pts` (units of 1/fps_num). False when not writing.
    bool append(Buffer buffer, int64_t pts);
    // Ends the stream after the queued pictures: flushes the encoder, writes the trailer and
    // closes the file on the writer thread, then calls `done` there (also after a failure).
    void finish(std::function<void()> done);
    // Stops the writer thread without a trailer and removes the file.
    void cancel();

    Status status() const { return status_.load(std::memory_order_acquire); }
    // The failure's detail, empty when there is none.
    std::string error() const;
    size_t capacity() const { return slots_.size(); }

private:
    friend class Buffer;
    struct Slot {
        std::vector<uint8_t> pixels;
        size_t stride = 0;
    };
    struct Job {
        size_t slot = 0;
        int64_t pts = 0;
    };

    VideoWriter() = default;
    void release(size_t slot);
    void run();
    bool encode(AVFrame* frame);
    void fail(const std::string& detail);
    void close_file(bool remove);

    Settings settings_;
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* ctx_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;

    std::vector<Slot> slots_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<size_t> free_;
    std::deque<Job> queue_;
    bool finishing_ = false;
    bool stop_ = false;
    std::function<void()> done_;
    std::string error_;
    std::atomic<Status> status_{Status::Writing};
    std::thread thread_;
};

}  // namespace platform::writer
