// Every function of the desktop program that hands a clip's path to ffprobe, ffmpeg or
// libavformat reads (or writes) the file it was given, whatever the name: one table of names
// that FFmpeg would read as a protocol or an option, files and folders, given relative (from the
// folder that holds them) and absolute. Beside them lie the decoys FFmpeg would read instead
// ("file:x.mov" reads x.mov, "subfile,,start,0,end,0,,/x:y.mov" reads subfile/x:y.mov): longer
// clips of another size. A function gives the same answer for a name given relative as for the
// same name given absolute.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native_player/preview.h"
#include "platform/subjects/source.h"
#include "platform/writer/writer.h"
#include "video/demux.h"
#include "video/ffmpeg.h"
#include "video/reader.h"
#include "video_support.h"

namespace fs = std::filesystem;

namespace {

const char* const kNames[] = {
    "plain.mov",
    "file:x.mov",                        // the file protocol: x.mov
    "concat:x.mov|y.mov",                // x.mov then y.mov
    "pipe:0.mov",                        // the standard input
    "-i.mov",                            // an option to the programs
    "concat:d/x.mov",                    // a folder named like a protocol: d/x.mov
    "subfile,,start,0,end,0,,/x:y.mov",  // libavformat's subfile protocol: subfile/x:y.mov
    "-d/x.mov",                          // a folder that reads as an option
};
const char* const kDecoys[] = {"x.mov", "y.mov", "d/x.mov", "subfile/x:y.mov"};
const char* const kOutputs[] = {"out.mov", "file:o.mov", "pipe:1.mov", "-o.mov", "concat:e/o.mov",
                                "subfile,,start,0,end,0,,/o:u.mov"};

video::test::TempDir* folder() {
    static video::test::TempDir* dir = [] {
        auto* d = new video::test::TempDir();
        int k = 0;
        for (const char* name : kNames) {
            fs::create_directories((*d / name).parent_path());
            video::test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=32x32:r=10", "-frames:v", std::to_string(10 + k++),
                                 "-c:v", "libx264", "-pix_fmt", "yuv420p", "-f", "mov", (*d / name).string()});
        }
        for (const char* name : kDecoys) {
            fs::create_directories((*d / name).parent_path());
            video::test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=48x32:r=10:d=3", "-c:v", "libx264", "-pix_fmt",
                                 "yuv420p", "-f", "mov", (*d / name).string()});
        }
        for (const char* name : kOutputs) fs::create_directories((*d / name).parent_path());
        return d;
    }();
    return dir;
}

std::string text(const video::DecodeError& e) { return "error: " + e.text(); }

template <typename Info>
std::string shape(const Info& i) {
    std::ostringstream s;
    s << i.width << "x" << i.height << " " << i.duration_s << "s";
    return s.str();
}

// Frames a source decodes to its end, with the size of the first.
template <typename Source>
std::string decoded(Source& s) {
    size_t n = 0;
    std::string size;
    for (;;) {
        auto f = s.next();
        if (!f.ok()) return text(f.error());
        if (!*f) break;
        if (n++ == 0) size = std::to_string((**f).pixel_buffer->width()) + "x" + std::to_string((**f).pixel_buffer->height());
        if (n > 1000) break;
    }
    return size + " " + std::to_string(n) + " frames";
}

using Call = std::function<std::string(const std::string&)>;

const std::pair<const char*, Call> kReaders[] = {
    {"probe_cached (ffprobe)",
     [](const std::string& p) {
         auto key = video::FileKey::read(p);
         if (!key.ok()) return text(key.error());
         auto f = video::probe_cached(*key, p, nullptr, video::never_cancel);
         return f.ok() ? shape(*f) : text(f.error());
     }},
    {"DemuxSource (ffprobe, ffmpeg)",
     [](const std::string& p) {
         video::DemuxSource s;
         auto info = s.open_with_spec_cancelled(p, video::DecodeSpec{}, video::never_cancel);
         return info.ok() ? shape(*info) + " " + decoded(s) : text(info.error());
     }},
    {"VideoReader (libavformat)",
     [](const std::string& p) {
         auto r = video::VideoReader::open(p, video::DecodeSpec{});
         return r.ok() ? shape((*r)->info()) + " " + decoded(**r) : text(r.error());
     }},
    {"subjects::open_source (libavformat)",
     [](const std::string& p) {
         video::framing::AnalyzeRequest q;
         q.clip = p;
         std::atomic<bool> cancel{false};
         auto s = platform::subjects::open_source(q, cancel);
         if (auto* e = std::get_if<std::string>(&s)) return "error: " + *e;
         std::ostringstream o;
         o << std::get<0>(s)->duration();
         return o.str();
     }},
    {"native_player::compose (libavformat)",
     [](const std::string& p) {
         auto c = quarn_ko::native_player::compose(p, 90);
         if (auto* e = std::get_if<std::string>(&c)) return "error: " + *e;
         const auto& k = std::get<quarn_ko::native_player::Composed>(c).composition;
         return std::to_string(k.width) + "x" + std::to_string(k.height);
     }},
};

// Writes ten frames to `p` with the video writer; the file's bytes, or the failure.
std::string written(const std::string& p) {
    auto w = platform::writer::VideoWriter::open({p, false, "h264", 32, 32, 10, 1, std::nullopt});
    if (auto* e = std::get_if<std::string>(&w)) return "error: " + *e;
    auto& writer = *std::get<0>(w);
    for (int64_t i = 0; i < 10; ++i) {
        platform::writer::Buffer b;
        while (!(b = writer.try_buffer())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::memset(b.data(), static_cast<int>(i * 20), b.stride() * 32);
        writer.append(std::move(b), i);
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    writer.finish([&] {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (writer.status() != platform::writer::VideoWriter::Status::Completed) return "error: " + writer.error();
    lock.unlock();
    const std::string bytes = engine::test::read_file(fs::current_path() / p);
    fs::remove(fs::current_path() / p);
    return bytes.empty() ? "error: nothing at " + p : std::to_string(bytes.size()) + " bytes";
}

class MediaPaths : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = fs::current_path();
        fs::current_path(folder()->path());
        ASSERT_TRUE(video::set_bin_dir(VONTRA_TOOL_DIR) || video::executable("ffprobe").ok());
    }
    void TearDown() override { fs::current_path(before_); }

    // The names whose answer given relative is not their answer given absolute.
    template <typename Names>
    std::vector<std::string> wrong(const Names& names, const Call& call) {
        std::vector<std::string> out;
        for (const char* name : names) {
            const std::string absolute = call((folder()->path() / name).string());
            EXPECT_EQ(absolute.rfind("error: ", 0), std::string::npos) << name << ": " << absolute;
            const std::string relative = call(name);
            if (relative != absolute) out.push_back(std::string(name) + ": " + relative + " (not " + absolute + ")");
        }
        return out;
    }

private:
    fs::path before_;
};

TEST_F(MediaPaths, ReadersReadTheNamedFile) {
    for (const auto& [reader, call] : kReaders) EXPECT_EQ(wrong(kNames, call), std::vector<std::string>{}) << reader;
}

TEST_F(MediaPaths, TheVideoWriterWritesTheNamedFile) {
    EXPECT_EQ(wrong(kOutputs, written), std::vector<std::string>{});
}

}  // namespace
