/*
 * Runs the ffmpeg and ffprobe programs to make clips and reference values, and hashes decoded
 * frames for comparison with them. framemd5 and keyframes send a program's output to a temporary
 * file and parse it line by line, while md5_of walks the planes of one frame. The script and
 * environment helpers let a test put its own programs in place of real ones.
 */
#include "video_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
}

namespace video::test {

// ASSERT_EQ returns from this helper only: after a failure the calling test is marked failed but
// goes on.
void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(engine::test::run(argv), 0) << "ffmpeg failed";
}

void make_clip(const std::string& source, const ClipRecipe& clip, const std::filesystem::path& dir) {
    std::vector<std::string> args{"-f", "lavfi", "-i", source};
    // Options placed after the input apply to the output file, so the recipe's arguments must
    // stand between the source and the file name.
    args.insert(args.end(), clip.args.begin(), clip.args.end());
    args.push_back((dir / clip.name).string());
    ffmpeg(args);
}

std::vector<std::string> framemd5(const std::filesystem::path& path, const std::string& pix_fmt) {
    TempDir tmp;
    const auto out = tmp / "md5.txt";
    EXPECT_EQ(engine::test::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-map", "0:v",
                                 "-pix_fmt", pix_fmt, "-f", "framemd5", "-"},
                                out),
              0);
    std::vector<std::string> md5s;
    std::istringstream in(engine::test::read_file(out));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last field and follows a comma and one space, hence the 2.
        md5s.push_back(line.substr(line.rfind(',') + 2));
    }
    return md5s;
}

std::vector<size_t> keyframes(const std::filesystem::path& path) {
    TempDir tmp;
    const auto out = tmp / "frames.csv";
    EXPECT_EQ(engine::test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "frame=key_frame", "-of", "csv=p=0", path.string()},
                                out),
              0);
    std::vector<size_t> keys;
    std::istringstream in(engine::test::read_file(out));
    size_t index = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] == '1') keys.push_back(index);
        ++index;
    }
    return keys;
}

std::string md5_of(const DecodedFrame& f) {
    AVMD5* ctx = av_md5_alloc();
    av_md5_init(ctx);
    const media::Frame& fr = *f.pixel_buffer;
    for (int i = 0; i < fr.plane_count(); ++i) {
        const media::Plane p = fr.plane(i);
        // Only the visible bytes of a row are hashed, never the padding up to bytes_per_row. The
        // chroma width counts pairs, and x422 samples take two bytes: a 64 pixel wide x422 frame
        // has 64 * 2 = 128 luma bytes and 32 * 2 * 2 = 128 chroma bytes a row.
        const int row_bytes = i == 0 ? p.width * (fr.fourcc() == media::kFourccX422 ? 2 : 1)
                                     : p.width * 2 * (fr.fourcc() == media::kFourccX422 ? 2 : 1);
        for (int y = 0; y < p.height; ++y) av_md5_update(ctx, p.data + static_cast<ptrdiff_t>(y) * p.bytes_per_row, row_bytes);
    }
    uint8_t d[16];
    av_md5_final(ctx, d);
    av_free(ctx);
    char hex[33];
    // Each call writes two digits and a terminator, which the next call overwrites; the last one
    // lands in hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

void write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    const auto p = dir / name;
    engine::test::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
}

// The variable belongs to the whole process, and the destructor removes it without restoring an
// earlier value, so the lifetimes of two of these objects must not overlap.
BinDir::BinDir(const std::filesystem::path& dir) { ::setenv("QUARN_BIN_DIR", dir.c_str(), 1); }
BinDir::~BinDir() { ::unsetenv("QUARN_BIN_DIR"); }

}  // namespace video::test

#if defined(__SANITIZE_THREAD__)
// libavcodec's frame threads hand pictures over with atomics in code ThreadSanitizer does not
// see (the system libraries are not instrumented), so their handovers read as races; our own
// code calls the decoder from one thread only.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libavcodec.so\nrace:libavutil.so\ncalled_from_lib:libavcodec.so.59\n";
}
#endif
