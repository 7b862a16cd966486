// Every FFmpeg allocation of the media code failing in turn. This program is linked with the
// allocating functions wrapped (-Wl,--wrap, see src/platform/CMakeLists.txt): an armed
// wrapper answers one chosen call with null, as the library does when memory runs out (or
// with ENOMEM where the function answers a status). Each failure must end in a clear error,
// never in a crash.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "platform/media/decoder_session.h"
#include "platform/subjects/source.h"
#include "platform/writer/writer.h"
#include "video/reader.h"
#include "video_support.h"

namespace {

// The armed function and how many of its calls pass before the one that fails.
std::mutex g_mu;
// Null means nothing is armed. The pointer is kept, not the text, so the name must outlive the
// Injection; the cases pass string literals.
const char* g_armed = nullptr;
int g_pass = 0;
// Stays set after the failure has disarmed g_armed, so the test can tell a call that failed from
// one that never came.
bool g_failed = false;

// Each wrapper asks this first, with its own function's name. The lock keeps the count exact when
// calls come from several threads.
bool fail_now(const char* name) {
    std::lock_guard lock(g_mu);
    if (g_armed == nullptr || std::strcmp(g_armed, name) != 0) return false;
    // With pass 1 the first call sees 1, lowers it to 0 and goes through; the second sees 0 and
    // fails.
    if (g_pass-- > 0) return false;
    // Disarmed at once, so one call fails per Injection and later ones, such as those made while
    // cleaning up, reach the library.
    g_armed = nullptr;
    g_failed = true;
    return true;
}

// Arms `name`'s call after `pass` others for the scope; whether it failed.
struct Injection {
    // Arming replaces whatever was armed before: the state is global, so Injections must not
    // overlap.
    Injection(const char* name, int pass) {
        std::lock_guard lock(g_mu);
        g_armed = name;
        g_pass = pass;
        g_failed = false;
    }
    // Disarms even when the chosen call never came, or it would fail in a later run.
    ~Injection() {
        std::lock_guard lock(g_mu);
        g_armed = nullptr;
    }
    bool failed() const {
        std::lock_guard lock(g_mu);
        return g_failed;
    }
};

}  // namespace

extern "C" {
// The linker's --wrap sends calls of X to __wrap_X and resolves __real_X to the library's X. It
// matches plain symbol names, hence the C linkage, and each wrapped function also needs its own
// --wrap option in the build.
AVCodecContext* __real_avcodec_alloc_context3(const AVCodec* codec);
AVPacket* __real_av_packet_alloc();
AVFrame* __real_av_frame_alloc();
AVBufferPool* __real_av_buffer_pool_init(size_t size, AVBufferRef* (*alloc)(size_t));
SwsContext* __real_sws_getContext(int, int, AVPixelFormat, int, int, AVPixelFormat, int, SwsFilter*, SwsFilter*,
                                  const double*);
SwsContext* __real_sws_getCachedContext(SwsContext*, int, int, AVPixelFormat, int, int, AVPixelFormat, int,
                                        SwsFilter*, SwsFilter*, const double*);
AVFormatContext* __real_avformat_alloc_context();
int __real_avformat_alloc_output_context2(AVFormatContext** ctx, const AVOutputFormat* oformat,
                                          const char* format_name, const char* filename);
AVStream* __real_avformat_new_stream(AVFormatContext* s, const AVCodec* c);

// The text given to fail_now must match the name used in the cases table; a typo shows up there as
// "never called".
AVCodecContext* __wrap_avcodec_alloc_context3(const AVCodec* codec) {
    return fail_now("avcodec_alloc_context3") ? nullptr : __real_avcodec_alloc_context3(codec);
}
AVPacket* __wrap_av_packet_alloc() { return fail_now("av_packet_alloc") ? nullptr : __real_av_packet_alloc(); }
AVFrame* __wrap_av_frame_alloc() { return fail_now("av_frame_alloc") ? nullptr : __real_av_frame_alloc(); }
AVBufferPool* __wrap_av_buffer_pool_init(size_t size, AVBufferRef* (*alloc)(size_t)) {
    return fail_now("av_buffer_pool_init") ? nullptr : __real_av_buffer_pool_init(size, alloc);
}
SwsContext* __wrap_sws_getContext(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df, int flags,
                                  SwsFilter* a, SwsFilter* b, const double* p) {
    return fail_now("sws_getContext") ? nullptr : __real_sws_getContext(sw, sh, sf, dw, dh, df, flags, a, b, p);
}
SwsContext* __wrap_sws_getCachedContext(SwsContext* c, int sw, int sh, AVPixelFormat sf, int dw, int dh,
                                        AVPixelFormat df, int flags, SwsFilter* a, SwsFilter* b, const double* p) {
    // The library frees the context it is given when it cannot reuse it, even if making the new
    // one then fails. The injected failure does the same, so a caller that overwrites its pointer
    // with the null result leaks nothing and one that keeps the old pointer is caught using freed
    // memory.
    if (fail_now("sws_getCachedContext")) {
        sws_freeContext(c);
        return nullptr;
    }
    return __real_sws_getCachedContext(c, sw, sh, sf, dw, dh, df, flags, a, b, p);
}
AVFormatContext* __wrap_avformat_alloc_context() {
    return fail_now("avformat_alloc_context") ? nullptr : __real_avformat_alloc_context();
}
int __wrap_avformat_alloc_output_context2(AVFormatContext** ctx, const AVOutputFormat* oformat,
                                          const char* format_name, const char* filename) {
    // This function answers a status, so the failure has two parts: a null context and a negative
    // code.
    if (fail_now("avformat_alloc_output_context2")) {
        *ctx = nullptr;
        return AVERROR(ENOMEM);
    }
    return __real_avformat_alloc_output_context2(ctx, oformat, format_name, filename);
}
AVStream* __wrap_avformat_new_stream(AVFormatContext* s, const AVCodec* c) {
    return fail_now("avformat_new_stream") ? nullptr : __real_avformat_new_stream(s, c);
}
}

namespace {

using video::test::TempDir;

// The clip is encoded once for the suite and read by each path; TempDir is deleted after the last
// test.
struct AllocFailure : ::testing::Test {
    static inline TempDir* dir = nullptr;
    static void SetUpTestSuite() {
        // The level is global to the process and stays quiet for the rest of the run.
        av_log_set_level(AV_LOG_QUIET);  // the encoder's banner and the injected failures' lines
        dir = new TempDir();
        // 2 s at 25 fps make 50 pictures, and -g 25 puts at most one second between key frames, so
        // the seek to 1.0 has pictures to decode after it.
        video::test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-c:v", "libx264",
                             "-g", "25", (*dir / "clip.mp4").string()});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string clip() { return (*dir / "clip.mp4").string(); }
};

// The system reader: open, three pictures, a seek and a picture after it; the first error.
std::string read_clip(const std::string& path) {
    // The spec asks for 420v output, which brings the conversion, with its scaler and buffer pool,
    // into the run.
    auto r = video::VideoReader::open(path, video::DecodeSpec{0, 0, 1, video::PixelFormat::P420v, false});
    if (!r.ok()) return r.error().text();
    video::VideoReader& reader = **r;
    // Rounds 0 to 2 read from the start; round 3 seeks first and then reads. The seek starts the
    // decoding again, which is where the second avcodec_alloc_context3 call of the cases table is
    // made.
    for (int i = 0; i < 4; ++i) {
        if (i == 3)
            if (auto s = reader.seek(1.0); !s.ok()) return s.error().text();
        auto f = reader.next();
        if (!f.ok()) return f.error().text();
        // A result that is ok but empty holds no picture; the text keeps it from passing as
        // success.
        if (!*f) return "no picture";
    }
    return "";
}

// The decoder session of the demux path, opened: its status.
std::string decoder_session() {
    // Only creation is tested: no packet is fed, so the callback can be empty, and the session is
    // destroyed on return.
    std::unique_ptr<media::DecoderSession> session;
    const int r = media::DecoderSession::create(media::Codec::H264, media::PixelRequest{media::kFourcc420v, 0, 0, false},
                                                [](int64_t, int, media::PixelBuffer, bool) {}, session);
    if (r >= 0) return "";
    // create answers an AVERROR code, so it is turned into text to compare with the other paths;
    // ENOMEM reads "Cannot allocate memory".
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(r, text, sizeof text);
    return text;
}

// The subject analysis: open, read a picture, run the detector on it.
std::string analyse(const std::string& path) {
    // Never set to true, so no step here ends because of a cancel.
    std::atomic<bool> cancel{false};
    video::framing::AnalyzeRequest q;
    q.clip = path;
    // Below the clip's 160 pixel width, so the picture does not fit unscaled.
    q.max_side = 128;
    auto opened = platform::subjects::open_source(q, cancel);
    if (auto* e = std::get_if<std::string>(&opened)) return *e;
    // Refers into `opened`, which must stay alive until detect has returned.
    auto& source = *std::get<std::unique_ptr<video::framing::AnalysisSource>>(opened);
    auto read = source.read_cancelled(cancel);
    if (auto* e = std::get_if<std::string>(&read)) return *e;
    // The result can hold something other than an error or a picture; that is reported as a
    // failure too.
    auto* frame = std::get_if<video::framing::SourceFrame>(&read);
    if (!frame) return "no picture";
    auto detected = source.detect(*frame, 0, 0.0);
    if (auto* e = std::get_if<std::string>(&detected)) return *e;
    return "";
}

// The video file writer, opened.
std::string write_clip(const std::string& path) {
    // Same size and rate as the clip. No picture is appended: the allocations under test are those
    // of open, and the writer is dropped on return.
    platform::writer::Settings s;
    s.path = path;
    s.codec = "h264";
    s.width = 160;
    s.height = 120;
    s.fps_num = 25;
    s.fps_den = 1;
    auto w = platform::writer::VideoWriter::open(s);
    if (auto* e = std::get_if<std::string>(&w)) return *e;
    return "";
}

TEST_F(AllocFailure, EveryAllocationFailsWithAClearError) {
    const std::string path = clip();
    const std::string out = (*dir / "out.mp4").string();
    // Named std::function objects, because the table keeps references to them. A bare lambda in a
    // row would be converted to a temporary instead.
    const std::function<std::string()> reader = [&] { return read_clip(path); };
    const std::function<std::string()> session = [] { return decoder_session(); };
    const std::function<std::string()> analysis = [&] { return analyse(path); };
    const std::function<std::string()> writer = [&] { return write_clip(out); };
    // The error texts are compared whole, so a reworded message must be changed here too. `pass`
    // counts calls within one run of the path: av_frame_alloc with 1 in the analysis lets the held
    // picture be made and fails the scaled one. An added or moved allocation in the code under
    // test can shift these numbers.
    const struct {
        const char* function;
        int pass;  // calls that pass before the failing one
        const std::function<std::string()>& run;
        std::string error;
    } cases[] = {
        // The reader's start (at the open, then at the seek), its decoding and its conversion.
        {"avcodec_alloc_context3", 0, reader, "la lettura non e' partita: Cannot allocate memory"},
        {"avcodec_alloc_context3", 1, reader, "la lettura non e' partita: Cannot allocate memory"},
        {"av_packet_alloc", 0, reader, "la lettura non e' partita: Cannot allocate memory"},
        {"av_frame_alloc", 0, reader, "lettura interrotta: Cannot allocate memory"},
        {"av_frame_alloc", 1, reader, "lettura interrotta: Cannot allocate memory"},
        {"av_buffer_pool_init", 0, reader, "lettura interrotta: Cannot allocate memory"},
        {"sws_getContext", 0, reader, "lettura interrotta: Cannot allocate memory"},
        {"avcodec_alloc_context3", 0, session, "Cannot allocate memory"},
        {"av_packet_alloc", 0, session, "Cannot allocate memory"},
        {"av_frame_alloc", 0, session, "Cannot allocate memory"},
        // The subject analysis: its open, the picture it holds, the picture it scales.
        {"avformat_alloc_context", 0, analysis, "out of memory"},
        {"avcodec_alloc_context3", 0, analysis, "out of memory"},
        {"av_frame_alloc", 0, analysis, "out of memory"},
        {"av_frame_alloc", 1, analysis, "Cannot decode original: Cannot allocate memory"},
        {"sws_getCachedContext", 0, analysis, "Cannot decode original: Cannot allocate memory"},
        // The writer's set-up.
        {"avformat_alloc_output_context2", 0, writer, "Cannot open video writer: Cannot allocate memory"},
        {"avcodec_alloc_context3", 0, writer, "Cannot open video writer: Cannot allocate memory"},
        {"avformat_new_stream", 0, writer, "Cannot open video writer: Cannot allocate memory"},
        {"av_frame_alloc", 0, writer, "Cannot open video writer: Cannot allocate memory"},
        {"av_packet_alloc", 0, writer, "Cannot open video writer: Cannot allocate memory"},
        {"sws_getContext", 0, writer, "Cannot open video writer: Cannot allocate memory"},
    };
    // Without a failure every path runs through.
    for (const auto* run : {&reader, &session, &analysis, &writer}) EXPECT_EQ((*run)(), "");
    for (const auto& c : cases) {
        // Lives for one round, so each case starts with its own count and ends disarmed.
        Injection injected(c.function, c.pass);
        EXPECT_EQ(c.run(), c.error) << c.function << " " << c.pass;
        // Guards against a row that tests nothing: the error could match for another reason while
        // the armed call was never reached.
        EXPECT_TRUE(injected.failed()) << c.function << " " << c.pass << ": never called";
    }
}

}  // namespace
